/*
 * Builds the client's upgrade request and decides whether the server's answer completes the
 * handshake. The key made from the random bytes goes into the request, and check_answer later
 * needs the same key to compute the accept value it compares with. Header values are read through
 * small helpers that split lists at commas and treat a missing header as an empty one. Nothing is
 * kept between calls.
 */
#include "websocket/handshake.hpp"

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/quote.hpp"
#include "http/exchange.hpp"
#include "websocket/failure.hpp"

#include <openssl/sha.h>

#include <string>
#include <vector>

namespace http = boost::beast::http;

namespace ws {

std::string handshake_key(const std::array<uint8_t, 16>& random)
{
  return base64(random.data(), random.size());
}

std::string expected_accept(std::string_view key)
{
  // RFC 6455 4.2.2: the key with this GUID, through SHA-1, in base64.
  std::string joined(key);
  joined += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The digest has 20 bytes, so the accept value is 28 characters of base64.
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64(digest, sizeof digest);
}

std::string handshake_request(std::string_view target, std::string_view host, std::string_view key,
                              std::string_view extra_headers)
{
  std::string r;
  r.reserve(256);
  r.append("GET ").append(target).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(host).append("\r\n");
  r.append("User-Agent: ").append(user_agent).append("\r\n");
  r.append("Connection: Upgrade\r\n");
  r.append("Sec-Websocket-Key: ").append(key).append("\r\n");
  r.append("Sec-Websocket-Version: 13\r\n");
  r.append("Upgrade: websocket\r\n");
  // Inserted unchanged: a line without its CRLF would run into Accept-Encoding, and an empty line
  // would end the headers early.
  r.append(extra_headers);
  r.append("Accept-Encoding: gzip\r\n\r\n");
  return r;
}

namespace {

// Every comma-separated piece of every value of the header, trimmed.
template <class F>
void for_each_token(const http::fields& h, std::string_view name, F&& f)
{
  // A header may be sent several times, and equal_range yields all its lines, so a token counts
  // whichever line holds it.
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    for (;;) {
      size_t comma = v.find(',');
      // "keep-alive, Upgrade" gives "keep-alive" and then "Upgrade". Empty pieces are passed on
      // too, so the callback must cope with an empty view. Without a comma, substr takes the whole
      // rest.
      f(trim_blanks(v.substr(0, comma)));
      if (comma == std::string_view::npos)
        break;
      v.remove_prefix(comma + 1);
    }
  }
}

bool has_token(const http::fields& h, std::string_view name, std::string_view token)
{
  bool found = false;
  // The comparison ignores letter case, so "upgrade" matches "Upgrade". A token must match as a
  // whole, not as part of a longer word.
  for_each_token(h, name, [&](std::string_view t) { found = found || ascii_iequals(t, token); });
  return found;
}

// Takes the first line only, and gives an empty string both for a missing header and for an empty
// value.
std::string first_value(const http::fields& h, std::string_view name)
{
  auto it = h.find(name);
  return it == h.end() ? std::string() : std::string(it->value());
}

// Every extension the answer names, with its parameters, in the manner of
// [{name:permessage-deflate params:[client_no_context_takeover]}]. The names are the
// bridge's bytes on our console: escaped, so that none can move the cursor, reverse the
// line's direction or hide what follows.
std::string named_extensions(const http::fields& h)
{
  std::vector<std::string> listed;
  for_each_token(h, "Sec-WebSocket-Extensions", [&](std::string_view ext) {
    // Stray commas and an empty header value name no extension and must not make the list look
    // filled.
    if (ext.empty())
      return;
    std::string item = "{name:";
    std::string params;
    bool first = true;
    // The piece before the first semicolon is the name, the others are parameters joined by
    // spaces: "a; b=1; c" becomes {name:a params:[b=1 c]}.
    for (;;) {
      size_t semi = ext.find(';');
      std::string_view part = trim_blanks(ext.substr(0, semi));
      if (first)
        item += part;
      else
        params += (params.empty() ? "" : " ") + std::string(part);
      first = false;
      if (semi == std::string_view::npos)
        break;
      ext.remove_prefix(semi + 1);
    }
    listed.push_back(item + " params:[" + params + "]}");
  });
  // check_answer takes the empty string as no extensions, so the brackets are added only when
  // something was listed.
  if (listed.empty())
    return {};
  std::string out = "[";
  for (size_t i = 0; i < listed.size(); ++i)
    out += (i ? " " : "") + listed[i];
  return escape_to_ascii(out + "]");
}

}  // namespace

error check_answer(unsigned status, const http::fields& h, std::string_view key)
{
  if (status != 101)
    return fail(failure::status_not_101, {std::to_string(status)});
  if (!has_token(h, "Connection", "Upgrade"))
    return fail(failure::connection_not_upgrade, {quote(first_value(h, "Connection"))});
  if (!has_token(h, "Upgrade", "websocket"))
    return fail(failure::upgrade_not_websocket, {quote(first_value(h, "Upgrade"))});
  std::string accept = first_value(h, "Sec-WebSocket-Accept");
  // Compared exactly, since letter case carries meaning in base64. A missing header reads as empty
  // and fails here as well.
  if (accept != expected_accept(key))
    return fail(failure::accept_mismatch, {quote(accept), quote(key)});
  // handshake_request itself asks for no subprotocol, so a server that picks one is refused.
  std::string protocol = first_value(h, "Sec-WebSocket-Protocol");
  if (!protocol.empty())
    return fail(failure::unexpected_protocol, {quote(protocol)});
  if (std::string exts = named_extensions(h); !exts.empty())
    return fail(failure::unsupported_extensions, {exts});
  return {};
}

}  // namespace ws
