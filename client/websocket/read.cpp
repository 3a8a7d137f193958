// Messages: frames read into a message in order, and the plain case taken from the
// buffer without a coroutine.

#include "websocket/conn.hpp"

#include "websocket/failure.hpp"

#include <algorithm>
#include <optional>

namespace asio = boost::asio;

namespace ws {

namespace {

// Why a data frame cannot come now: continuations only inside a message, a new message
// only after the last one ended; and RFC 6455 5.1 has a client fail a masked server frame.
std::optional<std::string> sequence_violation(const frame_header& h, bool in_message)
{
  bool continuation = h.op == static_cast<uint8_t>(opcode::continuation);
  if (continuation && !in_message)
    return failure_text(failure::continuation_outside_message);
  if (!continuation && in_message)
    return failure_text(failure::message_unfinished);
  if (h.masked)
    return failure_text(failure::masked_data_frame);
  return std::nullopt;
}

}  // namespace

asio::awaitable<result<message>> conn::read(const context& ctx)
{
  if (!read_lock_.try_acquire(ctx, closed_) && !co_await read_lock_.acquire(ctx, closed_))
    co_return result<message>{{}, ctx.ended() ? ctx.err() : closed_error()};
  op_lock::holder held{read_lock_};
  co_return co_await read_message(ctx, false);
}

asio::awaitable<result<message>> conn::read_message(const context& ctx, bool discard)
{
  if (closed_)
    co_return result<message>{{}, closed_error()};
  if (close_received_)
    co_return result<message>{{}, close_error(peer_close_)};

  // From here on bytes move on the transport: the end of the context drops it.
  auto drop = drop_on_end(ctx);

  // What a failed read left of a frame is skipped; the closing handshake needs the
  // frames behind it.
  if (frame_left_ > 0)
    if (auto err = co_await skip_payload(ctx))
      co_return result<message>{{}, err};

  message msg;
  for (;;) {
    // The header is decoded here rather than in a coroutine of its own, which would sit
    // in every idle connection's chain of waiting frames.
    frame_header h;
    while (!take_header(h))
      if (auto err = co_await fill(ctx, header_bytes_wanted()))
        co_return result<message>{{}, err};
    if ((work_since_turn_ += frame_work + std::min<uint64_t>(h.length, turn_work)) >= turn_work) {
      // Meanwhile the context may have ended, or a write may have dropped the transport.
      co_await share_turn();
      if (ctx.ended() || closed_)
        co_return result<message>{{}, ctx.ended() ? ctx.err() : closed_error()};
    }

    std::optional<std::string> why = header_violation(h);
    if (!why && !is_control(h.op) && !discard)
      why = sequence_violation(h, in_message_);
    if (why) {
      // The closing handshake skips the frame to find the peer's close; a length no peer
      // may send is no frame to skip, and what follows is read as frames.
      frame_left_ = h.length >> 63 ? 0 : h.length;
      // (Not folded into the co_return: g++ 12 mis-destroys a co_await inside braces.)
      error refused = co_await fail_protocol(1002, std::move(*why));
      co_return result<message>{{}, refused};
    }

    if (is_control(h.op)) {
      if (auto cerr = co_await handle_control(ctx, h))
        co_return result<message>{{}, cerr};
      continue;
    }

    if (discard) {
      // The closing handshake only waits for the peer's close frame.
      frame_left_ = h.length;
      if (auto serr = co_await skip_payload(ctx))
        co_return result<message>{{}, serr};
      continue;
    }

    if (h.op != static_cast<uint8_t>(opcode::continuation)) {
      msg.type = static_cast<kind>(h.op);
      in_message_ = true;
    }
    // Past the limit, the read fails once one byte more than it allows has come in.
    uint64_t allowed = read_limit_ - msg.data.size();
    bool too_long = h.length > allowed;
    size_t take = static_cast<size_t>(too_long ? allowed + 1 : h.length);
    size_t at = msg.data.size();
    msg.data.resize(at + take);
    if (take <= rend_ - rbeg_) {
      take_buffered(h, msg.data.data() + at, take);  // the common case, without a coroutine
    } else if (take <= burst_read) {
      // The rest of a frame that a read cut short comes through the buffer, with what
      // follows it: read straight into the message, it would come alone, and the frames
      // behind it would wait for the next read.
      if (auto ferr = co_await fill(ctx, take)) {
        frame_left_ = h.length;  // what came of it is payload, for the closing handshake to skip
        co_return result<message>{{}, ferr};
      }
      take_buffered(h, msg.data.data() + at, take);
    } else if (auto perr = co_await read_payload(ctx, h, 0, msg.data.data() + at, take)) {
      co_return result<message>{{}, perr};
    }
    if (too_long) {
      frame_left_ = h.length - take;
      // The words are made before the co_await: g++ 12 cannot keep a braced list across one.
      std::string why = failure_text(failure::read_limited, {std::to_string(read_limit_ + 1)});
      error refused = co_await fail_protocol(1009, std::move(why));
      co_return result<message>{{}, refused};
    }
    if (h.fin) {
      in_message_ = false;
      co_return result<message>{std::move(msg), {}};
    }
  }
}

std::optional<message> conn::read_buffered(const context& ctx)
{
  // Only the plain case: one whole data frame, the message's only one, in the buffer and
  // within the limit. Anything else (a control frame, a fragment, a fault) is read()'s.
  if (closed_ || close_received_ || frame_left_ > 0 || in_message_ || read_lock_.busy() || ctx.ended())
    return std::nullopt;
  // Over TLS the next frame may be in records OpenSSL has read ahead: they are decrypted
  // now, so that they join this batch instead of starting the next one.
  std::optional<frame_header> found = buffered_frame();
  while (!found && top_up())
    found = buffered_frame();
  if (!found)
    return std::nullopt;
  const frame_header& h = *found;
  size_t head = header_bytes_wanted();
  bool data = h.op == static_cast<uint8_t>(opcode::binary) || h.op == static_cast<uint8_t>(opcode::text);
  if (!data || !h.fin || h.masked || header_violation(h) || h.length > read_limit_)
    return std::nullopt;
  // A turn's work done: read() lets the rest of the program run first.
  if (work_since_turn_ + frame_work + h.length >= turn_work)
    return std::nullopt;
  work_since_turn_ += frame_work + h.length;
  rbeg_ += head;
  last_frame_size_ = head + h.length;
  message m;
  m.type = static_cast<kind>(h.op);
  m.data.assign(rbuf_.data() + rbeg_, rbuf_.data() + rbeg_ + h.length);
  rbeg_ += static_cast<size_t>(h.length);
  return m;
}

}  // namespace ws
