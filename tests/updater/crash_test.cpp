// Crash safety: an update killed with SIGKILL at a few hundred points spread over a whole run (the
// reads and digests of the check, the downloads, the commit's renames, the writes of the local
// manifest and version) never leaves a half-written installed file, and the next run in a fresh
// process finishes it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "delta/delta.h"
#include "fixture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HttpServer;
using testing_support::TempDir;
using updater_test::Release;
using updater_test::RunProgram;

std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// n points spread evenly over 1..total (all of them when there are fewer).
std::vector<long long> Spread(long long total, long long n, long long from = 1) {
  std::vector<long long> out;
  if (total < from) return out;
  if (n >= total - from + 1 || n < 2) {
    for (long long i = from; i <= total; ++i) out.push_back(i);
    return out;
  }
  for (long long i = 0; i < n; ++i) out.push_back(from + (total - from) * i / (n - 1));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct Phases {
  std::atomic<int> PartialDownload{0}, MixedInstall{0}, RecordBeforeVersion{0}, LeftTemporary{0};
};

// One kill at point, checked, then a fresh run that must finish the update.
void KillAndRecover(const std::string& point, const Release& v1, const Release& v2, const std::string& url,
                    Phases& seen) {
  SCOPED_TRACE(point);
  TempDir dir("crash");
  fs::path base = dir / "game";
  v1.Install(base);

  auto killed = RunProgram(UPDATER_HELPER, {"apply", base.string(), url}, {"UPDATER_HELPER_KILL=" + point});
  ASSERT_FALSE(killed.Exited) << "the kill point was never reached: " << killed.Err;
  ASSERT_EQ(killed.Signal, SIGKILL);

  // Every installed file holds its old or its new content, whole; a new file may be absent.
  int atNew = 0, atOld = 0;
  std::set<std::string> paths;
  for (const auto& [p, c] : v1.Content) paths.insert(p);
  for (const auto& [p, c] : v2.Content) paths.insert(p);
  for (const auto& p : paths) {
    std::string got = dir.Read(fs::path("game") / p);
    bool isOld = v1.Content.contains(p) && got == v1.Content.at(p);
    bool isNew = v2.Content.contains(p) && got == v2.Content.at(p);
    bool absentNew = !v1.Content.contains(p) && got == "<missing>";
    EXPECT_TRUE(isOld || isNew || absentNew) << p << " holds " << got.size() << " other bytes";
    if (v1.Content.contains(p) && v2.Content.contains(p) && v1.Content.at(p) != v2.Content.at(p)) {
      atNew += isNew && !isOld;
      atOld += isOld && !isNew;
    }
  }
  if (atNew && atOld) ++seen.MixedInstall;
  for (const auto& n : updater_test::NewFiles(base)) {
    std::string target = n.substr(0, n.size() - 4);
    if (v2.Content.contains(target) && fs::file_size(base / n) < v2.Content.at(target).size()) ++seen.PartialDownload;
  }
  for (const char* tmp : {"game/manifest.local.json.tmp", "game/version.txt.tmp"})
    if (fs::exists(dir / tmp)) ++seen.LeftTemporary;

  // The record changes only after every file is in place, the version last.
  std::string record = dir.Read("game/manifest.local.json");
  std::string version = dir.Read("game/version.txt");
  ASSERT_TRUE(record == updater::EncodeManifest(v1.Manifest) || record == updater::EncodeManifest(v2.Manifest));
  ASSERT_TRUE(version == "1\n" || version == "2\n");
  if (record == updater::EncodeManifest(v2.Manifest)) {
    EXPECT_EQ(atOld, 0);
    for (const auto& [p, c] : v2.Content) EXPECT_TRUE(dir.Read(fs::path("game") / p) == c) << p;
    if (version == "1\n") ++seen.RecordBeforeVersion;
  } else {
    EXPECT_EQ(version, "1\n");
  }

  // A fresh process: clean-up, check, apply, and a second check that must find nothing to do.
  auto again = RunProgram(UPDATER_HELPER, {"apply", base.string(), url});
  ASSERT_TRUE(again.Exited) << again.Err;
  ASSERT_EQ(again.Code, 0) << again.Err;
  for (const auto& e : v2.Manifest.Entries()) {
    auto sum = updater::FileShA256(base / e.Path);
    ASSERT_TRUE(sum) << e.Path;
    EXPECT_EQ(*sum, e.SHA256) << e.Path;
  }
  EXPECT_EQ(dir.Read("game/manifest.local.json"), updater::EncodeManifest(v2.Manifest));
  EXPECT_EQ(dir.Read("game/version.txt"), "2\n");
  EXPECT_TRUE(updater_test::NewFiles(base).empty());
  EXPECT_FALSE(fs::exists(dir / "game/manifest.local.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "game/version.txt.tmp"));
}

// A whole run of the update from v1, measured: how many events and bytes of each kind it has.
// err receives the run's standard error.
std::map<std::string, long long> MeasuredRun(const Release& v1, const std::string& url, std::string& err) {
  TempDir measure("crash-measure");
  v1.Install(measure / "game");
  auto full = RunProgram(UPDATER_HELPER, {"apply", (measure / "game").string(), url},
                         {"UPDATER_HELPER_TALLY=" + (measure / "tally").string()});
  err = full.Err;
  std::map<std::string, long long> tally;
  EXPECT_TRUE(full.Exited && full.Code == 0) << full.Err;
  if (!full.Exited || full.Code != 0) return tally;
  std::istringstream in(measure.Read("tally"));
  std::string kind;
  long long n = 0;
  while (in >> kind >> n) tally[kind] = n;
  return tally;
}

// Kill points, "kind:n": the n'th event (or byte) of that kind.
struct KillPoints {
  std::vector<std::string> List;
  void Add(const std::string& kind, const std::vector<long long>& at) {
    for (long long n : at) List.push_back(kind + ":" + std::to_string(n));
  }
};

// Kills an update at each point and checks that the next run finishes it; two processes at a
// time keep the run short without crowding a small machine.
void KillAtEach(const KillPoints& points, const Release& v1, const Release& v2, const std::string& url,
                Phases& seen) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < points.List.size();) KillAndRecover(points.List[i], v1, v2, url, seen);
  };
  std::thread other(worker);
  worker();
  other.join();
}

