#include "net/host_lookup.hpp"

#include "base/ip_literal.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

namespace ws {

namespace {

asio::ip::address address_of(const sockaddr* sa)
{
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(reinterpret_cast<const unsigned char*>(&in6->sin6_addr), bytes.size(), bytes.begin());
    return asio::ip::address_v6(bytes, in6->sin6_scope_id);
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  return asio::ip::address_v4(ntohl(in4->sin_addr.s_addr));
}

// Whether the resolver's code means the name has no address of the family asked for.
bool means_no_such_host(int code)
{
#ifdef _WIN32
  return code == WSAHOST_NOT_FOUND || code == WSANO_DATA;
#else
  bool no_data = false;
#ifdef EAI_NODATA
  no_data = no_data || code == EAI_NODATA;
#endif
#ifdef EAI_ADDRFAMILY
  no_data = no_data || code == EAI_ADDRFAMILY;
#endif
  return code == EAI_NONAME || no_data;
#endif
}

// The resolver's own words for a failure: its message for the code ("Temporary failure
// in name resolution"), or the system's for a system error.
std::string resolver_words(int code, int system_errno)
{
#ifdef _WIN32
  (void)system_errno;
  return os_text(boost::system::error_code(code, boost::system::system_category()));
#else
  if (code == EAI_SYSTEM)
    return os_text(boost::system::error_code(system_errno, boost::system::system_category()));
  return gai_strerror(code);
#endif
}

}  // namespace

family_answer system_resolver(const std::string& host, bool v6)
{
  addrinfo hints{};
  hints.ai_family = v6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // Every family is asked for, whatever addresses the machine has: the address-
  // configuration filter counts loopback as no address, and on a machine with loopback
  // alone (offline, a container) it found no name at all, localhost included. An address
  // of a family the machine cannot reach fails its connect at once, and the families are
  // asked apart, so an unanswered query holds nothing up.
  addrinfo* list = nullptr;
  int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  int system_errno = errno;
  family_answer a;
  if (code != 0) {
    a.no_such_host = means_no_such_host(code);
    if (!a.no_such_host)
      a.failure = resolver_words(code, system_errno);
    return a;
  }
  for (const addrinfo* p = list; p; p = p->ai_next)
    if (p->ai_family == hints.ai_family) {
      auto found = address_of(p->ai_addr);
      if (std::find(a.found.begin(), a.found.end(), found) == a.found.end())
        a.found.push_back(found);
    }
  ::freeaddrinfo(list);
  a.no_such_host = a.found.empty();
  return a;
}

// Shared by the io_context's side and the look-up threads, which hand their answers over
// on the io_context, where the dial may already have gone.
struct host_lookup::state {
  std::deque<asio::ip::address> found[2];  // [v6]
  std::optional<clock_type::time_point> at[2];
  family_answer answer[2];
  wake_up* waiter = nullptr;

  void take(bool v6, family_answer a)
  {
    at[v6] = clock_type::now();
    found[v6].assign(a.found.begin(), a.found.end());
    answer[v6] = std::move(a);
    if (waiter)
      waiter->wake();
  }
};

host_lookup::host_lookup(const asio::any_io_executor& ex, std::string host, wake_up& on_answer,
                         const family_resolver& resolve)
    : host_(std::move(host)), state_(std::make_shared<state>())
{
  state_->waiter = &on_answer;
  if (auto literal = ip_literal(host_)) {
    bool v6 = literal->is_v6();
    state_->take(v6, family_answer{{*literal}, false, {}});
    state_->take(!v6, family_answer{{}, true, {}});
    return;
  }
  for (bool v6 : {true, false}) {
    // The work is tracked, so that an io_context that runs out of work waits for it.
    auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    try {
      std::thread([tracked, s = state_, host = host_, resolve, v6] {
        family_answer a = resolve(host, v6);
        asio::post(tracked, [s, v6, a = std::move(a)]() mutable { s->take(v6, std::move(a)); });
      }).detach();
    } catch (const std::system_error& e) {
      state_->take(v6, family_answer{{}, false, e.what()});
    }
  }
}

host_lookup::~host_lookup()
{
  state_->waiter = nullptr;
}

std::deque<asio::ip::address>& host_lookup::addresses(bool v6)
{
  return state_->found[v6];
}

std::optional<clock_type::time_point> host_lookup::answered(bool v6) const
{
  return state_->at[v6];
}

error host_lookup::failure() const
{
  // Words for what went wrong say more than "no such host" from the other family.
  for (bool v6 : {false, true})
    if (!state_->answer[v6].failure.empty())
      return error("lookup " + host_ + ": " + state_->answer[v6].failure);
  return error("lookup " + host_ + ": no such host");
}

asio::awaitable<result<asio::ip::address>> look_up_one(const context& ctx, const std::string& host,
                                                      const family_resolver& resolve)
{
  auto ex = co_await asio::this_coro::executor;
  wake_up answered(ex);
  host_lookup names(ex, host, answered, resolve);
  for (;;) {
    if (ctx.ended())
      co_return result<asio::ip::address>{{}, ctx.err()};
    for (bool v6 : {false, true}) {
      // IPv6's address serves only once IPv4's answer has come without one.
      bool may_serve = !v6 || names.answered(false);
      if (may_serve && !names.addresses(v6).empty())
        co_return result<asio::ip::address>{names.addresses(v6).front(), {}};
    }
    if (names.done())
      co_return result<asio::ip::address>{{}, names.failure()};
    co_await answered.sleep(ctx);
  }
}

}  // namespace ws
