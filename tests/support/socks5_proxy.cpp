/*
 * Speaks the server's side of SOCKS5, one coroutine per connection, and keeps what each client
 * sent. serve() adds an entry to requests_ and passes its index to negotiate(), which fills the
 * entry in as messages arrive, so a client sent away midway leaves what was noted until then. When
 * negotiate() returns true, serve() connects to the upstream port, sends the success reply and
 * relays bytes both ways. The test may read requests_ at any time, so it is used under the mutex.
 */
#include "support/socks5_proxy.hpp"

#include "support/helpers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Exactly `n` bytes, or nothing when the client went away first.
asio::awaitable<std::vector<uint8_t>> take(tcp::socket& s, size_t n)
{
  // A read of 0 bytes gives an empty vector too, so callers take empty for a lost client only
  // where n is above 0.
  std::vector<uint8_t> bytes(n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(bytes), with_error);
  if (ec)
    bytes.clear();
  co_return bytes;
}

// Takes the vector by value, so the bytes live in this coroutine until the write is done.
asio::awaitable<bool> give(tcp::socket& s, std::vector<uint8_t> bytes)
{
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), with_error);
  co_return !ec;
}

// Bytes to send. GCC 12 cannot keep a braced list alive across a co_await in the same
// expression, so replies are built in a statement of their own.
std::vector<uint8_t> bytes_of(std::initializer_list<uint8_t> list)
{
  return list;
}

// An address of 4 or 16 bytes in text.
std::string address_text(const std::vector<uint8_t>& bytes)
{
  if (bytes.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return asio::ip::address_v4(b).to_string();
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return asio::ip::address_v6(b).to_string();
}

}  // namespace

socks5_proxy::socks5_proxy(uint16_t upstream, options o) : upstream_(upstream), options_(std::move(o)) {}

std::vector<socks5_proxy::request> socks5_proxy::requests() const
{
  std::lock_guard lock(mutex_);
  return requests_;
}

asio::awaitable<bool> socks5_proxy::negotiate(tcp::socket& client, size_t index)
{
  // Finds the entry by index each time: another connection's emplace_back may move the whole
  // vector between two awaits, which would leave a kept reference dangling.
  auto note = [&](auto change) {
    std::lock_guard lock(mutex_);
    change(requests_[index]);
  };
  auto hello = co_await take(client, 2);
  if (hello.empty() || hello[0] != 5)
    co_return false;
  auto methods = co_await take(client, hello[1]);
  note([&](request& r) { r.methods = methods; });
  bool wants_login = !options_.user.empty();
  // Method 2 is user name and password, 0 is no login. With a user set, a client that offers just
  // 0 is answered 0xff, no acceptable method.
  uint8_t chosen = wants_login ? 2 : 0;
  if (std::find(methods.begin(), methods.end(), chosen) == methods.end()) {
    auto no_method = bytes_of({5, 0xff});
    co_await give(client, no_method);
    co_return false;
  }
  auto choice = bytes_of({5, chosen});
  if (!co_await give(client, choice))
    co_return false;

  if (wants_login) {
    auto version_and_length = co_await take(client, 2);
    if (version_and_length.empty())
      co_return false;
    auto user = co_await take(client, version_and_length[1]);
    auto password_length = co_await take(client, 1);
    if (password_length.empty())
      co_return false;
    auto password = co_await take(client, password_length[0]);
    std::string u(user.begin(), user.end()), p(password.begin(), password.end());
    // Noted before the check, so a wrong login shows up in requests() as well.
    note([&](request& r) {
      r.user = u;
      r.password = p;
    });
    bool ok = u == options_.user && p == options_.password;
    auto verdict = bytes_of({1, static_cast<uint8_t>(ok ? 0 : 1)});
    // The client gets the verdict in either case, 0 for success and 1 for failure; a wrong login
    // ends here after it.
    if (!co_await give(client, verdict) || !ok)
      co_return false;
  }

  auto head = co_await take(client, 4);
  // The four bytes are version, command, a reserved one and the address type. Command 1 is
  // CONNECT; another command ends the connection without a reply.
  if (head.empty() || head[1] != 1)
    co_return false;
  std::string host;
  if (head[3] == 1 || head[3] == 4) {
    auto bytes = co_await take(client, head[3] == 1 ? 4 : 16);
    if (bytes.empty())
      co_return false;
    host = address_text(bytes);
  } else if (head[3] == 3) {
    auto length = co_await take(client, 1);
    if (length.empty())
      co_return false;
    // A name comes behind a length byte, unlike the two address types, whose sizes are fixed.
    auto name = co_await take(client, length[0]);
    host.assign(name.begin(), name.end());
  } else {
    co_return false;
  }
  auto port = co_await take(client, 2);
  if (port.empty())
    co_return false;
  note([&](request& r) {
    r.address_type = head[3];
    r.host = host;
    // The high byte comes first: 0x1f and 0x90 give 0x1f00 | 0x90, port 8080.
    r.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  });
  if (options_.reply != 0) {
    // A reply carries a bound address even when it refuses, here IPv4 (type 1) with four zero
    // bytes and port 0.
    auto refusal = bytes_of({5, options_.reply, 0, 1, 0, 0, 0, 0, 0, 0});
    co_await give(client, refusal);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> socks5_proxy::serve(tcp::socket client)
{
  size_t index;
  {
    std::lock_guard lock(mutex_);
    index = requests_.size();
    // Added before anything is read, so entries keep arrival order and a client that sends nothing
    // still has one.
    requests_.emplace_back();
  }
  if (!co_await negotiate(client, index))
    co_return;
  tcp::socket server(client.get_executor());
  if (auto [ec] = co_await server.async_connect({asio::ip::make_address_v4("127.0.0.1"), upstream_}, with_error); ec)
    co_return;
  // The bound address as a name, so that the client must read a reply of variable length.
  std::vector<uint8_t> reply{5, 0, 0, 3, 9};
  // The 9 above is this name's length and must match it; with the two port bytes the reply is 5 +
  // 9 + 2 = 16 bytes.
  for (char c : std::string("127.0.0.1"))
    reply.push_back(static_cast<uint8_t>(c));
  reply.push_back(static_cast<uint8_t>(upstream_ >> 8));
  reply.push_back(static_cast<uint8_t>(upstream_ & 0xff));
  if (!co_await give(client, reply))
    co_return;
  // Starts after the whole reply is written, so no upstream byte can get in front of it.
  co_await (pump(client, server) && pump(server, client));
}
