// Verify and repair against a real installed tree and a real server: the library functions, and
// the launcher executable's "--verify" and "--repair" commands with their exit statuses.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "core/format.h"
#include "fixture.h"
#include "support/tempdir.h"
#include "updater/verify.h"

namespace {

using namespace updater_test::names;
using updater::Difference;
using updater_test::NewFiles;

// Four installed files, three of them then damaged in different ways.
Release Installed() {
  return Release("1.0", {{"fine.txt", "left alone"},
                         {"data/changed.bin", RandomBytes(100 * 1024, 1)},
                         {"data/deleted.bin", RandomBytes(70 * 1024, 2)},
                         {"sub/dir/truncated.bin", RandomBytes(300 * 1024, 3)}});
}

const std::map<std::string, std::string> kDamage = {
    {"data/changed.bin", "content differs"},
    {"data/deleted.bin", "missing"},
    {"sub/dir/truncated.bin", "size differs"},
};

void Damage(const fs::path& dir, const Release& r) {
  std::string changed = r.Content.at("data/changed.bin");
  changed[5000] ^= 0x20;  // same size, one byte off
  ASSERT_TRUE(core::WriteFile(dir / "data/changed.bin", changed, fs::perms(0644)));
  fs::remove(dir / "data/deleted.bin");
  fs::resize_file(dir / "sub/dir/truncated.bin", 1000);
}

std::map<std::string, std::string> Reasons(const std::vector<Difference>& diffs) {
  std::map<std::string, std::string> out;
  for (const auto& d : diffs) out[d.Entry.Path] = d.Reason;
  return out;
}

// Every file under dir with its content, the bookkeeping files included.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).generic_string()] = core::ReadFile(e.path()).value();
  return out;
}

struct VerifyTest : ::testing::Test {
  TempDir Dir{"verify"};
  HttpServer Srv;
  Release Rel = Installed();
  updater::Updater U = MakeUpdater(Dir.Path(), Srv);
  void SetUp() override {
    Rel.Serve(Srv);
    Rel.Install(Dir.Path());
  }
  updater::Manifest Local() { return updater::LoadInstalledManifest(U).value(); }
  std::vector<Difference> Verify(int threads = 0) {
    auto r = updater::VerifyInstall(core::Context::Background(), U, Local(), threads, nullptr);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Difference>{};
  }
};

TEST_F(VerifyTest, FindsEachDamagedFileWithItsReasonAndRepairPutsThemBack) {
  EXPECT_TRUE(Verify().empty());
  Damage(Dir.Path(), Rel);
  // One reader and several give the same findings, in manifest order.
  for (int threads : {1, 3}) {
    auto diffs = Verify(threads);
    EXPECT_EQ(Reasons(diffs), kDamage) << threads << " threads";
    ASSERT_EQ(diffs.size(), 3u);
    EXPECT_EQ(diffs[0].Entry.Path, "data/changed.bin");
    EXPECT_EQ(diffs[2].Entry.Path, "sub/dir/truncated.bin");
  }

  std::vector<updater::Progress> seen;
  auto st = updater::RepairInstall(core::Context::Background(), U, Local(), Verify(),
                                   [&](const updater::Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(Verify().empty());
  for (const auto& [path, content] : Rel.Content) EXPECT_EQ(Dir.Read(path), content) << path;
  // Only the damaged files were fetched.
  EXPECT_EQ(Srv.Count(std::string(kFilesPrefix) + "fine.txt"), 0);
  EXPECT_EQ(Srv.Count(std::string(kFilesPrefix) + "data/changed.bin"), 1);
  EXPECT_TRUE(NewFiles(Dir.Path()).empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().FilesTotal, 3);
  EXPECT_EQ(seen.back().Stage, "done");
}

TEST_F(VerifyTest, ProgressCountsEveryFileAndByteReadAndEndsComplete) {
  std::mutex mu;
  std::vector<updater::VerifyProgress> seen;
  auto r = updater::VerifyInstall(core::Context::Background(), U, Local(), 3, [&](const updater::VerifyProgress& p) {
    std::lock_guard lock(mu);
    seen.push_back(p);
  });
  ASSERT_TRUE(r);
  ASSERT_FALSE(seen.empty());
  const auto total = updater::TotalSize(Rel.Manifest.Entries());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].BytesDone, seen[i - 1].BytesDone);
    EXPECT_GE(seen[i].FilesDone, seen[i - 1].FilesDone);
  }
  EXPECT_EQ(seen.back().FilesDone, 4);
  EXPECT_EQ(seen.back().FilesTotal, 4);
  EXPECT_EQ(seen.back().BytesDone, total);
  EXPECT_EQ(seen.back().BytesTotal, total);
}

