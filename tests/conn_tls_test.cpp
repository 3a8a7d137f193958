// Reading over TLS, against Asio's own TLS server on loopback with a certificate from the
// test authority. OpenSSL reads ahead: one read takes every record the socket holds, and
// the messages in them must come out whole and in order, without a wait on the socket,
// whether read_buffered() or read() takes them, and whatever ends the stream behind them.

#include "net/tls.hpp"
#include "support/loopback_link.hpp"
#include "support/temp_dir.hpp"
#include "websocket/limits.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::bytes;
using test::server_frame;

namespace {

bytes payload_of(uint8_t i, size_t size = 8)
{
  return bytes(size, i);
}

bytes joined(std::initializer_list<bytes> parts)
{
  bytes out;
  for (const bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Our connection, TLS handshake done, and the TLS server at the other end, which the test
// drives record by record as the bridge would.
class ConnTls : public testing::Test {
protected:
  // One authority for the whole process: the program reads SSL_CERT_FILE once.
  static void SetUpTestSuite()
  {
    ca_ = new test_ca("conn tls test authority");
    dir_ = new temp_dir();
    ::setenv("SSL_CERT_FILE", dir_->write("ca.pem", ca_->cert_pem()).c_str(), 1);
  }

  static void TearDownTestSuite()
  {
    ::unsetenv("SSL_CERT_FILE");
    delete dir_;
    delete ca_;
  }

  ConnTls()
  {
    test_ca::issued id = ca_->issue({.dns = {}, .ips = {"127.0.0.1"}});
    server_tls_.use_certificate_chain(asio::buffer(id.cert_pem));
    server_tls_.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    server_.emplace(acceptor.accept(), server_tls_);
  }

  // Ends the server's side and lets whatever still waits on it finish.
  ~ConnTls() override
  {
    boost::system::error_code ignored;
    server_->next_layer().close(ignored);
    io_.restart();
    io_.run_for(2s);
  }

  // Runs `body` once both ends have shaken hands; fails when it takes over 10 seconds.
  void run(std::function<asio::awaitable<void>(ws::conn&)> body)
  {
    bool server_ready = false, finished = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await server_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      server_ready = true;
    }, asio::detached);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      auto t = std::make_unique<ws::transport>(std::move(client_));
      ::error hs = co_await ws::tls_handshake(context::background(), *t, "127.0.0.1");
      EXPECT_FALSE(hs) << hs.text();
      co_await test::until(server_ready);
      ws::conn c(std::move(t));
      co_await body(c);
      finished = true;
    }, [](std::exception_ptr e) {
      if (e)
        std::rethrow_exception(e);
    });
    io_.run_for(10s);
    EXPECT_TRUE(finished) << "the scenario did not finish in time";
  }

  // Sends each of `records` in a TLS record of its own, and returns once the client's
  // system holds all of them, unread, in its socket.
  asio::awaitable<void> send_records(const std::vector<bytes>& records)
  {
    for (const bytes& r : records)
      co_await asio::async_write(*server_, asio::buffer(r), asio::use_awaitable);
    co_await all_acknowledged();
  }

  // Sends TLS's closing alert behind what was sent, and returns once it has arrived.
  asio::awaitable<void> send_close_notify()
  {
    // The shutdown then waits for the client's own alert, which never comes.
    asio::co_spawn(io_, server_->async_shutdown(asio::use_awaitable), asio::detached);
    for (int i = 0; i < 1000 && !(SSL_get_shutdown(server_->native_handle()) & SSL_SENT_SHUTDOWN); ++i)
      co_await test::pause(1ms);
    co_await all_acknowledged();
  }

private:
  // The client's system has acknowledged every byte sent: they wait in its socket.
  asio::awaitable<void> all_acknowledged()
  {
    int unacknowledged = 1;
    for (int i = 0; i < 1000; ++i) {
      if (::ioctl(server_->next_layer().native_handle(), SIOCOUTQ, &unacknowledged) != 0) {
        ADD_FAILURE() << "SIOCOUTQ failed";
        co_return;
      }
      if (unacknowledged == 0)
        co_return;
      co_await test::pause(1ms);
    }
    ADD_FAILURE() << unacknowledged << " bytes were never acknowledged";
  }

  static inline test_ca* ca_ = nullptr;
  static inline temp_dir* dir_ = nullptr;
  asio::io_context io_;
  asio::ssl::context server_tls_{asio::ssl::context::tls_server};
  tcp::socket client_{io_};
  std::optional<asio::ssl::stream<tcp::socket>> server_;
};

}  // namespace

