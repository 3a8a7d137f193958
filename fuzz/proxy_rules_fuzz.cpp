// Proxy variables and a target URL, both from the input: three NUL-separated settings,
// then the URL.

#include "http/proxy.hpp"

#include <boost/url/parse.hpp>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[4];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = i < 3 ? input.find('\0', at) : std::string::npos;
    parts[i] = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  ws::proxy_rules rules({parts[0], parts[1], parts[2]});
  auto target = boost::urls::parse_uri(parts[3]);
  if (target) {
    auto proxy = rules.proxy_for(boost::urls::url(*target));
    (void)proxy;
  }
  return 0;
}