TEST(CrashSafety, KilledAnywhereTheNextRunFinishesTheUpdate) {
  // The launcher's own file is read and hashed by every check and is the same in both releases.
  const std::string launcher = Bytes(200000, 7);
  const Release v1("1", {{"launcher.exe", launcher},
                         {"a.txt", Bytes(40000, 1)},
                         {"sub/b.bin", Bytes(100000, 2)},
                         {"c.dat", Bytes(10000, 3)},
                         {"d.txt", "d one"},
                         {"g/h/i.bin", Bytes(30000, 5)}});
  const Release v2("2", {{"launcher.exe", launcher},
                         {"a.txt", Bytes(80000, 11)},
                         {"sub/b.bin", Bytes(150000, 12)},
                         {"c.dat", Bytes(10000, 3)},
                         {"d.txt", "d two"},
                         {"new dir/e.bin", Bytes(120000, 14)},
                         {"f.txt", "f"},
                         {"g/h/i.bin", Bytes(60000, 15)}});
  HttpServer srv;
  v2.Serve(srv);
  const std::string url = srv.URL(updater_test::kManifestPath);

  std::string err;
  auto tally = MeasuredRun(v1, url, err);
  ASSERT_FALSE(tally.empty());
  // Six changed files: each opened, written, hashed, closed and renamed; then the local manifest
  // and the version file, each written to a temporary file and renamed.
  long long downloaded = 0;
  for (const auto& [p, c] : v2.Content)
    if (!v1.Content.contains(p) || v1.Content.at(p) != c) downloaded += static_cast<long long>(c.size());
  const long long records = static_cast<long long>(updater::EncodeManifest(v2.Manifest).size() + 2);
  ASSERT_GE(tally["rename"], 8);
  ASSERT_EQ(tally["write"], downloaded + records);
  ASSERT_EQ(tally["digest"], downloaded + static_cast<long long>(launcher.size()));
  ASSERT_GE(tally["read"], static_cast<long long>(launcher.size()));

  // Points: every event of the counted kinds, and bytes spread over reads, writes and digests,
  // with the record writes (the last bytes written) covered densely.
  KillPoints points;
  for (const char* kind : {"progress", "rename", "renamed", "open", "close", "sync"})
    points.Add(kind, Spread(tally[kind], tally[kind]));
  points.Add("read", Spread(tally["read"], 30));
  points.Add("digest", Spread(tally["digest"], 60));
  points.Add("write", Spread(tally["write"] - records, 60));
  points.Add("write", Spread(tally["write"], 16, tally["write"] - records + 1));
  ASSERT_GE(points.List.size(), 200u);
  Phases seen;
  KillAtEach(points, v1, v2, url, seen);

  // The points really fell in every phase.
  EXPECT_GT(seen.PartialDownload, 0);
  EXPECT_GT(seen.MixedInstall, 0);
  EXPECT_GT(seen.RecordBeforeVersion, 0);
  EXPECT_GT(seen.LeftTemporary, 0);
}

