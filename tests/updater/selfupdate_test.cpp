// The launcher's replacement: the helper scripts' texts, and real replacements of a running
// program by the POSIX script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpServer;
using testing_support::TempDir;
using updater_test::Release;
using updater_test::RunProgram;

// A stand-in for the new launcher: records the name it was started under.
const std::string kNewLauncher = "#!/bin/sh\nprintf '%s' \"$0\" > \"$SELFUPDATE_MARKER\"\n";

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

bool Executable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

TEST(SelfUpdateScript, WindowsBatchIsPinnedByteForByte) {
  const std::string want =
      "@echo off\n"
      "setlocal enabledelayedexpansion\n"
      "set \"SELF=%~1\"\n"
      "set \"NEW=%~2\"\n"
      "set /a TRIES=0\n"
      ":wait\n"
      "move /y \"%NEW%\" \"%SELF%\" >nul 2>&1\n"
      "if exist \"%NEW%\" (\n"
      "  set /a TRIES+=1\n"
      "  if !TRIES! GEQ 120 goto giveup\n"
      "  ping -n 2 127.0.0.1 >nul\n"
      "  goto wait\n"
      ")\n"
      "start \"\" \"%SELF%\"\n"
      "goto done\n"
      ":giveup\n"
      ":done\n"
      "del \"%~f0\" >nul 2>&1\n";
  EXPECT_EQ(updater::kWindowsSelfUpdateScript.size(), 301u);
  EXPECT_EQ(std::string(updater::kWindowsSelfUpdateScript), want);
}

TEST(SelfUpdate, ReplacesARunningProgramWhosePathHasSpaces) {
  TempDir d("self");
  fs::path dir = d / "my games" / "Morvenhal Launcher";
  fs::create_directories(dir);
  fs::path exe = dir / "fake launcher";
  fs::copy_file(UPDATER_HELPER, exe);
  fs::permissions(exe, fs::perms(0755));
  fs::path tmp = d / "tmp dir";
  fs::create_directories(tmp);
  fs::path marker = d / "marker.txt";
  fs::path log = d / "progress.log";
  // Someone planted a link where the script goes: it must not be written through.
  d.Write("victim.txt", "precious");
  fs::path script = tmp / "morvenhal-launcher-selfupdate.sh";
  fs::create_symlink(d / "victim.txt", script);

  HttpServer srv;
  Release r("5", {{"bin/Launcher.EXE", kNewLauncher}});
  r.Serve(srv);

  auto rr = RunProgram(exe, {"selfupdate", srv.URL(updater_test::kManifestPath), log.string()},
                {"TMPDIR=" + tmp.string(), "SELFUPDATE_MARKER=" + marker.string()});
  ASSERT_TRUE(rr.exited) << rr.err;
  ASSERT_EQ(rr.code, 0) << rr.err;

  // The script waits for the helper's process to end, then moves and starts the new file.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 10s));
  EXPECT_EQ(d.Read("marker.txt"), exe.string());  // started under the old name
  EXPECT_EQ(d.Read(exe.lexically_relative(d.path())), kNewLauncher);
  EXPECT_TRUE(Executable(exe));
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(fs::symlink_status(script)); }, 2s));
  EXPECT_EQ(d.Read("victim.txt"), "precious");
  EXPECT_EQ(srv.Count("/launcher/v1/files/bin/Launcher.EXE"), 1);

  // Its reports: the download with the entry, the pieces without it, then the restart.
  std::string reports = d.Read("progress.log");
  EXPECT_TRUE(reports.starts_with("downloading|Скачивание обновления лаунчера...|bin/Launcher.EXE|0|1|0|" +
                                  std::to_string(kNewLauncher.size()) + "\n"))
      << reports;
  EXPECT_NE(reports.find("downloading|Скачивание обновления лаунчера...||0|1|" + std::to_string(kNewLauncher.size()) +
                         "|" + std::to_string(kNewLauncher.size()) + "\n"),
            std::string::npos)
      << reports;
  EXPECT_TRUE(reports.ends_with("applying|Перезапуск лаунчера для обновления...||0|0|0|0\n")) << reports;
}

TEST(SelfUpdate, ScriptTakesPathsAsDataNeverAsCode) {
  TempDir d("inject");
  fs::path work = d / "cwd";
  fs::create_directories(work);
  fs::path script = d / "helper script.sh";
  d.Write("helper script.sh", std::string(updater::kPosixSelfUpdateScript));
  const std::string self = "a b $(touch PWNED) `touch PWNED2` \"q\" 'y' ;touch PWNED3";
  fs::path selfPath = d / self;
  fs::path newPath = d / "-n e w";
  d.Write(self, "old launcher");
  d.Write("-n e w", kNewLauncher);
  fs::permissions(selfPath, fs::perms(0750));
  fs::permissions(newPath, fs::perms(0644));

  // A process id that has ended: the script goes straight to the move.
  pid_t deadPid = 0;
  {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    deadPid = p;
  }
  fs::path marker = d / "marker";
  auto rr = RunProgram("/bin/sh", {script.string(), selfPath.string(), newPath.string(), std::to_string(deadPid)},
                {"SELFUPDATE_MARKER=" + marker.string()}, std::chrono::seconds(30), work);
  ASSERT_TRUE(rr.exited) << rr.err;
  EXPECT_EQ(rr.code, 0) << rr.err;
  EXPECT_EQ(d.Read("marker"), selfPath.string());
  EXPECT_EQ(d.Read(self), kNewLauncher);
  // The old file's bits travel to the new one (not just any run bit).
  EXPECT_EQ(fs::status(selfPath).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_FALSE(fs::exists(newPath));
  EXPECT_FALSE(fs::exists(script));
  for (const char* p : {"PWNED", "PWNED2", "PWNED3"}) {
    EXPECT_FALSE(fs::exists(work / p)) << p;
    EXPECT_FALSE(fs::exists(d / p)) << p;
  }
}

TEST(SelfUpdate, ScriptGivesUpWhileTheOldLauncherStillRuns) {
  TempDir d("giveup");
  fs::path script = d / "helper.sh";
  d.Write("helper.sh", std::string(updater::kPosixSelfUpdateScript));
  d.Write("launcher", "old");
  d.Write("launcher.new", kNewLauncher);
  fs::path marker = d / "marker";

  pid_t sleeper = fork();
  if (sleeper == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto start = std::chrono::steady_clock::now();
  // Two one-second attempts instead of 120 keep the test short; the logic is the same.
  auto rr = RunProgram("/bin/sh", {script.string(), (d / "launcher").string(), (d / "launcher.new").string(),
                            std::to_string(sleeper), "2"},
                {"SELFUPDATE_MARKER=" + marker.string()}, 15s);
  auto took = std::chrono::steady_clock::now() - start;
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);

  ASSERT_TRUE(rr.exited) << rr.err;
  EXPECT_NE(rr.code, 0);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(d.Read("launcher"), "old");
  EXPECT_EQ(d.Read("launcher.new"), kNewLauncher);  // left for the next check's clean-up
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
