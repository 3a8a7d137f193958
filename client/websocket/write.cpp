#include "websocket/conn.hpp"

#include "websocket/failure.hpp"

#include <boost/asio/buffer.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace asio = boost::asio;

namespace ws {

namespace {

struct key_supply {
  std::array<uint8_t, key_draw> bytes;
  size_t used = key_draw;  // nothing drawn yet
};

// False when the generator fails.
bool next_mask_key(mask_key& key)
{
  thread_local key_supply supply;
  if (supply.used + key.size() > supply.bytes.size()) {
    if (RAND_bytes(supply.bytes.data(), static_cast<int>(supply.bytes.size())) != 1)
      return false;
    supply.used = 0;
  }
  std::memcpy(key.data(), supply.bytes.data() + supply.used, key.size());
  supply.used += key.size();
  return true;
}

// Cork buffers whose frames have left wait here for the next cork on this thread: a
// batch of datagrams then costs no allocation, and an idle connection still holds none.
struct spare_cork {
  std::vector<uint8_t> frames;
  std::vector<size_t> starts;
};

// A few, together no more than 1 MiB. One may hold a whole batch of the largest
// datagrams a game sends (64 of about 1.5 KB, with the vector's growth under 256 KiB):
// a batch that outgrew the spares was freed, and the next one grew it again, each time
// moving the top of the heap with two system calls.
constexpr size_t spares_kept = 16;
constexpr size_t spare_bytes_kept = 256 * 1024;
constexpr size_t spare_bytes_in_all = 1024 * 1024;

thread_local std::vector<spare_cork> spares;
thread_local size_t spare_bytes = 0;

void take_spare(std::vector<uint8_t>& frames, std::vector<size_t>& starts)
{
  if (spares.empty())
    return;
  spare_bytes -= spares.back().frames.capacity();
  frames.swap(spares.back().frames);
  starts.swap(spares.back().starts);
  spares.pop_back();
}

void give_back(std::vector<uint8_t>& frames, std::vector<size_t>& starts)
{
  size_t bytes = frames.capacity();
  if (spares.size() < spares_kept && bytes <= spare_bytes_kept && spare_bytes + bytes <= spare_bytes_in_all) {
    frames.clear();
    starts.clear();
    spare_bytes += bytes;
    spares.push_back({std::move(frames), std::move(starts)});
  }
  std::vector<uint8_t>().swap(frames);
  std::vector<size_t>().swap(starts);
}

}  // namespace

asio::awaitable<error> conn::write(const context& ctx, kind type, std::vector<uint8_t> payload)
{
  co_return co_await write_frame(ctx, static_cast<opcode>(type), payload.data(), payload.size());
}

asio::awaitable<error> conn::write_frame(const context& ctx, opcode op, uint8_t* payload, size_t n)
{
  if (!write_lock_.try_acquire(ctx, closed_) && !co_await write_lock_.acquire(ctx, closed_))
    co_return ctx.ended() ? ctx.err() : closed_error();
  op_lock::holder held{write_lock_};

  // After our close frame no message or ping follows it; a second close is a no-op. The
  // peer's pings are still answered while the closing handshake waits for its close.
  if (op == opcode::close) {
    if (close_sent_ || closed_)
      co_return error{};
    close_sent_ = true;
  } else if (closed_ || (close_sent_ && op != opcode::pong)) {
    co_return closed_error();
  }

  frame_header h;
  h.op = static_cast<uint8_t>(op);
  h.masked = true;
  h.length = n;
  if (!next_mask_key(h.key)) {
    close_transport();
    co_return fail(failure::masking_key_unavailable);
  }
  if (corked_ && (op == opcode::binary || op == opcode::text)) {
    add_to_cork(h, std::span<const uint8_t>(payload, n));
    co_return error{};
  }
  apply_mask(h.key, 0, payload, n);
  uint8_t head[max_header_size];
  size_t head_size = encode_header(h, head);
  if (!cork_.empty()) {
    // A control frame keeps its place behind the data frames corked before it.
    std::vector<uint8_t> frame(head, head + head_size);
    frame.insert(frame.end(), payload, payload + n);
    co_return co_await send_cork(ctx, asio::buffer(frame));
  }
  co_return co_await send(ctx, asio::buffer(head, head_size), asio::buffer(payload, n));
}

bool conn::write_corked(kind type, std::span<const uint8_t> payload)
{
  if (!corked_ || !writes_now() || close_sent_)
    return false;
  frame_header h;
  h.op = static_cast<uint8_t>(type);
  h.masked = true;
  h.length = payload.size();
  if (!next_mask_key(h.key))
    return false;
  add_to_cork(h, payload);
  return true;
}

void conn::add_to_cork(const frame_header& h, std::span<const uint8_t> payload)
{
  uint8_t head[max_header_size];
  size_t head_size = encode_header(h, head);
  if (cork_.capacity() == 0)
    take_spare(cork_, cork_starts_);
  size_t start = cork_.size();
  cork_starts_.push_back(start);
  cork_.insert(cork_.end(), head, head + head_size);
  cork_.insert(cork_.end(), payload.begin(), payload.end());
  apply_mask(h.key, 0, cork_.data() + start + head_size, payload.size());
}

asio::awaitable<error> conn::send_cork(const context& ctx, asio::const_buffer tail)
{
  // The buffer leaves with its frames: an idle connection holds none.
  std::vector<uint8_t> frames;
  std::vector<size_t> starts;
  frames.swap(cork_);
  starts.swap(cork_starts_);
  size_t sent_before = std::exchange(cork_sent_, 0);
  frames.insert(frames.end(), static_cast<const uint8_t*>(tail.data()),
                static_cast<const uint8_t*>(tail.data()) + tail.size());
  size_t sent = 0;
  error err = co_await send(ctx, asio::buffer(frames) + sent_before, asio::const_buffer(), &sent);
  sent += sent_before;
  if (err) {
    // The frame cut short is lost, as a single write's is; those after it never left.
    auto first = std::lower_bound(starts.begin(), starts.end(), sent);
    keep_unsent(frames, std::span<const size_t>(first, starts.end()));
  }
  give_back(frames, starts);
  co_return err;
}

error conn::drop_cork(error why)
{
  // A frame cut short on the wire can be followed by nothing: the peer would read the
  // next frame's bytes as the rest of its payload.
  if (cork_sent_ > 0)
    close_transport();
  std::vector<uint8_t> frames;
  std::vector<size_t> starts;
  frames.swap(cork_);
  starts.swap(cork_starts_);
  // Frames that uncork_now() got out in part or whole have left, as far as they go.
  auto first = std::lower_bound(starts.begin(), starts.end(), std::exchange(cork_sent_, 0));
  keep_unsent(frames, std::span<const size_t>(first, starts.end()));
  return why;
}

void conn::keep_unsent(const std::vector<uint8_t>& frames, std::span<const size_t> starts)
{
  // A corked frame whose first byte never left is a whole datagram still: unmasked, it
  // can go on the client's next connection.
  for (size_t at : starts) {
    const uint8_t* p = frames.data() + at;
    frame_header h = decode_header(p);
    const uint8_t* body = p + header_size(p[0], p[1]);
    std::vector<uint8_t> payload(body, body + h.length);
    apply_mask(h.key, 0, payload.data(), payload.size());
    unsent_.push_back(std::move(payload));
  }
}

asio::awaitable<error> conn::send(const context& ctx, asio::const_buffer head, asio::const_buffer body, size_t* sent)
{
  // The lock was taken with the context still live, and nothing has waited since.
  // Most frames fit in the socket's send buffer at once: then there is nothing to wait
  // for, and the context's deadline is never armed.
  auto [now_ec, now_written] = t_->write_now(head, body);
  if (sent)
    *sent = now_written;
  if (now_ec) {
    close_transport();
    co_return error(os_text(now_ec));
  }
  if (now_written == head.size() + body.size())
    co_return error{};

  // Bytes are moving: from now on the end of the context drops the transport.
  auto drop = drop_on_end(ctx);
  auto head_left = head + std::min(now_written, head.size());
  auto body_left = body + (now_written > head.size() ? now_written - head.size() : 0);
  auto [ec, written] = co_await t_->write(head_left, body_left);
  if (sent)
    *sent = now_written + written;
  if (ec) {
    if (ctx.ended())
      co_return ctx.err();
    close_transport();
    co_return error(os_text(ec));
  }
  co_return error{};
}

std::optional<error> conn::uncork_now()
{
  corked_ = false;
  if (cork_.empty())
    return error{};
  if (!writes_now() || close_sent_ || cork_sent_ > 0)
    return std::nullopt;
  auto [ec, n] = t_->write_now(asio::buffer(cork_), asio::const_buffer());
  if (ec) {
    // Over TLS whole records may have left before the error.
    cork_sent_ = n;
    close_transport();
    return drop_cork(error(os_text(ec)));
  }
  if (n < cork_.size()) {
    cork_sent_ = n;
    return std::nullopt;
  }
  give_back(cork_, cork_starts_);
  return error{};
}

asio::awaitable<error> conn::uncork(const context& ctx)
{
  corked_ = false;
  if (cork_.empty())
    co_return error{};
  if (!write_lock_.try_acquire(ctx, closed_) && !co_await write_lock_.acquire(ctx, closed_))
    co_return drop_cork(ctx.ended() ? ctx.err() : closed_error());
  op_lock::holder held{write_lock_};
  if (closed_ || close_sent_)
    co_return drop_cork(closed_error());
  co_return co_await send_cork(ctx, asio::const_buffer());
}

asio::awaitable<error> conn::write_close(const close_payload& c)
{
  auto payload = encode_close_payload(c);
  context limit = context::background().with_deadline(t_->executor(), timings_.close_write);
  co_return co_await write_frame(limit, opcode::close, payload.data(), payload.size());
}

}  // namespace ws
