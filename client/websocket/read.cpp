#include "websocket/conn.hpp"

#include "websocket/failure.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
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

error transport_error(const boost::system::error_code& ec)
{
  return error(ec == asio::error::eof ? std::string("EOF") : os_text(ec));
}

}  // namespace

asio::awaitable<result<message>> conn::read(const context& ctx)
{
  if (!read_lock_.try_acquire(ctx, closed_) && !co_await read_lock_.acquire(ctx, closed_))
    co_return result<message>{{}, ctx.ended() ? ctx.err() : closed_error()};
  op_lock::holder held{read_lock_};
  co_return co_await read_message(ctx, false);
}

size_t conn::next_read_size() const
{
  if (last_read_full_)
    return burst_read;
  return std::bit_ceil(static_cast<size_t>(std::clamp<uint64_t>(last_frame_size_, small_read, burst_read)));
}

namespace {

// Sizes are powers of two, so frames of similar sizes keep one buffer. It grows at once,
// and shrinks back to the small size, or to a quarter or less, but not for every frame
// a little smaller than the last.
bool worth_resizing(size_t have, size_t want)
{
  return want > have || (want < have && (want == small_read || want * 4 <= have));
}

}  // namespace

asio::awaitable<error> conn::fill(const context& ctx, size_t n)
{
  if (rend_ - rbeg_ >= n)
    co_return error{};
  if (rbeg_ == rend_) {
    rbeg_ = rend_ = 0;
    if (size_t size = std::max(n, next_read_size()); worth_resizing(rbuf_.size(), size))
      std::vector<uint8_t>(size).swap(rbuf_);
  } else if (rbeg_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
    rend_ -= rbeg_;
    rbeg_ = 0;
  }
  if (rbuf_.size() < std::max(n, small_read))
    rbuf_.resize(std::max(n, small_read));
  while (rend_ < n) {
    if (read_end_)
      co_return transport_error(read_end_);
    size_t room = rbuf_.size() - rend_;
    auto [ec, got] = co_await t_->read_some(asio::buffer(rbuf_.data() + rend_, room));
    if (ec) {
      if (ctx.ended())
        co_return ctx.err();
      read_end_ = ec;  // the transport stays open: the closing handshake may still go out
      co_return transport_error(ec);
    }
    rend_ += got;
    last_read_full_ = got == room;
  }
  co_return error{};
}

bool conn::take_header(frame_header& h)
{
  size_t buffered = rend_ - rbeg_;
  if (buffered < 2)
    return false;
  size_t size = header_size(rbuf_[rbeg_], rbuf_[rbeg_ + 1]);
  if (buffered < size)
    return false;
  h = decode_header(rbuf_.data() + rbeg_);
  rbeg_ += size;
  last_frame_size_ = size + h.length;
  return true;
}

size_t conn::header_bytes_wanted() const
{
  size_t buffered = rend_ - rbeg_;
  return buffered < 2 ? 2 : header_size(rbuf_[rbeg_], rbuf_[rbeg_ + 1]);
}

void conn::take_buffered(const frame_header& h, uint8_t* dst, size_t n)
{
  if (n > 0)
    std::memcpy(dst, rbuf_.data() + rbeg_, n);
  rbeg_ += n;
  if (h.masked)
    apply_mask(h.key, 0, dst, n);
}

asio::awaitable<error> conn::read_payload(const context& ctx, const frame_header& h,
                                          uint64_t offset, uint8_t* dst, size_t n)
{
  size_t from_buffer = std::min(n, rend_ - rbeg_);
  if (from_buffer > 0)
    std::memcpy(dst, rbuf_.data() + rbeg_, from_buffer);
  rbeg_ += from_buffer;
  for (size_t got = from_buffer; got < n;) {
    if (read_end_)
      co_return transport_error(read_end_);
    auto [ec, more] = co_await t_->read_some(asio::buffer(dst + got, n - got));
    if (ec) {
      if (ctx.ended())
        co_return ctx.err();
      read_end_ = ec;
      co_return transport_error(ec);
    }
    got += more;
  }
  if (h.masked)
    apply_mask(h.key, offset, dst, n);
  co_return error{};
}

asio::awaitable<error> conn::skip_payload(const context& ctx)
{
  while (frame_left_ > 0) {
    if (rend_ == rbeg_) {
      rbeg_ = rend_ = 0;
      if (auto err = co_await fill(ctx, 1))
        co_return err;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(frame_left_, rend_ - rbeg_));
    rbeg_ += n;
    frame_left_ -= n;
    // A frame may announce any length: skipping it must not hold the thread either.
    if ((work_since_turn_ += n) >= turn_work) {
      co_await share_turn();
      if (ctx.ended() || closed_)
        co_return ctx.ended() ? ctx.err() : closed_error();
    }
  }
  co_return error{};
}

asio::awaitable<void> conn::share_turn()
{
  work_since_turn_ = 0;
  co_await asio::post(t_->executor(), asio::use_awaitable);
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
      frame_left_ = h.length;  // the closing handshake skips it to find the peer's close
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
    if (take <= rend_ - rbeg_)
      take_buffered(h, msg.data.data() + at, take);  // the common case, without a coroutine
    else if (auto perr = co_await read_payload(ctx, h, 0, msg.data.data() + at, take))
      co_return result<message>{{}, perr};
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
  size_t buffered = rend_ - rbeg_;
  if (buffered < 2)
    return std::nullopt;
  size_t head = header_size(rbuf_[rbeg_], rbuf_[rbeg_ + 1]);
  if (buffered < head)
    return std::nullopt;
  frame_header h = decode_header(rbuf_.data() + rbeg_);
  bool data = h.op == static_cast<uint8_t>(opcode::binary) || h.op == static_cast<uint8_t>(opcode::text);
  if (!data || !h.fin || h.masked || header_violation(h) || h.length > read_limit_ || h.length > buffered - head)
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
