// The receive loop in process: datagrams that arrive together go out together, and none
// waits behind a later one's dial.

#include "relay/relay.hpp"
#include "support/helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// The second connection's handshake is answered this late.
constexpr auto held_dial = 300ms;

struct arrival {
  // Counted from 0 in accept order. The test gets A's session open before B sends anything, so 0
  // is A and 1 is B.
  size_t connection;
  std::string text;
  clock_type::time_point at;
};

// Beast's WebSocket server in the test's own io_context, recording what comes in.
struct recording_bridge {
  tcp::acceptor acceptor;
  std::vector<arrival> arrivals;
  // Keeps its default value until the second connection's hold has run out, which lets the test
  // tell a dial that never came from a late one.
  clock_type::time_point second_accepted{};

  // Port 0 lets the system pick a free port, which the test reads back from the acceptor to build
  // the relay's URL.
  explicit recording_bridge(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
  {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  asio::awaitable<void> accept_loop()
  {
    for (size_t index = 0;; ++index) {
      auto [ec, sock] = co_await acceptor.async_accept(with_error);
      if (ec)
        co_return;
      // Each connection gets its own coroutine, so the second one's hold stops neither the
      // accepting nor the reads on the first.
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock), index), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock, size_t index)
  {
    if (index == 1) {
      asio::steady_timer hold(sock.get_executor(), held_dial);
      co_await hold.async_wait(with_error);
      // Taken after the hold but before the handshake is answered, so whatever had to wait for
      // this dial arrives later than this time.
      second_accepted = clock_type::now();
    }
    beast::websocket::stream<tcp::socket> ws(std::move(sock));
    if (auto [ec] = co_await ws.async_accept(with_error); ec)
      co_return;
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, with_error);
      if (ec)
        co_return;
      arrivals.push_back({index, beast::buffers_to_string(buf.data()), clock_type::now()});
      // async_read appends to the buffer; without this, the message after "a1" would be recorded
      // as "a1a2".
      buf.consume(n);
    }
  }

  std::vector<std::string> texts(size_t connection) const
  {
    std::vector<std::string> out;
    for (const auto& a : arrivals)
      if (a.connection == connection)
        out.push_back(a.text);
    return out;
  }

  // Gives the first match on any connection, so the test sends each text only once.
  std::optional<clock_type::time_point> arrived(const std::string& text) const
  {
    for (const auto& a : arrivals)
      if (a.text == text)
        return a.at;
    return std::nullopt;
  }
};

}  // namespace

TEST(ReceiveLoop, DatagramsBeforeADialGoOutBeforeItAndEachClientKeepsItsOrder)
{
  asio::io_context io;
  recording_bridge bridge(io);
  udp::socket relay_udp(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  relay_udp.non_blocking(true);
  udp::socket a(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket b(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  game_socket game(relay_udp);
  session_table sessions;
  timings limits;
  relay r{game, sessions, "ws://127.0.0.1:" + std::to_string(bridge.acceptor.local_endpoint().port()) + "/", 90s,
          limits};
  asio::co_spawn(io, receive_loop(r), asio::detached);

  auto to_relay = relay_udp.local_endpoint();
  a.send_to(asio::buffer("a1", 2), to_relay);
  // Each call runs at most one handler and waits at most 10 ms, so the condition and the deadline
  // are checked again even when nothing happens.
  for (auto until = clock_type::now() + 2s; bridge.texts(0).empty() && clock_type::now() < until;)
    io.run_one_for(10ms);
  ASSERT_EQ(bridge.texts(0), std::vector<std::string>{"a1"}) << "A's session did not open";

  // Queued together, so that the loop takes them in one batch: B's dial comes between A's
  // two datagrams.
  a.send_to(asio::buffer("a2", 2), to_relay);
  // Nothing runs the io_context between these sends, so the datagrams pile up in the relay's
  // socket until the loop below.
  a.send_to(asio::buffer("a3", 2), to_relay);
  b.send_to(asio::buffer("b1", 2), to_relay);
  a.send_to(asio::buffer("a4", 2), to_relay);
  // Five is a1 plus the four just queued. Three seconds leaves ample room for the 300 ms hold.
  for (auto until = clock_type::now() + 3s; bridge.arrivals.size() < 5 && clock_type::now() < until;)
    io.run_one_for(10ms);

  EXPECT_EQ(bridge.texts(0), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(bridge.texts(1), std::vector<std::string>{"b1"});
  auto a3 = bridge.arrived("a3");
  ASSERT_TRUE(a3);
  // Checked before the comparisons, since an unset time would make the next one fail with a
  // misleading message.
  ASSERT_NE(bridge.second_accepted, clock_type::time_point{}) << "B's dial never came";
  // a3 was queued ahead of b1, so it has the whole 300 ms hold in which to arrive. Had it been
  // kept back until B's dial finished, it would come after this time.
  EXPECT_LT(*a3, bridge.second_accepted) << "a datagram waited for a later one's dial";
  auto a4 = bridge.arrived("a4");
  ASSERT_TRUE(a4);
  EXPECT_GT(*a4, bridge.second_accepted) << "the loop reads nothing while a dial is under way";
  // Traffic stamps its session when it passes, not when its batch was read: a4 waited for
  // B's dial, and A's idle time counts from a4.
  EXPECT_GE(sessions.at(session_key(a.local_endpoint()))->last, bridge.second_accepted);
}
