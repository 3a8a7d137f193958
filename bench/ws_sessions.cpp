/*
 * Opens sessions with coroutines on one io_context, where up to `concurrency` workers draw indexes
 * from a shared counter. For each index a worker connects, sends one probe and waits for its echo,
 * and an error or a wrong answer counts as failed. The links stay in a vector, so opened sessions
 * are still held when `while_open` is called. A timer closes the sockets if the whole takes too
 * long.
 */
#include "ws_sessions.hpp"

#include "cpu_time.hpp"
#include "probe.hpp"
#include "ws_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

template <class Link>
open_result open_sessions_with(const ws_target& t, const open_shape& shape, const std::function<void(const open_result&)>& while_open)
{
  open_result r;
  asio::io_context io(1);
  auto tls = client_tls(t);
  std::vector<std::unique_ptr<Link>> links(shape.sessions);
  size_t next = 0;
  uint64_t first = now_ns(), last = first;
  double cpu_start = thread_cpu_seconds();

  auto open_one = [&](size_t i) -> asio::awaitable<bool> {
    links[i] = make_link<Link>(io, tls.get());
    Link& ws = *links[i];
    if (auto ec = co_await open_link(ws, t))
      co_return false;
    // Lives in the coroutine's frame, so it stays valid while the write is suspended.
    std::array<uint8_t, max_probe_size> buf;
    fill_probe(buf.data(), {0, now_ns(), static_cast<uint32_t>(i), static_cast<uint32_t>(shape.size)});
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(buf.data(), shape.size), with_error); ec)
      co_return false;
    beast::flat_buffer in;
    if (auto [ec, n] = co_await ws.async_read(in, with_error); ec)
      co_return false;
    probe_head h;
    // An echo carrying another client's number counts as a failure.
    co_return read_probe(static_cast<const uint8_t*>(in.data().data()), in.size(), h) && h.client == i;
  };
  // A coroutine made from a lambda reaches its captures through the lambda object, so `worker` and
  // `open_one` must outlive every run of theirs.
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < shape.sessions) {
      // No lock is needed: everything runs on one thread, and nothing suspends between the test
      // and the increment.
      size_t i = next++;
      if (co_await open_one(i)) {
        ++r.opened;
        last = now_ns();
      } else {
        ++r.failed;
      }
    }
  };
  // With 10 sessions and a concurrency of 64, 10 workers start.
  for (size_t w = 0; w < std::min(shape.concurrency, shape.sessions); ++w)
    asio::co_spawn(io, worker(), asio::detached);

  // Bounded whatever happens: a hung open is cut off with its socket.
  asio::steady_timer limit(io, shape.timeout * 2 * (shape.sessions / std::max<size_t>(1, shape.concurrency) + 1));
  bool done = false;
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec || done)
      return;
    for (auto& l : links)
      if (l) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*l).close(ignored);
      }
  });
  // Stops on the count, because the pending timer would otherwise keep the context busy until the
  // limit.
  while (r.opened + r.failed < shape.sessions && io.run_one() > 0) {
  }
  // Cancelling cannot recall a handler already queued with success, so the flag makes it do
  // nothing.
  done = true;
  limit.cancel();
  // `last` moves on success alone, so trailing failures add no time and no success gives 0.
  r.seconds = static_cast<double>(last - first) * 1e-9;
  r.load_cpu = thread_cpu_seconds() - cpu_start;
  if (while_open)
    while_open(r);
  for (auto& l : links)
    if (l) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*l).close(ignored);
    }
  // Lets the cancelled timer and the finishing coroutines run out while the locals they refer to
  // still exist.
  io.run();
  return r;
}

}  // namespace

open_result open_ws_sessions(const ws_target& target, const open_shape& shape, const std::function<void(const open_result&)>& while_open)
{
  if (target.tls)
    return open_sessions_with<tls_link>(target, shape, while_open);
  return open_sessions_with<plain_link>(target, shape, while_open);
}
