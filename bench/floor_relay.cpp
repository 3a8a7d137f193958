// The benchmark's floor: the least a relay can do and still relay correctly, so that the
// relay's figures can be read against what the job costs at its cheapest here. One thread on
// one epoll: game datagrams come 32 to a recvmmsg, each bridge connection gets one write per
// batch, each read from a bridge leaves in one sendmmsg. No TLS, no timers (so no idle expiry,
// no keepalive), no pongs, no log but the lines the benchmark counts.
//   floor_relay -url ws://IPV4:PORT/PATH -listen IPV4:PORT [-idle D]   (-idle is ignored)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr unsigned batch = 32;             // datagrams taken from the game side per call
constexpr uint64_t message_limit = 65535;  // no UDP datagram is longer
constexpr size_t read_chunk = 64 * 1024;   // of 66-byte frames, under sendmmsg's 1,024
constexpr int receive_queue_bytes = 2 * 1024 * 1024;  // the relay's, so that both drop alike
constexpr size_t pending_limit = 4 * 1024 * 1024;  // a slow bridge's backlog; past it, UDP's drops
constexpr uint8_t op_binary = 2, op_close = 8;

// RFC 6455 wants masks that a page's script cannot predict. This is a benchmark's baseline
// that no player runs: a Mersenne twister seeded from getrandom is cheap and good enough.
std::mt19937 masks;

void append_frame(std::vector<uint8_t>& out, uint8_t opcode, const uint8_t* p, size_t n)
{
  uint8_t head[14] = {static_cast<uint8_t>(0x80 | opcode)};
  size_t h = n < 126 ? 2 : n < 65536 ? 4 : 10, at = out.size(), i = 0;
  head[1] = static_cast<uint8_t>(0x80 | (h == 2 ? n : h == 4 ? 126 : 127));
  for (size_t k = 2; k < h; ++k)
    head[k] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * (h - 1 - k)));
  uint32_t mask = static_cast<uint32_t>(masks());
  std::memcpy(head + h, &mask, 4);
  out.resize(at + h + 4 + n);
  uint8_t* dst = std::copy(head, head + h + 4, out.data() + at);
  // Eight bytes at a time: the key twice over is the key in memory order, either byte order.
  for (uint64_t w, wide = static_cast<uint64_t>(mask) << 32 | mask; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    w ^= wide;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i)
    dst[i] = p[i] ^ head[h + (i & 3)];
}

struct bridge_url {
  sockaddr_in at{AF_INET, 0, {}, {}};
  std::string request_head;  // the upgrade request, up to its key
};

// Connect and upgrade on `fd`, blocking: a new session holds every other one up while it dials,
// which a floor may do. Returns what went wrong, nothing once `fd` is ready for frames; bytes
// past the answer go to `rest`.
std::string dial(const bridge_url& u, int fd, std::vector<uint8_t>& rest)
{
  int one = 1;
  uint8_t nonce[16], key[25];
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&u.at), sizeof u.at) != 0 ||
      ::getrandom(nonce, sizeof nonce, 0) != sizeof nonce)
    return std::string("connect: ") + std::strerror(errno);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::EVP_EncodeBlock(key, nonce, sizeof nonce);  // base64, as the key must be
  std::string answer, request = u.request_head + reinterpret_cast<char*>(key) + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "handshake: the request did not go out";
  size_t end;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || answer.size() > 8192)  // no answer, or not one we want
      return "handshake: no answer";
    answer.append(buf, static_cast<size_t>(n));
  }
  // The floor's shortcut: the status alone is checked, not Sec-WebSocket-Accept nor the
  // other headers; the benchmark's bridge is known to be a WebSocket server.
  if (answer.rfind("HTTP/1.1 101 ", 0) != 0)
    return "handshake: " + answer.substr(0, answer.find('\r'));
  rest.assign(answer.begin() + static_cast<long>(end + 4), answer.end());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return "";
}

struct session {
  int fd = -1;
  uint64_t key = 0;  // the client's address and port, by which the session is found
  sockaddr_in client{};
  std::vector<uint8_t> in;   // the start of a frame the last read cut short
  std::vector<uint8_t> out;  // frames for the bridge not yet written
  bool waiting_out = false, dead = false;  // waiting: EPOLLOUT armed, as the socket was full
};

