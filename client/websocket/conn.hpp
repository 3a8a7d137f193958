#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/wake_up.hpp"
#include "net/transport.hpp"
#include "websocket/close_status.hpp"
#include "websocket/frame.hpp"
#include "websocket/limits.hpp"
#include "websocket/op_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <span>
#include <utility>
#include <vector>

// The client side of one WebSocket connection (RFC 6455) over an open transport.
//
// Reads come from one caller at a time; writes, pings and closes may run beside a read
// and beside each other: frames go out one whole frame at a time. Every operation takes a
// context. Waiting for another operation ends quietly with the context; but once bytes
// are moving on the transport, the end of the context drops the transport at once,
// without a close frame, and the connection is done.
namespace ws {

enum class kind : uint8_t { text = 1, binary = 2 };

struct message {
  kind type = kind::binary;
  std::vector<uint8_t> data;
};

class conn {
public:
  conn(std::unique_ptr<transport> t, link_timings timings = {});
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  ~conn();

  // A message longer than this fails the read with close status 1009.
  void set_read_limit(uint64_t bytes) { read_limit_ = bytes; }

  // One whole data message; control frames met on the way are handled inside.
  boost::asio::awaitable<result<message>> read(const context& ctx);

  // The next message when it lies whole in the buffer as a single data frame, without
  // waiting and without a coroutine; nothing when read() is needed for what comes next.
  // The caller must be the one reader, between two reads.
  std::optional<message> read_buffered(const context& ctx);

  // The payload goes out as one masked frame; it is masked in place.
  boost::asio::awaitable<error> write(const context& ctx, kind type, std::vector<uint8_t> payload);

  // Writes that could go out at once collect in one buffer from cork() on, each frame
  // whole and in order, and leave together at uncork(): a batch of datagrams for one
  // client costs one system call. Only data messages are corked, and only while the
  // caller does not wait for anything: a ping or a pong is never held back.
  void cork() { corked_ = true; }
  // The plain case of write() while corked, without a coroutine: the payload is masked
  // into the cork as one binary or text frame. False when it cannot be done now (not
  // corked, another write under way, closing, no masking key): then write() must go.
  bool write_corked(kind type, std::span<const uint8_t> payload);
  boost::asio::awaitable<error> uncork(const context& ctx);
  // What uncork() does when the socket takes every corked frame at once, without a
  // coroutine: the result of the write, or nothing when uncork() must go on (the write
  // lock is busy, the connection is closing, or the socket took only a part).
  std::optional<error> uncork_now();
  // After a write of corked frames failed (the uncork, or a ping or pong that took them
  // along): the payloads of the data messages none of whose bytes had left, in order, so
  // that they can go on another connection. The one frame cut short is not among them;
  // nothing that left whole is. Taking them empties the list.
  std::vector<std::vector<uint8_t>> take_unsent() { return std::exchange(unsent_, {}); }
  // True when a write would not wait for another one to end.
  bool writes_now() const { return !write_lock_.busy() && !closed_; }

  // Succeeds once the peer's pong to this ping has been read (by the reader).
  boost::asio::awaitable<error> ping(const context& ctx);

  // The closing handshake; the error is only informative.
  boost::asio::awaitable<error> close(uint16_t code, std::string reason);

  // Bytes that arrived with the opening handshake's answer belong to the first frames.
  void preload(const uint8_t* p, size_t n);

  bool is_closed() const { return closed_; }

private:
  struct frame_result;

  // Messages (read.cpp).
  boost::asio::awaitable<result<message>> read_message(const context& ctx, bool discard);

  // The bytes under the frames (read_bytes.cpp).
  boost::asio::awaitable<error> fill(const context& ctx, size_t n);
  // Moves the unread bytes to the front of the buffer.
  void compact();
  // Adds to the buffer what the transport holds read already, without waiting; true if
  // anything came.
  bool top_up();
  // The next frame's header when the header and the whole payload are buffered.
  std::optional<frame_header> buffered_frame() const;
  size_t next_read_size() const;
  // Decodes the next frame header if all of it is buffered.
  bool take_header(frame_header& h);
  // How many buffered bytes the next header needs, as far as can be told yet.
  size_t header_bytes_wanted() const;
  boost::asio::awaitable<error> read_payload(const context& ctx, const frame_header& h,
                                             uint64_t offset, uint8_t* dst, size_t n);
  // A whole payload of `n` bytes that is already buffered.
  void take_buffered(const frame_header& h, uint8_t* dst, size_t n);
  boost::asio::awaitable<error> skip_payload(const context& ctx);
  // Lets the rest of the program run, once a turn's worth of reading has been done.
  boost::asio::awaitable<void> share_turn();
  // Counts one more call on the transport by a read that needs further calls, and shares
  // the turn when it is used up. Fails when the context ended or the transport was
  // dropped meanwhile.
  boost::asio::awaitable<error> count_read_call(const context& ctx);

