// The opening handshake end to end, its HTTP side: the request the program writes, the
// answers it takes and refuses, redirects, TLS (certificate checks, SNI, no ALPN) and
// proxies. The built program runs against Beast, tinyproxy and servers scripted byte by
// byte, all on loopback.
//
// Names that must not look like loopback to the program's proxy rules, yet must never
// reach a DNS server: "bridge.test" only ever goes to a scripted proxy, which connects to
// 127.0.0.1 whatever the request names; "127.1" is a host name to the URL parser, and
// the C library reads it as 127.0.0.1 without asking anyone, so tinyproxy and the
// program itself can reach it.

#include "support/beast_bridge.hpp"
#include "support/bridge_program.hpp"
#include "support/free_port.hpp"
#include "support/helpers.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/scripted_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/tinyproxy.hpp"
#include "support/trust.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <ostream>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using ::PrintTo;

// Loopback answers within milliseconds; these bound a wait only when something is wrong.
constexpr auto arrive = 3s;
// How long "nothing more came" is waited for.
constexpr auto silence = 300ms;

std::string regex_escape(std::string_view text)
{
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

// Every name and address the TLS cases reach the bridge by.
const test_ca::leaf bridge_names{{"localhost", "bridge.test", "127.1"}, {"127.0.0.1", "::1"}};

beast_bridge tls_bridge(const test_ca::issued& id, std::string address = "127.0.0.1")
{
  return beast_bridge({.address = std::move(address), .cert_pem = id.cert_pem, .key_pem = id.key_pem});
}

// A game client's first datagram opens the session and comes back from Beast's echo.
void expect_session(running_bridge& program, beast_bridge& bridge, udp_peer& game, std::string_view hello)
{
  game.send(program.port, hello);
  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive)) << "no message at the bridge";
  auto c = bridge.at(0);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_TRUE(c.messages[0].binary);
  EXPECT_EQ(c.messages[0].data, bytes_of(hello));
  auto echo = game.receive(arrive);
  ASSERT_TRUE(echo) << "no echo";
  EXPECT_EQ(echo->data, bytes_of(hello));
}

// TLS.

struct tls_case {
  std::string name;
  std::string address;  // the bridge's
  std::string url;      // "{port}" is the bridge's
  std::optional<std::string> server_name;  // the SNI the bridge should see
};

class tls_dial : public testing::TestWithParam<tls_case> {};

TEST_P(tls_dial, VerifiedSessionWithSniForNamesOnlyAndNoAlpn)
{
  const tls_case& c = GetParam();
  trust t;
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names), c.address);
  std::string url = replace_all(c.url, "{port}", std::to_string(bridge.port()));
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", t.env());
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "over tls"));
  auto hellos = bridge.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_TRUE(hellos[0].completed) << hellos[0].failure;
  EXPECT_EQ(hellos[0].server_name, c.server_name);
  EXPECT_EQ(hellos[0].alpn, std::nullopt) << "the program offers no application protocol";

  auto conn = bridge.at(0);
  EXPECT_EQ(conn.target, "/brisalto");
  std::string authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find('/'));
  EXPECT_EQ(field_values(conn.fields, "Host"), std::vector<std::string>{authority});
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
  e2e, tls_dial,
  testing::Values(tls_case{"host_name", "127.0.0.1", "wss://localhost:{port}/brisalto", "localhost"},
                  tls_case{"scheme_in_capitals", "127.0.0.1", "WSS://localhost:{port}/brisalto", "localhost"},
                  tls_case{"ipv4_address", "127.0.0.1", "wss://127.0.0.1:{port}/brisalto", std::nullopt},
                  tls_case{"ipv6_address", "::1", "wss://[::1]:{port}/brisalto", std::nullopt}),
  [](const auto& info) { return info.param.name; });

struct bad_certificate_case {
  std::string name;
  std::string url;  // "{port}" is the bridge's
  test_ca::leaf leaf;
  bool trusted_authority = true;
};

class bad_certificate : public testing::TestWithParam<bad_certificate_case> {};

