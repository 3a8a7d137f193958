#include "websocket/conn.hpp"

#include <boost/asio/buffer.hpp>
#include <openssl/rand.h>

namespace asio = boost::asio;

namespace ws {

asio::awaitable<error> conn::write(const context& ctx, kind type, std::vector<uint8_t> payload)
{
  co_return co_await write_frame(ctx, static_cast<opcode>(type), payload.data(), payload.size());
}

asio::awaitable<error> conn::write_frame(const context& ctx, opcode op, uint8_t* payload, size_t n)
{
  if (!co_await write_lock_.acquire(ctx, closed_))
    co_return ctx.ended() ? ctx.err() : closed_error();
  struct unlock {
    op_lock& lock;
    ~unlock() { lock.release(); }
  } unlock{write_lock_};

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
  if (RAND_bytes(h.key.data(), static_cast<int>(h.key.size())) != 1) {
    close_transport();
    co_return error("failed to generate masking key");
  }
  apply_mask(h.key, 0, payload, n);
  uint8_t head[max_header_size];
  size_t head_size = encode_header(h, head);

  // Bytes are about to move: the end of the context drops the transport.
  auto drop = ctx.on_end([this] { close_transport(); });
  auto [ec, written] = co_await t_->write(asio::buffer(head, head_size), asio::buffer(payload, n));
  if (ec) {
    if (ctx.ended())
      co_return ctx.err();
    close_transport();
    co_return error(os_text(ec));
  }
  co_return error{};
}

asio::awaitable<error> conn::write_close(const close_payload& c)
{
  auto payload = encode_close_payload(c);
  context limit = context::background().with_deadline(t_->executor(), timings_.close_write);
  co_return co_await write_frame(limit, opcode::close, payload.data(), payload.size());
}

}  // namespace ws
