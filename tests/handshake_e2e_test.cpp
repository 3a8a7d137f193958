// The opening handshake end to end, its HTTP side: the request the program writes, and
// the answers it takes and refuses. The built program runs against servers scripted byte
// by byte on loopback.

#include "support/bridge_program.hpp"
#include "support/handshake_e2e.hpp"
#include "support/helpers.hpp"
#include "support/proc_status.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace handshake_e2e;
using ::PrintTo;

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
const std::string without_reason = "HTTP/1.1 101\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                   "Sec-WebSocket-Accept: {accept}\r\n";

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
    // The code alone: the reason, and the blank before it, may be left out.
    refused_case{"status_403_without_reason", "HTTP/1.1 403\r\nContent-Length: 0\r\n\r\n",
                 dial_failed + "expected handshake response status code 101 but got 403"},
    refused_case{"status_code_of_two_digits", "HTTP/1.1 40\r\nContent-Length: 0\r\n\r\n",
                 request_failed + R"(Get "http://127.0.0.1:{port}/brisalto": malformed HTTP response)", false},
    refused_case{"not_http", "SSH-2.0-OpenSSH_9.2p1\r\n",
                 request_failed + R"(Get "http://127.0.0.1:{port}/brisalto": malformed HTTP response)", false}),
  [](const auto& info) { return info.param.name; });

// Answers the program takes, some in forms a strict reading would refuse.

struct taken_case {
  std::string name;
  std::string answer;         // "{accept}" as above
  bool in_pieces = false;     // written a byte at a time
  std::string early_message{};  // non-empty: a frame with it right behind the answer
  std::string pause_after{};  // non-empty: the answer up to the end of this text, a pause, the rest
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
  } else if (!c.pause_after.empty()) {
    // The program reads the first part alone, as it would from a server that writes its
    // status line, or part of its head, by itself.
    size_t cut = answer.find(c.pause_after) + c.pause_after.size();
    req->conn.write(std::string_view(answer).substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    req->conn.write(std::string_view(answer).substr(cut));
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
    taken_case{"frame_behind_the_answer", upgraded + "\r\n", false, "sent with the answer"},
    taken_case{"status_line_alone", upgraded + "\r\n", false, "", switching},
    taken_case{"head_in_two_parts", upgraded + "\r\n", false, "", "Upgrade: websocket\r\n"},
    taken_case{"interim_answer_in_two_parts", "HTTP/1.1 100 Continue\r\n\r\n" + upgraded + "\r\n", false, "",
               "Continue\r\n"},
    // Status lines without a reason, nor the blank before it.
    taken_case{"status_without_reason", without_reason + "\r\n"},
    taken_case{"status_without_reason_in_pieces", without_reason + "\r\n", true},
    taken_case{"interim_and_final_without_reason", "HTTP/1.1 100\r\n\r\n" + without_reason + "\r\n"},
    // The line end comes in a later read than the code, after its CR or before it.
    taken_case{"status_without_reason_cut_after_cr", without_reason + "\r\n", false, "", "HTTP/1.1 101\r"},
    taken_case{"status_without_reason_cut_after_code", without_reason + "\r\n", false, "", "HTTP/1.1 101"},
    taken_case{"final_without_reason_cut_after_cr", "HTTP/1.1 100\r\n\r\n" + without_reason + "\r\n", false, "",
               "HTTP/1.1 101\r"}),
  [](const auto& info) { return info.param.name; });

// A first line that fills the answer reader's buffer (4,096 bytes) to its last byte: the
// parser takes all of it, and the reader must still have room for the rest of the head.
// Each answer is taken or refused within a second, with little processor time; the old
// reader read into an empty buffer, again and again, until the 15-second dial deadline.

struct long_line_case {
  std::string name;
  std::string status;   // "101 ", "403 ", ...: the first line is this, padded to the buffer
  std::string rest;     // what follows the first line; "{accept}" as in the other tables
  std::string message;  // the log message; "{client}" is the game's address
  bool via_proxy = false;  // the first line is a proxy's answer to CONNECT
};

void PrintTo(const long_line_case& c, std::ostream* os)
{
  *os << c.name;
}

constexpr size_t reader_buffer = 4096;

std::string filling_line(const std::string& status)
{
  std::string start = "HTTP/1.1 " + status;
  return start + std::string(reader_buffer - start.size() - 2, 'x') + "\r\n";
}

class first_line_fills_the_buffer : public testing::TestWithParam<long_line_case> {};

TEST_P(first_line_fills_the_buffer, AnswerIsTakenOrRefusedAtOnce)
{
  const long_line_case& c = GetParam();
  tcp_listener server;
  std::string url = c.via_proxy ? "wss://bridge.test:9/brisalto" : "ws://127.0.0.1:" + std::to_string(server.port()) + "/brisalto";
  child_process::env_changes env;
  if (c.via_proxy)
    env.emplace_back("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(server.port()));
  running_bridge program = start_bridge({"-url", url}, "127.0.0.1", clean_env(env));
  udp_peer game;
  double cpu_before = cpu_seconds(program->pid()).value_or(0);

  game.send(program.port, "hello");
  auto req = take_request(server, arrive);
  ASSERT_TRUE(req) << "no request";
  req->conn.write(filling_line(c.status) + replace_all(c.rest, "{accept}", accept_for(req->key)));
  auto message = next_log(*program.proc, 1s);
  ASSERT_TRUE(message) << "nothing logged within a second";
  EXPECT_EQ(*message, replace_all(c.message, "{client}", "127.0.0.1:" + std::to_string(game.port())));
  double cpu = cpu_seconds(program->pid()).value_or(0) - cpu_before;
  EXPECT_LT(cpu, 0.5) << "seconds of processor time for one dial";
}

INSTANTIATE_TEST_SUITE_P(
  e2e, first_line_fills_the_buffer,
  testing::Values(
    long_line_case{"switching_protocols", "101 ",
                   "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                   "Da ket noi server ({client})"},
    long_line_case{"refusal", "403 ", "Content-Length: 0\r\n\r\n",
                   dial_failed + "expected handshake response status code 101 but got 403"},
    long_line_case{"interim_answer", "100 ", "\r\n" + upgraded + "\r\n", "Da ket noi server ({client})"},
    long_line_case{"proxy_refuses_the_tunnel", "407 ", "Content-Length: 0\r\n\r\n",
                   request_failed + R"(Get "https://bridge.test:9/brisalto": proxyconnect tcp: )"
                                    "proxy refused the tunnel with status 407",
                   true}),
  [](const auto& info) { return info.param.name; });

}  // namespace
