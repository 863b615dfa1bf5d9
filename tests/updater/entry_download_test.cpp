// Resumed downloads against real servers and files: a transfer that breaks off keeps its part,
// and the next update hashes that part and asks only for the rest; a server without ranges, a
// spoiled part and a killed process still end in the right files, fetched whole at most once more.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "support/fault_proxy.h"
#include "support/tempdir.h"

namespace {

using namespace updater_test::names;
using testing_support::FaultProxy;
using updater::Progress;

constexpr std::size_t kBig = 3 << 20;
const std::string kBigPath = std::string(kFilesPrefix) + "data/big.bin";

// Version 1 installed, version 2 served; downloads go through a relay that can cut them.
struct Scene {
  TempDir Dir{"resume"};
  HttpServer Srv;
  FaultProxy Proxy{Srv.Port()};
  Release V1{"1", {{"a.txt", "old a"}, {"data/big.bin", RandomBytes(kBig, 1)}}};
  Release V2{"2", {{"a.txt", "new a"}, {"data/big.bin", RandomBytes(kBig, 2)}}};
  const std::string& Big = V2.Content.at("data/big.bin");

  Scene() {
    V1.Install(Dir.Path());
    V2.Serve(Srv);
  }
  updater::Updater Updater(int streams = 1) const {
    auto u = updater_test::MakeUpdater(Dir.Path(), Srv);
    u.ManifestURL = Proxy.URL("http", kManifestPath);
    u.Client = platform::NewHttpClient();
    u.Streams = streams;
    return u;
  }
  core::Status CheckAndApply(const updater::Updater& u, const updater::ProgressFn& progress = nullptr) const {
    auto ctx = core::Context::Background().WithTimeout(60s);
    auto res = u.Check(ctx, nullptr);
    if (!res) return core::Fail(res.error());
    if (auto st = u.EnsureCleanState(res->Changed); !st) return st;
    return u.Apply(ctx, *res, progress);
  }
  // The first try, cut after about a third of the big file: its part stays behind. Its client
  // goes with it, so that no connection that carries the cut is used again.
  std::size_t BreakOff(int streams = 1) {
    Proxy.SetFaults({.Cut = FaultProxy::Cut::Reset, .CutAfter = 1 << 20});
    EXPECT_FALSE(CheckAndApply(Updater(streams)));
    Proxy.SetFaults({});
    const std::string part = Dir.Read("data/big.bin.new");
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), Big.size());
    EXPECT_TRUE(Big.starts_with(part));
    return part.size();
  }
  // The Range headers of the requests for the big file, in order ("" for none).
  std::vector<std::string> BigRanges() const {
    std::vector<std::string> out;
    for (const auto& r : Srv.Requests())
      if (r.Path == kBigPath) out.push_back(r.Header("Range"));
    return out;
  }
  void ExpectInstalled(const Release& r) const {
    for (const auto& [p, c] : r.Content) EXPECT_TRUE(Dir.Read(p) == c) << p << " differs from version " << r.Manifest.Version;
    EXPECT_EQ(Dir.Read("version.txt"), r.Manifest.Version + "\n");
    EXPECT_TRUE(updater_test::NewFiles(Dir.Path()).empty());
  }
};

