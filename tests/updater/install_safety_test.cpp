// What an update must never do to an installation, whatever the mirror sends or the disk holds:
// write past an entry's size, commit a download of the wrong size, lose a file it cannot replace,
// take a game file's name for a download, stop at a file turned into a folder, run out of room
// part-way, or hang on something that is not a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "core/format.h"
#include "core/fs.h"
#include "fixture.h"
#include "main/verify_command.h"
#include "support/tempdir.h"
#include "updater/verify.h"

namespace {

using namespace updater_test::names;
using updater::FileEntry;
using updater::Progress;
using updater_test::Entry;

struct Installation {
  TempDir Dir{"safety"};
  HttpServer Srv;
  fs::path Base = Dir / "game";
  updater::Updater U = MakeUpdater(Base, Srv);
  Installation() { fs::create_directories(Base); }
};

std::int64_t MostBytesDone(const std::vector<Progress>& reports) {
  std::int64_t most = 0;
  for (const auto& p : reports) most = std::max(most, p.BytesDone);
  return most;
}

// --- The size bound ----------------------------------------------------------------------------

TEST(SizeBound, NothingPastTheEntrysSizeIsWritten) {
  const std::string content = RandomBytes(1024, 7);
  const std::string tooMuch = content + RandomBytes(50 * 1024, 8);
  struct Case {
    const char* Name;
    HttpReply Reply;        // for a request without a range
    std::string Kept;       // a part left by an earlier try
    std::int64_t Declared;  // the entry's size
    std::string Error;      // after "download a.bin: ", with URL for the file's URL; empty: success
  };
  const std::vector<Case> cases = {
      {"a declared length past the size", HttpReply().WithBody(tooMuch), "", 1024,
       "URL declares 52224 bytes, more than the entry's 1024"},
      {"no declared length", HttpReply().WithBody(tooMuch).ChunkedEncoding().Paced(4096, 0ms), "", 1024,
       "URL sent more than the entry's 1024 bytes"},
      // The range answer claims a longer file: its bytes are not appended, the whole file comes.
      {"a range answer with another total", HttpReply().WithBody(content), content.substr(0, 100), 1024, ""},
      // The digest matches, yet the manifest says more: it contradicts itself.
      {"a body shorter than the size", HttpReply().WithBody(content), "", 1029, "size mismatch: got 1024 bytes, want 1029"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Installation s;
    const std::string path = std::string(kFilesPrefix) + "a.bin";
    s.Srv.SetHandler(path, [&](const testing_support::HttpRequestInfo& r) {
      if (r.Header("Range").empty()) return c.Reply;
      // "bytes=100-": the rest of a file with 50 KiB more than the entry.
      const std::size_t from = std::stoul(r.Header("Range").substr(6));
      return HttpReply()
          .WithStatus(206)
          .WithBody(tooMuch.substr(from))
          .Header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(tooMuch.size() - 1) + "/" +
                                       std::to_string(tooMuch.size()));
    });
    if (!c.Kept.empty()) s.Dir.Write("game/a.bin.new", c.Kept);
    FileEntry e = Entry("a.bin", content);
    e.Size = c.Declared;
    updater::CheckResult res;
    res.Changed = {e};
    std::vector<Progress> reports;
    auto st = s.U.Apply(core::Context::Background(), res, [&](const Progress& p) { reports.push_back(p); });
    if (c.Error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(s.Dir.Read("game/a.bin"), content);
    } else {
      ASSERT_FALSE(st);
      std::string want = c.Error;
      if (want.starts_with("URL")) want.replace(0, 3, s.Srv.URL(path));
      EXPECT_EQ(st.error().Text(), "download a.bin: " + want);
      EXPECT_FALSE(fs::exists(s.Base / "a.bin"));
      EXPECT_TRUE(updater_test::NewFiles(s.Base).empty());
    }
    EXPECT_LE(MostBytesDone(reports), c.Declared);
  }
}

// A download that grows after it was verified (another writer on the installation) is not
// committed: the size on disk must be the entry's.
TEST(SizeBound, ADownloadThatGrewAfterItsCheckIsNotCommitted) {
  Installation s;
  Release old("1", {{"a.bin", "a1"}, {"b.bin", "b1"}});
  old.Install(s.Base);
  Release r("2", {{"a.bin", RandomBytes(5000, 1)}, {"b.bin", RandomBytes(5000, 2)}});
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  auto st = s.U.Apply(core::Context::Background(), *res, [&](const Progress& p) {
    // The first file is verified once the second starts.
    if (p.CurrentFile == "b.bin" && p.BytesDone == 5000) {
      std::ofstream(s.Base / "a.bin.new", std::ios::app | std::ios::binary) << "appended by someone else";
    }
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "download a.bin: " + (s.Base / "a.bin.new").string() + " holds 5024 bytes, the entry has 5000");
  EXPECT_EQ(s.Dir.Read("game/a.bin"), "a1");
  EXPECT_EQ(s.Dir.Read("game/b.bin"), "b1");
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "1\n");
}

// --- The commit keeps a file it cannot replace --------------------------------------------------

TEST(Commit, ARenameThatFailsLeavesTheTargetInPlace) {
  // The download is a mount point, which no rename can move: the installed file stays.
  Installation s;
  Release old("1", {{"a.txt", "a1"}});
  old.Install(s.Base);
  Release r("2", {{"a.txt", "a2"}});
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  const fs::path fresh = s.Base / "a.txt.new";
  const fs::path other = s.Dir.Write("elsewhere", "a2");
  std::string mountError;
  bool mounted = false;
  auto st = s.U.Apply(core::Context::Background(), *res, [&](const Progress& p) {
    if (p.Stage != "applying") return;
    if (::mount(other.c_str(), fresh.c_str(), nullptr, MS_BIND, nullptr) == 0) mounted = true;
    else mountError = std::strerror(errno);
  });
  if (mounted) ::umount2(fresh.c_str(), MNT_DETACH);
  if (!mounted) GTEST_SKIP() << "cannot bind-mount a file here (needs root): " << mountError;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "commit " + (s.Base / "a.txt").string() + ": rename " + fresh.string() + " " +
                                   (s.Base / "a.txt").string() + ": Device or resource busy");
  EXPECT_EQ(s.Dir.Read("game/a.txt"), "a1");
}