class floor_relay {
public:
  floor_relay(bridge_url url, int udp, int ep) : url_(std::move(url)), udp_(udp), ep_(ep) {}

  [[noreturn]] void run()
  {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        auto* s = static_cast<session*>(events[i].data.ptr);
        if (!s)
          from_game();
        else if ((events[i].events & EPOLLOUT) && !s->dead)
          flush(*s);
        if (s && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !s->dead)
          from_bridge(*s);
      }
      ended_.clear();  // only now: a later event of the same wait may name an ended session
    }
  }

private:
  session* open(const sockaddr_in& client, uint64_t key)
  {
    auto s = std::make_unique<session>();
    s->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (std::string why = dial(url_, s->fd, s->in); !why.empty()) {
      std::fprintf(stderr, "Khong ket noi duoc server: %s\n", why.c_str());
      ::close(s->fd);
      return nullptr;
    }
    s->key = key;
    s->client = client;
    epoll_event ev{EPOLLIN, {.ptr = s.get()}};
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, s->fd, &ev);
    std::fprintf(stderr, "Da ket noi server (%s:%u)\n", ::inet_ntoa(client.sin_addr), ntohs(client.sin_port));
    return (sessions_[key] = std::move(s)).get();
  }

  void end(session& s)
  {
    s.dead = true;
    ::close(s.fd);  // which takes it out of the epoll too
    auto it = sessions_.find(s.key);
    ended_.push_back(std::move(it->second));
    sessions_.erase(it);
  }

  // One write of everything due; what the socket does not take waits for EPOLLOUT. Only a
  // full socket buffer cuts a write short, so moving what is left to the front is rare.
  void flush(session& s)
  {
    ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return end(s);
    s.out.erase(s.out.begin(), s.out.begin() + std::max<ssize_t>(n, 0));
    bool due = !s.out.empty();
    if (s.waiting_out != due) {
      s.waiting_out = due;
      epoll_event ev{static_cast<uint32_t>(due ? EPOLLIN | EPOLLOUT : EPOLLIN), {.ptr = &s}};
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
    }
  }

  void from_game()
  {
    mmsghdr msgs[batch];
    iovec iov[batch];
    sockaddr_in from[batch];
    for (unsigned i = 0; i < batch; ++i) {
      iov[i] = {data_.data() + i * (message_limit + 1), message_limit + 1};
      msgs[i] = {{&from[i], sizeof from[i], &iov[i], 1, nullptr, 0, 0}, 0};
    }
    int n = ::recvmmsg(udp_, msgs, batch, MSG_DONTWAIT, nullptr);
    touched_.clear();
    for (int i = 0; i < n; ++i) {
      uint64_t key = static_cast<uint64_t>(from[i].sin_addr.s_addr) << 16 | from[i].sin_port;
      auto it = sessions_.find(key);
      session* s = it != sessions_.end() ? it->second.get() : open(from[i], key);
      if (!s || s->out.size() + msgs[i].msg_len > pending_limit)
        continue;
      // Nothing due means not waiting for EPOLLOUT: this batch's frames leave right after it.
      if (s->out.empty())
        touched_.push_back(s);
      append_frame(s->out, op_binary, static_cast<uint8_t*>(iov[i].iov_base), msgs[i].msg_len);
    }
    for (session* s : touched_)
      flush(*s);
  }

  void from_bridge(session& s)
  {
    size_t held = s.in.size(), at = 0;
    std::copy(s.in.begin(), s.in.end(), buf_.begin());
    ssize_t n = ::recv(s.fd, buf_.data() + held, read_chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    if (n <= 0)
      return end(s);
    size_t size = held + static_cast<size_t>(n);
    bool closing = false;
    datagrams_.clear();
    while (!closing && size - at >= 2) {
      uint8_t b0 = buf_[at], b1 = buf_[at + 1], op = b0 & 0x0f;
      uint64_t len = b1 & 0x7f;
      size_t h = len == 126 ? 4 : len == 127 ? 10 : 2;
      if (size - at < h)
        break;
      for (size_t i = 2; i < h; ++i)
        len = (i == 2 ? 0 : len << 8) | buf_[at + i];
      // A bridge never masks nor extends. A message in fragments ends the connection too:
      // the floor does not put one together, and the benchmark's bridge never sends one.
      if ((b1 & 0x80) || (b0 & 0x70) || len > message_limit || !(b0 & 0x80) || op == 0)
        return end(s);
      if (size - at < h + len)
        break;
      if (op == op_binary)
        datagrams_.push_back({buf_.data() + at + h, len});
      closing = op == op_close;  // text, ping and pong are let go
      at += h + len;
    }
    msgs_.assign(datagrams_.size(), mmsghdr{});
    for (size_t i = 0; i < datagrams_.size(); ++i)
      msgs_[i].msg_hdr = {&s.client, sizeof s.client, &datagrams_[i], 1, nullptr, 0, 0};
    // A second call only past 1,024 messages; what the system will not take is lost, as on UDP.
    for (size_t k = 0; k < msgs_.size();) {
      int sent = ::sendmmsg(udp_, msgs_.data() + k, static_cast<unsigned>(msgs_.size() - k), 0);
      k += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
    if (closing)
      return end(s);
    s.in.assign(buf_.begin() + static_cast<long>(at), buf_.begin() + static_cast<long>(size));
  }

  bridge_url url_;
  int udp_, ep_;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(batch * (message_limit + 1));  // a batch
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(read_chunk + message_limit + 14);  // a cut frame, a read
  std::unordered_map<uint64_t, std::unique_ptr<session>> sessions_;
  std::vector<std::unique_ptr<session>> ended_;
  // Kept from call to call, so that the busy path allocates nothing.
  std::vector<session*> touched_;
  std::vector<iovec> datagrams_;
  std::vector<mmsghdr> msgs_;
};

bool parse_address(const std::string& ipv4_port, sockaddr_in& a)
{
  size_t colon = ipv4_port.rfind(':');
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(ipv4_port.c_str() + colon + 1)));
  return colon != std::string::npos && ::inet_pton(AF_INET, ipv4_port.substr(0, colon).c_str(), &a.sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv)
{
  // Flags and their values, in pairs; -idle is there because the relay takes it.
  std::map<std::string, std::string> flags{{"-listen", "127.0.0.1:8192"}};
  for (int i = 1; i + 1 < argc; i += 2)
    flags[argv[i]] = argv[i + 1];
  std::string url = flags["-url"], listen = flags["-listen"];
  std::string rest = url.rfind("ws://", 0) == 0 ? url.substr(5) : "", authority = rest.substr(0, rest.find('/'));
  std::string path = rest.size() > authority.size() ? rest.substr(authority.size()) : "/";
  bridge_url u;
  u.request_head = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nUpgrade: websocket\r\n" +
                   "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  sockaddr_in at = u.at;
  if (argc % 2 == 0 || !parse_address(authority, u.at) || !parse_address(listen, at)) {
    std::fprintf(stderr, "usage: floor_relay -url ws://IPV4:PORT/PATH -listen IPV4:PORT [-idle D]\n");
    return 2;
  }
  uint32_t seed = 0;
  ::getrandom(&seed, sizeof seed, 0);
  masks.seed(seed);

  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), ep = ::epoll_create1(EPOLL_CLOEXEC);
  ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &receive_queue_bytes, sizeof receive_queue_bytes);
  epoll_event ev{EPOLLIN, {.ptr = nullptr}};
  if (udp < 0 || ep < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::epoll_ctl(ep, EPOLL_CTL_ADD, udp, &ev) != 0) {
    std::fprintf(stderr, "floor_relay: %s: %s\n", listen.c_str(), std::strerror(errno));
    return 1;
  }
  // The benchmark waits for this as for the relay's banner, and counts sessions by the lines
  // they log in the relay's words.
  std::printf("floor_relay listening on %s\n", listen.c_str());
  std::fflush(stdout);
  floor_relay(std::move(u), udp, ep).run();
}
