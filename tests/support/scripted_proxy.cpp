/*
 * Plays an HTTP proxy whose refusals and tunnel answer a test can change while it runs. Each
 * connection is one serve() coroutine: it reads and records a head, uses up one refusal if any is
 * left, and otherwise connects to the upstream port and relays bytes both ways. Just the first
 * head on a connection is recorded and rewritten; what follows passes as plain bytes. The mutex
 * guards the heads and the script, and is released before each co_await.
 */
#include "support/scripted_proxy.hpp"

#include "support/helpers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cctype>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A refusal with a short page, or with one of `page_size` bytes, as large as real
// proxies send.
std::string refusal(unsigned status, size_t page_size)
{
  std::string body = page_size ? std::string(page_size, 'p') : "refused by the test's proxy\n";
  return "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
  if (s.size() < prefix.size())
    return false;
  // tolower is undefined for a negative char, so bytes from 0x80 up are made unsigned first.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// "GET http://host:port/x HTTP/1.1" with its fields as the origin server gets it:
// "GET /x HTTP/1.1", and no field meant for the proxy.
std::string origin_form(std::string_view head)
{
  std::string out;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    size_t path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  out.append(line.substr(0, sp1 + 1)).append(target).append(line.substr(sp2)).append("\r\n");
  // Each pass takes one field with its line end. The head must end in an empty line, as serve()
  // passes it: those last two bytes are copied like a field and close the new head.
  for (size_t at = eol + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    std::string_view field = head.substr(at, end + 2 - at);
    if (!starts_with_nocase(field, "proxy-"))
      out.append(field);
    at = end + 2;
  }
  return out;
}

}  // namespace

scripted_proxy::scripted_proxy(uint16_t upstream) : upstream_(upstream) {}

void scripted_proxy::refuse(unsigned status, size_t count, size_t page_size)
{
  std::lock_guard lock(mutex_);
  refusal_status_ = status;
  refusal_page_ = page_size;
  // Replaces whatever was left of an earlier call; a count of 0 ends the refusals.
  refusals_ = count;
}

void scripted_proxy::tunnel_status_line(std::string line)
{
  std::lock_guard lock(mutex_);
  tunnel_status_ = std::move(line);
}

std::vector<std::string> scripted_proxy::heads() const
{
  std::lock_guard lock(mutex_);
  return heads_;
}

bool scripted_proxy::wait_heads(size_t n, std::chrono::milliseconds timeout) const
{
  std::unique_lock lock(mutex_);
  // The count is checked before the first wait, so heads that came before this call are included.
  return changed_.wait_for(lock, timeout, [&] { return heads_.size() >= n; });
}

asio::awaitable<void> scripted_proxy::serve(tcp::socket client)
{
  std::string in;
  auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(in), "\r\n\r\n", with_error);
  if (ec)
    co_return;
  // n ends just behind the empty line, but the read may have taken in more than that.
  std::string head = in.substr(0, n);
  std::string early = in.substr(n);  // what the client sent behind the head

  unsigned refused = 0;
  size_t page = 0;
  {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
    if (refusals_ > 0) {
      --refusals_;
      // Copied out while locked, because the answer is written after the lock is gone and refuse()
      // may change the script meanwhile.
      refused = refusal_status_;
      page = refusal_page_;
    }
  }
  // Waiters wake before the request is answered, so a test can see a head whose answer is still to
  // come.
  changed_.notify_all();

  if (refused) {
    co_await asio::async_write(client, asio::buffer(refusal(refused, page)), with_error);
    boost::system::error_code ignored;
    // Closes the sending side alone: the client sees the end of the answer, while its own bytes
    // can still be read below.
    client.shutdown(tcp::socket::shutdown_send, ignored);
    // Reads to the end, so the client reads the whole refusal rather than a reset.
    std::array<char, 1024> sink;
    for (;;) {
      auto [rec, m] = co_await client.async_read_some(asio::buffer(sink), with_error);
      if (rec)
        co_return;
    }
  }

  tcp::socket server(client.get_executor());
  if (auto [cec] = co_await server.async_connect({asio::ip::make_address_v4("127.0.0.1"), upstream_}, with_error); cec)
    co_return;
  if (head.starts_with("CONNECT ")) {
    std::string ok;
    {
      std::lock_guard lock(mutex_);
      ok = tunnel_status_ + "\r\n\r\n";
    }
    if (auto [wec, m] = co_await asio::async_write(client, asio::buffer(ok), with_error); wec)
      co_return;
  } else {
    // The rewritten head goes in front of any body bytes already read, so one write below serves
    // both a request and a tunnel's early bytes.
    early.insert(0, origin_form(head));
  }
  if (!early.empty())
    if (auto [wec, m] = co_await asio::async_write(server, asio::buffer(early), with_error); wec)
      co_return;
  // Both sockets live in this coroutine, and && waits for both directions, so one side ending its
  // sending does not cut off the other.
  co_await (pump(client, server) && pump(server, client));
}