TEST_F(VerifyTest, UnreadableFileIsReportedWithItsErrorAndTheRestStillChecked) {
  // A directory where a file must be: opening or reading it fails, which is a finding, not a stop.
  fs::remove(Dir / "fine.txt");
  fs::create_directory(Dir / "fine.txt");
  Damage(Dir.Path(), Rel);
  auto reasons = Reasons(Verify());
  ASSERT_EQ(reasons.size(), 4u);
  EXPECT_NE(reasons["fine.txt"], "missing");
  EXPECT_NE(reasons["fine.txt"].find("fine.txt"), std::string::npos) << reasons["fine.txt"];
}

TEST_F(VerifyTest, RepairFromAServerWithAWrongFileCommitsNothing) {
  Damage(Dir.Path(), Rel);
  // The last file in manifest order comes back wrong, after the others were downloaded.
  Srv.SetBody(std::string(kFilesPrefix) + "sub/dir/truncated.bin", RandomBytes(300 * 1024, 99));
  const auto before = Snapshot(Dir.Path());
  auto st = updater::RepairInstall(core::Context::Background(), U, Local(), Verify(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("sha256 mismatch"), std::string::npos) << st.error().Text();
  EXPECT_EQ(Srv.Count(std::string(kFilesPrefix) + "data/changed.bin"), 1);
  EXPECT_EQ(Snapshot(Dir.Path()), before);  // damaged files, manifest and version as they were
  EXPECT_TRUE(NewFiles(Dir.Path()).empty());
}

TEST_F(VerifyTest, CancelledRunsStopWithTheContextsError) {
  Damage(Dir.Path(), Rel);
  auto diffs = Verify();
  core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  auto r = updater::VerifyInstall(ctx, U, Local(), 2, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::Errc::Canceled));

  const auto before = Snapshot(Dir.Path());
  auto st = updater::RepairInstall(ctx, U, Local(), diffs, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::Errc::Canceled));
  EXPECT_EQ(Snapshot(Dir.Path()), before);
}

TEST_F(VerifyTest, PathsOutsideTheBaseAreRefusedBeforeAnythingIsRead) {
  TempDir outside{"outside"};
  const std::string escape = "../" + outside.Path().filename().string() + "/secret.txt";
  outside.Write("secret.txt", "not ours");
  for (const std::string& bad : std::vector<std::string>{escape, "sub/../../x.txt", outside.Path().string() + "/secret.txt"}) {
    auto m = Rel.Manifest;
    m.Files->push_back(updater_test::Entry(bad, "whatever"));
    bool progressed = false;
    auto r = updater::VerifyInstall(core::Context::Background(), U, m, 0,
                                    [&](const updater::VerifyProgress&) { progressed = true; });
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find(bad), std::string::npos) << r.error().Text();
    EXPECT_FALSE(progressed) << bad;
  }
}

TEST_F(VerifyTest, TheLaunchersOwnEntryIsJudgedByTheRunningExecutableAndNeverRepaired) {
  auto m = Local();
  m.Files->push_back(updater_test::Entry("launcher.exe", "the published launcher"));
  U.SelfExePath = Dir.Write("launcher-running", "an older launcher");
  auto r = updater::VerifyInstall(core::Context::Background(), U, m, 0, nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].Self);
  EXPECT_EQ((*r)[0].Reason, "size differs");
  Srv.SetBody(std::string(kFilesPrefix) + "launcher.exe", "the published launcher");
  ASSERT_TRUE(updater::RepairInstall(core::Context::Background(), U, m, *r, nullptr));
  EXPECT_EQ(Srv.Count(std::string(kFilesPrefix) + "launcher.exe"), 0);
  EXPECT_EQ(Dir.Read("launcher-running"), "an older launcher");
}

TEST_F(VerifyTest, AMissingLocalManifestIsAnError) {
  fs::remove(Dir / "manifest.local.json");
  auto m = updater::LoadInstalledManifest(U);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(core::Errc::NotFound));
}

#ifdef LAUNCHER_EXE
// --- The launcher executable --------------------------------------------------------------------

struct Outcome {
  int Code = -1;
  std::string Out, Err;
};