TEST(Commit, AFileWithoutWritePermissionIsReplaced) {
  // Unix keeps no read-only attribute: the directory's permission decides, and the new file has
  // the download's bits.
  Installation s;
  Release old("1", {{"a.txt", "a1"}});
  old.Install(s.Base);
  fs::permissions(s.Base / "a.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Release r("2", {{"a.txt", "a2"}});
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  ASSERT_TRUE(s.U.Apply(core::Context::Background(), *res, nullptr));
  EXPECT_EQ(s.Dir.Read("game/a.txt"), "a2");
  EXPECT_NE(fs::status(s.Base / "a.txt").permissions() & fs::perms::owner_write, fs::perms::none);
}

// --- ".new" is the updater's -------------------------------------------------------------------

TEST(DownloadNames, AManifestThatNamesOneIsRefusedByTheCheck) {
  struct Case {
    std::string Path;
    bool Refused;
  };
  const std::vector<Case> cases = {
      {"b.new", true},       {"data/B.NEW", true}, {"data/x.New.", true}, {"x.new ", true},
      {"a.new/b.txt", false}, {"a.newer", false},  {"new", false},        {"a.new.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    Installation s;
    Release r("2", {{"b", "bee"}, {c.Path, "other"}});
    r.Serve(s.Srv);
    auto res = s.U.Check(core::Context::Background(), nullptr);
    if (!c.Refused) {
      EXPECT_TRUE(res) << res.error().Text();
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "fetch manifest: manifest path " + core::Quote(c.Path) +
                                      " refused: names ending in \".new\" are the updater's downloads");
  }
}

TEST(DownloadNames, TheGamesOwnFileNamedSoSurvivesEveryCheck) {
  // Seen: data/a.new deleted by the clean-up after each check and downloaded again, for ever.
  Installation s;
  Release r("2", {{"data/a.new.bin", "game data"}, {"data/b.txt", "bee"}});
  r.Install(s.Base);
  s.Dir.Write("game/data/a.new", "the player's");
  s.Dir.Write("game/data/b.txt.new", "left by an update");
  r.Serve(s.Srv);
  for (int i = 0; i < 2; ++i) {
    auto res = s.U.Check(core::Context::Background(), nullptr);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_TRUE(s.U.EnsureCleanState(res->Changed));
    EXPECT_TRUE(res->Changed.empty());
    EXPECT_EQ(s.Dir.Read("game/data/a.new"), "the player's");
    EXPECT_FALSE(fs::exists(s.Base / "data/b.txt.new"));
  }
}

// --- A file turned into a folder, or back --------------------------------------------------------

TEST(KindChange, TheOldReleasesFileOrFolderMakesWayAndNothingElseDoes) {
  struct Case {
    const char* Name;
    std::map<std::string, std::string> Before, After;
    std::map<std::string, std::string> PlayerFiles;  // not in the old record
    std::string Error;                               // with BASE for the installation; empty: success
  };
  const std::vector<Case> cases = {
      {"file to folder", {{"data", "old data file"}, {"x", "x1"}}, {{"data/x.bin", "inside"}, {"data/y/z", "z"}, {"x", "x2"}},
       {}, ""},
      {"folder to file", {{"data/x.bin", "x"}, {"data/y/z", "z"}}, {{"data", "a file now"}}, {}, ""},
      {"a player's file where a folder goes", {{"x", "x1"}}, {{"notes/today.txt", "n"}, {"x", "x2"}},
       {{"notes", "the player's"}},
       "BASE/notes/today.txt: BASE/notes stands where a folder must be and is no file of the installed release"},
      {"a player's file in a folder where a file goes", {{"data/x.bin", "x"}}, {{"data", "a file now"}},
       {{"data/mine.txt", "the player's"}}, "commit BASE/data: rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Installation s;
    Release old("1", c.Before);
    old.Install(s.Base);
    for (const auto& [p, content] : c.PlayerFiles) s.Dir.Write(fs::path("game") / p, content);
    Release r("2", c.After);
    r.Serve(s.Srv);
    auto res = s.U.Check(core::Context::Background(), nullptr);
    ASSERT_TRUE(res) << res.error().Text();
    auto st = s.U.Apply(core::Context::Background(), *res, nullptr);
    if (c.Error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      for (const auto& [p, content] : c.After) EXPECT_EQ(s.Dir.Read(fs::path("game") / p), content);
      EXPECT_EQ(s.Dir.Read("game/version.txt"), "2\n");
      EXPECT_TRUE(updater_test::NewFiles(s.Base).empty());
      continue;
    }
    ASSERT_FALSE(st);
    std::string want = c.Error;
    for (std::size_t at; (at = want.find("BASE")) != std::string::npos;) want.replace(at, 4, s.Base.string());
    EXPECT_TRUE(st.error().Text().starts_with(want)) << st.error().Text();
    for (const auto& [p, content] : c.PlayerFiles) EXPECT_EQ(s.Dir.Read(fs::path("game") / p), content);
    EXPECT_EQ(s.Dir.Read("game/version.txt"), "1\n");
  }
}

// --- Room on the disk --------------------------------------------------------------------------

TEST(DiskSpace, TooLittleRoomFailsBeforeTheFirstByte) {
  struct Case {
    const char* Name;
    bool Repair;
    std::size_t Filler;  // bytes of other files on the 4 MiB disk
    std::size_t Kept;    // bytes of the big file already downloaded by an earlier try
    bool Enough;
  };
  // The big file takes 3 MiB. A kept part counts as written: 2 MiB of it leave 1 MiB to write.
  const std::vector<Case> cases = {
      {"update", false, (3 << 20) / 2, 0, false},
      {"repair", true, (3 << 20) / 2, 0, false},
      {"update continuing a kept part", false, 0, 2 << 20, true},
  };
  const std::string big = RandomBytes(3 << 20, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    updater_test::SmallDisk disk(dir / "game", 4 << 20);
    if (!disk.Error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.Error();
    HttpServer srv;
    auto u = MakeUpdater(dir / "game", srv);
    if (c.Filler) dir.Write("game/filler", RandomBytes(c.Filler, 4));
    Release r("2", {{"big.bin", big}, {"small.txt", "s"}});
    r.Serve(srv);
    if (c.Kept) dir.Write("game/big.bin.new", big.substr(0, c.Kept));
    srv.ClearLog();
    core::Status st;
    std::ostringstream out, err;
    if (c.Repair) {
      (void)updater::SaveLocalManifest(dir / "game/manifest.local.json", r.Manifest);
      dir.Write("game/small.txt", "damaged");
      EXPECT_EQ(commands::RunVerifyCommand(core::Context::Background(), u, true, out, err), 1);
    } else {
      auto res = u.Check(core::Context::Background(), nullptr);
      ASSERT_TRUE(res) << res.error().Text();
      st = u.Apply(core::Context::Background(), *res, nullptr);
    }
    if (c.Enough) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(dir.Read("game/big.bin"), big);
      continue;
    }
    const std::string text = c.Repair ? err.str() : st.error().Text();
    EXPECT_NE(text.find("not enough disk space: the update needs 3.0 MiB, "), std::string::npos) << text;
    EXPECT_NE(text.find(" MiB free"), std::string::npos) << text;
    if (!c.Repair) {
      EXPECT_TRUE(st.error().Is(core::Errc::NoSpace));
    }
    EXPECT_EQ(srv.Count(std::string(kFilesPrefix) + "big.bin"), 0);
    EXPECT_EQ(srv.Count(std::string(kFilesPrefix) + "small.txt"), 0);
  }
}

// --- Verify reads only files -------------------------------------------------------------------

TEST(VerifyKinds, WhatIsNotARegularFileIsADifferenceAtOnce) {
  TempDir dir;
  HttpServer srv;
  auto u = MakeUpdater(dir / "game", srv);
  Release r("1", {{"pipe", "p"}, {"folder", "f"}, {"device", "d"}, {"ok.txt", "fine"}});
  r.Install(dir / "game");
  for (const char* p : {"pipe", "folder", "device"}) fs::remove(dir / "game" / p);
  ASSERT_EQ(::mkfifo((dir / "game/pipe").c_str(), 0644), 0);
  fs::create_directory(dir / "game/folder");
  fs::create_symlink("/dev/zero", dir / "game/device");

  auto run = std::async(std::launch::async, [&] { return updater::VerifyInstall(core::Context::Background(), u, r.Manifest, 0, nullptr); });
  if (run.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the check still waits on the FIFO";
    // A writer lets the blocked open return, so that the test can end.
    int fd = ::open((dir / "game/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  auto diffs = run.get();
  ASSERT_TRUE(diffs) << diffs.error().Text();
  std::map<std::string, std::string> got;
  for (const auto& d : *diffs) got[d.Entry.Path] = d.Reason;
  const std::map<std::string, std::string> want = {
      {"device", "open " + (dir / "game/device").string() + ": not a regular file"},
      {"folder", "open " + (dir / "game/folder").string() + ": not a regular file"},
      {"pipe", "open " + (dir / "game/pipe").string() + ": not a regular file"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
