/*
 * Sends a ping with a fresh number as its payload and waits for the pong that carries the same
 * number. The pong is matched in handle_control, which marks the waiter and wakes it, so a reader
 * has to be running meanwhile.
 */
#include "websocket/conn.hpp"

#include "websocket/failure.hpp"

namespace asio = boost::asio;

namespace ws {

asio::awaitable<error> conn::ping(const context& ctx)
{
  std::string payload = std::to_string(++ping_counter_);

  // The reader tells us through this timer when the pong has come.
  wake_up wake(t_->executor());
  pong_waiter waiter{&wake, false};
  // Registered before the write, because the pong may be handled before write_frame returns. The
  // map points at a local, so forget must remove it on leaving.
  waiting_pings_[payload] = &waiter;
  struct forget {
    std::map<std::string, pong_waiter*>& waiting;
    const std::string& payload;
    ~forget() { waiting.erase(payload); }
  } forget{waiting_pings_, payload};

  {
    context limit = ctx.with_deadline(t_->executor(), timings_.ping_write);
    std::vector<uint8_t> frame(payload.begin(), payload.end());
    if (auto err = co_await write_frame(limit, opcode::ping, frame.data(), frame.size()))
      co_return wrap(err, failure::ping_failed);
  }

  if (!waiter.answered && !closed_)
    co_await wake.sleep(ctx);
  // Tested first, so a pong that came counts even if the context has ended since.
  if (waiter.answered)
    co_return error{};
  if (ctx.ended())
    co_return wrap(wrap(ctx.err(), failure::pong_wait_failed), failure::ping_failed);
  co_return wrap(closed_error(), failure::ping_failed);
}

}  // namespace ws