TEST(Resume, ACutDownloadContinuesFromItsPart) {
  for (int streams : {1, 4}) {
    SCOPED_TRACE(streams);
    Scene s;
    const std::size_t kept = s.BreakOff(streams);
    auto u = s.Updater(streams);

    s.Srv.ClearLog();
    const auto before = s.Proxy.BytesToClients();
    std::vector<std::int64_t> bigDone;  // BytesDone of the reports for the big file
    auto st = s.CheckAndApply(u, [&](const Progress& p) {
      if (p.Stage == "downloading" && p.CurrentFile == "data/big.bin") bigDone.push_back(p.BytesDone);
    });
    ASSERT_TRUE(st) << st.error().Text();
    s.ExpectInstalled(s.V2);
    EXPECT_EQ(s.BigRanges(), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
    // Only the rest crossed the wire (the manifest and a.txt are small).
    EXPECT_LT(s.Proxy.BytesToClients() - before, kBig - kept + 64 * 1024);
    // The kept part counts as done as soon as the file starts: the report after the file's
    // first is that much further.
    ASSERT_GE(bigDone.size(), 2u);
    EXPECT_GE(bigDone[1] - bigDone[0], static_cast<std::int64_t>(kept));
  }
}

TEST(Resume, AServerWithoutRangesSendsTheWholeFileOnce) {
  Scene s;
  const std::size_t kept = s.BreakOff();
  auto u = s.Updater();
  s.Srv.IgnoreRanges(true);
  s.Srv.ClearLog();
  ASSERT_TRUE(s.CheckAndApply(u));
  s.ExpectInstalled(s.V2);
  EXPECT_EQ(s.BigRanges(), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
}

// Bytes of the part changed on the disk between the two tries: the digest of the joined file is
// wrong, and the file is fetched whole once more.
TEST(Resume, ASpoiledPartIsFetchedWholeOnceMore) {
  Scene s;
  const std::size_t kept = s.BreakOff();
  auto u = s.Updater();
  std::string part = s.Dir.Read("data/big.bin.new");
  part[kept / 2] = static_cast<char>(part[kept / 2] ^ 0x5a);
  ASSERT_TRUE(core::WriteFile(s.Dir / "data/big.bin.new", part, fs::perms(0644)));
  s.Srv.ClearLog();
  ASSERT_TRUE(s.CheckAndApply(u));
  s.ExpectInstalled(s.V2);
  EXPECT_EQ(s.BigRanges(), (std::vector<std::string>{"bytes=" + std::to_string(kept) + "-", ""}));
}

// A server that keeps ranges but now serves other bytes fails the digest twice: the update stops
// as any wrong digest stops it, with nothing kept.
TEST(Resume, AFileThatFailsTwiceEndsTheUpdate) {
  Scene s;
  const std::size_t kept = s.BreakOff();
  auto u = s.Updater();
  s.Srv.SetBody(kBigPath, RandomBytes(kBig, 3));
  s.Srv.ClearLog();
  auto st = s.CheckAndApply(u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("download data/big.bin: sha256 mismatch: got ")) << st.error().Text();
  EXPECT_EQ(s.BigRanges(), (std::vector<std::string>{"bytes=" + std::to_string(kept) + "-", ""}));
  EXPECT_FALSE(fs::exists(s.Dir / "data/big.bin.new"));
  EXPECT_EQ(s.Dir.Read("data/big.bin"), s.V1.Content.at("data/big.bin"));
  EXPECT_EQ(s.Dir.Read("version.txt"), "1\n");
}

// Which leftovers the clean-up before an update keeps: only a part shorter than a listed entry.
TEST(Resume, CleanUpKeepsOnlyPartsOfTheUpdate) {
  Scene s;
  auto u = s.Updater();
  s.Dir.Write("data/big.bin.new", s.Big.substr(0, 1000));       // a part: kept
  s.Dir.Write("a.txt.new", "new a plus more bytes than a.txt");  // as long as its entry or longer
  s.Dir.Write("gone.txt.new", "x");                              // no entry: not the updater's
  s.Dir.Write("sub/empty.bin.new", "");
  auto res = u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_TRUE(u.EnsureCleanState(res->Changed));
  auto left = updater_test::NewFiles(s.Dir.Path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"data/big.bin.new", "gone.txt.new", "sub/empty.bin.new"}));
  fs::remove(s.Dir / "gone.txt.new");
  fs::remove(s.Dir / "sub/empty.bin.new");
  // The update continues the part and fetches the other file whole.
  s.Srv.ClearLog();
  ASSERT_TRUE(u.Apply(core::Context::Background(), *res, nullptr));
  s.ExpectInstalled(s.V2);
  EXPECT_EQ(s.BigRanges(), std::vector<std::string>{"bytes=1000-"});
  for (const auto& r : s.Srv.Requests())
    if (r.Path != kBigPath) EXPECT_EQ(r.Header("Range"), "") << r.Path;
}

// The process killed while the big file is written (a real SIGKILL, in the updater helper): a
// fresh process continues from what reached the file.
TEST(Resume, AKilledUpdateContinuesInTheNextProcess) {
  TempDir dir("resume-kill");
  const fs::path base = dir / "game";
  const Release v1("1", {{"big.bin", RandomBytes(kBig, 1)}});
  const Release v2("2", {{"big.bin", RandomBytes(kBig, 2)}});
  v1.Install(base);
  HttpServer srv;
  v2.Serve(srv);
  const std::string url = srv.URL(kManifestPath);
  constexpr long long kKillAt = 1'500'000;

  auto killed = updater_test::RunProgram(UPDATER_HELPER, {"apply", base.string(), url},
                                         {"UPDATER_HELPER_KILL=write:" + std::to_string(kKillAt)});
  ASSERT_FALSE(killed.Exited) << killed.Err;
  ASSERT_EQ(killed.Signal, SIGKILL);
  ASSERT_EQ(fs::file_size(base / "big.bin.new"), static_cast<std::uintmax_t>(kKillAt));

  srv.ClearLog();
  auto again = updater_test::RunProgram(UPDATER_HELPER, {"apply", base.string(), url});
  ASSERT_TRUE(again.Exited && again.Code == 0) << again.Err;
  EXPECT_EQ(dir.Read("game/big.bin"), v2.Content.at("big.bin"));
  EXPECT_EQ(dir.Read("game/version.txt"), "2\n");
  EXPECT_TRUE(updater_test::NewFiles(base).empty());
  std::vector<std::string> ranges;
  for (const auto& r : srv.Requests())
    if (r.Path == std::string(kFilesPrefix) + "big.bin") ranges.push_back(r.Header("Range"));
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(kKillAt) + "-"});
}

}  // namespace
