// Control frames as the reader meets them: a ping is answered, a pong wakes its ping, a
// close is answered and ends the connection; a protocol error sends our close.

#include "websocket/conn.hpp"

#include "websocket/failure.hpp"

#include <string>
#include <vector>

namespace asio = boost::asio;

namespace ws {

asio::awaitable<error> conn::handle_control(const context& ctx, const frame_header& h)
{
  // One span for reading the payload and writing the answer, inside the read's context.
  // It is watched only while something waits: most control frames come whole in the
  // buffer and their pong goes out at once, and then no timer is ever armed for them.
  context span = ctx.with_deadline(t_->executor(), timings_.control);

  std::vector<uint8_t> payload(static_cast<size_t>(h.length));
  if (payload.size() <= rend_ - rbeg_) {
    take_buffered(h, payload.data(), payload.size());
  } else {
    auto drop = drop_on_end(span);
    if (auto err = co_await read_payload(span, h, 0, payload.data(), payload.size()))
      co_return err;
  }

  switch (static_cast<opcode>(h.op)) {
  case opcode::ping: {
    error err = co_await write_frame(span, opcode::pong, payload.data(), payload.size());
    // A pong still waiting for its turn to write when the span ends drops the link too.
    if (err && span.ended())
      close_transport();
    co_return err;
  }
  case opcode::pong: {
    auto it = waiting_pings_.find(std::string(payload.begin(), payload.end()));
    if (it != waiting_pings_.end()) {
      it->second->answered = true;
      it->second->sleeper->wake();
    }
    co_return error{};
  }
  default:
    // The answer to a close has a time limit of its own.
    co_return co_await handle_close(std::move(payload));
  }
}

asio::awaitable<error> conn::handle_close(std::vector<uint8_t> payload)
{
  auto [c, err] = parse_close_payload(payload);
  if (err) {
    std::string why = failure_text(failure::invalid_close_payload, {err.text()});
    co_return co_await fail_protocol(1002, std::move(why));
  }
  close_received_ = true;
  peer_close_ = c;
  co_await write_close(c);
  if (!closing_) {
    closing_ = true;
    close_transport();
  }
  co_return close_error(c);
}

asio::awaitable<error> conn::fail_protocol(uint16_t code, std::string reason)
{
  // Named, not braced into the call: g++ 12 destroys braced coroutine arguments twice.
  close_payload c{code, reason};
  co_await write_close(c);
  co_return error(std::move(reason));
}

}  // namespace ws
