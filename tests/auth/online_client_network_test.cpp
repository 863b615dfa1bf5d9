// The sign-in over networks that are not a clean loopback: through an HTTP proxy (a real
// tinyproxy, started per test), through injected faults, and against peers that never finish the
// closing handshake.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "auth/online_client.h"
#include "core/fs.h"
#include "platform/http.h"
#include "support/fault_proxy.h"
#include "services/http_server.h"
#include "support/proxy_vars.h"
#include "support/tempdir.h"
#ifndef _WIN32
#include "support/tinyproxy.h"
#endif
#include "services/ws_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeGameServer;
using testing_support::FaultProxy;
using testing_support::ProxyEnv;
#ifndef _WIN32
using testing_support::TinyProxy;
#endif
using testing_support::WsReply;
using testing_support::WsServer;
using Clock = std::chrono::steady_clock;

const char* const kUser = "alice";
const char* const kPassword = "s3cr3t-pw";
const char* const kSession = "sess-7f3a";

std::uint16_t ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

testing_support::LoginResponderOptions Accounts(std::vector<FakeGameServer> servers = {{7, "127.0.0.1", 30101, "Velmor", 1}}) {
  return {.Accounts = {{kUser, kPassword, kSession}}, .Servers = std::move(servers)};
}

core::Result<auth::Session> SignIn(const std::string& url, const WsServer& srv, core::Context ctx = core::Context::Background()) {
  auth::WSClient c(url);
  c.ExtraCAFile = srv.CaFile().string();
  return c.Login(ctx, kUser, kPassword);
}

// The sign-in reaches the server through the proxy that the environment names, as HTTP does.
TEST(WSClientProxy, SignsInThroughTheProxyFromTheEnvironment) {
#ifdef _WIN32
  GTEST_SKIP() << "needs tinyproxy, a Linux program started with posix_spawn, and TLS test servers";
#else
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ok()) << "tinyproxy did not start (scripts/install-deps.sh installs it)";
  TinyProxy authProxy("BasicAuth proxyuser pr0xy-pw");
  ASSERT_TRUE(authProxy.Ok());
  WsServer plain, tls({.Tls = true});
  plain.SetHandler(testing_support::LoginResponder(Accounts()));
  tls.SetHandler(testing_support::LoginResponder(Accounts()));
  const std::string withCredentials = "http://proxyuser:pr0xy-pw@" + authProxy.URL().substr(7);

  struct Case {
    const char* Name;
    WsServer& Srv;
    TinyProxy& Proxy;
    std::map<std::string, std::string> Env;
  } cases[] = {
      {"ws, http_proxy", plain, proxy, {{"http_proxy", proxy.URL()}}},
      {"wss, https_proxy", tls, proxy, {{"https_proxy", proxy.URL()}}},
      {"wss, HTTPS_PROXY", tls, proxy, {{"HTTPS_PROXY", proxy.URL()}}},
      {"ws, all_proxy without a scheme", plain, proxy, {{"all_proxy", proxy.URL().substr(7)}}},
      {"wss, proxy with credentials", tls, authProxy, {{"https_proxy", withCredentials}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ProxyEnv env(c.Env);
    const std::string hostPort = "127.0.0.1:" + std::to_string(c.Srv.Port());
    const int before = c.Proxy.Connects(hostPort);
    auto s = SignIn(c.Srv.URL("/auth"), c.Srv);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Token, kSession);
    // The proxy logs a request once it has read it; give the log a moment.
    for (auto end = Clock::now() + 3s; c.Proxy.Connects(hostPort) == before && Clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.Proxy.Connects(hostPort), before + 1) << c.Proxy.Log();
  }
  EXPECT_EQ(plain.Connections(), 2);
  EXPECT_EQ(tls.Connections(), 3);
#endif
}

