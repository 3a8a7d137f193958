// Reading over TLS, against Asio's own TLS server on loopback with a certificate from the
// test authority: records that OpenSSL has read ahead come out as whole messages without
// a wait on the socket, whether read_buffered() or read() takes them.

#include "net/tls.hpp"
#include "support/loopback_link.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::bytes;
using test::server_frame;

namespace {

constexpr uint8_t record_count = 20;

bytes payload_of(uint8_t i)
{
  return bytes(8, i);
}

}  // namespace

TEST(ConnTls, RecordsReadAheadAreTakenWithoutWaiting)
{
  test_ca ca("conn tls test authority");
  temp_dir dir;
  ::setenv("SSL_CERT_FILE", dir.write("ca.pem", ca.cert_pem()).c_str(), 1);
  test_ca::issued id = ca.issue({.dns = {}, .ips = {"127.0.0.1"}});

  asio::io_context io;
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain(asio::buffer(id.cert_pem));
  server_tls.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ssl::stream<tcp::socket> server(acceptor.accept(), server_tls);

  // The bridge's side: every frame in a TLS record of its own, all sent before the
  // client reads any.
  bool all_sent = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await server.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    for (uint8_t i = 0; i < record_count; ++i)
      co_await asio::async_write(server, asio::buffer(server_frame(0x82, payload_of(i))), asio::use_awaitable);
    all_sent = true;
  }, asio::detached);

  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto t = std::make_unique<ws::transport>(std::move(client));
    ::error hs = co_await ws::tls_handshake(context::background(), *t, "127.0.0.1");
    EXPECT_FALSE(hs) << hs.text();
    ws::conn c(std::move(t));
    co_await test::until(all_sent);
    co_await test::pause(20ms);

    // The first read takes every record the socket holds; half of the messages come out
    // of OpenSSL's buffer through read_buffered, the rest through read(), which must not
    // wait on the socket for what OpenSSL holds already: the server sends nothing more.
    auto [first, err] = co_await c.read(context::background());
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(first.data, payload_of(0));
    for (uint8_t i = 1; i < record_count / 2; ++i) {
      std::optional<ws::message> m = c.read_buffered(context::background());
      EXPECT_TRUE(m && m->data == payload_of(i)) << "message " << int(i) << " was not taken at once";
    }
    auto ex = co_await asio::this_coro::executor;
    for (uint8_t i = record_count / 2; i < record_count; ++i) {
      context limit = context::background().with_deadline(ex, 2s);
      auto [m, e] = co_await c.read(limit);
      limit.cancel();
      EXPECT_FALSE(e) << "message " << int(i) << ": " << e.text();
      EXPECT_EQ(m.data, payload_of(i));
    }
    EXPECT_FALSE(c.read_buffered(context::background())) << "nothing more was sent";
    finished = true;
  }, [](std::exception_ptr e) {
    if (e)
      std::rethrow_exception(e);
  });

  io.run_for(10s);
  EXPECT_TRUE(finished) << "the scenario did not finish in time";
  ::unsetenv("SSL_CERT_FILE");
}
