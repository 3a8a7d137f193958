#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

// The bridge server the program dials, played by Boost.Beast's WebSocket server on a
// loopback port and a thread of its own, so the program is tested against a server we
// did not write. It keeps a record of every connection it accepted, in accept order:
// the messages that came in and how the connection ended. Beast answers the program's
// pings by itself. Every method may be called from any thread; connections are named by
// their index in accept order. Given a certificate, it speaks TLS first, as the real bridge
// does, and keeps a record of every TLS client hello too.
class beast_bridge {
public:
  struct options {
    uint16_t port = 0;  // 0: any free port
    bool echo = true;   // each binary message goes straight back, as from a game server
    std::string address = "127.0.0.1";  // any loopback address, "::1" included
    // Both set: TLS with this certificate (PEM) and key before the WebSocket handshake.
    std::string cert_pem{};
    std::string key_pem{};
  };

  // A TLS client hello as it came, and how the handshake it began ended.
  struct hello {
    std::optional<std::string> server_name;        // the SNI host name, when sent
    std::optional<std::vector<std::string>> alpn;  // the offered protocols, when any were
    bool completed = false;
    std::string failure;  // the server side's reason when it did not complete
  };

  struct message {
    bool binary = true;
    std::vector<uint8_t> data;
  };

  // How the connection ended, as seen on the wire.
  enum class ending {
    open,
    close_frame,  // a close frame came: the program's own, or its answer to ours
    dropped,      // the TCP connection ended without a close frame
  };

  struct connection {
    std::string target;  // of the opening handshake's request
    std::vector<std::pair<std::string, std::string>> fields;  // its header fields, in order
    std::vector<message> messages;
    ending end = ending::open;
    uint16_t close_code = 0;     // the code in the program's close frame
    bool closed_by_bridge = false;  // close() was called before the end
    std::string end_reason;      // what ended it, in Beast's words
    std::chrono::steady_clock::time_point opened, ended;
  };

  explicit beast_bridge(options o);
  beast_bridge() : beast_bridge(options{}) {}
  beast_bridge(const beast_bridge&) = delete;
  beast_bridge& operator=(const beast_bridge&) = delete;
  ~beast_bridge();

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT" + path; wss with TLS, and the bridge's own address.
  std::string url(std::string_view path = "/brisalto") const;

  size_t connections() const;
  // A copy of the record of connection `i`, which must exist.
  connection at(size_t i) const;

  // Each waits until the condition holds or `timeout` passes; false on the timeout.
  bool wait_connections(size_t n, std::chrono::milliseconds timeout) const;
  bool wait_messages(size_t i, size_t n, std::chrono::milliseconds timeout) const;
  bool wait_end(size_t i, std::chrono::milliseconds timeout) const;

  // The TLS client hellos so far, in arrival order, each once its handshake has ended.
  std::vector<hello> hellos() const;
  bool wait_hellos(size_t n, std::chrono::milliseconds timeout) const;

  // Queued behind what connection `i` is already sending.
  void send_binary(size_t i, std::vector<uint8_t> data);
  void send_text(size_t i, std::string text);
  // A close frame with code 1000; the record shows the program's answer.
  void close(size_t i);
  // From now on sends unsolicited pongs, one after another as fast as they go, until the
  // connection ends; nothing queued after this is sent.
  void flood_pongs(size_t i);
  // Over TLS: from now on sends 1 KiB binary messages one byte per TLS record, sealed in
  // bursts of 16 messages, as fast as they go, until the connection ends; nothing queued
  // after this is sent.
  void flood_tiny_records(size_t i);
  // Ends the sending side of the TCP connection, without a close frame or TLS's closing
  // alert, and goes on reading: the record shows a close frame that comes after.
  void hang_up(size_t i);

private:
  struct link;
  struct outgoing;

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<link> l);
  void enqueue(size_t i, outgoing o);
  // The first end seen is the one kept. Called with the lock held.
  void record_end(connection& c, ending how, uint16_t code, const boost::system::error_code& ec);
  void enqueue_here(const std::shared_ptr<link>& l, outgoing o);
  void hang_up_here(link& l);
  boost::asio::awaitable<void> flood_tiny_records_here(link& l);

  template <class Pred>
  bool wait_for(std::chrono::milliseconds timeout, Pred pred) const;

  options opts_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<connection> records_;
  std::vector<hello> hellos_;

  // Outlives io_, whose coroutines may still hold TLS streams made from it.
  std::unique_ptr<boost::asio::ssl::context> tls_;
  // Touched only on the server thread, except at construction and after the join.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<link>> links_;
  uint16_t port_ = 0;
  std::thread thread_;
};
