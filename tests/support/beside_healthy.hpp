#pragma once

// The fixture of the fault tests (fault_e2e and burst_e2e tests): the built program beside
// a healthy bridge that serves two bystanders throughout.
//
// Every session dials the one URL, so bridges take turns on one port: a healthy bridge
// opens the bystanders' sessions and stops listening, keeping them; the faulty one then
// takes the port for the next dial. At the end the bystanders are still served by their
// first connections.

#include "support/bridge_program.hpp"
#include "support/free_port.hpp"
#include "support/helpers.hpp"
#include "support/proc_status.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws_server.hpp"
#include "support/standalone_bridge.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fault_e2e {

using namespace std::chrono_literals;

// Loopback answers within milliseconds; these bound a wait only when something is wrong.
inline constexpr auto arrive = std::chrono::seconds(2);
// How long "nothing more came" is waited for.
inline constexpr auto silence = std::chrono::milliseconds(300);

// The burst's clients (burst_e2e_test), for whom the fixture raises the limit on open
// files: their sockets, the program's links and the bridge's ends of them, with room.
inline constexpr size_t burst_clients = 1000;
inline constexpr size_t fds_wanted = 4 * burst_clients + 256;

inline std::string url_at(uint16_t port, std::string_view path = "/brisalto")
{
  return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
}

class beside_healthy : public testing::Test {
protected:
  // Raised before any process starts, so that the program and the bridges inherit it.
  size_t fd_limit = raise_fd_limit(fds_wanted);
  uint16_t port = free_tcp_port();
  standalone_bridge healthy{{.port = port, .accept = 2}};
  running_bridge program = start_bridge({"-url", url_at(port)}, "127.0.0.1", clean_env());
  udp_peer b, c;  // the bystanders

  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(open_session(b, "b: hello"));
    ASSERT_NO_FATAL_FAILURE(open_session(c, "c: hello"));
    ASSERT_TRUE(healthy.wait_event("stopped listening", arrive)) << healthy.events();
  }

  void TearDown() override
  {
    expect_bystanders_served("at the end");
    EXPECT_EQ(healthy.events(),
              "listening " + std::to_string(port) + "\nopen 0\nopen 1\nstopped listening\n")
      << "the bystanders' connections stay up, and are the only ones the healthy bridge saw";
    EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << "the program goes on";
  }

  // `game` has no session: `hello` opens one on `rogue`, which answers the handshake and
  // reads `hello` as the first binary frame; `conn` is that connection.
  void open_rogue_session(tcp_listener& rogue, udp_peer& game, std::string_view hello, std::optional<tcp_conn>& conn)
  {
    game.send(program.port, hello);
    auto accepted = rogue.accept(arrive);
    ASSERT_TRUE(accepted) << "no dial";
    conn.emplace(std::move(*accepted));
    ASSERT_TRUE(answer_handshake(*conn, arrive));
    EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
    auto message = read_frame(*conn, arrive);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->opcode, 2);
    EXPECT_EQ(message->payload, hello);
  }

  // After its close frame the program sends nothing more, hangs up, and logs nothing.
  void expect_hung_up_silently(tcp_conn& conn)
  {
    auto after = read_frame(conn, arrive);
    EXPECT_FALSE(after) << "frame with opcode " << after->opcode << " after the close";
    EXPECT_TRUE(conn.ended()) << "the connection is still up";
    EXPECT_EQ(logs_until_quiet(*program.proc, silence), std::vector<std::string>{}) << "sessions end silently";
  }

  // `game` has no session: `hello` opens one, which says so, and comes back.
  void open_session(udp_peer& game, std::string_view hello)
  {
    game.send(program.port, hello);
    EXPECT_EQ(next_log(*program.proc, arrive), connected(game));
    expect_datagram(game, bytes_of(hello));
  }

  void expect_datagram(udp_peer& game, const bytes& data, std::chrono::milliseconds wait = arrive)
  {
    auto d = game.receive(wait);
    ASSERT_TRUE(d) << "no datagram of " << data.size() << " bytes";
    EXPECT_EQ(d->from_port, program.port);
    EXPECT_EQ(d->data, data);
  }

  // Each bystander's datagrams come back, one by one. That they came on the bystanders'
  // first connections, the healthy bridge's events show.
  void expect_bystanders_served(const std::string& when)
  {
    for (udp_peer* p : {&b, &c}) {
      for (int k = 0; k < 3; ++k) {
        bytes data = bytes_of(when + " " + std::to_string(k));
        p->send(program.port, data);
        ASSERT_NO_FATAL_FAILURE(expect_datagram(*p, data)) << when;
      }
    }
  }
};

}  // namespace fault_e2e
