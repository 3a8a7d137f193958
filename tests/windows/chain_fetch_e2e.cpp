// A bridge that leaves out its certificate's issuer, on a network that swallows the fetch
// of that issuer (the address the certificate names for it answers nothing): each dial
// fails, and the certificate check's thread, with its connection, ends within the TLS
// step's limit instead of waiting for ever, one more for every dial.
//
// Under Wine a process's handles cannot be counted from outside (GetProcessHandleCount
// gives 0 for any process), so the threads are counted in /proc, and the connections the
// fetches hold are counted at the issuer's end.

#include "support/beast_bridge.hpp"
#include "support/proc_status.hpp"
#include "support/raw_tcp.hpp"
#include "support/test_ca.hpp"
#include "windows/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace wine_driver;

// The TLS step's limit in the program is 10 s; the fetch ends with it, and the system's
// threads behind it a few seconds later.
constexpr auto fetch_ends = 25s;
constexpr auto settle = 3s;

// Where the certificate's issuer is to be fetched: while answering, every request gets a
// 404 at once; once silent, it reads each request and answers nothing, holding the
// connection until the program closes it.
class issuer_address {
public:
  issuer_address() : thread_([this] { run(); }) {}
  issuer_address(const issuer_address&) = delete;
  issuer_address& operator=(const issuer_address&) = delete;
  ~issuer_address()
  {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return listener_.port(); }
  void fall_silent() { silent_ = true; }
  size_t requests() const { return requests_; }

  // Connections taken while silent that the program has not closed.
  size_t held_open()
  {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& c : held_)
      n += !c.ended();
    return n;
  }

private:
  void run()
  {
    while (!stop_) {
      if (auto c = listener_.accept(20ms)) {
        c->read_until("\r\n\r\n", 5s);
        ++requests_;
        if (!silent_) {
          c->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          continue;
        }
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*c));
      }
      std::lock_guard lock(mu_);
      for (auto& c : held_)
        if (!c.ended())
          c.read_until("\r\n\r\n", 1ms);  // notices the end of the stream
    }
  }

  tcp_listener listener_;
  std::atomic<bool> silent_ = false;
  std::atomic<bool> stop_ = false;
  std::atomic<size_t> requests_ = 0;
  std::mutex mu_;
  std::vector<tcp_conn> held_;
  std::thread thread_;  // last: it starts once the rest is there
};

long threads_of(child_process& p)
{
  return thread_count(p.pid()).value_or(-1);
}

// The thread count once it has stayed the same for `settle`.
long settled_threads(child_process& p)
{
  long last = threads_of(p);
  for (auto still = std::chrono::steady_clock::now();;) {
    std::this_thread::sleep_for(200ms);
    long now = threads_of(p);
    if (now != last)
      still = std::chrono::steady_clock::now();
    last = now;
    if (std::chrono::steady_clock::now() - still >= settle)
      return last;
  }
}

TEST(windows_chain_fetch, FetchOfAnIssuerThatNeverAnswersEndsWithItsDial)
{
  issuer_address issuer;
  test_ca ca("Brisalto issuer nobody has");  // in no store: the chain must be completed by a fetch
  test_ca::leaf name;
  name.dns = {"localhost"};
  name.ca_issuers_url = "http://127.0.0.1:" + std::to_string(issuer.port()) + "/issuer.crt";
  auto id = ca.issue(name);
  beast_bridge bridge({.cert_pem = id.cert_pem, .key_pem = id.key_pem});
  windows_bridge program = start_windows_bridge("wss://localhost:" + std::to_string(bridge.port()) + "/brisalto");
  const std::string refused = request_failed + "Get \"https://localhost:" + std::to_string(bridge.port()) +
                              "/brisalto\": tls: failed to verify certificate: unable to get local issuer certificate";

  // A first dial whose fetch is answered at once brings up whatever threads a dial and a
  // fetch keep for later.
  udp_peer first;
  first.send(program.port, "hello");
  EXPECT_EQ(next_log(*program.proc, arrive), refused);
  // Once by the check itself, and under Wine once more by the chain engine's own build.
  EXPECT_GE(issuer.requests(), 1u) << "the program fetched the missing issuer";
  long before = settled_threads(*program.proc);
  size_t asked = issuer.requests();

  issuer.fall_silent();
  udp_peer second;
  second.send(program.port, "hello again");
  auto failure = next_log(*program.proc, fetch_ends);
  ASSERT_TRUE(failure) << "the dial never failed";
  EXPECT_GT(issuer.requests(), asked) << "the second dial fetched the issuer too";

  auto deadline = std::chrono::steady_clock::now() + fetch_ends;
  while ((issuer.held_open() > 0 || threads_of(*program.proc) > before) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(issuer.held_open(), 0u) << "the fetch still holds its connection";
  EXPECT_LE(threads_of(*program.proc), before) << "a thread outlived its dial";
  EXPECT_EQ(program.proc->wait_exit(0ms), std::nullopt) << "the program goes on";
}

}  // namespace