TEST_F(ConnTls, RecordsReadAheadAreTakenWithoutWaiting)
{
  constexpr uint8_t count = 20;
  run([&](ws::conn& c) -> asio::awaitable<void> {
    std::vector<bytes> records;
    for (uint8_t i = 0; i < count; ++i)
      records.push_back(server_frame(0x82, payload_of(i)));
    co_await send_records(records);

    // The first read takes every record; half of the messages come out of OpenSSL's buffer
    // through read_buffered, the rest through read(), which must not wait on the socket for
    // what OpenSSL holds already: the server sends nothing more.
    auto [first, err] = co_await c.read(context::background());
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(first.data, payload_of(0));
    for (uint8_t i = 1; i < count / 2; ++i) {
      std::optional<ws::message> m = c.read_buffered(context::background());
      EXPECT_TRUE(m && m->data == payload_of(i)) << "message " << int(i) << " was not taken at once";
    }
    auto ex = co_await asio::this_coro::executor;
    for (uint8_t i = count / 2; i < count; ++i) {
      context limit = context::background().with_deadline(ex, 2s);
      auto [m, e] = co_await c.read(limit);
      limit.cancel();
      EXPECT_FALSE(e) << "message " << int(i) << ": " << e.text();
      EXPECT_EQ(m.data, payload_of(i));
    }
    EXPECT_FALSE(c.read_buffered(context::background())) << "nothing more was sent";
  });
}

TEST_F(ConnTls, FrameCutBetweenRecordsIsJoinedWhole)
{
  // Record one holds A and the first bytes of B; record two the rest of B, then C.
  bytes a = server_frame(0x82, payload_of(1)), b = server_frame(0x82, payload_of(2, 20)),
        c3 = server_frame(0x82, payload_of(3));
  run([&](ws::conn& c) -> asio::awaitable<void> {
    std::vector<bytes> records{joined({a, bytes(b.begin(), b.begin() + 5)}),
                               joined({bytes(b.begin() + 5, b.end()), c3})};
    co_await send_records(records);
    auto [first, err] = co_await c.read(context::background());
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(first.data, payload_of(1));
    std::optional<ws::message> second = c.read_buffered(context::background());
    std::optional<ws::message> third = c.read_buffered(context::background());
    EXPECT_TRUE(second && second->data == payload_of(2, 20));
    EXPECT_TRUE(third && third->data == payload_of(3));
    EXPECT_FALSE(c.read_buffered(context::background()));
  });
}

TEST_F(ConnTls, ClosingAlertReadAheadEndsTheStreamAfterTheMessagesBeforeIt)
{
  // The alert is read ahead with the records before it: the batch takes the messages, and
  // the end of the stream comes to the next read(), as it would without reading ahead.
  run([&](ws::conn& c) -> asio::awaitable<void> {
    std::vector<bytes> records{server_frame(0x82, payload_of(1)), server_frame(0x82, payload_of(2)),
                               server_frame(0x82, payload_of(3))};
    co_await send_records(records);
    co_await send_close_notify();
    auto [first, err] = co_await c.read(context::background());
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(first.data, payload_of(1));
    for (uint8_t i : {uint8_t{2}, uint8_t{3}}) {
      std::optional<ws::message> m = c.read_buffered(context::background());
      EXPECT_TRUE(m && m->data == payload_of(i)) << "message " << int(i);
    }
    EXPECT_FALSE(c.read_buffered(context::background()));
    auto [none, end] = co_await c.read(context::background());
    EXPECT_EQ(end.text(), "EOF");
  });
}

TEST_F(ConnTls, MessageLargerThanTheBufferIsLeftToRead)
{
  // read_buffered fills the small receive buffer with the large frame's start and stops;
  // read() then takes the whole message, its payload straight from OpenSSL.
  run([&](ws::conn& c) -> asio::awaitable<void> {
    std::vector<bytes> records{server_frame(0x82, payload_of(1)), server_frame(0x82, payload_of(2, 3000))};
    co_await send_records(records);
    auto [first, err] = co_await c.read(context::background());
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(first.data, payload_of(1));
    EXPECT_FALSE(c.read_buffered(context::background())) << "the large frame is not whole in the buffer";
    auto [large, lerr] = co_await c.read(context::background());
    EXPECT_FALSE(lerr) << lerr.text();
    EXPECT_EQ(large.data, payload_of(2, 3000));
  });
}

// A bridge that sends one byte per TLS record costs a call on the transport per byte. The
// reader counts the calls as work, not only the bytes, and lets the rest of the program
// run between them: before, a message of a few kilobytes held the thread until it was
// whole, and every other session waited.
TEST_F(ConnTls, ByteSizedRecordsStillLetOthersRun)
{
  constexpr size_t size = 2048;  // in 2,052 records, which all fit in the socket's buffer
  run([&](ws::conn& c) -> asio::awaitable<void> {
    bytes frame = server_frame(0x82, payload_of(7, size));
    std::vector<bytes> records;
    for (uint8_t b : frame)
      records.push_back(bytes{b});
    co_await send_records(records);

    auto ex = co_await asio::this_coro::executor;
    // Shared, as the counter may look at it once more after this scenario has ended.
    struct tally {
      size_t turns = 0;
      bool reading = true;
    };
    auto counted = std::make_shared<tally>();
    asio::co_spawn(ex, [counted, ex]() -> asio::awaitable<void> {
      while (counted->reading) {
        ++counted->turns;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }, asio::detached);
    auto [m, err] = co_await c.read(context::background());
    counted->reading = false;
    size_t turns = counted->turns;
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(m.data, payload_of(7, size));
    // One turn per 128 calls at the most: 16 for the whole message.
    EXPECT_GE(turns, records.size() * ws::read_call_work / ws::turn_work / 2) << "the reader kept the thread";
  });
}
