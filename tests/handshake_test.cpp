#include "websocket/handshake.hpp"

#include <gtest/gtest.h>

namespace http = boost::beast::http;

namespace {

// The example of RFC 6455 section 1.3.
constexpr const char* rfc_key = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* rfc_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

http::fields good_answer()
{
  http::fields h;
  h.insert("Connection", "Upgrade");
  h.insert("Upgrade", "websocket");
  h.insert("Sec-WebSocket-Accept", rfc_accept);
  return h;
}

}  // namespace

TEST(Handshake, KeyAndAcceptFollowRfc6455)
{
  std::array<uint8_t, 16> raw{};
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<uint8_t>(i * 17);
  std::string key = ws::handshake_key(raw);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key, "ABEiM0RVZneImaq7zN3u/w==");
  EXPECT_EQ(ws::expected_accept(rfc_key), rfc_accept);
}

TEST(Handshake, RequestBytesInOrder)
{
  EXPECT_EQ(ws::handshake_request("/brisalto?x=1", "bridge.example:8080", rfc_key),
            "GET /brisalto?x=1 HTTP/1.1\r\n"
            "Host: bridge.example:8080\r\n"
            "User-Agent: brisalto-bridge/1.0\r\n"
            "Connection: Upgrade\r\n"
            "Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-Websocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
}

TEST(Handshake, AnswerChecksInOrder)
{
  struct sample {
    const char* name;
    unsigned status;
    std::function<void(http::fields&)> change;
    std::string expected;  // empty: accepted
  };
  const sample cases[] = {
      {"good", 101, [](http::fields&) {}, ""},
      {"tokens in lists, any case", 101, [](http::fields& h) {
         h.set("Connection", "keep-alive, Upgrade");
         h.set("Upgrade", "WebSocket");
       }, ""},
      {"empty extensions header", 101, [](http::fields& h) { h.set("Sec-WebSocket-Extensions", ""); }, ""},
      {"status 200", 200, [](http::fields&) {}, "expected handshake response status code 101 but got 200"},
      {"no upgrade token", 101, [](http::fields& h) { h.set("Connection", "keep-alive"); },
       "WebSocket protocol violation: Connection header \"keep-alive\" does not contain Upgrade"},
      {"missing connection", 101, [](http::fields& h) { h.erase("Connection"); },
       "WebSocket protocol violation: Connection header \"\" does not contain Upgrade"},
      {"upgrade to something else", 101, [](http::fields& h) { h.set("Upgrade", "h2c"); },
       "WebSocket protocol violation: Upgrade header \"h2c\" does not contain websocket"},
      {"accept in other case", 101, [](http::fields& h) { h.set("Sec-WebSocket-Accept", "S3PPLMBITXAQ9KYGZZHZRBK+XOO="); },
       "WebSocket protocol violation: invalid Sec-WebSocket-Accept \"S3PPLMBITXAQ9KYGZZHZRBK+XOO=\", key \"dGhlIHNhbXBsZSBub25jZQ==\""},
      {"subprotocol", 101, [](http::fields& h) { h.set("Sec-WebSocket-Protocol", "chat"); },
       "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: \"chat\""},
      {"deflate", 101, [](http::fields& h) {
         h.set("Sec-WebSocket-Extensions", "permessage-deflate; client_no_context_takeover, x-other");
       }, "WebSocket protcol violation: unsupported extensions from server: "
          "[{name:permessage-deflate params:[client_no_context_takeover]} {name:x-other params:[]}]"},
      {"extension names that would steer the console", 101, [](http::fields& h) {
         h.set("Sec-WebSocket-Extensions", "x\u202ecod\u0085e; \xff=\x1b[2J, \"q\\\u00e9");
       }, "WebSocket protcol violation: unsupported extensions from server: "
          R"([{name:x\u202ecod\u0085e params:[\xff=\x1b[2J]} {name:"q\\u00e9 params:[]}])"},
  };
  for (const auto& c : cases) {
    http::fields h = good_answer();
    c.change(h);
    error err = ws::check_answer(c.status, h, rfc_key);
    EXPECT_EQ(err.text(), c.expected) << c.name;
    EXPECT_EQ(static_cast<bool>(err), !c.expected.empty()) << c.name;
  }
}
