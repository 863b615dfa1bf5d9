// The HTTP client (libcurl, WinHTTP on Windows) against the loopback test server: status texts, redirects, body pieces,
// cancellation and deadlines at every stage, stalls, keep-alive, TLS with and without the test
// CA, an HTTPS proxy, a proxy that asks for a login (tinyproxy), and URLs with passwords in error
// texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "platform/http.h"
#include "platform/sha256.h"
#include "support/connect_proxy.h"
#include "services/http_server.h"
#include "support/proxy_vars.h"
#include "support/tinyproxy.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ConnectProxy;
using testing_support::HttpReply;
using testing_support::HttpServer;

struct Got {
  core::Result<platform::HttpHead> Res;
  std::string Body;
  std::vector<std::size_t> Pieces;
  int Heads = 0;
  platform::HttpHead Head;  // as onHead saw it
};

Got Fetch(platform::HttpClient& c, const core::Context& ctx, const std::string& url) {
  Got g;
  platform::HttpHandlers h;
  h.OnHead = [&](const platform::HttpHead& head) -> core::Status {
    ++g.Heads;
    g.Head = head;
    return {};
  };
  h.OnData = [&](std::string_view d) -> core::Status {
    g.Pieces.push_back(d.size());
    g.Body.append(d);
    return {};
  };
  g.Res = c.Get(ctx, url, h);
  return g;
}

std::string RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(HttpClient, StatusTextAsReceived) {
  HttpServer srv;
  srv.SetBody("/ok", "hello", "text/plain");
  srv.SetStatus("/teapot", 418, "I'm a teapot", "short and stout");
  srv.SetStatus("/custom", 599, "Something Odd Here");
  srv.SetStatus("/unavailable", 503);
  struct Case {
    std::string Path;
    int Status;
    std::string Text;
    std::string Body;
  } cases[] = {
      {"/ok", 200, "200 OK", "hello"},
      {"/missing", 404, "404 Not Found", "404 page not found\n"},
      {"/teapot", 418, "418 I'm a teapot", "short and stout"},
      {"/custom", 599, "599 Something Odd Here", ""},
      {"/unavailable", 503, "503 Service Unavailable", ""},
  };
  auto c = platform::NewHttpClient();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Path);
    auto g = Fetch(*c, core::Context::Background(), srv.URL(k.Path));
    ASSERT_TRUE(g.Res) << g.Res.error().Text();
    EXPECT_EQ(g.Res->Status, k.Status);
    EXPECT_EQ(g.Res->StatusText, k.Text);
    EXPECT_EQ(g.Body, k.Body);
    EXPECT_EQ(g.Heads, 1);
  }
}

TEST(HttpClient, FollowsRedirectsAndReportsTheFinalResponse) {
  HttpServer srv;
  srv.SetRedirect("/a", "/b", 301);
  srv.SetRedirect("/b", srv.URL("/c?x=1"), 307);
  srv.SetHandler("/c", [](const testing_support::HttpRequestInfo& r) { return HttpReply().WithBody("final " + r.Query); });
  auto g = Fetch(*platform::NewHttpClient(), core::Context::Background(), srv.URL("/a"));
  ASSERT_TRUE(g.Res) << g.Res.error().Text();
  EXPECT_EQ(g.Res->StatusText, "200 OK");
  EXPECT_EQ(g.Body, "final x=1");
  EXPECT_EQ(g.Heads, 1);  // the redirects themselves are not reported
  EXPECT_EQ(srv.Count("/a"), 1);
  EXPECT_EQ(srv.Count("/b"), 1);
  EXPECT_EQ(srv.Count("/c"), 1);
}

