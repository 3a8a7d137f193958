/*
 * Opens a tunnel through a SOCKS5 proxy over a transport that is already connected. The CONNECT
 * request is built first, then the greeting settles the login method, the login follows if the
 * proxy chose it, and the request goes out last, each step waiting for its reply. The steps share
 * only the transport, so their order and the exact number of bytes each one reads keep the two
 * ends in step. A result whose error is empty means success; the refused flag matters only beside
 * an error.
 */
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

// A failure the proxy answered in its protocol.
socks_failure refusal(std::string words)
{
  return {error(std::move(words)), true};
}

// A failure of the connection or a breach of the protocol.
socks_failure broken(error err)
{
  // Given an empty error this is the success value, which read_reply() relies on in its last line.
  return {std::move(err), false};
}

// RFC 1928's reply codes, as the failure names them.
std::string reply_text(uint8_t code)
{
  // The index is the reply code, so the order of the texts matters: code 5 gives "connection
  // refused", and 9 or above falls to the unknown text.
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
    // Checked before the read's own error: the end of the context closes the transport, and the
    // caller should see that cause, not the aborted read it led to.
    if (ctx.ended())
      co_return result<std::vector<uint8_t>>{{}, ctx.err()};
    // Counted per call: a two-byte reply cut after one byte is "unexpected EOF", while a close
    // between two calls is plain "EOF".
    if (ec == asio::error::eof)
      co_return result<std::vector<uint8_t>>{{}, error(got == 0 ? "EOF" : "unexpected EOF")};
    if (ec)
      co_return result<std::vector<uint8_t>>{{}, error(os_text(ec))};
    got += n;
  }
  co_return result<std::vector<uint8_t>>{std::move(bytes), {}};
}

// The view borrows the vector's bytes, so the vector must outlive the write that uses them.
std::string_view as_text(const std::vector<uint8_t>& bytes)
{
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes one length byte, then the text. Callers must have limited the size to 255, as 256 would
// wrap to a length of 0.
void append(std::vector<uint8_t>& out, const std::string& s)
{
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Offers no login, and the user name and password when there are some; `method` is
// the proxy's choice.
asio::awaitable<socks_failure> greet(const context& ctx, transport& t, bool with_login, uint8_t& method)
{
  // The second byte counts the methods that follow it.
  std::vector<uint8_t> hello{socks_version, 1, no_login};
  if (with_login)
    hello = {socks_version, 2, no_login, password_login};
  if (auto err = co_await write_all(ctx, t, as_text(hello)))
    co_return broken(err);
  auto [reply, err] = co_await read_exact(ctx, t, 2);
  if (err)
    co_return broken(err);
  if (reply[0] != socks_version)
    co_return broken(error("unexpected protocol version " + std::to_string(reply[0])));
  if (reply[1] == no_acceptable_method)
    co_return refusal("no acceptable authentication methods");
  // Accepts only a method that was offered. socks_connect() depends on this when it dereferences
  // the login after a password choice.
  if (reply[1] != no_login && !(with_login && reply[1] == password_login))
    co_return broken(error("unsupported authentication method " + std::to_string(reply[1])));
  method = reply[1];
  co_return socks_failure{};
}

asio::awaitable<socks_failure> log_in(const context& ctx, transport& t, const socks_login& login)
{
  // Each length has to fit the single byte that append() writes; this fails before any of the
  // login is sent.
  if (login.user.empty() || login.user.size() > 255 || login.password.size() > 255)
    co_return broken(error("invalid username/password"));
  std::vector<uint8_t> request{login_version};
  append(request, login.user);
  append(request, login.password);
  if (auto err = co_await write_all(ctx, t, as_text(request)))
    co_return broken(err);
  auto [reply, err] = co_await read_exact(ctx, t, 2);
  if (err)
    co_return broken(err);
  if (reply[0] != login_version)
    co_return broken(error("invalid username/password version"));
  if (reply[1] != 0)
    co_return refusal("username/password authentication failed");
  co_return socks_failure{};
}

result<std::vector<uint8_t>> connect_request(const socks_target& target)
{
  std::vector<uint8_t> request{socks_version, connect_command, 0};
  // An address literal goes as raw bytes, 4 or 16 with no length before them; a name goes with its
  // length, left for the proxy to resolve.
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
  // High byte first: port 443 goes out as 1, then 187.
  request.push_back(static_cast<uint8_t>(target.port >> 8));
  request.push_back(static_cast<uint8_t>(target.port & 0xff));
  return {std::move(request), {}};
}

// The reply's head, then its bound address and port, which tell us nothing we need but
// must be read off before the tunnel's first byte.
asio::awaitable<socks_failure> read_reply(const context& ctx, transport& t)
{
  auto [head, err] = co_await read_exact(ctx, t, 4);
  if (err)
    co_return broken(err);
  if (head[0] != socks_version)
    co_return broken(error("unexpected protocol version " + std::to_string(head[0])));
  // Comes before the address is looked at, so a refusal is reported whatever follows the code, and
  // the rest of that reply stays unread.
  if (head[1] != 0)
    co_return refusal("unknown error " + reply_text(head[1]));
  if (head[2] != 0)
    co_return broken(error("non-zero reserved field"));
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
      co_return broken(lerr);
    address_size = length[0];
    break;
  }
  default:
    co_return broken(error("unknown address type " + std::to_string(head[3])));
  }
  // The two extra bytes are the port: 6 in all for IPv4, 18 for IPv6, and at most 257 for a name.
  auto [bound, berr] = co_await read_exact(ctx, t, address_size + 2);
  co_return broken(berr);
}

}  // namespace

asio::awaitable<socks_failure> socks_connect(const context& ctx, transport& t, const socks_target& target,
                                             const std::optional<socks_login>& login)
{
  // Built before anything is sent, so a host that cannot be encoded fails without a word to the
  // proxy.
  auto [request, rerr] = connect_request(target);
  if (rerr)
    co_return broken(rerr);
  uint8_t method = no_login;
  if (auto failed = co_await greet(ctx, t, login.has_value(), method); failed.err)
    co_return failed;
  if (method == password_login)
    if (auto failed = co_await log_in(ctx, t, *login); failed.err)
      co_return failed;
  if (auto err = co_await write_all(ctx, t, as_text(request)))
    co_return broken(err);
  co_return co_await read_reply(ctx, t);
}

}  // namespace ws
