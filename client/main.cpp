// The bridge's entry: options, the local UDP socket, the banner, and the receive loop that
// hands each game datagram to the session of its sender.

#include "addr_text.hpp"
#include "duration.hpp"
#include "flags.hpp"
#include "local_udp.hpp"
#include "log.hpp"
#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <exception>
#include <string>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

struct options {
  std::string url;
  std::string listen;
  std::chrono::nanoseconds idle{};
};

// Large enough for any UDP datagram.
constexpr size_t receive_buffer_size = 65535;

// Datagrams carried in a row before the receive loop lets other work run.
constexpr unsigned fair_share = 64;

void print_banner(const std::string& listen)
{
  const std::string rule(46, '=');
  write_stream(1, rule + "\n"
                  "  Ostreva Brisalto Bridge dang chay\n"
                  "  Vao game Brisalto, ket noi toi: " + listen + "\n"
                  "  Giu cua so nay mo trong luc choi.\n" +
                  rule + "\n");
}

// A new session for this client, filed in the table; null when the dial failed.
asio::awaitable<std::shared_ptr<sess>> open_and_file(relay& r, const std::string& key, const udp::endpoint& from)
{
  auto [s, err] = co_await openSess(r, from);
  if (err) {
    log_line("Khong ket noi duoc server: " + err.text());
    co_return nullptr;
  }
  r.sessions.insert_or_assign(key, s);
  log_line("Da ket noi server (" + key + ")");
  co_return s;
}

// The session filed for this client, unless it has ended.
std::shared_ptr<sess> live_session(relay& r, const std::string& key)
{
  auto it = r.sessions.find(key);
  if (it != r.sessions.end() && !it->second->ctx.ended())
    return it->second;
  return nullptr;
}

// Reads every datagram, one at a time, and writes it to its client's session. While a
// dial or a write is under way nothing else is read: datagrams wait in the socket.
asio::awaitable<void> receive_loop(relay& r)
{
  auto ex = co_await asio::this_coro::executor;
  std::vector<uint8_t> buf(receive_buffer_size);
  for (unsigned handled = 1;; ++handled) {
    // Datagrams queued and frames that go out at once need no waiting at all; now and
    // then the loop lets the pumps and timers have their turn even so.
    if (handled % fair_share == 0)
      co_await asio::post(ex, asio::use_awaitable);

    // The socket never blocks: what is queued is taken at once, and the loop waits for
    // the socket only when it is empty.
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = r.udp.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
      std::tie(ec, n) = co_await r.udp.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      log_line("udp read: " + os_text(ec));
      continue;
    }
    std::string key = client_addr_text(from);
    auto s = live_session(r, key);
    if (!s)
      s = co_await open_and_file(r, key, from);
    if (!s)
      continue;

    s->last = std::chrono::steady_clock::now();
    std::vector<uint8_t> payload(buf.begin(), buf.begin() + static_cast<long>(n));
    context deadline = s->ctx.with_deadline(ex, r.limits.write);
    if (co_await s->ws->write(deadline, ws::kind::binary, std::move(payload)))
      s->cancel();
    deadline.release();
  }
}

// An exception escaping a worker is a bug: it must end the program loudly rather than
// leave it running without a receive loop.
void rethrow(std::exception_ptr e)
{
  if (e)
    std::rethrow_exception(e);
}

#ifdef _WIN32
// The arguments as UTF-8, whatever the console's code page: "-idle 10µs" must read as typed.
std::vector<std::string> utf8_arguments()
{
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; wide && i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1)
      WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), n, nullptr, nullptr);
    args.push_back(std::move(a));
  }
  LocalFree(wide);
  return args;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
  // Lines end in a line feed alone, also when the output goes to a file or a pipe.
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::vector<std::string> words = utf8_arguments();
  (void)argc;
  (void)argv;
#else
  // OpenSSL writes to the bridge's socket with plain write(): a bridge that hangs up must
  // fail that write, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words(argv, argv + argc);
#endif
  std::string prog = words.empty() ? "brisalto-bridge" : words.front();

  options opts;
  flag_set flags;
  flags.add_string("url", &opts.url, "wss://bridge.ostreva.vn/brisalto", "bridge server WebSocket URL");
  flags.add_string("listen", &opts.listen, "127.0.0.1:8192", "local UDP address the game connects to");
  flags.add_duration("idle", &opts.idle, 90s, "close a session after this long without traffic");

  std::vector<std::string_view> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  std::string diag;
  if (auto status = flags.parse(args, prog, diag)) {
    write_stream(2, diag);
    return *status;
  }

  auto [local, rerr] = resolve_udp(opts.listen);
  if (rerr)
    log_fatal(rerr.text());

  asio::io_context io(1);
  udp::socket sock(io);
  if (auto err = bind_udp(sock, local))
    log_fatal("Khong mo duoc cong " + opts.listen + " (co the dang bi chuong trinh khac dung): " + err.text());

  print_banner(opts.listen);

  session_table sessions;
  relay r{sock, sessions, opts.url, opts.idle, timings{}};
  asio::co_spawn(io, receive_loop(r), rethrow);
  io.run();
  return 0;
}