TEST(HttpClient, ReportsTheDeclaredLengthOfTheFinalResponse) {
  HttpServer srv;
  srv.SetBody("/sized", std::string(12345, 's'));
  srv.SetReply("/chunked", HttpReply().WithBody("abc").ChunkedEncoding());
  srv.SetReply("/redirect", HttpReply().WithStatus(302).WithBody(std::string(99, 'r')).Header("Location", "/sized"));
  struct Case {
    const char* Path;
    long long Want;
  } cases[] = {{"/sized", 12345}, {"/chunked", -1}, {"/redirect", 12345}};
  auto c = platform::NewHttpClient();
  for (const auto& k : cases) {
    long long seen = -2;
    platform::HttpHandlers h;
    h.OnHead = [&](const platform::HttpHead& head) -> core::Status {
      seen = head.ContentLength;
      return {};
    };
    auto r = c->Get(core::Context::Background(), srv.URL(k.Path), h);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(seen, k.Want) << k.Path;
    EXPECT_EQ(r->ContentLength, k.Want) << k.Path;
  }
}

TEST(HttpClient, RedirectWithoutLocationIsTheFinalResponse) {
  HttpServer srv;
  srv.SetReply("/r", HttpReply().WithStatus(302).WithBody("nowhere"));
  auto g = Fetch(*platform::NewHttpClient(), core::Context::Background(), srv.URL("/r"));
  ASSERT_TRUE(g.Res) << g.Res.error().Text();
  EXPECT_EQ(g.Res->StatusText, "302 Found");
  EXPECT_EQ(g.Body, "nowhere");
  EXPECT_EQ(g.Heads, 1);
}

TEST(HttpClient, RefusesRedirectsToOtherSchemesAndEndlessLoops) {
  HttpServer srv;
  srv.SetRedirect("/file", "file:///etc/passwd");
  srv.SetRedirect("/loop", "/loop");
  auto c = platform::NewHttpClient();
  for (const char* p : {"/file", "/loop"}) {
    auto g = Fetch(*c, core::Context::Background(), srv.URL(p));
    ASSERT_FALSE(g.Res) << p;
    EXPECT_TRUE(g.Res.error().Text().starts_with("Get \"" + srv.URL(p) + "\": ")) << g.Res.error().Text();
    EXPECT_EQ(g.Body, "");
  }
}

TEST(HttpClient, BodyArrivesInPiecesOfAtMost32KiB) {
  HttpServer srv;
  std::string big = RandomBytes(3 * 1024 * 1024 + 17);
  srv.SetBody("/big", big);
  srv.SetReply("/chunked", HttpReply().WithBody(big).Paced(100 * 1024, 0ms).ChunkedEncoding());
  auto c = platform::NewHttpClient();
  for (const char* p : {"/big", "/chunked"}) {
    SCOPED_TRACE(p);
    auto g = Fetch(*c, core::Context::Background(), srv.URL(p));
    ASSERT_TRUE(g.Res) << g.Res.error().Text();
    EXPECT_TRUE(g.Body == big);
    ASSERT_FALSE(g.Pieces.empty());
    for (auto n : g.Pieces) {
      EXPECT_GT(n, 0u);
      EXPECT_LE(n, 32u * 1024);
    }
  }
}

TEST(HttpClient, EmptyBodyStillDeliversTheHead) {
  HttpServer srv;
  srv.SetReply("/empty", HttpReply().WithStatus(204));
  auto g = Fetch(*platform::NewHttpClient(), core::Context::Background(), srv.URL("/empty"));
  ASSERT_TRUE(g.Res) << g.Res.error().Text();
  EXPECT_EQ(g.Res->StatusText, "204 No Content");
  EXPECT_EQ(g.Heads, 1);
  EXPECT_TRUE(g.Pieces.empty());
}

TEST(HttpClient, HandlerErrorsStopTheTransferAndComeBackUnchanged) {
  HttpServer srv;
  std::string big = RandomBytes(1024 * 1024);
  srv.SetBody("/big", big);
  auto c = platform::NewHttpClient();

  platform::HttpHandlers stopAtHead;
  std::size_t bytes = 0;
  stopAtHead.OnHead = [](const platform::HttpHead& h) -> core::Status { return core::Fail("head refused " + h.StatusText); };
  stopAtHead.OnData = [&](std::string_view d) -> core::Status {
    bytes += d.size();
    return {};
  };
  auto r = c->Get(core::Context::Background(), srv.URL("/big"), stopAtHead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "head refused 200 OK");
  EXPECT_EQ(bytes, 0u);

  platform::HttpHandlers stopInBody;
  int calls = 0;
  stopInBody.OnData = [&](std::string_view) -> core::Status {
    if (++calls == 2) return core::Fail("disk full", core::Errc::NotFound);
    return {};
  };
  r = c->Get(core::Context::Background(), srv.URL("/big"), stopInBody);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk full");
  EXPECT_TRUE(r.error().Is(core::Errc::NotFound));
  EXPECT_EQ(calls, 2);

  // The client stays usable after an aborted transfer.
  auto g = Fetch(*c, core::Context::Background(), srv.URL("/big"));
  ASSERT_TRUE(g.Res) << g.Res.error().Text();
  EXPECT_TRUE(g.Body == big);
}

