// Crash safety: an update killed with SIGKILL at many points (while downloading, while
// committing, while recording) never leaves a half-written installed file, and the next run in a
// fresh process finishes it.
#include <gtest/gtest.h>

#include <random>
#include <set>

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

TEST(CrashSafety, KilledAnywhereTheNextRunFinishesTheUpdate) {
  const Release v1("1", {{"a.txt", Bytes(40000, 1)},
                         {"sub/b.bin", Bytes(100000, 2)},
                         {"c.dat", Bytes(10000, 3)},
                         {"d.txt", "d one"}});
  const Release v2("2", {{"a.txt", Bytes(80000, 11)},
                         {"sub/b.bin", Bytes(150000, 12)},
                         {"c.dat", Bytes(10000, 3)},
                         {"d.txt", "d two"},
                         {"new dir/e.bin", Bytes(120000, 14)},
                         {"f.txt", "f"}});
  HttpServer srv;
  v2.Serve(srv);
  const std::string url = srv.URL(updater_test::kManifestPath);

  // Five files change: five commits, then the manifest and the version are renamed into place.
  // Progress: two check reports, one opening report, a start and the pieces for each file, then
  // "applying" and "done" (about 24 in all).
  std::vector<std::string> points;
  for (int n : {1, 2, 3, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}) points.push_back("progress:" + std::to_string(n));
  for (int n = 1; n <= 7; ++n) points.push_back("rename:" + std::to_string(n));

  int sawPartialDownload = 0, sawMixedInstall = 0, sawRecordBeforeVersion = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    TempDir dir("crash");
    fs::path base = dir / "game";
    v1.Install(base);

    auto killed = RunProgram(UPDATER_HELPER, {"apply", base.string(), url}, {"UPDATER_HELPER_KILL=" + point});
    ASSERT_FALSE(killed.exited) << "the kill point was never reached: " << killed.err;
    ASSERT_EQ(killed.signal, SIGKILL);

    // Every installed file holds its old or its new content, whole; a new file may be absent.
    int atNew = 0, atOld = 0;
    std::set<std::string> paths;
    for (const auto& [p, c] : v1.content) paths.insert(p);
    for (const auto& [p, c] : v2.content) paths.insert(p);
    for (const auto& p : paths) {
      std::string got = dir.Read(fs::path("game") / p);
      bool isOld = v1.content.contains(p) && got == v1.content.at(p);
      bool isNew = v2.content.contains(p) && got == v2.content.at(p);
      bool absentNew = !v1.content.contains(p) && got == "<missing>";
      EXPECT_TRUE(isOld || isNew || absentNew) << p << " holds " << got.size() << " other bytes";
      if (v1.content.contains(p) && v2.content.contains(p) && v1.content.at(p) != v2.content.at(p)) {
        atNew += isNew && !isOld;
        atOld += isOld && !isNew;
      }
    }
    if (atNew && atOld) ++sawMixedInstall;
    for (const auto& n : updater_test::NewFiles(base)) {
      std::string target = n.substr(0, n.size() - 4);
      if (v2.content.contains(target) && fs::file_size(base / n) < v2.content.at(target).size()) ++sawPartialDownload;
    }

    // The record changes only after every file is in place, the version last.
    std::string record = dir.Read("game/manifest.local.json");
    std::string version = dir.Read("game/version.txt");
    ASSERT_TRUE(record == updater::EncodeManifest(v1.manifest) || record == updater::EncodeManifest(v2.manifest));
    ASSERT_TRUE(version == "1\n" || version == "2\n");
    if (record == updater::EncodeManifest(v2.manifest)) {
      EXPECT_EQ(atOld, 0);
      for (const auto& [p, c] : v2.content) EXPECT_TRUE(dir.Read(fs::path("game") / p) == c) << p;
      if (version == "1\n") ++sawRecordBeforeVersion;
    } else {
      EXPECT_EQ(version, "1\n");
    }

    // A fresh process: clean-up, check, apply, and a second check that must find nothing to do.
    auto again = RunProgram(UPDATER_HELPER, {"apply", base.string(), url});
    ASSERT_TRUE(again.exited) << again.err;
    ASSERT_EQ(again.code, 0) << again.err;
    for (const auto& e : v2.manifest.files()) {
      auto sum = updater::fileSHA256(base / e.Path);
      ASSERT_TRUE(sum) << e.Path;
      EXPECT_EQ(*sum, e.SHA256) << e.Path;
    }
    EXPECT_EQ(dir.Read("game/manifest.local.json"), updater::EncodeManifest(v2.manifest));
    EXPECT_EQ(dir.Read("game/version.txt"), "2\n");
    EXPECT_TRUE(updater_test::NewFiles(base).empty());
  }
  // The points really fell in every phase.
  EXPECT_GT(sawPartialDownload, 0);
  EXPECT_GT(sawMixedInstall, 0);
  EXPECT_EQ(sawRecordBeforeVersion, 1);
}

}  // namespace
