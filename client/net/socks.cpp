#include "net/socks.hpp"

#include "base/ip_literal.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <vector>

namespace asio = boost::asio;

namespace ws {

namespace {

constexpr uint8_t socks_version = 5;
constexpr uint8_t no_login = 0, password_login = 2, no_acceptable_method = 0xff;
constexpr uint8_t login_version = 1;
constexpr uint8_t connect_command = 1;
constexpr uint8_t ipv4_address = 1, domain_name = 3, ipv6_address = 4;

// RFC 1928's reply codes, as the failure names them.
std::string reply_text(uint8_t code)
{
  static constexpr std::array<const char*, 9> texts = {
    "succeeded",          "general SOCKS server failure", "connection not allowed by ruleset",
    "network unreachable", "host unreachable",            "connection refused",
    "TTL expired",        "command not supported",        "address type not supported"};
  return code < texts.size() ? texts[code] : "unknown code: " + std::to_string(code);
}

// Exactly `size` bytes, no more: what follows them is the tunnel's.
asio::awaitable<result<std::vector<uint8_t>>> read_exact(const context& ctx, transport& t, size_t size)
{
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  auto drop = close_on_end(ctx, t);
  while (got < size) {
    auto [ec, n] = co_await t.read_some(asio::buffer(bytes.data() + got, size - got));
    if (ctx.ended())
      co_return result<std::vector<uint8_t>>{{}, ctx.err()};
    if (ec == asio::error::eof)
      co_return result<std::vector<uint8_t>>{{}, error(got == 0 ? "EOF" : "unexpected EOF")};
    if (ec)
      co_return result<std::vector<uint8_t>>{{}, error(os_text(ec))};
    got += n;
  }
  co_return result<std::vector<uint8_t>>{std::move(bytes), {}};
}

std::string_view as_text(const std::vector<uint8_t>& bytes)
{
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void append(std::vector<uint8_t>& out, const std::string& s)
{
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The method the proxy chose, from those offered.
asio::awaitable<result<uint8_t>> greet(const context& ctx, transport& t, bool with_login)
{
  std::vector<uint8_t> hello{socks_version, 1, no_login};
  if (with_login)
    hello = {socks_version, 2, no_login, password_login};
  if (auto err = co_await write_all(ctx, t, as_text(hello)))
    co_return result<uint8_t>{0, err};
  auto [reply, err] = co_await read_exact(ctx, t, 2);
  if (err)
    co_return result<uint8_t>{0, err};
  if (reply[0] != socks_version)
    co_return result<uint8_t>{0, error("unexpected protocol version " + std::to_string(reply[0]))};
  if (reply[1] == no_acceptable_method)
    co_return result<uint8_t>{0, error("no acceptable authentication methods")};
  if (reply[1] != no_login && !(with_login && reply[1] == password_login))
    co_return result<uint8_t>{0, error("unsupported authentication method " + std::to_string(reply[1]))};
  co_return result<uint8_t>{reply[1], {}};
}

asio::awaitable<error> log_in(const context& ctx, transport& t, const socks_login& login)
{
  if (login.user.empty() || login.user.size() > 255 || login.password.size() > 255)
    co_return error("invalid username/password");
  std::vector<uint8_t> request{login_version};
  append(request, login.user);
  append(request, login.password);
  if (auto err = co_await write_all(ctx, t, as_text(request)))
    co_return err;
  auto [reply, err] = co_await read_exact(ctx, t, 2);
  if (err)
    co_return err;
  if (reply[0] != login_version)
    co_return error("invalid username/password version");
  if (reply[1] != 0)
    co_return error("username/password authentication failed");
  co_return error{};
}

result<std::vector<uint8_t>> connect_request(const socks_target& target)
{
  std::vector<uint8_t> request{socks_version, connect_command, 0};
  if (auto address = ip_literal(target.host)) {
    if (address->is_v4()) {
      request.push_back(ipv4_address);
      auto b = address->to_v4().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    } else {
      request.push_back(ipv6_address);
      auto b = address->to_v6().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    }
  } else {
    if (target.host.empty() || target.host.size() > 255)
      return {{}, error("FQDN too long")};
    request.push_back(domain_name);
    append(request, target.host);
  }
  request.push_back(static_cast<uint8_t>(target.port >> 8));
  request.push_back(static_cast<uint8_t>(target.port & 0xff));
  return {std::move(request), {}};
}

// The reply's head, then its bound address and port, which tell us nothing we need but
// must be read off before the tunnel's first byte.
asio::awaitable<error> read_reply(const context& ctx, transport& t)
{
  auto [head, err] = co_await read_exact(ctx, t, 4);
  if (err)
    co_return err;
  if (head[0] != socks_version)
    co_return error("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0)
    co_return error("unknown error " + reply_text(head[1]));
  if (head[2] != 0)
    co_return error("non-zero reserved field");
  size_t address_size = 0;
  switch (head[3]) {
  case ipv4_address:
    address_size = 4;
    break;
  case ipv6_address:
    address_size = 16;
    break;
  case domain_name: {
    auto [length, lerr] = co_await read_exact(ctx, t, 1);
    if (lerr)
      co_return lerr;
    address_size = length[0];
    break;
  }
  default:
    co_return error("unknown address type " + std::to_string(head[3]));
  }
  auto [bound, berr] = co_await read_exact(ctx, t, address_size + 2);
  co_return berr;
}

}  // namespace

asio::awaitable<error> socks_connect(const context& ctx, transport& t, const socks_target& target,
                                     const std::optional<socks_login>& login)
{
  auto [request, rerr] = connect_request(target);
  if (rerr)
    co_return rerr;
  auto [method, gerr] = co_await greet(ctx, t, login.has_value());
  if (gerr)
    co_return gerr;
  if (method == password_login)
    if (auto err = co_await log_in(ctx, t, *login))
      co_return err;
  if (auto err = co_await write_all(ctx, t, as_text(request)))
    co_return err;
  co_return co_await read_reply(ctx, t);
}

}  // namespace ws