TEST(HttpClient, CancellationMidBodyEndsTheTransferAtOnce) {
  HttpServer srv;
  // 200 pieces 50 ms apart: ten seconds if nothing stopped it.
  srv.SetReply("/slow", HttpReply().WithBody(std::string(200 * 1024, 'x')).Paced(1024, 50ms));
  auto c = platform::NewHttpClient();
  core::Context ctx = core::Context::Background().WithCancel();
  std::atomic<bool> gotData{false};
  platform::HttpHandlers h;
  h.OnData = [&](std::string_view) -> core::Status {
    gotData = true;
    return {};
  };
  std::thread canceller([&] {
    while (!gotData) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c->Get(ctx, srv.URL("/slow"), h);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::Errc::Canceled));
  EXPECT_EQ(r.error().Text(), "Get \"" + srv.URL("/slow") + "\": context canceled");
  EXPECT_LT(took, 2s);
}

TEST(HttpClient, DeadlineEndsAStalledServerAtEveryStage) {
  HttpServer srv;
  srv.SetReply("/no-answer", HttpReply().Stalled(HttpReply::StallPoint::BeforeHeaders));
  srv.SetReply("/head-only", HttpReply().WithBody("never sent").Stalled(HttpReply::StallPoint::AfterHeaders));
  srv.SetReply("/part", HttpReply().WithBody(std::string(10000, 'y')).Stalled(HttpReply::StallPoint::AfterBytes, 5000));
  srv.SetReply("/head-no-body", HttpReply().Stalled(HttpReply::StallPoint::AfterHeaders));
  auto c = platform::NewHttpClient();
  for (const char* p : {"/no-answer", "/head-only", "/part", "/head-no-body"}) {
    SCOPED_TRACE(p);
    auto ctx = core::Context::Background().WithTimeout(300ms);
    auto start = std::chrono::steady_clock::now();
    auto g = Fetch(*c, ctx, srv.URL(p));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(g.Res);
    EXPECT_TRUE(g.Res.error().Is(core::Errc::DeadlineExceeded)) << g.Res.error().Text();
    EXPECT_EQ(g.Res.error().Text(), "Get \"" + srv.URL(p) + "\": context deadline exceeded");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
  }
}

TEST(HttpClient, AContextAlreadyDoneSendsNothing) {
  HttpServer srv;
  srv.SetBody("/x", "x");
  auto ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  auto g = Fetch(*platform::NewHttpClient(), ctx, srv.URL("/x"));
  ASSERT_FALSE(g.Res);
  EXPECT_TRUE(g.Res.error().Is(core::Errc::Canceled));
  EXPECT_EQ(srv.Count("/x"), 0);
}

TEST(HttpClient, TransportErrorsNameTheURL) {
  std::string url;
  {
    HttpServer gone;
    url = gone.URL("/x");
  }  // nothing listens on that port any more
  auto g = Fetch(*platform::NewHttpClient(), core::Context::Background(), url);
  ASSERT_FALSE(g.Res);
  EXPECT_TRUE(g.Res.error().Text().starts_with("Get \"" + url + "\": ")) << g.Res.error().Text();
  EXPECT_FALSE(g.Res.error().Is(core::Errc::Canceled));

  HttpServer srv;
  srv.SetReply("/short", HttpReply().WithBody("only this").DeclaredLength(1000));
  g = Fetch(*platform::NewHttpClient(), core::Context::Background(), srv.URL("/short"));
  ASSERT_FALSE(g.Res);
  EXPECT_TRUE(g.Res.error().Text().starts_with("Get \"" + srv.URL("/short") + "\": ")) << g.Res.error().Text();
}

