#include "http/proxy.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace urls = boost::urls;
using ws::proxy_rules;
using ws::proxy_settings;

namespace {

// The proxy chosen for `target`, as "host:port", or "direct".
std::string route(const proxy_settings& s, const char* target)
{
  auto p = proxy_rules(s).proxy_for(urls::url(*urls::parse_uri(target)));
  return p ? std::string(p->encoded_host_and_port()) : "direct";
}

}  // namespace

TEST(ProxyRules, SchemeSelectsTheVariable)
{
  proxy_settings s{"secure:3128", "plain:8080", ""};
  EXPECT_EQ(route(s, "https://bridge.example/b"), "secure:3128");
  EXPECT_EQ(route(s, "http://bridge.example/b"), "plain:8080");
  EXPECT_EQ(route({"", "plain:8080", ""}, "https://bridge.example/b"), "direct");
}

TEST(ProxyRules, LoopbackAndLocalhostAreNeverProxied)
{
  proxy_settings s{"p:1", "p:1", ""};
  for (const char* t : {"https://localhost/x", "https://127.0.0.1:9/x", "https://127.5.6.7/x", "https://[::1]:9/x"})
    EXPECT_EQ(route(s, t), "direct") << t;
  EXPECT_EQ(route(s, "https://10.0.0.1/x"), "p:1");
}

TEST(ProxyRules, NoProxyForms)
{
  struct sample {
    const char* no_proxy;
    const char* target;
    bool direct;
  };
  const sample cases[] = {
      {"*", "https://anything.example/", true},
      {"bridge.example", "https://bridge.example/", true},
      {"bridge.example", "https://eu.bridge.example/", true},         // sub-domains too
      {"bridge.example", "https://otherbridge.example/", false},      // not a suffix match of labels
      {".bridge.example", "https://bridge.example/", false},          // sub-domains only
      {".bridge.example", "https://eu.bridge.example/", true},
      {"*.bridge.example", "https://bridge.example/", false},
      {"*.bridge.example", "https://eu.bridge.example/", true},
      {"bridge.example:443", "https://bridge.example/", true},        // default port counts
      {"bridge.example:8443", "https://bridge.example/", false},
      {"bridge.example:8443", "https://bridge.example:8443/", true},
      {"10.0.0.0/8", "https://10.20.30.40/", true},
      {"10.0.0.0/8", "https://11.0.0.1/", false},
      {"2001:db8::/32", "https://[2001:db8::5]/", true},
      {"10.1.2.3", "https://10.1.2.3/", true},
      {"10.1.2.3:443", "https://10.1.2.3:444/", false},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", true},
      {" other.example , BRIDGE.example ", "https://bridge.example/", true},  // trimmed, any case
      {"", "https://bridge.example/", false},
      {"10.0.0.0/99", "https://10.1.1.1/", false},  // a malformed block names nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(route({"proxy:3128", "", c.no_proxy}, c.target), c.direct ? "direct" : "proxy:3128")
        << c.no_proxy << " vs " << c.target;
}

TEST(ProxyRules, ProxyValues)
{
  using ws::proxy_kind;
  struct sample {
    const char* value;
    const char* shown;  // scheme and authority; nullptr: unusable, so ignored
    proxy_kind kind;
  };
  const sample cases[] = {
      {"proxy.example:3128", "http://proxy.example:3128", proxy_kind::http},
      {"127.0.0.1:3128", "http://127.0.0.1:3128", proxy_kind::http},
      {"http://proxy.example:3128", "http://proxy.example:3128", proxy_kind::http},
      {"HTTP://proxy.example", "http://proxy.example", proxy_kind::http},
      {"http://user:pw@proxy.example:1", "http://user:pw@proxy.example:1", proxy_kind::http},
      {"http://[::1]:3128/some/path", "http://[::1]:3128", proxy_kind::http},
      {"https://proxy.example:8443", "https://proxy.example:8443", proxy_kind::https},
      {"socks5://proxy.example:1080", "socks5://proxy.example:1080", proxy_kind::socks5},
      {"SOCKS5H://u:p@proxy.example", "socks5h://u:p@proxy.example", proxy_kind::socks5h},
      // Kept, so that the dial names a scheme it cannot speak instead of going round it.
      {"socks4://proxy.example:1080", "socks4://proxy.example:1080", proxy_kind::unsupported},
      {"", nullptr, proxy_kind::http},
      {"http://", nullptr, proxy_kind::http},
      {"socks5://", nullptr, proxy_kind::http},
  };
  for (const auto& c : cases) {
    auto p = ws::parse_proxy(c.value);
    std::string shown = p ? std::string(p->scheme()) + "://" + std::string(p->encoded_authority()) : "<unusable>";
    EXPECT_EQ(shown, c.shown ? c.shown : "<unusable>") << c.value;
    if (p && c.shown) {
      EXPECT_EQ(ws::kind_of_proxy(*p), c.kind) << c.value;
    }
  }
}

TEST(ProxyRules, UpperCaseVariablesComeFirst)
{
  ::setenv("HTTPS_PROXY", "upper:1", 1);
  ::setenv("https_proxy", "lower:2", 1);
  ::setenv("no_proxy", "skip.example", 1);
  ::unsetenv("NO_PROXY");
  auto s = ws::proxy_settings_from_environment();
  EXPECT_EQ(s.https_proxy, "upper:1");
  EXPECT_EQ(s.no_proxy, "skip.example");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(ws::proxy_settings_from_environment().https_proxy, "lower:2");
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
}