// The same for a delta update: a pack rebuilt from its installed version and ranges, killed while
// the index is read, the old file scanned, the blocks copied, the ranges written or the result
// hashed; the next run checks what the killed one assembled, block by block, and finishes.
TEST(CrashSafety, KilledAnywhereInADeltaTheNextRunFinishesIt) {
  const std::string old = Bytes(5 << 20, 21);
  std::string fresh = old;
  fresh.replace(2000000, 300000, Bytes(300000, 22));
  fresh.insert(4000000, Bytes(5000, 23));
  Release v1("1", {{"pack.bin", old}, {"a.txt", "a one"}});
  Release v2("2", {{"pack.bin", fresh}, {"a.txt", "a two"}});
  delta::IndexBuilder b(static_cast<std::int64_t>(fresh.size()));
  b.Update(fresh);
  const std::string index = b.Finish().value();
  const auto head = delta::DefaultLayout(static_cast<std::int64_t>(fresh.size())).HeadSize();
  for (auto& e : *v2.Manifest.Files)
    if (e.Path == "pack.bin")
      e.Index = updater::IndexRef{static_cast<std::int64_t>(index.size()), static_cast<std::int64_t>(head),
                                  updater_test::Sha(std::string_view(index).substr(0, head)), ""};
  HttpServer srv;
  v2.Serve(srv);
  srv.SetBody(std::string(updater_test::kFilesPrefix) + "pack.bin.blocks", index);
  const std::string url = srv.URL(updater_test::kManifestPath);

  std::string err;
  auto tally = MeasuredRun(v1, url, err);
  ASSERT_FALSE(tally.empty());
  // The pack was rebuilt, not downloaded: every byte of it written, most of them copied.
  ASSERT_GE(tally["write"], static_cast<long long>(fresh.size()));
  ASSERT_NE(err.find("delta pack.bin: 0 bytes kept"), std::string::npos) << err;

  KillPoints points;
  for (const char* kind : {"progress", "rename", "open", "close"}) points.Add(kind, Spread(tally[kind], 12));
  // Writes are the assembly's steps: copied blocks and fetched ranges alike.
  points.Add("write", Spread(tally["write"], 48));
  points.Add("digest", Spread(tally["digest"], 12));
  Phases seen;
  KillAtEach(points, v1, v2, url, seen);
  EXPECT_GT(seen.PartialDownload, 0);
}

}  // namespace
