// A bridge URL as typed, and optionally after a NUL a redirect's Location to resolve
// against it. Nothing may throw, and what a taken URL puts on the wire must be fit for it:
// a request target a request line can carry, a host without escaped ASCII bytes.

#include "http/url.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// No space, control, byte beyond ASCII or fragment mark: any would break or change the
// request line.
void check_target(std::string_view target)
{
  if (target.empty())
    std::abort();
  for (unsigned char c : target)
    if (c <= ' ' || c >= 0x7f || c == '#')
      std::abort();
}

// An escaped ASCII byte other than %25 must never reach the resolver.
void check_host(std::string_view host)
{
  for (size_t i = 0; i < host.size(); ++i)
    if (host[i] == '%' && (i + 2 >= host.size() || (host[i + 1] < '8' && host.substr(i, 3) != "%25")))
      std::abort();
}

void check_taken(const boost::urls::url& u)
{
  check_target(ws::request_target(u));
  check_host(u.encoded_host());
  if (u.scheme() != "http" && u.scheme() != "https")
    std::abort();
  std::string shown = ws::shown_url(u);
  if (u.has_password() && shown.find(":***@") == std::string::npos)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view typed = input.substr(0, nul);
  auto [u, err] = ws::parse_bridge_url(typed);
  if (err)
    return 0;
  check_taken(u);
  if (nul != std::string_view::npos) {
    auto [next, lerr] = ws::resolve_location(u, input.substr(nul + 1));
    if (!lerr)
      check_taken(next);
  }
  return 0;
}