TEST(HttpClient, KeepsConnectionsAliveAcrossRequests) {
  HttpServer srv;
  srv.SetBody("/a", "a");
  auto c = platform::NewHttpClient();
  for (int i = 0; i < 5; ++i) {
    auto g = Fetch(*c, core::Context::Background(), srv.URL("/a"));
    ASSERT_TRUE(g.Res) << g.Res.error().Text();
  }
  EXPECT_EQ(srv.Count("/a"), 5);
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(HttpClient, ConcurrentRequestsOnOneClient) {
  HttpServer srv;
  std::string body = RandomBytes(200 * 1024, 7);
  srv.SetBody("/b", body);
  auto c = platform::DefaultHttpClient();
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto g = Fetch(*c, core::Context::Background(), srv.URL("/b"));
        if (g.Res && g.Res->Status == 200 && g.Body == body) ++good;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 40);
}

TEST(HttpClient, TlsWithTheTestCertificate) {
  if (!testing_support::kServersHaveTls) GTEST_SKIP() << testing_support::kNoTls;
  HttpServer srv(HttpServer::kTls);
  srv.SetBody("/secure", "secret page");
  auto g = Fetch(*platform::NewHttpClient(srv.CaFile().string()), core::Context::Background(), srv.URL("/secure"));
  ASSERT_TRUE(g.Res) << g.Res.error().Text();
  EXPECT_EQ(g.Res->StatusText, "200 OK");
  EXPECT_EQ(g.Body, "secret page");

  // "localhost" is named by the certificate too.
  std::string local = "https://localhost:" + std::to_string(srv.Port()) + "/secure";
  g = Fetch(*platform::NewHttpClient(srv.CaFile().string()), core::Context::Background(), local);
  ASSERT_TRUE(g.Res) << g.Res.error().Text();
}

TEST(HttpClient, TlsRefusedWithoutTheTestCertificate) {
  if (!testing_support::kServersHaveTls) GTEST_SKIP() << testing_support::kNoTls;
  HttpServer srv(HttpServer::kTls);
  srv.SetBody("/secure", "secret page");
  for (auto c : {platform::DefaultHttpClient(), platform::NewHttpClient()}) {
    auto g = Fetch(*c, core::Context::Background(), srv.URL("/secure"));
    ASSERT_FALSE(g.Res);
    EXPECT_TRUE(g.Res.error().Text().starts_with("Get \"" + srv.URL("/secure") + "\": ")) << g.Res.error().Text();
    EXPECT_EQ(g.Body, "");
  }
  EXPECT_EQ(srv.Count("/secure"), 0);
}

TEST(HttpClient, UnreadableExtraCertificateFailsEveryRequest) {
  HttpServer srv;
  srv.SetBody("/x", "x");
  auto g = Fetch(*platform::NewHttpClient("/nonexistent/ca.pem"), core::Context::Background(), srv.URL("/x"));
  ASSERT_FALSE(g.Res);
  EXPECT_TRUE(g.Res.error().Text().starts_with("Get \"" + srv.URL("/x") + "\": read CA file: ")) << g.Res.error().Text();
}

