/*
 * Performs the closing handshake: sends a close frame, reads until the peer's close or the time
 * limit, then drops the transport whether or not that worked.
 */
#include "websocket/conn.hpp"

namespace asio = boost::asio;

namespace ws {

asio::awaitable<error> conn::close(uint16_t code, std::string reason)
{
  auto ex = t_->executor();
  if (closing_) {
    // Another closure is under way: it drops the transport when it is done.
    context limit = context::background().with_deadline(ex, timings_.second_close);
    while (!closed_ && !limit.ended())
      co_await closed_watch_.wait(limit);
    // A second caller gets this error even when the first closure went well.
    co_return closed_error();
  }
  closing_ = true;

  if (closed_)
    co_return error{};

  close_payload ours{code, std::move(reason)};
  error err = co_await write_close(ours);
  if (!err && !close_received_ && !closed_) {
    context limit = context::background().with_deadline(ex, timings_.close_wait);
    if (co_await read_lock_.acquire(limit, closed_)) {
      auto r = co_await read_message(limit, true);
      read_lock_.release();
      err = r.err;
    } else {
      err = limit.ended() ? limit.err() : closed_error();
    }
  }
  close_transport();

  // The peer's status outranks earlier errors: 1000 counts as success, 1001 comes back as an
  // error.
  if (close_received_)
    co_return peer_close_.code == 1000 ? error{} : close_error(peer_close_);
  co_return err ? err : closed_error();
}

}  // namespace ws
