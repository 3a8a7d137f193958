// Beast's WebSocket server as a process of its own, echoing every binary message on its
// connection: a bridge the fault tests can kill outright (no close frame, no FIN from a
// library that knows it is going), restart on the same port, hold in the handshake, or
// have stop listening while it goes on serving the connections it has.
//
//   standalone_bridge [-port N] [-accept N] [-hold-first MS] [-lifetime S]
//
// -port: where to listen on 127.0.0.1 (0, the default: any free port). -accept: stop
// listening after that many WebSocket connections (0, the default: never). -hold-first:
// the first connection's handshake answer waits this long. -lifetime: it ends by itself
// after this long (default 300 s), and with the process that started it, so that a test
// killed mid-way leaves nothing behind.
//
// Each event is one line on standard output, in the order it happened:
//   listening PORT | holding | open I | stopped listening | end I close_frame|dropped

#include "support/helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

struct options {
  unsigned short port = 0;
  unsigned long accept_limit = 0;
  std::chrono::milliseconds hold_first{0};
  std::chrono::seconds lifetime{300};
};

// Unbuffered, so the test reads each event as soon as it has happened.
void say(const std::string& line)
{
  std::string l = line + "\n";
  for (size_t at = 0; at < l.size();) {
    ssize_t n = ::write(1, l.data() + at, l.size() - at);
    if (n <= 0)
      return;
    at += static_cast<size_t>(n);
  }
}

struct server {
  options opts;
  tcp::acceptor acceptor;
  unsigned long accepted = 0;  // TCP connections, in accept order
  unsigned long opened = 0;    // WebSocket connections, numbered as the test counts them
  bool held = false;
};

asio::awaitable<void> serve(server& s, tcp::socket sock, bool hold)
{
  websocket::stream<tcp::socket> ws(std::move(sock));
  beast::flat_buffer head;
  http::request<http::string_body> req;
  if (auto [ec, n] = co_await http::async_read(ws.next_layer(), head, req, with_error); ec || !websocket::is_upgrade(req))
    co_return;
  if (hold) {
    say("holding");
    asio::steady_timer wait(ws.get_executor(), s.opts.hold_first);
    co_await wait.async_wait(with_error);
  }
  if (auto [ec] = co_await ws.async_accept(req, with_error); ec)
    co_return;

  unsigned long index = s.opened++;
  say("open " + std::to_string(index));
  if (s.opts.accept_limit != 0 && s.opened >= s.opts.accept_limit && s.acceptor.is_open()) {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    say("stopped listening");
  }

  for (;;) {
    beast::flat_buffer buf;
    auto [rec, n] = co_await ws.async_read(buf, with_error);
    if (rec) {
      say("end " + std::to_string(index) + (rec == websocket::error::closed ? " close_frame" : " dropped"));
      co_return;
    }
    if (!ws.got_binary())
      continue;  // text is no game traffic
    ws.binary(true);
    if (auto [wec, m] = co_await ws.async_write(buf.data(), with_error); wec) {
      say("end " + std::to_string(index) + " dropped");
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(server& s)
{
  for (;;) {
    auto [ec, sock] = co_await s.acceptor.async_accept(with_error);
    if (ec)
      co_return;  // closed: the connections it has go on
    bool hold = s.opts.hold_first.count() > 0 && s.accepted == 0;
    ++s.accepted;
    asio::co_spawn(s.acceptor.get_executor(), serve(s, std::move(sock), hold), asio::detached);
  }
}

int usage()
{
  std::fprintf(stderr, "usage: standalone_bridge [-port N] [-accept N] [-hold-first MS] [-lifetime S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv)
{
  // Goes with the test that started it, however the test ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1)
    return 1;

  options opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (name == "-port")
      opts.port = static_cast<unsigned short>(value);
    else if (name == "-accept")
      opts.accept_limit = static_cast<unsigned long>(value);
    else if (name == "-hold-first")
      opts.hold_first = std::chrono::milliseconds(value);
    else if (name == "-lifetime")
      opts.lifetime = std::chrono::seconds(value);
    else
      return usage();
  }
  if (argc % 2 == 0)
    return usage();

  asio::io_context io(1);
  server s{opts, tcp::acceptor(io)};
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), opts.port);
  boost::system::error_code ec;
  s.acceptor.open(at.protocol(), ec);
  // The port may still hold connections of the bridge that was there before: this one's
  // TIME_WAITs after a kill, or a bridge that stopped listening but still serves.
  if (!ec)
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    s.acceptor.bind(at, ec);
  if (!ec)
    s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "listen on 127.0.0.1:%u: %s\n", static_cast<unsigned>(opts.port), ec.message().c_str());
    return 1;
  }

  asio::co_spawn(io, accept_loop(s), asio::detached);
  asio::steady_timer end(io, opts.lifetime);
  end.async_wait([&io](boost::system::error_code) { io.stop(); });

  say("listening " + std::to_string(s.acceptor.local_endpoint().port()));
  io.run();
  return 0;
}
