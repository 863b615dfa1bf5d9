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
  ConnectProxy locked({.User = "proxyuser", .Password = kPassword});
  const std::string good = locked.URL(std::string("proxyuser:") + kPassword);
  struct Case {
    const char* Name;
    std::string Option;                      // the client's proxy option
    std::map<std::string, std::string> Env;  // the proxy variables
    int Status;
  } cases[] = {
      {"credentials in the option's URL", good, {}, 200},
      {"credentials in http_proxy", "", {{"http_proxy", good}}, 200},
      {"credentials in all_proxy", "", {{"all_proxy", good}}, 200},
      {"none: the proxy's 407 is the answer", locked.URL(), {}, 407},
      {"a wrong password: 407 again", locked.URL("proxyuser:nope"), {}, 407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ProxyEnv env(c.Env);
    srv.ClearLog();
    platform::HttpClientOptions opts;
    opts.Proxy = c.Option;
    auto client = platform::NewHttpClient(opts);
    std::string body;
    platform::HttpHandlers h;
    h.OnData = [&](std::string_view d) -> core::Status {
      body.append(d);
      return {};
    };
    auto res = client->Get(core::Context::Background().WithTimeout(20s), srv.URL("/doc"), h);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Status, c.Status);
    if (c.Status == 200) {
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
  ConnectProxy locked({.User = "proxyuser", .Password = kPassword});
  // A proxy that is not there: the error names it without its password.
  auto gone = std::make_unique<ConnectProxy>();
  const std::string deadURL = gone->URL(std::string("proxyuser:") + kPassword);
  gone.reset();
  platform::HttpClientOptions opts;
  opts.Proxy = deadURL;
  auto client = platform::NewHttpClient(opts);
  auto res = client->Get(core::Context::Background().WithTimeout(10s), "http://127.0.0.1:9/x", {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text().find(kPassword), std::string::npos) << res.error().Text();

  ProxyEnv env({{"http_proxy", deadURL}});
  auto ws = platform::DialWebSocket(core::Context::Background().WithTimeout(10s), "ws://127.0.0.1:9/auth");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Text().find(kPassword), std::string::npos) << ws.error().Text();
}

TEST(WebSocketProxyLogin, TheSignInCrossesAProxyThatAsksForALogin) {
  testing_support::WsServer srv;
  srv.SetReply(testing_support::WsReply::Binary("pong"));
  ConnectProxy locked({.User = "proxyuser", .Password = kPassword});
  {
    ProxyEnv env({{"http_proxy", locked.URL(std::string("proxyuser:") + kPassword)}});
    auto ws = platform::DialWebSocket(core::Context::Background().WithTimeout(20s), srv.URL("/auth"));
    ASSERT_TRUE(ws) << ws.error().Text();
    ASSERT_TRUE((*ws)->SendBinary(core::Context::Background().WithTimeout(10s), "ping"));
    auto m = (*ws)->Read(core::Context::Background().WithTimeout(10s));
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Data, "pong");
    (*ws)->Close(core::Context::Background().WithTimeout(2s), 1000, "");
  }
  ASSERT_EQ(locked.Targets().size(), 1u);
  EXPECT_EQ(locked.Targets()[0], "127.0.0.1:" + std::to_string(srv.Port()));
  {
    ProxyEnv env({{"http_proxy", locked.URL()}});
    auto ws = platform::DialWebSocket(core::Context::Background().WithTimeout(20s), srv.URL("/auth"));
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().Text().find("407"), std::string::npos) << ws.error().Text();
  }
}

}  // namespace
