// The bridge server's answer to the opening handshake: its head through the HTTP parser,
// then the six checks.

#include "websocket/handshake.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1024);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && parser.is_header_done()) {
    error refused = ws::check_answer(parser.get().result_int(), parser.get().base(), "dGhlIHNhbXBsZSBub25jZQ==");
    (void)refused;
  }
  return 0;
}
