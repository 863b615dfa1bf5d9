// The update through a spoiled network (a fault-injecting relay between the updater and the
// loopback server): a slow network still gives a correct installation; a broken one gives a named
// error and leaves the installation and its records as they were, and the next try succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/format.h"
#include "fixture.h"
#include "support/fault_proxy.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FaultProxy;
using testing_support::HttpServer;
using testing_support::TempDir;
using updater_test::kManifestPath;
using updater_test::MakeUpdater;
using updater_test::NewFiles;
using updater_test::Release;
using Clock = std::chrono::steady_clock;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Version 1 installed, version 2 published: a small file before the big one in manifest order
// and one after it, so that a failure in the big file leaves one finished ".new" file behind and
// one file never started.
struct Scene {
  TempDir Dir{"netfaults"};
  HttpServer Srv;
  Release V1{"1.0.0", {{"a.txt", "old a"}, {"data/big.bin", RandomBytes(3 << 20, 1)}, {"sub/z.dat", "old z"}}};
  Release V2{"2.0.0", {{"a.txt", "new a"}, {"data/big.bin", RandomBytes(3 << 20, 2)}, {"sub/z.dat", "new z"}}};
  std::string LocalManifest, LocalVersion;

  Scene() {
    V1.Install(Dir.Path());
    V2.Serve(Srv);
    LocalManifest = Dir.Read("manifest.local.json");
    LocalVersion = Dir.Read("version.txt");
  }
  // An updater whose requests all go to url's host (the manifest, and the files beside it).
  updater::Updater Via(const std::string& manifestURL) const {
    auto u = MakeUpdater(Dir.Path(), Srv);
    u.ManifestURL = manifestURL;
    u.Client = platform::NewHttpClient();  // no connection shared with another case
    return u;
  }
  void ExpectInstalled(const Release& r) const {
    for (const auto& [p, c] : r.Content) EXPECT_TRUE(Dir.Read(p) == c) << p << " differs from version " << r.Manifest.Version;
  }
};

core::Status CheckAndApply(const updater::Updater& u, const core::Context& ctx) {
  auto res = u.Check(ctx, nullptr);
  if (!res) return core::Fail(res.error());
  if (res->Changed.size() != 3) return core::Failf("check listed %d files", static_cast<int>(res->Changed.size()));
  return u.Apply(ctx, *res, nullptr);
}

