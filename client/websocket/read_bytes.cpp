// The bytes under the frames: the receive buffer, payloads read past it, skipping, and
// the reader's turns.

#include "websocket/conn.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

namespace asio = boost::asio;

namespace ws {

namespace {

error transport_error(const boost::system::error_code& ec)
{
  return error(ec == asio::error::eof ? std::string("EOF") : os_text(ec));
}

}  // namespace

size_t conn::next_read_size() const
{
  if (last_read_full_)
    return burst_read;
  // Frames that came several at a time come so again: a buffer sized for one would take
  // part of them and leave the rest to a second read and a second wait.
  uint64_t want = bytes_since_empty_ > last_frame_size_ ? 2 * bytes_since_empty_ : last_frame_size_;
  return std::bit_ceil(static_cast<size_t>(std::clamp<uint64_t>(want, small_read, burst_read)));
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
    bytes_since_empty_ = 0;
  } else {
    // Bytes of a frame wait in the buffer: it only grows, to take a burst whole.
    compact();
    if (size_t size = std::max(n, next_read_size()); size > rbuf_.size())
      rbuf_.resize(size);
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
    bytes_since_empty_ += got;
    if (rend_ < n)
      if (auto err = co_await count_read_call(ctx))
        co_return err;
  }
  co_return error{};
}

void conn::compact()
{
  if (rbeg_ == 0)
    return;
  std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
  rend_ -= rbeg_;
  rbeg_ = 0;
}

bool conn::top_up()
{
  if (read_end_)
    return false;
  compact();
  if (rend_ == rbuf_.size() || work_since_turn_ >= turn_work)
    return false;
  work_since_turn_ += read_call_work;
  auto [ec, got] = t_->read_now(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
  if (ec) {
    read_end_ = ec;  // for the next read(), once the bytes before it are used up
    return false;
  }
  rend_ += got;
  if (got > 0) {
    // Records read ahead are part of the burst the last read began.
    bytes_since_empty_ += got;
    last_read_full_ = rend_ == rbuf_.size();
  }
  return got > 0;
}

std::optional<frame_header> conn::buffered_frame() const
{
  size_t buffered = rend_ - rbeg_;
  size_t head = header_bytes_wanted();
  if (buffered < head)
    return std::nullopt;
  frame_header h = decode_header(rbuf_.data() + rbeg_);
  if (h.length > buffered - head)
    return std::nullopt;
  return h;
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
    if (got < n)
      if (auto err = co_await count_read_call(ctx))
        co_return err;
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

asio::awaitable<error> conn::count_read_call(const context& ctx)
{
  if ((work_since_turn_ += read_call_work) < turn_work)
    co_return error{};
  co_await share_turn();
  if (ctx.ended() || closed_)
    co_return ctx.ended() ? ctx.err() : closed_error();
  co_return error{};
}

asio::awaitable<void> conn::share_turn()
{
  work_since_turn_ = 0;
  co_await asio::post(t_->executor(), asio::use_awaitable);
}

}  // namespace ws