TEST_P(bad_certificate, DialFailsInTheTlsHandshakeAndTheProgramGoesOn)
{
  const bad_certificate_case& c = GetParam();
  trust t;
  test_ca stranger("Some other CA");
  beast_bridge bridge = tls_bridge((c.trusted_authority ? t.ca : stranger).issue(c.leaf));
  std::string url = replace_all(c.url, "{port}", std::to_string(bridge.port()));
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", t.env());
  udp_peer game;

  std::string shown = "https" + url.substr(url.find("://"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    game.send(program.port, "attempt");
    auto message = next_log(*program.proc, arrive);
    ASSERT_TRUE(message) << "attempt " << attempt;
    EXPECT_TRUE(message->starts_with(request_failed + "Get \"" + shown + "\": tls: failed to verify certificate: "))
      << *message;
  }
  ASSERT_TRUE(bridge.wait_hellos(2, arrive));
  for (const auto& h : bridge.hellos())
    EXPECT_FALSE(h.completed) << "the program went on with a certificate it should refuse";
  EXPECT_EQ(bridge.connections(), 0u);
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

INSTANTIATE_TEST_SUITE_P(
  e2e, bad_certificate,
  testing::Values(
    bad_certificate_case{"other_name", "wss://localhost:{port}/brisalto", {{"other.test"}, {}}},
    bad_certificate_case{"untrusted_authority", "wss://localhost:{port}/brisalto", bridge_names, false},
    bad_certificate_case{"expired", "wss://localhost:{port}/brisalto", {{"localhost"}, {"127.0.0.1"}, true}},
    bad_certificate_case{"address_not_listed", "wss://127.0.0.1:{port}/brisalto", {{"localhost"}, {}}},
    // An address matches only an IP entry, never a DNS entry that reads the same.
    bad_certificate_case{"address_as_dns_name", "wss://127.0.0.1:{port}/brisalto", {{"127.0.0.1"}, {}}}),
  [](const auto& info) { return info.param.name; });

// The request the program writes.

struct request_case {
  std::string name;
  std::string url;           // "{port}" is the scripted server's
  std::string request_line;  // without its CRLF
  std::string host;
};

class request_bytes : public testing::TestWithParam<request_case> {};

TEST_P(request_bytes, FieldsInOrderAndAFreshKeyPerDial)
{
  const request_case& c = GetParam();
  tcp_listener server;
  std::string port = std::to_string(server.port());
  running_bridge program = start_bridge({"-url", replace_all(c.url, "{port}", port)}, "127.0.0.1", clean_env());
  const std::regex expected("^" + regex_escape(replace_all(c.request_line, "{port}", port)) +
                            "\r\n"
                            "Host: " + regex_escape(replace_all(c.host, "{port}", port)) +
                            "\r\n"
                            "User-Agent: [^\r\n]+\r\n"
                            "Connection: Upgrade\r\n"
                            "Sec-Websocket-Key: [A-Za-z0-9+/]{22}==\r\n"
                            "Sec-Websocket-Version: 13\r\n"
                            "Upgrade: websocket\r\n"
                            "Accept-Encoding: gzip\r\n"
                            "\r\n$");

  // Two game clients, two dials: each with a key of its own.
  udp_peer a, b;
  std::vector<std::string> keys;
  for (udp_peer* game : {&a, &b}) {
    game->send(program.port, "hello");
    auto req = take_request(server, arrive);
    ASSERT_TRUE(req) << "no request";
    EXPECT_TRUE(std::regex_match(req->head, expected)) << req->head;
    keys.push_back(req->key);
    req->conn.write(handshake_answer(req->key));
    EXPECT_EQ(next_log(*program.proc, arrive), connected(*game));
  }
  EXPECT_NE(keys[0], keys[1]);
}

INSTANTIATE_TEST_SUITE_P(
  e2e, request_bytes,
  testing::Values(
    request_case{"path", "ws://127.0.0.1:{port}/brisalto", "GET /brisalto HTTP/1.1", "127.0.0.1:{port}"},
    request_case{"no_path", "ws://127.0.0.1:{port}", "GET / HTTP/1.1", "127.0.0.1:{port}"},
    request_case{"query_as_written", "ws://127.0.0.1:{port}/brisalto?room=7&to=%2Fx",
                 "GET /brisalto?room=7&to=%2Fx HTTP/1.1", "127.0.0.1:{port}"},
    request_case{"scheme_in_capitals", "WS://127.0.0.1:{port}/brisalto", "GET /brisalto HTTP/1.1",
                 "127.0.0.1:{port}"},
    request_case{"http_scheme", "http://127.0.0.1:{port}/brisalto", "GET /brisalto HTTP/1.1", "127.0.0.1:{port}"},
    request_case{"host_name", "ws://localhost:{port}/brisalto", "GET /brisalto HTTP/1.1", "localhost:{port}"},
    // What people type: the path escaped, the query as written but its space, no fragment.
    request_case{"typed_path_and_query", "ws://127.0.0.1:{port}/bri salto|x?a b|c{d}%zz#top",
                 "GET /bri%20salto%7Cx?a%20b|c{d}%zz HTTP/1.1", "127.0.0.1:{port}"}),
  [](const auto& info) { return info.param.name; });

// Answers the program refuses: "{accept}" stands for the right Sec-WebSocket-Accept, and
// "{key}" and "{port}" in the message for the request's key and the server's port.

struct refused_case {
  std::string name;
  std::string answer;   // the connection closes behind it
  std::string message;  // the whole log message, or its start when `whole` is false
  bool whole = true;
};

class refused_answer : public testing::TestWithParam<refused_case> {};

TEST_P(refused_answer, LogsWhyAndTheProgramGoesOn)
{
  const refused_case& c = GetParam();
  tcp_listener server;
  std::string port = std::to_string(server.port());
  running_bridge program =
    start_bridge({"-url", "ws://127.0.0.1:" + port + "/brisalto"}, "127.0.0.1", clean_env());
  udp_peer game;

  for (int attempt = 0; attempt < 2; ++attempt) {
    game.send(program.port, "attempt");
    std::string key;
    {
      auto req = take_request(server, arrive);
      ASSERT_TRUE(req) << "no request, attempt " << attempt;
      key = req->key;
      req->conn.write(replace_all(c.answer, "{accept}", accept_for(req->key)));
    }
    std::string expected = replace_all(replace_all(c.message, "{key}", key), "{port}", port);
    auto message = next_log(*program.proc, arrive);
    ASSERT_TRUE(message) << "attempt " << attempt;
    if (c.whole)
      EXPECT_EQ(*message, expected);
    else
      EXPECT_TRUE(message->starts_with(expected) && message->size() > expected.size()) << *message;
  }
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

const std::string switching = "HTTP/1.1 101 Switching Protocols\r\n";
// A page the size of the error pages real servers and proxies send (squid's 407 is about
// 3.5 kB): far more than the 1,024 bytes of body a refusal is read for.
const std::string big_page(3500, 'x');

std::string chunked(std::string_view body, size_t piece)
{
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}
// A good answer's head but for its closing empty line.
const std::string upgraded = switching + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n";

INSTANTIATE_TEST_SUITE_P(
  e2e, refused_answer,
  testing::Values(
    refused_case{"status_200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                 dial_failed + "expected handshake response status code 101 but got 200"},
    refused_case{"status_404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
                 dial_failed + "expected handshake response status code 101 but got 404"},
    refused_case{"status_403_large_body",
                 "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(big_page.size()) + "\r\n\r\n" + big_page,
                 dial_failed + "expected handshake response status code 101 but got 403"},
    refused_case{"status_404_large_chunked_body",
                 "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big_page, 1000),
                 dial_failed + "expected handshake response status code 101 but got 404"},
    refused_case{"status_200_announcing_more_than_it_sends",
                 "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + big_page,
                 dial_failed + "expected handshake response status code 101 but got 200"},
    // A length no memory holds: nothing is set aside for it.
    refused_case{"status_403_announcing_a_petabyte",
                 "HTTP/1.1 403 Forbidden\r\nContent-Length: 1000000000000000\r\n\r\nx",
                 dial_failed + "expected handshake response status code 101 but got 403"},
    refused_case{"redirect_without_location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n",
                 dial_failed + "expected handshake response status code 101 but got 302"},
    refused_case{"connection_keep_alive",
                 switching + "Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                 dial_failed +
                   R"(WebSocket protocol violation: Connection header "keep-alive" does not contain Upgrade)"},
    refused_case{"no_connection", switching + "Upgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                 dial_failed + R"(WebSocket protocol violation: Connection header "" does not contain Upgrade)"},
    refused_case{"upgrade_to_another_protocol",
                 switching + "Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                 dial_failed + R"(WebSocket protocol violation: Upgrade header "h2c" does not contain websocket)"},
    refused_case{"wrong_accept",
                 switching + "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Accept: bm90IHRoZSBhbnN3ZXI=\r\n\r\n",
                 dial_failed + "WebSocket protocol violation: invalid Sec-WebSocket-Accept "
                               R"("bm90IHRoZSBhbnN3ZXI=", key "{key}")"},
    refused_case{"subprotocol", upgraded + "Sec-WebSocket-Protocol: chat\r\n\r\n",
                 dial_failed + R"(WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: "chat")"},
    refused_case{"extension", upgraded + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
                 dial_failed + "WebSocket protcol violation: unsupported extensions from server: ", false},
    refused_case{"closed_without_answer", "",
                 request_failed + R"(Get "http://127.0.0.1:{port}/brisalto": EOF)"},
    refused_case{"not_http", "SSH-2.0-OpenSSH_9.2p1\r\n",
                 request_failed + R"(Get "http://127.0.0.1:{port}/brisalto": malformed HTTP response)", false}),
  [](const auto& info) { return info.param.name; });

// Answers the program takes, some in forms a strict reading would refuse.

struct taken_case {
  std::string name;
  std::string answer;         // "{accept}" as above
  bool in_pieces = false;     // written a byte at a time
  std::string early_message{};  // non-empty: a frame with it right behind the answer
};

class taken_answer : public testing::TestWithParam<taken_case> {};

TEST_P(taken_answer, SessionOpensAndCarriesDatagrams)
{
  const taken_case& c = GetParam();
  tcp_listener server;
  running_bridge program =
    start_bridge({"-url", "ws://127.0.0.1:" + std::to_string(server.port()) + "/brisalto"}, "127.0.0.1", clean_env());
  udp_peer game;

  game.send(program.port, "first datagram");
  auto req = take_request(server, arrive);
  ASSERT_TRUE(req) << "no request";
  std::string answer = replace_all(c.answer, "{accept}", accept_for(req->key));
  if (!c.early_message.empty())
    answer += server_frame(0x82, c.early_message);
  if (c.in_pieces) {
    for (char ch : answer)
      req->conn.write(std::string_view(&ch, 1));
  } else {
    req->conn.write(answer);
  }

  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  auto frame = read_frame(req->conn, arrive, arrive);
  ASSERT_TRUE(frame) << "the datagram did not follow the handshake";
  EXPECT_EQ(frame->first, 0x82) << "one final binary frame";
  EXPECT_TRUE(frame->masked);
  EXPECT_EQ(frame->payload, "first datagram");
  if (!c.early_message.empty()) {
    auto d = game.receive(arrive);
    ASSERT_TRUE(d) << "the frame that came with the answer was lost";
    EXPECT_EQ(d->data, bytes_of(c.early_message));
  }
}

INSTANTIATE_TEST_SUITE_P(
  e2e, taken_answer,
  testing::Values(
    taken_case{"tokens_in_lists", switching + "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                                              "Sec-WebSocket-Accept: {accept}\r\n\r\n"},
    taken_case{"lower_case_fields",
               switching + "connection: upgrade\r\nupgrade: websocket\r\nsec-websocket-accept: {accept}\r\n\r\n"},
    taken_case{"connection_twice",
               switching + "Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Accept: {accept}\r\n\r\n"},
    taken_case{"interim_answer_first", "HTTP/1.1 100 Continue\r\n\r\n" + upgraded + "\r\n"},
    taken_case{"in_pieces", upgraded + "\r\n", true},
    taken_case{"frame_behind_the_answer", upgraded + "\r\n", false, "sent with the answer"}),
  [](const auto& info) { return info.param.name; });

// Redirects: a scripted server answers each dial in turn, the last pointing at a bridge.
// "{plain}" is Beast's port, "{tls}" the TLS bridge's.

struct redirect_case {
  std::string name;
  std::vector<std::string> answers;  // status line and Location, one per request
  std::vector<std::string> request_lines;  // what the scripted server should be asked
  std::string target;  // what the bridge should be asked
  bool to_tls = false;
  std::string body{};  // of every redirect answer
};

class redirect : public testing::TestWithParam<redirect_case> {};

TEST_P(redirect, HandshakeCompletesWhereTheLastLocationPoints)
{
  const redirect_case& c = GetParam();
  trust t;
  beast_bridge plain;
  beast_bridge secure = tls_bridge(t.ca.issue(bridge_names));
  beast_bridge& bridge = c.to_tls ? secure : plain;
  tcp_listener server;
  std::string port = std::to_string(server.port());
  auto fill = [&](std::string s) {
    s = replace_all(s, "{plain}", std::to_string(plain.port()));
    s = replace_all(s, "{tls}", std::to_string(secure.port()));
    return replace_all(s, "{port}", port);
  };
  running_bridge program = start_bridge({"-url", "ws://127.0.0.1:" + port + "/start"}, "127.0.0.1", t.env());
  udp_peer game;

  game.send(program.port, "redirected");
  std::string key;
  for (size_t i = 0; i < c.answers.size(); ++i) {
    auto req = take_request(server, arrive);
    ASSERT_TRUE(req) << "no request " << i;
    EXPECT_TRUE(req->head.starts_with(fill(c.request_lines[i]) + "\r\n")) << req->head;
    EXPECT_EQ(field_values(fields_of(req->head), "Host"), std::vector<std::string>{"127.0.0.1:" + port});
    if (i > 0) {
      EXPECT_EQ(req->key, key) << "the redirected request is the same request";
    }
    key = req->key;
    req->conn.write(fill(c.answers[i]) + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                    c.body);
  }

  EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
  ASSERT_TRUE(bridge.wait_messages(0, 1, arrive));
  EXPECT_EQ(bridge.at(0).target, fill(c.target));
  auto echo = game.receive(arrive);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, bytes_of("redirected"));
  if (c.to_tls) {
    auto hellos = secure.hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].server_name, "localhost");
  }
}

INSTANTIATE_TEST_SUITE_P(
  e2e, redirect,
  testing::Values(
    redirect_case{"status_301", {"HTTP/1.1 301 Moved Permanently\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"status_302", {"HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"status_303", {"HTTP/1.1 303 See Other\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"status_307", {"HTTP/1.1 307 Temporary Redirect\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"status_308", {"HTTP/1.1 308 Permanent Redirect\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto"},
    redirect_case{"http_location", {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{plain}/brisalto?x=1"},
                  {"GET /start HTTP/1.1"}, "/brisalto?x=1"},
    redirect_case{"relative_then_absolute",
                  {"HTTP/1.1 302 Found\r\nLocation: /other",
                   "HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1", "GET /other HTTP/1.1"}, "/brisalto"},
    redirect_case{"to_tls", {"HTTP/1.1 302 Found\r\nLocation: wss://localhost:{tls}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto", true},
    redirect_case{"with_a_large_page", {"HTTP/1.1 301 Moved Permanently\r\nLocation: ws://127.0.0.1:{plain}/brisalto"},
                  {"GET /start HTTP/1.1"}, "/brisalto", false, big_page}),
  [](const auto& info) { return info.param.name; });

// A server that redirects every request to itself, a little slowly, on a thread of its
// own until the test ends; the pace keeps the program from using up loopback ports
// before its deadline.
class redirect_loop_server {
public:
  redirect_loop_server()
    : thread_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto conn = listener_.accept(50ms);
          if (!conn || !conn->read_until("\r\n\r\n", 1s))
            continue;
          std::this_thread::sleep_for(10ms);
          conn->write("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
          ++requests_;
        }
      })
  {
  }

  uint16_t port() const { return listener_.port(); }
  int requests() const { return requests_; }

private:
  tcp_listener listener_;
  std::atomic<int> requests_{0};
  std::jthread thread_;  // last: it stops and joins before the listener goes
};

TEST(redirect_loop, EndsAtTheDialDeadline)
{
  redirect_loop_server server;
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/loop";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", clean_env());
  udp_peer game;

  auto sent = clock_type::now();
  game.send(program.port, "round and round");
  auto message = next_log(*program.proc, 25s);
  auto took = clock_type::now() - sent;

  ASSERT_TRUE(message);
  EXPECT_EQ(*message, request_failed + "Get \"http://127.0.0.1:" + std::to_string(server.port()) +
                        "/loop\": context deadline exceeded");
  EXPECT_GE(took, 14s);
  EXPECT_LE(took, 18s);
  EXPECT_GT(server.requests(), 10) << "the redirects were followed";
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

// Proxies.

struct credentials_case {
  std::string name;
  std::string userinfo;       // in the proxy URL
  std::string authorization;  // the Proxy-Authorization value expected; empty: none
};

class through_proxy : public testing::TestWithParam<credentials_case> {};

TEST_P(through_proxy, WssGoesThroughAConnectTunnel)
{
  const credentials_case& c = GetParam();
  trust t;
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names));
  scripted_proxy proxy(bridge.port());
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  running_bridge program = start_bridge({"-url", "wss://" + authority + "/brisalto"}, "127.0.0.1",
                                        t.env({{"HTTPS_PROXY", proxy.url(c.userinfo)}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "tunnelled"));
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << heads[0];
  auto fields = fields_of(heads[0]);
  EXPECT_EQ(field_values(fields, "Host"), std::vector<std::string>{authority});
  EXPECT_EQ(field_values(fields, "Proxy-Authorization"),
            c.authorization.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.authorization});

  auto hellos = bridge.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].server_name, "bridge.test");
  auto conn = bridge.at(0);
  EXPECT_EQ(field_values(conn.fields, "Host"), std::vector<std::string>{authority});
  EXPECT_EQ(field_values(conn.fields, "Proxy-Authorization"), std::vector<std::string>{})
    << "the proxy's credentials are for the proxy alone";
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

TEST_P(through_proxy, WsAsksTheProxyForTheWholeUrl)
{
  const credentials_case& c = GetParam();
  beast_bridge bridge;
  scripted_proxy proxy(bridge.port());
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  running_bridge program = start_bridge({"-url", "ws://" + authority + "/x"}, "127.0.0.1",
                                        clean_env({{"HTTP_PROXY", proxy.url(c.userinfo)}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "forwarded"));
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET http://" + authority + "/x HTTP/1.1\r\nHost: " + authority + "\r\n"))
    << heads[0];
  auto fields = fields_of(heads[0]);
  EXPECT_EQ(field_values(fields, "Proxy-Authorization"),
            c.authorization.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.authorization});
  EXPECT_EQ(field_values(fields, "Upgrade"), std::vector<std::string>{"websocket"});
  EXPECT_EQ(bridge.at(0).target, "/x");
  EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(e2e, through_proxy,
                         testing::Values(credentials_case{"none", "", ""},
                                         credentials_case{"user_and_password", "user:pw", "Basic dXNlcjpwdw=="},
                                         // Sent as the proxy has it: decoded.
                                         credentials_case{"escaped_password", "user:p%40ss", "Basic dXNlcjpwQHNz"},
                                         credentials_case{"user_alone", "user", "Basic dXNlcjo="}),
                         [](const auto& info) { return info.param.name; });

// Through tinyproxy, a proxy nobody scripted, which demands credentials when it has some.

struct tinyproxy_case {
  std::string name;
  std::string user, password;  // what tinyproxy demands; empty: nothing
  std::string userinfo;        // in the proxy URL
  bool works = true;
};

class through_tinyproxy : public testing::TestWithParam<tinyproxy_case> {};

TEST_P(through_tinyproxy, WssTunnelsOrFailsWithoutLeakingCredentials)
{
  const tinyproxy_case& c = GetParam();
  trust t;
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names));
  tinyproxy proxy({c.user, c.password});
  std::string authority = "127.1:" + std::to_string(bridge.port());
  running_bridge program = start_bridge({"-url", "wss://" + authority + "/brisalto"}, "127.0.0.1",
                                        t.env({{"HTTPS_PROXY", proxy.url(c.userinfo)}}));
  udp_peer game;

  std::vector<std::string> logs;  // the failure's, and any after it
  if (c.works) {
    ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "through tinyproxy"));
    auto hellos = bridge.hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].server_name, "127.1");
  } else {
    game.send(program.port, "refused");
    auto message = next_log(*program.proc, arrive);
    ASSERT_TRUE(message);
    logs.push_back(*message);
    std::string prefix = request_failed + "Get \"https://" + authority + "/brisalto\": ";
    EXPECT_TRUE(message->starts_with(prefix) && message->size() > prefix.size()) << *message;
    EXPECT_EQ(bridge.hellos().size(), 0u);
  }
  ASSERT_TRUE(proxy.wait_requests(1, arrive));
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"});

  auto rest = logs_until_quiet(*program.proc, silence);
  EXPECT_EQ(rest, std::vector<std::string>{});
  logs.insert(logs.end(), rest.begin(), rest.end());
  if (size_t colon = c.userinfo.find(':'); colon != std::string::npos) {
    for (const auto& line : logs)
      EXPECT_EQ(line.find(c.userinfo.substr(colon + 1)), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
  e2e, through_tinyproxy,
  testing::Values(tinyproxy_case{"open", "", "", "", true},
                  tinyproxy_case{"credentials", "user", "s3cr3t", "user:s3cr3t", true},
                  tinyproxy_case{"wrong_password", "user", "s3cr3t", "user:wr0ng-s3cr3t", false},
                  tinyproxy_case{"no_credentials", "user", "s3cr3t", "", false}),
  [](const auto& info) { return info.param.name; });

// A proxy that refuses: the dial fails, says so without the proxy's password, and the
// next datagram dials again.

struct proxy_refusal_case {
  std::string name;
  std::string scheme;  // of the bridge URL: "wss" tunnels, "ws" asks for the URL
  unsigned status;
  std::string message;  // the start of the log message; "{authority}" is the bridge's
  bool whole = false;   // the message is the whole log message
  size_t page = 0;      // the refusal's page size; 0: a short one
};

class proxy_refuses : public testing::TestWithParam<proxy_refusal_case> {};

TEST_P(proxy_refuses, DialFailsAndTheNextDatagramTriesAgain)
{
  const proxy_refusal_case& c = GetParam();
  trust t;
  beast_bridge plain;
  beast_bridge secure = tls_bridge(t.ca.issue(bridge_names));
  beast_bridge& bridge = c.scheme == "wss" ? secure : plain;
  scripted_proxy proxy(bridge.port());
  proxy.refuse(c.status, 1, c.page);
  std::string authority = "bridge.test:" + std::to_string(bridge.port());
  std::string proxy_url = proxy.url("user:s3cr3t");
  running_bridge program =
    start_bridge({"-url", c.scheme + "://" + authority + "/brisalto"}, "127.0.0.1",
                 t.env({{"HTTPS_PROXY", proxy_url}, {"HTTP_PROXY", proxy_url}}));
  udp_peer game;

  game.send(program.port, "refused");
  auto message = next_log(*program.proc, arrive);
  ASSERT_TRUE(message);
  std::string expected = replace_all(c.message, "{authority}", authority);
  if (c.whole)
    EXPECT_EQ(*message, expected);
  else
    EXPECT_TRUE(message->starts_with(expected) && message->size() > expected.size()) << *message;
  EXPECT_EQ(message->find("s3cr3t"), std::string::npos) << *message;
  EXPECT_EQ(message->find("dXNlcjpzM2NyM3Q="), std::string::npos) << *message;
  EXPECT_EQ(bridge.connections(), 0u);

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "accepted"));
  EXPECT_EQ(proxy.heads().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
  e2e, proxy_refuses,
  testing::Values(
    proxy_refusal_case{"connect_403", "wss", 403,
                       request_failed + R"(Get "https://{authority}/brisalto": )"},
    proxy_refusal_case{"connect_407", "wss", 407,
                       request_failed + R"(Get "https://{authority}/brisalto": )"},
    proxy_refusal_case{"connect_502", "wss", 502,
                       request_failed + R"(Get "https://{authority}/brisalto": )"},
    proxy_refusal_case{"get_403", "ws", 403, dial_failed + "expected handshake response status code 101 but got 403",
                       true},
    proxy_refusal_case{"connect_407_with_a_large_page", "wss", 407,
                       request_failed + R"(Get "https://{authority}/brisalto": proxyconnect tcp: )"
                                        "proxy refused the tunnel with status 407",
                       true, big_page.size()},
    proxy_refusal_case{"get_407_with_a_large_page", "ws", 407,
                       dial_failed + "expected handshake response status code 101 but got 407", true, big_page.size()}),
  [](const auto& info) { return info.param.name; });

// "wss://./" names an empty host once its trailing dot is gone: no name to check the
// certificate against, which must not mean that any trusted certificate will do. The
// proxy carries the tunnel to a bridge whose certificate the program trusts.
TEST(empty_host_name, IsRefusedInsteadOfPassingAnyTrustedCertificate)
{
  trust t;
  beast_bridge bridge = tls_bridge(t.ca.issue(bridge_names));
  scripted_proxy proxy(bridge.port());
  std::string url = "wss://.:" + std::to_string(bridge.port()) + "/brisalto";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", t.env({{"HTTPS_PROXY", proxy.url()}}));
  udp_peer game;

  game.send(program.port, "anyone");
  EXPECT_EQ(next_log(*program.proc, arrive),
            request_failed + "Get \"https://.:" + std::to_string(bridge.port()) +
              "/brisalto\": tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  EXPECT_EQ(bridge.connections(), 0u);
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
}

TEST(proxy_down, DialFailsAtTheProxyWithoutItsPassword)
{
  uint16_t nobody = free_tcp_port();
  std::string url = "wss://bridge.test:9/brisalto";
  running_bridge program =
    start_bridge({"-url", url}, "127.0.0.1",
                 clean_env({{"HTTPS_PROXY", "http://user:s3cr3t@127.0.0.1:" + std::to_string(nobody)}}));
  udp_peer game;

  game.send(program.port, "nobody there");
  auto message = next_log(*program.proc, arrive);
  ASSERT_TRUE(message);
  std::string prefix = request_failed + R"(Get "https://bridge.test:9/brisalto": proxyconnect tcp: )";
  EXPECT_TRUE(message->starts_with(prefix) && message->size() > prefix.size()) << *message;
  EXPECT_EQ(message->find("s3cr3t"), std::string::npos) << *message;
}

// Which dials skip the proxy. Loopback never goes through one; "127.1" does unless
// NO_PROXY names it, and when it does, the program reaches the bridge itself.

struct direct_case {
  std::string name;
  std::string address;  // the bridge's
  std::string host;     // in the URL
};

class loopback_direct : public testing::TestWithParam<direct_case> {};

TEST_P(loopback_direct, ProxyIsNotAsked)
{
  const direct_case& c = GetParam();
  beast_bridge bridge({.address = c.address});
  scripted_proxy proxy(bridge.port());
  std::string url = "ws://" + c.host + ":" + std::to_string(bridge.port()) + "/brisalto";
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1",
                                        clean_env({{"HTTP_PROXY", proxy.url()}, {"HTTPS_PROXY", proxy.url()}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "direct"));
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(e2e, loopback_direct,
                         testing::Values(direct_case{"localhost", "127.0.0.1", "localhost"},
                                         direct_case{"ipv4", "127.0.0.1", "127.0.0.1"},
                                         direct_case{"ipv4_elsewhere_in_8", "127.0.0.2", "127.0.0.2"},
                                         direct_case{"ipv6", "::1", "[::1]"}),
                         [](const auto& info) { return info.param.name; });

// The IPv4 loopback written as an IPv4-mapped IPv6 address is loopback all the same.
TEST(loopback_direct_mapped, ProxyIsNotAsked)
{
  beast_bridge bridge;
  scripted_proxy proxy(bridge.port());
  std::string url = "ws://[::ffff:127.0.0.1]:" + std::to_string(bridge.port()) + "/brisalto";
  running_bridge program =
    start_bridge({"-url", url}, "127.0.0.1", clean_env({{"HTTP_PROXY", proxy.url()}}));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "direct"));
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{});
}

struct no_proxy_case {
  std::string name;
  child_process::env_changes env;  // "{port}" in a value is the bridge's
  bool direct;
};

class no_proxy : public testing::TestWithParam<no_proxy_case> {};

TEST_P(no_proxy, DecidesWhetherTheProxyIsAsked)
{
  const no_proxy_case& c = GetParam();
  beast_bridge bridge;
  scripted_proxy proxy(bridge.port());
  std::string authority = "127.1:" + std::to_string(bridge.port());
  child_process::env_changes env{{"HTTP_PROXY", proxy.url()}};
  for (const auto& [name, value] : c.env)
    env.emplace_back(name, replace_all(*value, "{port}", std::to_string(bridge.port())));
  running_bridge program = start_bridge({"-url", "ws://" + authority + "/x"}, "127.0.0.1", clean_env(env));
  udp_peer game;

  ASSERT_NO_FATAL_FAILURE(expect_session(program, bridge, game, "which way"));
  auto heads = proxy.heads();
  if (c.direct) {
    EXPECT_EQ(heads, std::vector<std::string>{});
  } else {
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET http://" + authority + "/x HTTP/1.1\r\n")) << heads[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
  e2e, no_proxy,
  testing::Values(no_proxy_case{"unset", {}, false},
                  no_proxy_case{"host", {{"NO_PROXY", "127.1"}}, true},
                  no_proxy_case{"host_and_port", {{"NO_PROXY", "127.1:{port}"}}, true},
                  no_proxy_case{"host_and_other_port", {{"NO_PROXY", "127.1:1"}}, false},
                  no_proxy_case{"in_a_list", {{"NO_PROXY", "bridge.test, 127.1"}}, true},
                  no_proxy_case{"everything", {{"NO_PROXY", "*"}}, true},
                  no_proxy_case{"other_host", {{"NO_PROXY", "bridge.test"}}, false},
                  no_proxy_case{"lower_case_name", {{"no_proxy", "127.1"}}, true}),
  [](const auto& info) { return info.param.name; });

}  // namespace
