#include "net/host_lookup.hpp"

#include "ip_literal.hpp"
#include "wake_up.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace ws {

namespace {

// Shared between the waiting coroutine and the look-up thread; the thread hands its
// answer back on the io_context, where the coroutine may already have gone.
struct lookup_state {
  bool done = false;
  std::vector<asio::ip::address> found;
  std::string failure;
  wake_up* waiter = nullptr;
};

}  // namespace

asio::awaitable<result<std::vector<asio::ip::address>>> lookup_host(const context& ctx, const std::string& host)
{
  if (auto literal = ip_literal(host))
    co_return result<std::vector<asio::ip::address>>{{*literal}, {}};

  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<lookup_state>();
  std::thread worker;
  try {
    worker = std::thread([ex, state, host] {
      asio::io_context own;
      tcp::resolver resolver(own);
      boost::system::error_code ec;
      auto entries = resolver.resolve(host, "", ec);
      std::vector<asio::ip::address> found;
      for (const auto& e : entries)
        found.push_back(e.endpoint().address());
      asio::post(ex, [state, found = std::move(found), ec, host] {
        state->done = true;
        state->found = found;
        if (ec || found.empty())
          state->failure = "lookup " + host + ": no such host";
        if (state->waiter)
          state->waiter->wake();
      });
    });
  } catch (const std::system_error& e) {
    co_return result<std::vector<asio::ip::address>>{{}, error("lookup " + host + ": " + e.what())};
  }
  worker.detach();

  wake_up wake(ex);
  state->waiter = &wake;
  if (!state->done)
    co_await wake.sleep(ctx);
  state->waiter = nullptr;
  if (!state->done)
    co_return result<std::vector<asio::ip::address>>{{}, ctx.err()};
  if (!state->failure.empty())
    co_return result<std::vector<asio::ip::address>>{{}, error(state->failure)};
  co_return result<std::vector<asio::ip::address>>{std::move(state->found), {}};
}

}  // namespace ws
