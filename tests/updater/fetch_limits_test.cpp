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
  o.extraCaFile = srv.CaFile().string();
  o.proxy = proxy.URL();
  u.Client = platform::NewHttpClient(o);

  // A missing manifest whose error page happens to decode as one.
  srv.SetStatus(kManifestPath, 404, {}, R"({"version":"9.9","files":[]})");
  auto res = u.Check(core::Context::Background(), nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "fetch manifest: HTTP 404: 404 Not Found");
  EXPECT_EQ(proxy.Targets().size(), 1u);

  // The same way, a published release is found.
  Release next("2.0", {{"a.txt", "alpha two"}});
  next.Serve(srv);
  res = u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().text();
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
    HttpReply r = HttpReply().Body(big, "application/json");
    if (!declared) r.Chunked().Paced(1 << 20, 0ms);
    srv.SetReply(kManifestPath, r);
    auto res = u.Check(core::Context::Background(), nullptr);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "fetch manifest: response body larger than 32 MiB");
  }
}

// A UDP socket on a loopback address of its own, port 53, that reads queries and never answers.
struct SilentNameServer {
  int fd = -1;
  std::string address;
  SilentNameServer() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
      std::string a = "127." + std::to_string(100 + rng() % 100) + "." + std::to_string(rng() % 250) + ".53";
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      ::inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
      if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        fd = s;
        address = a;
      } else {
        ::close(s);
      }
    }
  }
  ~SilentNameServer() {
    if (fd >= 0) ::close(fd);
  }
  bool GotQuery() const {
    char buf[512];
    return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }
};

TEST(Resolve, TheDeadlineEndsANameLookupThatGetsNoAnswer) {
  SilentNameServer dns;
  ASSERT_GE(dns.fd, 0) << "no loopback address free for port 53";
  TempDir dir;
  // The resolver would wait 2 x 10 s for an answer.
  auto resolv = dir.Write("resolv.conf", "nameserver " + dns.address + "\noptions timeout:10 attempts:2\n");
  // The probe runs in a mount namespace of its own, where that file stands for /etc/resolv.conf.
  auto probe = updater_test::RunProgram(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "sh", "-c",
       R"(mount --bind "$0" /etc/resolv.conf || exit 77; exec "$1" "$2" "$3")", resolv.string(), HTTP_PROBE,
       "http://updates.unanswered-name.example/launcher/v1/manifest", "1000"},
      {"http_proxy=", "https_proxy=", "all_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=",
       "ASAN_OPTIONS=detect_leaks=0"},
      60s);
  if (probe.exited && probe.code == 77) GTEST_SKIP() << "cannot bind-mount resolv.conf here: " << probe.err;
  ASSERT_FALSE(probe.timedOut) << probe.err;
  ASSERT_TRUE(probe.exited) << probe.err;
  EXPECT_EQ(probe.code, 1) << probe.err;
  EXPECT_NE(probe.err.find("error=Get \"http://updates.unanswered-name.example/launcher/v1/manifest\": "
                           "context deadline exceeded"),
            std::string::npos)
      << probe.err;
  EXPECT_TRUE(dns.GotQuery()) << "the lookup never reached the silent name server";
  // It did not hang until the resolver gave up.
  long long ms = -1;
  if (auto at = probe.err.find("elapsed_ms="); at != std::string::npos) ms = std::atoll(probe.err.c_str() + at + 11);
  EXPECT_GE(ms, 900) << probe.err;
  EXPECT_LT(ms, 8000) << probe.err;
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
  ASSERT_TRUE(res) << res.error().text();
  auto st = u.Apply(core::Context::Background(), *res, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "download a.txt: HTTP 404 for http://ann:xxxxx@" + srv.BaseURL().substr(7) +
                                   "/launcher/v1/files/a.txt");

  // Transport errors and unusable URLs alike.
  u.ManifestURL = "http://ann:secret@127.0.0.1:1" + std::string(kManifestPath);
  res = u.Check(core::Context::Background(), nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().find("secret"), std::string::npos) << res.error().text();
  auto base = updater::deriveBaseURL("http://ann:secret@host/a b");
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().text().find("secret"), std::string::npos) << base.error().text();
}

}  // namespace