// Sets an environment variable (or removes it, for nothing) for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(name, value);
  }
  ~ScopedEnv() { Set(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable.
    _putenv_s(name, value ? value->c_str() : "");
#else
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, ThroughAConnectProxyTheStatusIsTheServers) {
  if (!testing_support::kServersHaveTls) GTEST_SKIP() << testing_support::kNoTls;
  HttpServer srv(HttpServer::kTls);
  srv.SetBody("/ok", "fine");
  srv.SetStatus("/gone", 404, {}, R"({"version":"9"})");
  const std::string authority = "127.0.0.1:" + std::to_string(srv.Port());
  ConnectProxy proxy;
  struct Case {
    std::string Path;
    int Status;
    std::string Text;
    std::string Body;
  } cases[] = {
      {"/ok", 200, "200 OK", "fine"},
      {"/gone", 404, "404 Not Found", R"({"version":"9"})"},
  };
  auto check = [&](platform::HttpClient& c) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.Path);
      std::size_t before = proxy.Targets().size();
      auto g = Fetch(c, core::Context::Background(), srv.URL(k.Path));
      ASSERT_TRUE(g.Res) << g.Res.error().Text();
      EXPECT_EQ(g.Res->Status, k.Status);
      EXPECT_EQ(g.Res->StatusText, k.Text);
      // The head handed on before the body is the server's too.
      EXPECT_EQ(g.Head.Status, k.Status);
      EXPECT_EQ(g.Head.StatusText, k.Text);
      EXPECT_EQ(g.Body, k.Body);
      EXPECT_EQ(g.Heads, 1);
      // Each client opens its tunnel once and keeps it.
      auto targets = proxy.Targets();
      ASSERT_FALSE(targets.empty());
      EXPECT_LE(targets.size(), before + 1);
      EXPECT_EQ(targets.back(), authority);
    }
  };
  {
    SCOPED_TRACE("proxy option");
    platform::HttpClientOptions o;
    o.ExtraCaFile = srv.CaFile().string();
    o.Proxy = proxy.URL();
    check(*platform::NewHttpClient(o));
  }
  {
    SCOPED_TRACE("proxy from the environment");
    ScopedEnv https("https_proxy", proxy.URL()), all("all_proxy", std::nullopt), no("no_proxy", std::nullopt),
        noUpper("NO_PROXY", std::nullopt);
    std::size_t before = proxy.Targets().size();
    check(*platform::NewHttpClient(srv.CaFile().string()));
    EXPECT_GT(proxy.Targets().size(), before);
  }
}

