/*
 * Answers DNS queries on a thread of its own, one datagram at a time, from a table the test fills.
 * run receives a query, answer parses it with question_of, records it and builds the response, and
 * an empty result means nothing is sent. The table and the query record are shared with the test's
 * thread and guarded by one mutex.
 */
#include "support/dns_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>

namespace {

constexpr uint16_t type_a = 1;
constexpr uint16_t type_aaaa = 28;
constexpr uint8_t rcode_servfail = 2;
constexpr uint8_t rcode_nxdomain = 3;
constexpr uint8_t rcode_refused = 5;

struct question {
  std::string name;  // lower case, without the final dot
  uint16_t type = 0;
  size_t end = 0;    // where the question ends in the query
};

// The query's one question (RFC 1035, section 4.1.2), with uncompressed labels, as
// resolvers send it.
std::optional<question> question_of(const std::vector<uint8_t>& q)
{
  // The header takes 12 bytes, and bytes 4 and 5 hold the question count.
  if (q.size() < 12 || (q[4] << 8 | q[5]) != 1)
    return std::nullopt;
  question out;
  size_t at = 12;
  while (at < q.size() && q[at] != 0) {
    size_t n = q[at];
    // A length above 63 is no plain label but, for instance, a compression pointer. The second
    // test keeps the label, and the byte after it, inside the query.
    if (n > 63 || at + 1 + n >= q.size())
      return std::nullopt;
    if (!out.name.empty())
      out.name += '.';
    for (size_t i = 0; i < n; ++i)
      out.name += static_cast<char>(std::tolower(q[at + 1 + i]));
    at += 1 + n;
  }
  // The closing zero byte, two of type and two of class must fit; this also catches a name that
  // ran out without its zero. For "a.test" the zero is at 19, so the question ends at 24.
  if (at + 5 > q.size())
    return std::nullopt;
  out.type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
  out.end = at + 5;
  return out;
}

}  // namespace

dns_server::dns_server()
{
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(53);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    if (fd_ >= 0)
      ::close(fd_);
    throw std::system_error(e, std::generic_category(), "bind 127.0.0.1:53");
  }
  thread_ = std::thread([this] { run(); });
}

dns_server::~dns_server()
{
  // The thread sees the flag after at most one poll timeout. Joining before the close keeps it
  // from using a descriptor that is gone.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void dns_server::set(const std::string& name, reply how, const std::string& ipv4)
{
  // A later call for the same name replaces the earlier one. Lookups use the lower-case name
  // without a final dot, so `name` has to be given that way.
  std::lock_guard lock(mu_);
  names_[name] = entry{how, ipv4};
}

std::vector<std::string> dns_server::queries() const
{
  std::lock_guard lock(mu_);
  return queries_;
}

void dns_server::run()
{
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout lets the loop look at stop_ even when no query comes.
    if (::poll(&p, 1, 20) <= 0)
      continue;
    std::vector<uint8_t> query(512);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0)
      continue;
    query.resize(static_cast<size_t>(n));
    std::vector<uint8_t> reply = answer(query);
    if (!reply.empty())
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::vector<uint8_t> dns_server::answer(const std::vector<uint8_t>& query)
{
  auto q = question_of(query);
  if (!q)
    return {};
  // Copied out under the lock, so the response is built without holding it.
  std::optional<entry> known;
  {
    std::lock_guard lock(mu_);
    // Recorded before the outcome is chosen, so queries that are dropped or refused are listed
    // too.
    queries_.push_back((q->type == type_aaaa ? "AAAA " : q->type == type_a ? "A " : "other ") + q->name);
    if (auto it = names_.find(q->name); it != names_.end())
      known = it->second;
  }
  uint8_t rcode = 0;
  bool with_address = false;
  if (!known) {
    rcode = rcode_nxdomain;
  } else if (known->how == reply::servfail) {
    rcode = rcode_servfail;
  } else if (known->how == reply::refused) {
    rcode = rcode_refused;
  } else if (q->type == type_aaaa) {
    return {};  // dropped, as some routers do
  } else {
    with_address = q->type == type_a;  // any other type: no data
  }

  // The header: the query's id, QR and RD kept, RA set; one question; the answers.
  std::vector<uint8_t> r(query.begin(), query.begin() + static_cast<long>(q->end));
  r[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));
  // RA and the code share this byte: NXDOMAIN gives 0x83.
  r[3] = static_cast<uint8_t>(0x80 | rcode);
  r[6] = 0;
  r[7] = with_address ? 1 : 0;
  // The copy stops at the question's end, so any additional record the resolver sent, such as
  // EDNS, is left out and must not be counted.
  r[8] = r[9] = r[10] = r[11] = 0;
  if (with_address) {
    in_addr addr{};
    ::inet_pton(AF_INET, known->ipv4.c_str(), &addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    // The name by a pointer to the question's, type A, class IN, a TTL of 0, 4 bytes.
    for (uint8_t x : {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04})
      r.push_back(x);
    r.insert(r.end(), b, b + 4);
  }
  return r;
}
