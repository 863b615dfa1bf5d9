// The updater's requests against servers and networks that misbehave: a proxy between it and an
// HTTPS update server, a manifest without end, a name server that never answers, and update
// URLs that carry a password.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

#include "fixture.h"
#include "support/connect_proxy.h"
#include "support/tempdir.h"

namespace {

using namespace updater_test::names;
using testing_support::ConnectProxy;

TEST(ManifestFetch, ThroughAnHttpsProxyTheServersStatusDecides) {
  if (!testing_support::kServersHaveTls) GTEST_SKIP() << testing_support::kNoTls;
  TempDir dir;
  HttpServer srv(HttpServer::kTls);
  ConnectProxy proxy;
  Release old("1.0", {{"a.txt", "alpha"}});
  old.Install(dir / "game");
  auto u = MakeUpdater(dir / "game", srv);
  platform::HttpClientOptions o;
  o.ExtraCaFile = srv.CaFile().string();
  o.Proxy = proxy.URL();
  u.Client = platform::NewHttpClient(o);

  // A missing manifest whose error page happens to decode as one.
  srv.SetStatus(kManifestPath, 404, {}, R"({"version":"9.9","files":[]})");
  auto res = u.Check(core::Context::Background(), nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "fetch manifest: HTTP 404: 404 Not Found");
  EXPECT_EQ(proxy.Targets().size(), 1u);

  // The same way, a published release is found.
  Release next("2.0", {{"a.txt", "alpha two"}});
  next.Serve(srv);
  res = u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Remote.Version, "2.0");
  ASSERT_EQ(res->Changed.size(), 1u);
  ASSERT_TRUE(u.Apply(core::Context::Background(), *res, nullptr));
  EXPECT_EQ(dir.Read("game/a.txt"), "alpha two");
}

TEST(ManifestFetch, ABodyPastTheCapFailsClearly) {
  TempDir dir;
  HttpServer srv;
  auto u = MakeUpdater(dir / "game", srv);
  // A manifest that would decode, padded past 32 MiB: with and without a declared length.
  std::string big = R"({"version":"2","files":[],"pad":")" + std::string(33 << 20, 'x') + "\"}";
  for (bool declared : {false, true}) {
    SCOPED_TRACE(declared ? "declared length" : "chunked");
    HttpReply r = HttpReply().WithBody(big, "application/json");
    if (!declared) r.ChunkedEncoding().Paced(1 << 20, 0ms);
    srv.SetReply(kManifestPath, r);
    auto res = u.Check(core::Context::Background(), nullptr);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "fetch manifest: response body larger than 32 MiB");
  }
}

// A UDP socket on a loopback address of its own, port 53, that reads queries and never answers.
struct SilentNameServer {
  int Fd = -1;
  std::string Address;
  SilentNameServer() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20 && Fd < 0; ++attempt) {
      std::string a = "127." + std::to_string(100 + rng() % 100) + "." + std::to_string(rng() % 250) + ".53";
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      ::inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
      if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        Fd = s;
        Address = a;
      } else {
        ::close(s);
      }
    }
  }
  ~SilentNameServer() {
    if (Fd >= 0) ::close(Fd);
  }
  bool GotQuery() const {
    char buf[512];
    return ::recv(Fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }
};

TEST(Resolve, TheDeadlineEndsANameLookupThatGetsNoAnswer) {
  SilentNameServer dns;
  ASSERT_GE(dns.Fd, 0) << "no loopback address free for port 53";
  TempDir dir;
  // The resolver would wait 2 x 10 s for an answer.
  auto resolv = dir.Write("resolv.conf", "nameserver " + dns.Address + "\noptions timeout:10 attempts:2\n");
  // The probe runs in a mount namespace of its own, where that file stands for /etc/resolv.conf.
  auto probe = updater_test::RunProgram(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "sh", "-c",
       R"(mount --bind "$0" /etc/resolv.conf || exit 77; exec "$1" "$2" "$3")", resolv.string(), HTTP_PROBE,
       "http://updates.unanswered-name.example/launcher/v1/manifest", "1000"},
      {"http_proxy=", "https_proxy=", "all_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=",
       "ASAN_OPTIONS=detect_leaks=0"},
      60s);
  if (probe.Exited && probe.Code == 77) GTEST_SKIP() << "cannot bind-mount resolv.conf here: " << probe.Err;
  ASSERT_FALSE(probe.TimedOut) << probe.Err;
  ASSERT_TRUE(probe.Exited) << probe.Err;
  EXPECT_EQ(probe.Code, 1) << probe.Err;
  EXPECT_NE(probe.Err.find("error=Get \"http://updates.unanswered-name.example/launcher/v1/manifest\": "
                           "context deadline exceeded"),
            std::string::npos)
      << probe.Err;
  EXPECT_TRUE(dns.GotQuery()) << "the lookup never reached the silent name server";
  // It did not hang until the resolver gave up.
  long long ms = -1;
  if (auto at = probe.Err.find("elapsed_ms="); at != std::string::npos) ms = std::atoll(probe.Err.c_str() + at + 11);
  EXPECT_GE(ms, 900) << probe.Err;
  EXPECT_LT(ms, 8000) << probe.Err;
}

TEST(Download, ErrorTextsMaskThePasswordOfTheUpdateURL) {
  TempDir dir;
  HttpServer srv;
  Release r("2", {{"a.txt", "alpha"}});
  r.Serve(srv);
  srv.Remove("/launcher/v1/files/a.txt");  // 404
  auto u = MakeUpdater(dir / "game", srv);
  const std::string withUser = "http://ann:secret@" + srv.BaseURL().substr(7);
  u.ManifestURL = withUser + kManifestPath;
  auto res = u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  auto st = u.Apply(core::Context::Background(), *res, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "download a.txt: HTTP 404 for http://ann:xxxxx@" + srv.BaseURL().substr(7) +
                                   "/launcher/v1/files/a.txt");

  // Transport errors and unusable URLs alike.
  u.ManifestURL = "http://ann:secret@127.0.0.1:1" + std::string(kManifestPath);
  res = u.Check(core::Context::Background(), nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text().find("secret"), std::string::npos) << res.error().Text();
  auto base = updater::DeriveBaseUrl("http://ann:secret@host/a b");
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().Text().find("secret"), std::string::npos) << base.error().Text();
}

}  // namespace
