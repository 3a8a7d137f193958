#pragma once

#include "base/error.hpp"

#include <boost/url/url.hpp>

#include <string_view>

namespace ws {

// A URL or relative reference read the way Go's net/url reads what people type, into the
// form Boost.URL holds (url.hpp tells that form): what net/url refuses is refused, with
// net/url's cause text, without the "parse" in front. parse_bridge_url and
// resolve_location read their text with it, and add their own rules.
result<boost::urls::url> parse_reference(std::string_view text);

}  // namespace ws
