// The bridge's entry: options, the local UDP socket and the banner; then the receive loop
// (relay/relay.cpp) runs until the process is ended.

#include "base/console.hpp"
#include "base/duration.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "net/tls.hpp"
#include "relay/game_socket.hpp"
#include "relay/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <string>
#include <vector>

#ifdef _WIN32
#include "windows/system_dlls.hpp"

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

void print_banner(const std::string& listen)
{
  const std::string rule(46, '=');
  write_stream(1, rule + "\n"
                  "  Ostreva Brisalto Bridge dang chay\n"
                  "  Vao game Brisalto, ket noi toi: " + listen + "\n"
                  "  Giu cua so nay mo trong luc choi.\n" +
                  rule + "\n");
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
  load_dlls_from_system_folder();
#endif
  ws::init_tls_library();
#ifdef _WIN32
  title_own_console();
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
  // A session outlives a game's loading screens and pauses, and ends soon after its
  // player left: the bridge holds a connection per session.
  flags.add_duration("idle", &opts.idle, 90s, "close a session after this long without traffic");

  std::vector<std::string_view> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  std::string diag;
  if (auto status = flags.parse(args, prog, diag)) {
    write_stream(2, diag);
    if (*status != 0)
      hold_own_console();  // a shortcut's typo: the player reads why before the window goes
    return *status;
  }

  auto [local, rerr] = resolve_udp(opts.listen);
  if (rerr)
    log_fatal(rerr.text());

  // One thread runs everything; the look-up threads only post their answers, which keeps
  // the scheduler's lock. No other thread starts or completes an operation on a socket, so
  // the reactor's lock per socket, taken on every wait and every wake-up, guards nothing.
#ifdef _WIN32
  asio::io_context io(1);
#else
  asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
#endif
  udp::socket sock(io);
  if (auto err = bind_udp(sock, local))
    log_fatal("Khong mo duoc cong " + opts.listen + " (co the dang bi chuong trinh khac dung): " + err.text());

  print_banner(opts.listen);

  game_socket game(sock);
  session_table sessions;
  relay r{game, sessions, opts.url, opts.idle, timings{}};
  asio::co_spawn(io, receive_loop(r), rethrow_escaped);
  io.run();
  return 0;
}