TEST(NetworkFaults, UpdateThroughASlowNetworkInstallsCorrectly) {
  struct Case {
    const char* Name;
    FaultProxy::Faults Faults;
  } cases[] = {
      {"100 ms each way", {.Delay = 100ms}},
      {"a trickle", {.TrickleBytes = 16 << 10, .TrickleEvery = 5ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Scene s;
    FaultProxy proxy(s.Srv.Port(), c.Faults);
    auto u = s.Via(proxy.URL("http", kManifestPath));
    core::ScopedContext ctx(core::Context::Background().WithTimeout(60s));
    auto st = CheckAndApply(u, ctx);
    ASSERT_TRUE(st) << st.error().Text();
    s.ExpectInstalled(s.V2);
    EXPECT_EQ(updater::LoadLocalVersion(s.Dir / "version.txt").value_or(""), "2.0.0");
    EXPECT_TRUE(NewFiles(s.Dir.Path()).empty());
    EXPECT_GT(proxy.BytesToClients(), 3u << 20);  // the downloads really went through the relay
  }
}

// A connection that breaks or goes silent in the middle of the big file. Silence has no limit of
// its own during an update, so the case gives the update a deadline.
TEST(NetworkFaults, BrokenDownloadChangesNothingAndTheNextTrySucceeds) {
  struct Case {
    const char* Name;
    FaultProxy::Faults Faults;
    bool Deadline;      // the update ends by its deadline
    const char* Cause;  // the end of the error text
  } cases[] = {
      {"reset in the middle of a file", {.Cut = FaultProxy::Cut::Reset, .CutAfter = 1 << 20}, false,
       "Connection reset by peer"},
      {"closed after part of the body", {.Cut = FaultProxy::Cut::Close, .CutAfter = 1 << 20}, false,
       "bytes remaining to read"},
      {"silent in the middle of a file", {.Cut = FaultProxy::Cut::Freeze, .CutAfter = 1 << 20}, true,
       "context deadline exceeded"},
      {"accepts and never answers", {.BlackHole = true}, true, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Scene s;
    // The check goes straight to the server; the downloads go through the relay.
    auto direct = s.Via(s.Srv.URL(kManifestPath));
    auto res = direct.Check(core::Context::Background().WithTimeout(30s), nullptr);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->Changed.size(), 3u);

    FaultProxy proxy(s.Srv.Port(), c.Faults);
    auto broken = s.Via(proxy.URL("http", kManifestPath));
    const auto deadline = Clock::now() + (c.Deadline ? 1500ms : 30s);
    auto st = broken.Apply(core::Context::Background().WithDeadline(deadline), *res, nullptr);
    const auto late = Clock::now() - deadline;
    ASSERT_FALSE(st);
    const std::string& text = st.error().Text();
    const std::string want = c.Faults.BlackHole ? "download a.txt: " : "download data/big.bin: ";
    EXPECT_EQ(text.substr(0, want.size()), want) << text;
    EXPECT_TRUE(text.ends_with(c.Cause)) << text;
    EXPECT_EQ(st.error().Is(core::Errc::DeadlineExceeded), c.Deadline) << text;
    EXPECT_LT(late, 2s) << "did not end by its deadline";

    // Nothing installed changed, the records still name version 1, and the broken file keeps
    // the part that arrived (a finished one before it stays until the next clean-up).
    s.ExpectInstalled(s.V1);
    EXPECT_EQ(s.Dir.Read("manifest.local.json"), s.LocalManifest);
    EXPECT_EQ(s.Dir.Read("version.txt"), s.LocalVersion);
    auto leftovers = NewFiles(s.Dir.Path());
    std::sort(leftovers.begin(), leftovers.end());
    const std::vector<std::string> kept{"a.txt.new", "data/big.bin.new"};
    EXPECT_EQ(leftovers, c.Faults.BlackHole ? std::vector<std::string>{} : kept);
    if (!c.Faults.BlackHole) {
      const std::string part = s.Dir.Read("data/big.bin.new");
      EXPECT_LT(part.size(), s.V2.Content.at("data/big.bin").size());
      EXPECT_TRUE(s.V2.Content.at("data/big.bin").starts_with(part));
    }

    // The next check offers the same update, which now goes through.
    proxy.SetFaults({});
    auto again = s.Via(proxy.URL("http", kManifestPath));
    auto retry = CheckAndApply(again, core::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(retry) << retry.error().Text();
    s.ExpectInstalled(s.V2);
    EXPECT_EQ(updater::LoadLocalVersion(s.Dir / "version.txt").value_or(""), "2.0.0");
    EXPECT_TRUE(NewFiles(s.Dir.Path()).empty());
  }
}

// The check against a peer that accepts the connection and never answers, or answers the
// manifest only in part.
TEST(NetworkFaults, CheckEndsWithANamedErrorAndChangesNothing) {
  struct Case {
    const char* Name;
    FaultProxy::Faults Faults;
    bool Deadline;
    const char* Cause;
  } cases[] = {
      {"accepts and never answers", {.BlackHole = true}, true, "context deadline exceeded"},
      {"manifest cut short", {.Cut = FaultProxy::Cut::Close, .CutAfter = 300}, false, "bytes remaining to read"},
      {"manifest reset", {.Cut = FaultProxy::Cut::Reset, .CutAfter = 300}, false, "Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Scene s;
    FaultProxy proxy(s.Srv.Port(), c.Faults);
    auto u = s.Via(proxy.URL("http", kManifestPath));
    const auto deadline = Clock::now() + (c.Deadline ? 1500ms : 30s);
    auto res = u.Check(core::Context::Background().WithDeadline(deadline), nullptr);
    const auto late = Clock::now() - deadline;
    ASSERT_FALSE(res);
    const std::string& text = res.error().Text();
    EXPECT_EQ(text.substr(0, 16), "fetch manifest: ") << text;
    EXPECT_TRUE(text.ends_with(c.Cause)) << text;
    EXPECT_EQ(res.error().Is(core::Errc::DeadlineExceeded), c.Deadline) << text;
    EXPECT_LT(late, 2s) << "did not end by its deadline";
    s.ExpectInstalled(s.V1);
    EXPECT_EQ(s.Dir.Read("manifest.local.json"), s.LocalManifest);
    EXPECT_EQ(s.Dir.Read("version.txt"), s.LocalVersion);
  }
}

}  // namespace