// Runs the launcher, copied into the installation (its base directory is its own folder), with
// one argument; standard output and error kept apart.
struct CommandTest : VerifyTest {
  fs::path Exe;
  void SetUp() override {
    VerifyTest::SetUp();
    Reinstall();
  }
  // A clean installation with the launcher and a configuration naming the test server.
  void Reinstall() {
    for (const auto& e : fs::directory_iterator(Dir.Path())) fs::remove_all(e.path());
    Rel.Install(Dir.Path());
    Exe = Dir / "launcher";
    fs::copy_file(LAUNCHER_EXE, Exe);
    WriteConfig(core::Sprintf(R"({"update_url": "%s"})", Srv.URL(updater_test::kManifestPath)));
  }
  void WriteConfig(const std::string& json) {
    ASSERT_TRUE(core::WriteFile(Dir / "launcher.config.json", json, fs::perms(0644)));
  }
  Outcome Launcher(const std::string& arg) {
    TempDir io{"launcher-out"};
    // The shell sends standard output to a file, so that the error stream alone comes back.
    auto rr = updater_test::RunProgram("/bin/sh", {"-c", R"(exec "$0" "$1" >"$2")", Exe.string(), arg,
                                                   (io / "out").string()});
    EXPECT_TRUE(rr.Exited) << rr.Err;
    return Outcome{rr.Code, io.Read("out"), rr.Err};
  }
};

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.insert(text.substr(at, nl - at));
  return out;
}

TEST_F(CommandTest, VerifyListsTheDamagedFilesAndRepairRestoresThem) {
  auto clean = Launcher("--verify");
  EXPECT_EQ(clean.Code, 0) << clean.Err;
  EXPECT_EQ(clean.Out, "all 4 files match\n");

  Damage(Dir.Path(), Rel);
  auto damaged = Launcher("--verify");
  EXPECT_EQ(damaged.Code, 1) << damaged.Err;
  EXPECT_EQ(Lines(damaged.Out), (std::set<std::string>{"data/changed.bin: content differs", "data/deleted.bin: missing",
                                                        "sub/dir/truncated.bin: size differs", "3 of 4 files differ"}));
  EXPECT_NE(damaged.Err.find("verifying: 4/4 files"), std::string::npos) << damaged.Err;

  auto repaired = Launcher("--repair");
  EXPECT_EQ(repaired.Code, 0) << repaired.Err;
  EXPECT_NE(repaired.Out.find("repaired 3 files"), std::string::npos) << repaired.Out;
  auto again = Launcher("--verify");
  EXPECT_EQ(again.Code, 0) << again.Err << again.Out;
  EXPECT_EQ(Launcher("--repair").Out, "all 4 files match\nnothing to repair\n");
}

TEST_F(CommandTest, ExitStatusWhenTheCheckCannotBeMade) {
  struct Case {
    const char* Name;
    std::function<void(CommandTest&)> Setup;
    const char* Err;
  };
  const Case cases[] = {
      {"no local manifest", [](CommandTest& t) { fs::remove(t.Dir / "manifest.local.json"); }, "no local manifest at"},
      {"malformed local manifest",
       [](CommandTest& t) { ASSERT_TRUE(core::WriteFile(t.Dir / "manifest.local.json", "{", fs::perms(0644))); },
       "parse local manifest"},
      {"malformed config", [](CommandTest& t) { t.WriteConfig(R"({"manifest_file": 7})"); }, "config error: parse"},
      {"unreadable config",
       [](CommandTest& t) {
         fs::remove(t.Dir / "launcher.config.json");
         fs::create_directory(t.Dir / "launcher.config.json");
       },
       "config error: read"},
      {"path outside the base",
       [](CommandTest& t) {
         auto m = t.Rel.Manifest;
         m.Files->push_back(updater_test::Entry("../escape.txt", "x"));
         ASSERT_TRUE(updater::SaveLocalManifest(t.Dir / "manifest.local.json", m));
       },
       "../escape.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Reinstall();
    c.Setup(*this);
    auto verify = Launcher("--verify");
    EXPECT_EQ(verify.Code, 2) << verify.Err;
    EXPECT_NE(verify.Err.find(c.Err), std::string::npos) << verify.Err;
    EXPECT_EQ(verify.Out, "");
    auto repair = Launcher("--repair");
    EXPECT_EQ(repair.Code, 1) << repair.Err;
  }
}

TEST_F(CommandTest, FailedRepairExitsOneAndChangesNothing) {
  Damage(Dir.Path(), Rel);
  Srv.SetStatus(std::string(kFilesPrefix) + "data/deleted.bin", 404);
  const auto before = Snapshot(Dir.Path());
  auto r = Launcher("--repair");
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("repair failed: download data/deleted.bin: HTTP 404"), std::string::npos) << r.Err;
  EXPECT_EQ(Snapshot(Dir.Path()), before);
}

