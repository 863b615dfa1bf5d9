// The proxy a connection takes from the environment (both HTTP clients' and both WebSocket
// clients' rule): which variable counts for which scheme, no_proxy's forms, and the proxy URL's
// parts, against a table of variables instead of the process's own.
#include <gtest/gtest.h>

#include <map>

#include "platform/proxy_env.h"

namespace {

TEST(ProxyEnv, WhichVariableCountsAndWhenNoProxyWins) {
  struct Case {
    const char* Name;
    bool Tls;
    std::string Host;
    std::map<std::string, std::string> Env;
    std::string Want;  // the proxy's authority; empty: direct
  } cases[] = {
      {"nothing set", false, "example.com", {}, ""},
      {"http_proxy for plain", false, "example.com", {{"http_proxy", "http://p:3128"}}, "p:3128"},
      {"http_proxy is not for TLS", true, "example.com", {{"http_proxy", "http://p:3128"}}, ""},
      {"https_proxy for TLS", true, "example.com", {{"https_proxy", "http://s:3128"}, {"http_proxy", "http://p:1"}}, "s:3128"},
      {"HTTPS_PROXY for TLS", true, "example.com", {{"HTTPS_PROXY", "s:8080"}}, "s:8080"},
      {"https_proxy before HTTPS_PROXY", true, "example.com", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "a:1"},
      {"upper-case HTTP_PROXY is ignored", false, "example.com", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"all_proxy for both", false, "example.com", {{"all_proxy", "a:9"}}, "a:9"},
      {"ALL_PROXY when all_proxy is unset", true, "example.com", {{"ALL_PROXY", "A:9"}}, "A:9"},
      {"the scheme's own before all_proxy", false, "example.com", {{"http_proxy", "p:1"}, {"all_proxy", "a:9"}}, "p:1"},
      {"default port 1080", false, "example.com", {{"http_proxy", "http://p"}}, "p:1080"},
      {"an IPv6 proxy", false, "example.com", {{"http_proxy", "http://[::1]:3128"}}, "[::1]:3128"},
      {"no_proxy names the host", false, "example.com", {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, ""},
      {"NO_PROXY when no_proxy is unset", false, "example.com", {{"http_proxy", "p:1"}, {"NO_PROXY", "example.com"}}, ""},
      {"no_proxy covers subdomains", false, "cdn.example.com", {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, ""},
      {"a leading dot changes nothing", false, "example.com", {{"http_proxy", "p:1"}, {"no_proxy", ".example.com"}}, ""},
      {"a longer name is another host", false, "badexample.com", {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, "p:1"},
      {"letter case does not matter", false, "CDN.Example.COM", {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, ""},
      {"a trailing dot on the host", false, "example.com.", {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, ""},
      {"star alone", true, "example.com", {{"https_proxy", "p:1"}, {"no_proxy", " * "}}, ""},
      {"star among others is no wildcard", true, "example.com", {{"https_proxy", "p:1"}, {"no_proxy", "a.com,*"}}, "p:1"},
      {"blanks and commas separate", false, "b.org", {{"http_proxy", "p:1"}, {"no_proxy", "a.com, \tb.org"}}, ""},
      {"an address", false, "10.1.2.3", {{"http_proxy", "p:1"}, {"no_proxy", "10.1.2.3"}}, ""},
      {"an address range", false, "10.1.2.3", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, ""},
      {"outside the range", false, "11.1.2.3", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "p:1"},
      {"a /0 range holds every address", false, "192.0.2.1", {{"http_proxy", "p:1"}, {"no_proxy", "0.0.0.0/0"}}, ""},
      {"a range is no host name", false, "example.com", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "p:1"},
      {"an IPv6 range", false, "::1", {{"http_proxy", "p:1"}, {"no_proxy", "::/64"}}, ""},
      {"an IPv6 address in brackets", false, "[::1]", {{"http_proxy", "p:1"}, {"no_proxy", "[::1]"}}, ""},
      {"families do not mix", false, "::1", {{"http_proxy", "p:1"}, {"no_proxy", "127.0.0.1"}}, "p:1"},
      {"a malformed range matches nothing", false, "10.1.2.3", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/x"}}, "p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto env = [&](const char* name) {
      auto it = c.Env.find(name);
      return it == c.Env.end() ? std::string() : it->second;
    };
    auto p = platform::ProxyFromEnvironment(c.Tls, c.Host, env);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p ? (*p)->Authority() : std::string(), c.Want);
  }
}

TEST(ProxyEnv, ProxyURLs) {
  struct Case {
    const char* Url;
    std::string Error;  // empty: parses
    std::string Authority, User, Password;
    bool Credentials = false;
  } cases[] = {
      {"http://proxy.corp:3128", "", "proxy.corp:3128", "", "", false},
      {"proxy.corp:3128", "", "proxy.corp:3128", "", "", false},
      {"HTTP://proxy.corp", "", "proxy.corp:1080", "", "", false},
      {"http://alice:s%40cret@proxy.corp:3128", "", "proxy.corp:3128", "alice", "s@cret", true},
      {"http://bob@proxy.corp:3128", "", "proxy.corp:3128", "bob", "", true},
      {"socks5://proxy.corp:1080", "proxy: unsupported scheme \"socks5\"", "", "", "", false},
      {"https://proxy.corp:443", "proxy: unsupported scheme \"https\"", "", "", "", false},
      {"http://:3128", "proxy: invalid url: missing host", "", "", "", false},
      {"http://user:pw@bad host:1", "proxy: invalid url: ", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    auto p = platform::ParseProxyURL(c.Url);
    if (!c.Error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text().rfind(c.Error, 0), 0u) << p.error().Text();
      EXPECT_EQ(p.error().Text().find("pw"), std::string::npos) << "a password in an error text";
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Authority(), c.Authority);
    EXPECT_EQ(p->HasCredentials, c.Credentials);
    EXPECT_EQ(p->User, c.User);
    EXPECT_EQ(p->Password, c.Password);
  }
  auto p = platform::ParseProxyURL("http://Aladdin:open%20sesame@p:1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->BasicAuthorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");  // RFC 7617's example
  EXPECT_EQ(platform::ParseProxyURL("http://p:1")->BasicAuthorization(), "");
}

}  // namespace
