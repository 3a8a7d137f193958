#pragma once

#include "base/error.hpp"

#include <boost/url/url.hpp>

#include <string>
#include <string_view>

namespace ws {

// URLs read the way Go's net/url and browsers read what people type: a space, | " < > \ ^ `
// { } in the path, query or fragment and a stray % in the query are taken, and what net/url
// refuses is refused (control characters, an invalid escape in the path or fragment, an
// escaped ASCII byte or a space in the host).
//
// Boost.URL holds only RFC 3986 URLs, so the URLs these functions return keep the typed
// query escaped whole, each % included: its decoded form is the query as written, which is
// what request_target sends. Give request_target and shown_url only URLs from here.

// The bridge URL: ws, wss, http or https in any letter case, asked for over http or https,
// an internationalised host in its ASCII form. Failures read "failed to parse url: ..." or
// "unexpected url scheme: \"...\"".
result<boost::urls::url> parse_bridge_url(std::string_view text);

// Where a redirect's Location leads from `base`, ws and wss taken as http and https, read
// by the same rules. Failures read as the HTTP client's: Get "<url>": <cause>.
result<boost::urls::url> resolve_location(const boost::urls::url& base, std::string_view location);

// The URL as error texts show it, escaped as it is sent, never with its password.
std::string shown_url(boost::urls::url u);

// The port `u` names, or `fallback` (the scheme's) when it names none. A port past 65535
// fails, "address <port>: invalid port", as written: Boost.URL's port_number() would wrap
// it round to another port (99999 to 34463), and the dial would reach whatever listens
// there.
result<uint16_t> port_of(const boost::urls::url& u, uint16_t fallback);

// ws and wss are asked for over http and https.
std::string http_scheme(std::string_view scheme);

// The request target as net/url's RequestURI gives it: the escaped path (or "/") and the
// query as written, but that a space, a control or a byte beyond ASCII is escaped, since a
// request line holds none of them. The fragment is never sent.
std::string request_target(const boost::urls::url& u);

}  // namespace ws