  // Control frames (control.cpp).
  boost::asio::awaitable<error> handle_control(const context& ctx, const frame_header& h);
  boost::asio::awaitable<error> handle_close(std::vector<uint8_t> payload);
  boost::asio::awaitable<error> fail_protocol(uint16_t code, std::string reason);

  // Writing (write.cpp).
  boost::asio::awaitable<error> write_frame(const context& ctx, opcode op, uint8_t* payload, size_t n);
  boost::asio::awaitable<error> write_close(const close_payload& c);
  // Hands `head` then `body` to the transport, waiting (within `ctx`) only when it cannot
  // take them at once; `sent` counts the bytes it took, also when it fails. The write
  // lock is held.
  boost::asio::awaitable<error> send(const context& ctx, boost::asio::const_buffer head,
                                     boost::asio::const_buffer body, size_t* sent = nullptr);
  // Sends what the cork holds, `tail` (a control frame, or nothing) behind it; when that
  // fails, the corked frames that did not leave go to unsent_.
  boost::asio::awaitable<error> send_cork(const context& ctx, boost::asio::const_buffer tail);
  // The corked frames will not leave: those none of whose bytes left go to unsent_, and a
  // frame cut short drops the transport. Returns `why`.
  error drop_cork(error why);
  // Appends `payload` to the cork as one frame with header `h`, masked on the way.
  void add_to_cork(const frame_header& h, std::span<const uint8_t> payload);
  // The payloads of the frames of `frames` that begin at `starts` go to unsent_.
  void keep_unsent(const std::vector<uint8_t>& frames, std::span<const size_t> starts);

  // Drops the transport and wakes everyone who waits on this connection.
  void close_transport();
  // close_transport() when `ctx` ends, for as long as the subscription lives.
  [[nodiscard]] context::subscription drop_on_end(const context& ctx)
  {
    return ctx.on_end([this] { close_transport(); });
  }
  error closed_error() const;

  std::unique_ptr<transport> t_;
  link_timings timings_;

  op_lock read_lock_;
  op_lock write_lock_;
  bool corked_ = false;
  std::vector<uint8_t> cork_;       // whole masked frames, while corked
  std::vector<size_t> cork_starts_;  // where each of them begins in cork_
  size_t cork_sent_ = 0;             // bytes of cork_ that uncork_now() got out
  std::vector<std::vector<uint8_t>> unsent_;

  uint64_t read_limit_ = default_read_limit;
  // Receive buffer: [rbeg_, rend_) holds bytes read but not yet consumed. It stays small;
  // payloads larger than a burst read are read straight into the message.
  std::vector<uint8_t> rbuf_;
  size_t rbeg_ = 0, rend_ = 0;
  uint64_t last_frame_size_ = 0;  // header and payload of the last frame
  bool last_read_full_ = false;   // the last read filled the buffer: more was waiting
  uint64_t bytes_since_empty_ = 0;  // what the reads since the buffer last ran empty brought
  bool in_message_ = false;     // a data message has begun and not ended
  frame_header frame_{};        // the data frame whose payload is being read
  uint64_t frame_left_ = 0;     // its payload bytes not read yet
  // What ended the transport's reading (the peer's end of stream, a reset). Later reads
  // fail with it at once: the socket would never again report itself ready to read.
  boost::system::error_code read_end_;
  // Reading done since this connection last let other work run. Over TLS a read that
  // finds a record already decrypted never waits, so a peer that keeps sending would
  // otherwise hold the program's only thread for as long as it liked.
  uint64_t work_since_turn_ = 0;

  int64_t ping_counter_ = 0;
  struct pong_waiter {
    wake_up* sleeper;
    bool answered;
  };
  std::map<std::string, pong_waiter*> waiting_pings_;

  bool close_sent_ = false;
  bool close_received_ = false;
  close_payload peer_close_;
  bool closing_ = false;
  bool closed_ = false;
  parking closed_watch_;  // a second close waits here for the first
};

}  // namespace ws