TEST_F(CommandTest, InterruptStopsARepairBeforeItsCommit) {
  Damage(Dir.Path(), Rel);
  // The second download never finishes; the shell interrupts the launcher once it has begun.
  const fs::path started = Dir / "started";
  Srv.SetHandler(std::string(kFilesPrefix) + "data/deleted.bin", [&](const testing_support::HttpRequestInfo&) {
    (void)core::WriteFile(started, "", fs::perms(0644));
    return HttpReply().WithBody(Rel.Content.at("data/deleted.bin")).Stalled(HttpReply::StallPoint::AfterBytes, 1000);
  });
  auto before = Snapshot(Dir.Path());
  TempDir io{"launcher-out"};
  auto rr = updater_test::RunProgram(
      "/bin/sh",
      {"-c", R"("$0" --repair >"$1" & pid=$!; while [ ! -e "$2" ]; do sleep 0.05; done; kill -INT $pid; wait $pid)",
       Exe.string(), (io / "out").string(), started.string()});
  ASSERT_TRUE(rr.Exited) << rr.Err;
  EXPECT_EQ(rr.Code, 1) << rr.Err;
  EXPECT_NE(rr.Err.find("context canceled"), std::string::npos) << rr.Err;
  fs::remove(started);
  before.erase("started");
  EXPECT_EQ(Snapshot(Dir.Path()), before);
  EXPECT_TRUE(NewFiles(Dir.Path()).empty());
}

// Two launchers on one installation: while one repairs, a second --repair or --verify waits a
// moment and gives up with the reason, leaving the first one's download alone; once the first
// is killed, the next run gets the installation at once (the system dropped the dead one's lock).
TEST_F(CommandTest, ASecondLauncherWaitsForTheFirstAndAKilledOneLeavesNoLock) {
  Damage(Dir.Path(), Rel);
  const std::string deleted = Rel.Content.at("data/deleted.bin");
  // The first request stalls after its first bytes; later ones get the whole file (without the
  // lock a second repair would take the stalled part for its own and fetch the rest).
  const fs::path started = Dir / "started";
  std::atomic<int> requests{0};
  Srv.SetHandler(std::string(kFilesPrefix) + "data/deleted.bin", [&](const testing_support::HttpRequestInfo&) {
    if (requests++ > 0) return HttpReply().WithBody(deleted);
    (void)core::WriteFile(started, "", fs::perms(0644));
    return HttpReply().WithBody(deleted).Stalled(HttpReply::StallPoint::AfterBytes, 1000);
  });
  TempDir io{"launcher-out"};
  // The first repair in the background; once its download hangs, the second runs to its end in
  // the foreground (each of the two commands in turn), then the first is killed.
  auto rr = updater_test::RunProgram(
      "/bin/sh",
      {"-c",
       R"("$0" --repair >/dev/null 2>&1 & first=$!
          while [ ! -e "$2" ]; do sleep 0.05; done
          for c in verify repair; do "$0" --$c >"$1/$c.out" 2>"$1/$c.err"; echo $? >"$1/$c.code"; done
          ls "$3" >"$1/part"
          kill -KILL $first; wait $first; echo $? >"$1/first.code")",
       Exe.string(), io.Path().string(), started.string(), (Dir / "data/deleted.bin.new").string()});
  ASSERT_TRUE(rr.Exited) << rr.Err;
  EXPECT_EQ(io.Read("verify.code"), "2\n") << io.Read("verify.out");
  EXPECT_EQ(io.Read("verify.err"), "verify: another launcher is updating this installation\n");
  EXPECT_EQ(io.Read("verify.out"), "");
  EXPECT_EQ(io.Read("repair.code"), "1\n") << io.Read("repair.out");
  EXPECT_EQ(io.Read("repair.err"), "repair: another launcher is updating this installation\n");
  EXPECT_EQ(requests, 1);
  // The first one's download was still there when the second gave up.
  EXPECT_EQ(io.Read("part"), (Dir / "data/deleted.bin.new").string() + "\n");
  EXPECT_EQ(io.Read("first.code"), "137\n");  // 128 + SIGKILL

  fs::remove(started);
  auto next = Launcher("--repair");
  EXPECT_EQ(next.Code, 0) << next.Err;
  EXPECT_NE(next.Out.find("repaired 3 files"), std::string::npos) << next.Out;
  auto verified = Launcher("--verify");
  EXPECT_EQ(verified.Code, 0) << verified.Err << verified.Out;
}
#endif

}  // namespace