TEST(WSClientProxy, ProxyRefusalsAreNamed) {
#ifdef _WIN32
  GTEST_SKIP() << "needs tinyproxy, a Linux program started with posix_spawn";
#else
  TinyProxy onlyHttps("ConnectPort 443");
  TinyProxy needsAuth("BasicAuth proxyuser pr0xy-pw");
  ASSERT_TRUE(onlyHttps.Ok() && needsAuth.Ok());
  WsServer srv;
  srv.SetHandler(testing_support::LoginResponder(Accounts()));
  const std::string url = srv.URL("/auth");
  struct Case {
    const char* Name;
    std::string Proxy;
    std::string Want;  // after "dial <url>: "
  } cases[] = {
      {"CONNECT to this port forbidden", onlyHttps.URL(), "proxy CONNECT: 403 Access violation"},
      {"credentials missing", needsAuth.URL(), "proxy CONNECT: 407 Proxy Authentication Required"},
      {"wrong credentials", "http://proxyuser:nope@" + needsAuth.URL().substr(7), "proxy CONNECT: 401 Unauthorized"},
      {"proxy not listening", "http://127.0.0.1:" + std::to_string(ClosedPort()), "connect to proxy 127.0.0.1:"},
      {"proxy of another kind", "socks5://127.0.0.1:1080", "proxy: unsupported scheme \"socks5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ProxyEnv env({{"http_proxy", c.Proxy}});
    auto s = SignIn(url, srv);
    ASSERT_FALSE(s);
    const std::string want = "dial " + url + ": " + c.Want;
    EXPECT_EQ(s.error().Text().substr(0, want.size()), want) << s.error().Text();
    EXPECT_EQ(s.error().Text().find("nope"), std::string::npos);
  }
  EXPECT_EQ(srv.Connections(), 0);
#endif
}

// Which connections go through the proxy: the WebSocket client and the HTTP client decide alike
// for the same environment. The proxy named is one that does not listen, so a connection that
// uses it fails and one that goes direct succeeds.
TEST(WSClientProxy, ChoosesTheProxyAsTheHttpClientDoes) {
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  WsServer ws;
  ws.SetHandler(testing_support::LoginResponder(Accounts()));
  testing_support::HttpServer http;
  http.SetBody("/ping", "pong");
  // The wss and https cases need the TLS servers (not in every build).
  std::optional<WsServer> wss;
  std::optional<testing_support::HttpServer> https;
  if (testing_support::kServersHaveTls) {
    wss.emplace(WsServer::Options{.Tls = true});
    wss->SetHandler(testing_support::LoginResponder(Accounts()));
    https.emplace(testing_support::HttpServer::kTls);
    https->SetBody("/ping", "pong");
  }

  struct Case {
    const char* Name;
    bool Tls;
    std::string Host;  // the host name in the URLs
    std::map<std::string, std::string> Env;
    bool Proxied;
  } cases[] = {
      {"http_proxy for ws", false, "127.0.0.1", {{"http_proxy", deadProxy}}, true},
      {"https_proxy for wss", true, "127.0.0.1", {{"https_proxy", deadProxy}}, true},
      {"all_proxy for both", true, "127.0.0.1", {{"ALL_PROXY", deadProxy}}, true},
      {"https_proxy is not for ws", false, "127.0.0.1", {{"https_proxy", deadProxy}}, false},
      {"http_proxy is not for wss", true, "127.0.0.1", {{"http_proxy", deadProxy}}, false},
      {"upper-case HTTP_PROXY is ignored", false, "127.0.0.1", {{"HTTP_PROXY", deadProxy}}, false},
      {"no_proxy names the address", false, "127.0.0.1", {{"http_proxy", deadProxy}, {"no_proxy", "localhost,127.0.0.1"}},
       false},
      {"NO_PROXY with a range and blanks", true, "127.0.0.1",
       {{"https_proxy", deadProxy}, {"NO_PROXY", "example.com, 127.0.0.0/8"}}, false},
      {"no_proxy star", false, "127.0.0.1", {{"http_proxy", deadProxy}, {"no_proxy", "*"}}, false},
      {"no_proxy with a leading dot", true, "localhost", {{"https_proxy", deadProxy}, {"no_proxy", ".localhost"}}, false},
      {"no_proxy names others only", false, "127.0.0.1",
       {{"http_proxy", deadProxy}, {"no_proxy", "127.0.0.2,.example.com,10.0.0.0/8"}}, true},
      {"no_proxy names a longer host", false, "localhost", {{"http_proxy", deadProxy}, {"no_proxy", "xlocalhost"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Tls && !wss) continue;
#ifdef _WIN32
    // Names in a Windows environment ignore case: HTTP_PROXY is http_proxy there.
    if (std::string_view(c.name) == "upper-case HTTP_PROXY is ignored") continue;
#endif
    ProxyEnv env(c.Env);
    WsServer& wsSrv = c.Tls ? *wss : ws;
    auto s = SignIn(std::string(c.Tls ? "wss://" : "ws://") + c.Host + ":" + std::to_string(wsSrv.Port()) + "/auth", wsSrv);
    EXPECT_EQ(!s, c.Proxied) << (s ? "signed in" : s.error().Text());
    if (!s) {
      EXPECT_NE(s.error().Text().find("connect to proxy 127.0.0.1:"), std::string::npos) << s.error().Text();
    }

    testing_support::HttpServer& httpSrv = c.Tls ? *https : http;
    auto client = platform::NewHttpClient(c.Tls ? httpSrv.CaFile().string() : std::string());
    auto head = client->Get(core::Context::Background().WithTimeout(10s),
                            std::string(c.Tls ? "https://" : "http://") + c.Host + ":" + std::to_string(httpSrv.Port()) + "/ping",
                            {});
    EXPECT_EQ(!head, c.Proxied) << "the HTTP client " << (head ? "went direct" : "used the proxy: " + head.error().Text());
  }
}

// The closing handshake is part of the sign-in's time: a peer that stops reading (and so never
// answers the close) must not keep the sign-in past its deadline.
TEST(WSClientClose, PeerThatNeverAnswersTheCloseDoesNotExtendTheDeadline) {
  ProxyEnv noProxy({});
  WsServer plain;
  plain.SetReply(WsReply::Stall());
  std::optional<WsServer> tls;
  if (testing_support::kServersHaveTls) {
    tls.emplace(WsServer::Options{.Tls = true});
    tls->SetReply(WsReply::Stall());
  }
  for (WsServer* srv : {&plain, tls ? &*tls : nullptr}) {
    if (!srv) continue;  // no TLS server in this build
    SCOPED_TRACE(srv->URL());
    const auto deadline = Clock::now() + 1500ms;
    auto s = SignIn(srv->URL("/auth"), *srv, core::Context::Background().WithDeadline(deadline));
    const auto late = Clock::now() - deadline;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "read login response: context deadline exceeded");
    EXPECT_TRUE(s.error().Is(core::Errc::DeadlineExceeded));
    // The close used to wait a further second for the peer's answer.
    EXPECT_LT(late, 600ms);
  }
}

// The sign-in through a spoiled connection: it succeeds when the network is only slow, and ends
// with a named error, never a hang, when the connection breaks or nothing answers.
TEST(WSClientFaults, SignInThroughNetworkFaults) {
  // A reply of some 30 KB, so that a cut after 4 KiB falls inside it, well after the upgrade.
  std::vector<FakeGameServer> many;
  for (int i = 0; i < 1000; ++i) many.push_back({i, "10.1.2.3", 30000 + i, "server-" + std::to_string(i), 1});
  ProxyEnv noProxy({});
  WsServer plain;
  plain.SetHandler(testing_support::LoginResponder(Accounts(many)));
  std::optional<WsServer> tlsServer;
  if (testing_support::kServersHaveTls) {
    tlsServer.emplace(WsServer::Options{.Tls = true});
    tlsServer->SetHandler(testing_support::LoginResponder(Accounts(many)));
  }
  WsServer* const tls = tlsServer ? &*tlsServer : nullptr;  // none in a build without TLS servers

  struct Case {
    const char* Name;
    FaultProxy::Faults Faults;
    std::string WantPrefix;  // empty: success; "dial: " stands for the dial error's prefix
    bool Deadline;           // the error is the deadline's
  } cases[] = {
      {"100 ms each way", {.Delay = 100ms}, "", false},
      {"a trickle", {.TrickleBytes = 1024, .TrickleEvery = 2ms}, "", false},
      {"reset in the middle of the reply", {.Cut = FaultProxy::Cut::Reset, .CutAfter = 4096}, "read login response: ", false},
      {"closed in the middle of the reply", {.Cut = FaultProxy::Cut::Close, .CutAfter = 4096}, "read login response: ", false},
      {"stalled in the middle of the reply", {.Cut = FaultProxy::Cut::Freeze, .CutAfter = 4096},
       "read login response: context deadline exceeded", true},
      {"accepts and never answers", {.BlackHole = true}, "dial: ", true},
  };
  for (const auto& c : cases) {
    for (WsServer* srv : {&plain, tls}) {
      if (!srv) continue;
      SCOPED_TRACE(std::string(c.Name) + (srv == tls ? ", TLS" : ""));
      FaultProxy proxy(srv->Port(), c.Faults);
      // Through the relay, under the test certificate's name.
      const std::string url = proxy.URL(srv == tls ? "wss" : "ws", "/auth");
      const auto deadline = Clock::now() + (c.Deadline ? 1500ms : 5s);
      auth::WSClient client(url);
      client.ExtraCAFile = srv->CaFile().string();
      auto s = client.Login(core::Context::Background().WithDeadline(deadline), kUser, kPassword);
      const auto late = Clock::now() - deadline;
      if (c.WantPrefix.empty()) {
        ASSERT_TRUE(s) << s.error().Text();
        EXPECT_EQ(s->Token, kSession);
        auto listed = client.ListServers(core::Context::Background(), s->Token);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), many.size());
        continue;
      }
      ASSERT_FALSE(s);
      const std::string& text = s.error().Text();
      const std::string want = c.WantPrefix != "dial: " ? c.WantPrefix
                               : "dial " + url + (srv == tls ? ": tls handshake" : ": websocket handshake") +
                                     ": context deadline exceeded";
      EXPECT_EQ(text.substr(0, want.size()), want) << text;
      EXPECT_EQ(s.error().Is(core::Errc::DeadlineExceeded), c.Deadline) << text;
      EXPECT_LT(late, 1s) << "did not end by its deadline";
      EXPECT_TRUE(client.ListServers(core::Context::Background(), "")->empty());
      if (c.Faults.Cut != FaultProxy::Cut::None) {
        EXPECT_EQ(proxy.Cuts(), 1);
      }
    }
  }
}

}  // namespace
