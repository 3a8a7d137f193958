#pragma once

#include "base/error.hpp"

#include <boost/url/url.hpp>

namespace ws {

// An internationalised host name goes on the wire in its ASCII (IDNA) form: libidn2's
// UTS #46 non-transitional mapping on Linux, IdnToAscii on Windows, with STD3's rule
// (letters, digits, hyphens) on both. A name the two would map differently is refused.
// Failures read "invalid host name \"<name>\"[: <why>]".
error to_ascii_host(boost::urls::url& u);

}  // namespace ws
