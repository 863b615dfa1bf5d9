// The publish tool as a release manager runs it: a real folder, the real binary, the manifest read
// back with the launcher's own decoder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/fs.h"
#include "platform/sha256.h"
#include "support/tempdir.h"
#include "updater/updater.h"
#include "support/x_session.h"

namespace {

namespace fs = std::filesystem;
using namespace window_test;
using testing_support::TempDir;

const fs::path kPublish = PUBLISH_EXE;

struct Run {
  int code = -1;
  std::string err;
};

Run Publish(const TempDir& dir, std::vector<std::string> args) {
  SpawnSpec launch;
  launch.argv = {kPublish.string()};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stderrFile = (dir / "publish.err").string();
  auto c = Child::Start(launch);
  if (!c) return {};
  Run r;
  r.code = (*c)->Wait(std::chrono::seconds(60)).value_or(-1);
  r.err = dir.Read("publish.err");
  return r;
}

std::string Sha(const std::string& s) {
  platform::Sha256 h;
  h.Update(s);
  return h.FinishHex();
}

TEST(Publish, ListsEveryFileWithSizeAndDigestUnderForwardSlashPaths) {
  TempDir dir("publish");
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  dir.Write("release/data/world.pak", big);
  dir.Write("release/maps/Old Town/север.map", "карта\n");
  dir.Write("release/empty.txt", "");
  dir.Write("release/manifest.json", "an older manifest, not part of the release");
  dir.Write("new-launcher", "launcher bytes");
  fs::create_symlink("/etc/hostname", dir / "release/link");

  auto r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1.2.0", "--out",
                         (dir / "release/manifest.json").string(), "--notes", "Осенний патч", "--base-url",
                         "http://127.0.0.1:9/files/", "--released-at", "2025-03-05T12:00:00+03:00", "--launcher",
                         (dir / "new-launcher").string(), "--jobs", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("hashed 4/4 files"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("skipping link"), std::string::npos) << r.err;

  auto m = updater::LoadLocalManifest(dir / "release/manifest.json");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "1.2.0");
  EXPECT_EQ(m->Notes, "Осенний патч");
  EXPECT_EQ(m->BaseURL, "http://127.0.0.1:9/files/");
  ASSERT_TRUE(m->ReleasedAt);
  EXPECT_EQ(core::FormatRFC3339(*m->ReleasedAt), "2025-03-05T12:00:00+03:00");
  ASSERT_EQ(m->files().size(), 4u);
  const std::vector<updater::FileEntry> want = {
      {"data/world.pak", static_cast<std::int64_t>(big.size()), Sha(big), ""},
      {"empty.txt", 0, Sha(""), ""},
      {"launcher.exe", 14, Sha("launcher bytes"), ""},
      {"maps/Old Town/север.map", 11, Sha("карта\n"), ""},
  };
  EXPECT_EQ(m->files(), want);
  EXPECT_EQ(dir.Read("release/launcher.exe"), "launcher bytes");
}

TEST(Publish, RefusesBadInputWithoutWritingAManifest) {
  TempDir dir("publish-bad");
  dir.Write("release/a.txt", "a");
  const std::string out = (dir / "manifest.json").string();

  auto missing = Publish(dir, {"--dir", (dir / "nowhere").string(), "--version", "1", "--out", out});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("not a directory"), std::string::npos) << missing.err;

  auto noVersion = Publish(dir, {"--dir", (dir / "release").string(), "--out", out});
  EXPECT_EQ(noVersion.code, 2);

  auto badTime = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out", out,
                               "--released-at", "yesterday"});
  EXPECT_EQ(badTime.code, 1);
  EXPECT_NE(badTime.err.find("--released-at"), std::string::npos) << badTime.err;

  auto badLauncher = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out", out,
                                   "--launcher", (dir / "no-such-launcher").string()});
  EXPECT_EQ(badLauncher.code, 1);
  EXPECT_NE(badLauncher.err.find("copy launcher"), std::string::npos) << badLauncher.err;
  EXPECT_FALSE(fs::exists(out));

  // File permissions do not stop root, so the unreadable case needs an ordinary user.
  if (::geteuid() != 0) {
    dir.Write("release/secret.bin", "s");
    fs::permissions(dir / "release/secret.bin", fs::perms::none);
    auto unreadable = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out", out});
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_NE(unreadable.err.find("open " + (dir / "release/secret.bin").string()), std::string::npos)
        << unreadable.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