// Debian's tinyproxy with a login (Basic): the proxy URL's user and password answer its 407,
// plain and through a CONNECT tunnel, from the option or the environment, and reach the proxy only.
TEST(HttpClient, AProxyLoginIsAnsweredFromTheProxyURL) {
  testing_support::TinyProxy proxy("BasicAuth proxyuser pr0xy-pw");
  ASSERT_TRUE(proxy.Ok()) << "tinyproxy did not start (scripts/install-deps.sh installs it)";
  HttpServer plain, tls(HttpServer::kTls);
  plain.SetBody("/doc", "plain");
  tls.SetBody("/doc", "tunnelled");
  const std::string good = "http://proxyuser:pr0xy-pw@127.0.0.1:" + std::to_string(proxy.Port());
  struct Case {
    const char* Name;
    HttpServer& Srv;
    std::string Option;
    std::map<std::string, std::string> Env;
    std::string Body;  // empty: refused
  } cases[] = {
      {"http_proxy", plain, "", {{"http_proxy", good}}, "plain"},
      {"https_proxy, tunnelled", tls, "", {{"https_proxy", good}}, "tunnelled"},
      {"the option, tunnelled", tls, good, {}, "tunnelled"},
      {"no credentials", plain, proxy.URL(), {}, ""},
      {"no credentials, tunnelled", tls, proxy.URL(), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing_support::ProxyEnv env(c.Env);
    c.Srv.ClearLog();
    platform::HttpClientOptions o;
    o.ExtraCaFile = tls.CaFile().string();
    o.Proxy = c.Option;
    auto g = Fetch(*platform::NewHttpClient(o), core::Context::Background().WithTimeout(20s), c.Srv.URL("/doc"));
    if (c.Body.empty()) {
      // The proxy's refusal: its 407 for a plain request, a failed tunnel otherwise.
      if (g.Res) EXPECT_EQ(g.Res->Status, 407);
      else EXPECT_NE(g.Res.error().Text().find("407"), std::string::npos) << g.Res.error().Text();
      EXPECT_EQ(c.Srv.Requests().size(), 0u);
      continue;
    }
    ASSERT_TRUE(g.Res) << g.Res.error().Text() << "\n" << proxy.Log();
    EXPECT_EQ(g.Res->Status, 200);
    EXPECT_EQ(g.Body, c.Body);
    ASSERT_EQ(c.Srv.Requests().size(), 1u);
    EXPECT_EQ(c.Srv.Requests()[0].Header("Proxy-Authorization"), "");
    EXPECT_EQ(c.Srv.Requests()[0].Header("Authorization"), "");
  }
}

TEST(HttpClient, AQuietTransferFailsAsStalled) {
  HttpServer srv;
  srv.SetReply("/no-answer", HttpReply().Stalled(HttpReply::StallPoint::BeforeHeaders));
  srv.SetReply("/head-only", HttpReply().WithBody("never sent").Stalled(HttpReply::StallPoint::AfterHeaders));
  srv.SetReply("/part", HttpReply().WithBody(std::string(10000, 'y')).Stalled(HttpReply::StallPoint::AfterBytes, 5000));
  // Slow but never quiet for a whole period: it goes on past the stall period.
  std::string slow(8 * 512, 's');
  srv.SetReply("/slow", HttpReply().WithBody(slow).Paced(512, 250ms));
  platform::HttpClientOptions o;
  o.StallTimeout = 1s;
  auto c = platform::NewHttpClient(o);
  for (const char* p : {"/no-answer", "/head-only", "/part"}) {
    SCOPED_TRACE(p);
    // The deadline only keeps a missing stall limit from hanging the test.
    auto ctx = core::Context::Background().WithTimeout(20s);
    auto g = Fetch(*c, ctx, srv.URL(p));
    ASSERT_FALSE(g.Res);
    EXPECT_FALSE(g.Res.error().Is(core::Errc::DeadlineExceeded)) << g.Res.error().Text();
    EXPECT_EQ(g.Res.error().Text(), "Get \"" + srv.URL(p) + "\": stalled: no data for 1 s");
  }
  auto g = Fetch(*c, core::Context::Background().WithTimeout(20s), srv.URL("/slow"));
  ASSERT_TRUE(g.Res) << g.Res.error().Text();
  EXPECT_EQ(g.Body, slow);
}

TEST(HttpClient, ErrorTextsMaskThePassword) {
  HttpServer srv;
  srv.SetReply("/hang", HttpReply().Stalled(HttpReply::StallPoint::BeforeHeaders));
  std::string refused;
  {
    HttpServer gone;
    refused = "http://ann:secret@127.0.0.1:" + std::to_string(gone.Port()) + "/x";
  }
  const std::string hang = "http://ann:secret@127.0.0.1:" + std::to_string(srv.Port()) + "/hang";
  auto c = platform::NewHttpClient();
  auto g = Fetch(*c, core::Context::Background(), refused);
  ASSERT_FALSE(g.Res);
  EXPECT_TRUE(g.Res.error().Text().starts_with("Get \"http://ann:xxxxx@127.0.0.1:")) << g.Res.error().Text();
  EXPECT_EQ(g.Res.error().Text().find("secret"), std::string::npos) << g.Res.error().Text();

  g = Fetch(*c, core::Context::Background().WithTimeout(200ms), hang);
  ASSERT_FALSE(g.Res);
  EXPECT_EQ(g.Res.error().Text(),
            "Get \"http://ann:xxxxx@127.0.0.1:" + std::to_string(srv.Port()) + "/hang\": context deadline exceeded");
  // The server still got the credentials: only the texts are masked.
  ASSERT_EQ(srv.Count("/hang"), 1);
  EXPECT_EQ(srv.Requests().back().Header("Authorization"), "Basic YW5uOnNlY3JldA==");
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string In;
    std::string Hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& k : cases) {
    platform::Sha256 h;
    h.Update(k.In);
    EXPECT_EQ(h.FinishHex(), k.Hex);
  }
  // A million "a" fed in uneven pieces; the object is reusable after Finish.
  platform::Sha256 h;
  h.Update("x");
  h.Finish();
  std::string a(1000000, 'a');
  for (std::size_t off = 0; off < a.size(); off += 7919) h.Update(std::string_view(a).substr(off, 7919));
  EXPECT_EQ(h.FinishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
