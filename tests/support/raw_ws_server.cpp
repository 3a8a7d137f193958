#include "support/raw_ws_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

raw_listener::raw_listener(options o)
{
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listening: accepted connections inherit it, and the window they announce
  // in the handshake is already the small one.
  if (o.receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof o.receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(o.port);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "listen on 127.0.0.1:" + std::to_string(o.port));
  }
  port_ = ntohs(a.sin_port);
}

raw_listener::~raw_listener()
{
  ::close(fd_);
}

std::optional<tcp_conn> raw_listener::accept(std::chrono::milliseconds timeout)
{
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
    return std::nullopt;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  return tcp_conn(fd);
}

std::string field_value(const std::string& head, std::string_view name)
{
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  std::string wanted = lower(name);
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    size_t end = head.find("\r\n", at + 2);
    if (end == std::string::npos)
      break;
    std::string_view line = std::string_view(head).substr(at + 2, end - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == wanted) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string_view::npos ? "" : std::string(line.substr(v));
    }
    at = end;
  }
  return "";
}

std::string accept_for(std::string_view key)
{
  std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
  return std::string(out, static_cast<size_t>(n));
}

std::optional<std::string> answer_handshake(tcp_conn& c, std::chrono::milliseconds timeout)
{
  auto request = c.read_until("\r\n\r\n", timeout);
  if (!request)
    return std::nullopt;
  c.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " + accept_for(field_value(*request, "Sec-WebSocket-Key")) + "\r\n\r\n");
  return request;
}

std::optional<raw_frame> read_frame(tcp_conn& c, std::chrono::milliseconds timeout, std::chrono::milliseconds rest)
{
  auto head = c.read_exact(2, timeout);
  if (!head)
    return std::nullopt;
  raw_frame f;
  auto b0 = static_cast<uint8_t>((*head)[0]), b1 = static_cast<uint8_t>((*head)[1]);
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0f;
  f.masked = b1 & 0x80;
  uint64_t len = b1 & 0x7f;
  if (len >= 126) {
    auto ext = c.read_exact(len == 126 ? 2 : 8, rest);
    if (!ext)
      return std::nullopt;
    len = 0;
    for (char ch : *ext)
      len = len << 8 | static_cast<uint8_t>(ch);
  }
  std::string key(4, '\0');
  if (f.masked) {
    auto k = c.read_exact(4, rest);
    if (!k)
      return std::nullopt;
    key = *k;
  }
  auto payload = c.read_exact(static_cast<size_t>(len), rest);
  if (!payload)
    return std::nullopt;
  f.payload = std::move(*payload);
  for (size_t i = 0; i < f.payload.size(); ++i)
    f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  return f;
}

std::string close_payload(uint16_t code, std::string_view reason)
{
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return p.append(reason);
}
