// The HTTP and WebSocket clients through a proxy that asks for a login (407): the proxy URL's
// user and password answer it, from the client's option or the environment; they reach the proxy
// only, never the server behind it, and no error text shows the password. Against the tests'
// own loopback proxy, on both systems (WinHTTP under Wine).
#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/websocket.h"
#include "support/connect_proxy.h"
#include "services/http_server.h"
#include "support/proxy_vars.h"
#include "services/ws_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ConnectProxy;
using testing_support::HttpServer;
using testing_support::ProxyEnv;

constexpr const char* kPassword = "pr0xy-pw";

TEST(HttpProxyLogin, TheProxyURLsCredentialsAnswerA407) {
  HttpServer srv;
  srv.SetBody("/doc", "through the proxy");
  ConnectProxy locked({.user = "proxyuser", .password = kPassword});
  const std::string good = locked.URL(std::string("proxyuser:") + kPassword);
  struct Case {
    const char* name;
    std::string option;                      // the client's proxy option
    std::map<std::string, std::string> env;  // the proxy variables
    int status;
  } cases[] = {
      {"credentials in the option's URL", good, {}, 200},
      {"credentials in http_proxy", "", {{"http_proxy", good}}, 200},
      {"credentials in all_proxy", "", {{"all_proxy", good}}, 200},
      {"none: the proxy's 407 is the answer", locked.URL(), {}, 407},
      {"a wrong password: 407 again", locked.URL("proxyuser:nope"), {}, 407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv env(c.env);
    srv.ClearLog();
    platform::HttpClientOptions opts;
    opts.proxy = c.option;
    auto client = platform::NewHttpClient(opts);
    std::string body;
    platform::HttpHandlers h;
    h.onData = [&](std::string_view d) -> core::Status {
      body.append(d);
      return {};
    };
    auto res = client->Get(core::Context::Background().WithTimeout(20s), srv.URL("/doc"), h);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body, "through the proxy");
      ASSERT_EQ(srv.Requests().size(), 1u);
      // The proxy's login stays with the proxy.
      EXPECT_EQ(srv.Requests()[0].Header("Proxy-Authorization"), "");
      EXPECT_EQ(srv.Requests()[0].Header("Authorization"), "");
    } else {
      EXPECT_EQ(srv.Requests().size(), 0u);
    }
  }
  EXPECT_GE(locked.Challenges(), 3);
}

TEST(HttpProxyLogin, ErrorTextsNeverShowTheProxyPassword) {
  ConnectProxy locked({.user = "proxyuser", .password = kPassword});
  // A proxy that is not there: the error names it without its password.
  auto gone = std::make_unique<ConnectProxy>();
  const std::string deadURL = gone->URL(std::string("proxyuser:") + kPassword);
  gone.reset();
  platform::HttpClientOptions opts;
  opts.proxy = deadURL;
  auto client = platform::NewHttpClient(opts);
  auto res = client->Get(core::Context::Background().WithTimeout(10s), "http://127.0.0.1:9/x", {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().find(kPassword), std::string::npos) << res.error().text();

  ProxyEnv env({{"http_proxy", deadURL}});
  auto ws = platform::DialWebSocket(core::Context::Background().WithTimeout(10s), "ws://127.0.0.1:9/auth");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().text().find(kPassword), std::string::npos) << ws.error().text();
}

TEST(WebSocketProxyLogin, TheSignInCrossesAProxyThatAsksForALogin) {
  testing_support::WsServer srv;
  srv.SetReply(testing_support::WsReply::Binary("pong"));
  ConnectProxy locked({.user = "proxyuser", .password = kPassword});
  {
    ProxyEnv env({{"http_proxy", locked.URL(std::string("proxyuser:") + kPassword)}});
    auto ws = platform::DialWebSocket(core::Context::Background().WithTimeout(20s), srv.URL("/auth"));
    ASSERT_TRUE(ws) << ws.error().text();
    ASSERT_TRUE((*ws)->SendBinary(core::Context::Background().WithTimeout(10s), "ping"));
    auto m = (*ws)->Read(core::Context::Background().WithTimeout(10s));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->data, "pong");
    (*ws)->Close(core::Context::Background().WithTimeout(2s), 1000, "");
  }
  ASSERT_EQ(locked.Targets().size(), 1u);
  EXPECT_EQ(locked.Targets()[0], "127.0.0.1:" + std::to_string(srv.Port()));
  {
    ProxyEnv env({{"http_proxy", locked.URL()}});
    auto ws = platform::DialWebSocket(core::Context::Background().WithTimeout(20s), srv.URL("/auth"));
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().text().find("407"), std::string::npos) << ws.error().text();
  }
}

}  // namespace
