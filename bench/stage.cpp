/*
 * Starts the processes of a run and returns once each has said it is ready. The echo helpers
 * report their port on a line of output, while the relay is given a port found beforehand and is
 * ready when its output names that address. A bridge must therefore be running before a relay,
 * whose command line carries the bridge's URL. The rest sets up this process itself: CPU affinity
 * and the limit on open files.
 */
#include "stage.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// How long a process may take to say it is ready.
constexpr auto ready_limit = std::chrono::seconds(10);
// The relay's sessions must outlive any run: no idle expiry in the middle of one.
constexpr const char* relay_idle = "10m";
// Helpers end by themselves after this, should the benchmark not end them.
constexpr const char* helper_lifetime = "900";

// Takes the port in host byte order; port 0 asks the kernel to choose one at bind.
sockaddr_in loopback(uint16_t port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// "port N" from a helper's first line.
uint16_t announced_port(child& c, const std::string& what)
{
  auto line = c.wait_out("port ", ready_limit);
  if (!line)
    throw std::runtime_error(what + " did not start: " + c.last_err());
  // Skips the five characters of "port ", so "port 40123" gives 40123.
  return static_cast<uint16_t>(std::stoul(line->substr(5)));
}

// A UDP port free a moment ago, for the relay's -listen.
uint16_t free_udp_port()
{
  // Binding to port 0 makes the kernel pick a number, and getsockname writes it back into `a`. The
  // socket is closed before returning so that the relay can bind the same port.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free UDP port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// `what` names the program in a failure.
relay_proc start_relay_program(const std::string& what, const std::string& program, const echo_bridge_proc& bridge,
                               int cpu)
{
  relay_proc r;
  uint16_t port = free_udp_port();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  child::options o{{program, "-url", bridge.url(), "-listen", listen, "-idle", relay_idle}};
  // Straight to the bridge, trusting its certificate alone.
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                        "no_proxy", "all_proxy", "SSL_CERT_DIR"})
    o.env.emplace_back(v, std::nullopt);
  if (bridge.tls)
    o.env.emplace_back("SSL_CERT_FILE", bridge.cert_file);
  o.cpu = cpu;
  // The order matters: relay_proc::opened() reads count 0 and refused() count 1. The texts must
  // match what the relay and the floor print, or the counts stay at zero.
  o.counted = {"Da ket noi server", "Khong ket noi duoc server"};
  r.proc = std::make_unique<child>(std::move(o));
  // The banner names the address once the socket is bound.
  if (!r.proc->wait_out(listen, ready_limit))
    throw std::runtime_error(what + " did not start: " + r.proc->last_err());
  r.listen = loopback(port);
  return r;
}

}  // namespace

std::string echo_bridge_proc::url() const
{
  return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/bench";
}

echo_bridge_proc start_echo_bridge(const programs& p, bool tls, int cpu)
{
  echo_bridge_proc b;
  b.tls = tls;
  child::options o{{p.echo_bridge, "--lifetime", helper_lifetime}};
  if (tls) {
    // The path is the same for every wss bridge under one scratch directory. Without tls cert_file
    // stays empty.
    b.cert_file = (p.scratch / "bridge-cert.pem").string();
    o.argv.insert(o.argv.end(), {"--tls", b.cert_file});
  }
  o.cpu = cpu;
  b.proc = std::make_unique<child>(std::move(o));
  b.port = announced_port(*b.proc, "echo_bridge");
  return b;
}

relay_proc start_relay(const programs& p, const echo_bridge_proc& bridge, int cpu)
{
  return start_relay_program("the relay", p.relay, bridge, cpu);
}

relay_proc start_floor_relay(const programs& p, const echo_bridge_proc& bridge, int cpu)
{
  // Refused before anything is started, so the caller gets this reason instead of a start-up
  // timeout.
  if (bridge.tls)
    throw std::runtime_error("the floor relay speaks ws:// only");
  return start_relay_program("the floor relay", p.floor_relay, bridge, cpu);
}

udp_echo_proc start_udp_echo(const programs& p, int cpu)
{
  udp_echo_proc u;
  child::options o{{p.udp_echo, "--lifetime", helper_lifetime}};
  o.cpu = cpu;
  u.proc = std::make_unique<child>(std::move(o));
  u.at = loopback(announced_port(*u.proc, "udp_echo"));
  return u;
}

// pinned_ becomes true only when the old mask was saved and the new one took effect, so the
// destructor never restores a mask it does not have. A refused pin is silent and leaves the thread
// as it was.
pin_thread::pin_thread(int cpu)
{
  if (cpu < 0 || ::sched_getaffinity(0, sizeof before_, &before_) != 0)
    return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
}

// Pid 0 means the calling thread, so the object must be destroyed on the thread that created it.
pin_thread::~pin_thread()
{
  if (pinned_)
    ::sched_setaffinity(0, sizeof before_, &before_);
}

int last_allowed_cpu()
{
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return 0;
  // Searches from the top: a process allowed on CPUs 0 to 3 gets 3. If the mask cannot be read,
  // the answer is 0.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &set))
      return cpu;
  return 0;
}

size_t raise_open_files(size_t wanted)
{
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0)
    return 0;
  // The limit is never lowered. Wanting 4096 with a soft limit of 1024 and a hard one of 2048
  // gives 2048. Reading it again reports what is really in force, even when the kernel refused the
  // change.
  if (l.rlim_cur < wanted) {
    l.rlim_cur = l.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(l.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &l);
    ::getrlimit(RLIMIT_NOFILE, &l);
  }
  return static_cast<size_t>(l.rlim_cur);
}
