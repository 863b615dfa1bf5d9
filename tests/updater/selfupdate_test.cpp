// The launcher's replacement: the helper scripts' texts, and real replacements of a running
// program by the POSIX script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "platform/selfupdate.h"

#include "fixture.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpServer;
using testing_support::TempDir;
using updater_test::Release;
using updater_test::RunProgram;

// A stand-in for the new launcher: records the name it was started under and, when asked, the
// last line the old launcher wrote before it ended.
const std::string kNewLauncher =
    "#!/bin/sh\n"
    "[ -z \"$SELFUPDATE_OLD_LOG\" ] || tail -n 1 \"$SELFUPDATE_OLD_LOG\" > \"$SELFUPDATE_MARKER.old\"\n"
    "printf '%s' \"$0\" > \"$SELFUPDATE_MARKER\"\n";

using testing_support::WaitFor;

bool Executable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Everything in dir except the given entry.
std::vector<std::string> LeftIn(const fs::path& dir, const fs::path& except) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path() != except) out.push_back(e.path().filename().string());
  return out;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot.
std::string StartTime(pid_t pid) {
  std::string stat = core::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = stat.rfind(") ");
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return field;
}

char ProcessState(pid_t pid) {
  std::string stat = core::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = stat.rfind(") ");
  return close == std::string::npos ? '?' : stat[close + 2];
}

void Chown(const fs::path& p, uid_t uid, gid_t gid) { ASSERT_EQ(lchown(p.c_str(), uid, gid), 0) << p; }

TEST(SelfUpdateScript, WindowsBatchIsPinnedByteForByte) {
  const std::string want =
      "@echo off\n"
      "setlocal disabledelayedexpansion\n"
      "set \"SELF=%~1\"\n"
      "set \"NEW=%~2\"\n"
      "set \"PING=%~3\\ping.exe\"\n"
      "set /a TRIES=0\n"
      ":wait\n"
      "move /y \"%NEW%\" \"%SELF%\" >nul 2>&1\n"
      "if not exist \"%NEW%\" goto moved\n"
      "set /a TRIES+=1\n"
      "if %TRIES% GEQ 120 goto giveup\n"
      "\"%PING%\" -n 2 127.0.0.1 >nul\n"
      "goto wait\n"
      ":moved\n"
      "start \"\" \"%SELF%\"\n"
      "goto done\n"
      ":giveup\n"
      ":done\n"
      "del \"%~f0\" >nul 2>&1 & rd \"%~dp0\" >nul 2>&1\n";
  EXPECT_EQ(updater::kWindowsSelfUpdateScript.size(), 363u);
  EXPECT_EQ(std::string(updater::kWindowsSelfUpdateScript), want);
}

TEST(SelfUpdate, ReplacesARunningProgramWhosePathHasSpaces) {
  TempDir d("self");
  fs::path dir = d / "my games" / "Morvenhal Launcher";
  fs::path exe = updater_test::InstallLauncher(dir / "fake launcher");
  fs::path tmp = d / "tmp dir";
  fs::create_directories(tmp);
  fs::path marker = d / "marker.txt";
  fs::path log = d / "progress.log";
  // Someone planted a link under the script's old fixed name: it must not be written through.
  d.Write("victim.txt", "precious");
  fs::path planted = tmp / "morvenhal-launcher-selfupdate.sh";
  fs::create_symlink(d / "victim.txt", planted);

  HttpServer srv;
  Release r("5", {{"bin/Launcher.EXE", kNewLauncher}});
  r.Serve(srv);

  auto rr = RunProgram(exe, {"selfupdate", srv.URL(updater_test::kManifestPath), log.string()},
                {"TMPDIR=" + tmp.string(), "SELFUPDATE_MARKER=" + marker.string(), "SELFUPDATE_OLD_LOG=" + log.string()});
  ASSERT_TRUE(rr.Exited) << rr.Err;
  ASSERT_EQ(rr.Code, 0) << rr.Err;

  // The script waits for the helper's process to end, then moves and starts the new file.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 10s));
  EXPECT_EQ(d.Read("marker.txt"), exe.string());  // started under the old name
  EXPECT_EQ(d.Read("marker.txt.old"), "exited\n");  // only once the old process had ended
  EXPECT_EQ(d.Read(exe.lexically_relative(d.Path())), kNewLauncher);
  EXPECT_TRUE(Executable(exe));
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  // The script removed itself and its directory; nothing else in the temporary directory changed.
  EXPECT_TRUE(WaitFor([&] { return LeftIn(tmp, planted).empty(); }, 2s)) << LeftIn(tmp, planted).front();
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
  EXPECT_TRUE(reports.ends_with("applying|Перезапуск лаунчера для обновления...||0|0|0|0\nexited\n")) << reports;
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
  ASSERT_TRUE(rr.Exited) << rr.Err;
  EXPECT_EQ(rr.Code, 0) << rr.Err;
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
                            std::to_string(sleeper), StartTime(sleeper), "2"},
                {"SELFUPDATE_MARKER=" + marker.string()}, 15s);
  auto took = std::chrono::steady_clock::now() - start;
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);

  ASSERT_TRUE(rr.Exited) << rr.Err;
  EXPECT_NE(rr.Code, 0);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(d.Read("launcher"), "old");
  EXPECT_EQ(d.Read("launcher.new"), kNewLauncher);  // left for the next check's clean-up
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(marker));
}

// Another local user owns a file under the script's old fixed name in a shared, sticky temporary
// directory: the update neither fails on it nor runs it.
TEST(SelfUpdate, AnotherUsersFileInTheSharedTempDirBlocksNothing) {
  constexpr uid_t kNobody = 65534;
  TempDir d("otheruser");
  fs::permissions(d.Path(), fs::perms(0755));
  fs::path game = d / "game";
  fs::path exe = updater_test::InstallLauncher(game / "launcher");
  fs::path shared = d / "shared tmp";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  fs::path planted = d.Write("shared tmp/morvenhal-launcher-selfupdate.sh", "#!/bin/sh\ntouch \"$0.ran\"\n");
  for (const auto& p : {game, exe}) Chown(p, kNobody, kNobody);
  fs::path marker = game / "marker";

  HttpServer srv;
  Release r("5", {{"launcher.exe", kNewLauncher}});
  r.Serve(srv);
  // The launcher runs as nobody; the planted file belongs to root.
  auto rr = RunProgram("/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", "--", exe.string(), "selfupdate",
                        srv.URL(updater_test::kManifestPath), (game / "progress.log").string()},
                       {"TMPDIR=" + shared.string(), "SELFUPDATE_MARKER=" + marker.string()});
  ASSERT_TRUE(rr.Exited) << rr.Err;
  ASSERT_EQ(rr.Code, 0) << rr.Err;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 10s));
  EXPECT_EQ(d.Read("game/launcher"), kNewLauncher);
  EXPECT_EQ(d.Read("shared tmp/morvenhal-launcher-selfupdate.sh"), "#!/bin/sh\ntouch \"$0.ran\"\n");
  EXPECT_TRUE(WaitFor([&] { return LeftIn(shared, planted).empty(); }, 2s)) << LeftIn(shared, planted).front();
}

// The script's file: a fresh name in a directory that only this user can enter, never one that
// an earlier run or anybody else could have made.
TEST(SelfUpdate, ScriptIsWrittenUnderAFreshPrivateName) {
  TempDir d("private");
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", d.Path().c_str(), 1);
  auto a = platform::WriteSelfUpdateScript("helper.sh", "text a");
  auto b = platform::WriteSelfUpdateScript("helper.sh", "text b");
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(a->parent_path(), b->parent_path());
  for (const auto& [p, text] : {std::pair{*a, "text a"}, std::pair{*b, "text b"}}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(p.parent_path().parent_path(), d.Path());
    EXPECT_EQ(core::ReadFile(p).value_or(""), text);
    struct stat dirSt {}, fileSt {};
    ASSERT_EQ(lstat(p.parent_path().c_str(), &dirSt), 0);
    ASSERT_EQ(lstat(p.c_str(), &fileSt), 0);
    EXPECT_TRUE(S_ISDIR(dirSt.st_mode));
    EXPECT_EQ(dirSt.st_uid, geteuid());
    EXPECT_EQ(dirSt.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(fileSt.st_mode));
    EXPECT_EQ(fileSt.st_uid, geteuid());
    EXPECT_EQ(fileSt.st_mode & 077, 0u);
  }
  platform::RemoveSelfUpdateScript(*a);
  platform::RemoveSelfUpdateScript(*b);
  EXPECT_TRUE(fs::is_empty(d.Path()));
}

// The script waits for the launcher's own process, not for its number: an ended launcher that
// nobody has collected yet (a zombie) or a later process under the same id counts as ended.
TEST(SelfUpdate, ScriptWaitsForTheExactProcess) {
  struct Case {
    const char* Name;
    bool Zombie;  // else a live process whose start time is not the one handed to the script
  };
  for (const Case& c : {Case{"zombie", true}, Case{"reused id", false}}) {
    SCOPED_TRACE(c.Name);
    TempDir d("exact");
    fs::path script = d.Write("helper.sh", std::string(updater::kPosixSelfUpdateScript));
    d.Write("launcher", "old");
    fs::permissions(d / "launcher", fs::perms(0755));
    d.Write("launcher.new", kNewLauncher);
    fs::path marker = d / "marker";

    pid_t pid = fork();
    if (pid == 0) {
      if (!c.Zombie) execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(0);
    }
    std::string started = StartTime(pid);
    if (c.Zombie) {
      ASSERT_TRUE(WaitFor([&] { return ProcessState(pid) == 'Z'; }, 10s));
    } else {
      ASSERT_FALSE(started.empty());
      started = std::to_string(std::stoll(started) + 1);  // the id's earlier owner started at another time
    }
    // Five attempts: a script that took the process for the launcher would give up and exit 1.
    auto rr = RunProgram("/bin/sh",
                         {script.string(), (d / "launcher").string(), (d / "launcher.new").string(),
                          std::to_string(pid), started, "5"},
                         {"SELFUPDATE_MARKER=" + marker.string()}, 20s);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(rr.Exited) << rr.Err;
    EXPECT_EQ(rr.Code, 0) << rr.Err;
    EXPECT_EQ(d.Read("launcher"), kNewLauncher);
    EXPECT_EQ(d.Read("marker"), (d / "launcher").string());
  }
}

// What the launcher of another system, or no program at all, would leave after the move: a file
// that cannot start ("Exec format error") where the launcher was. The download is refused before
// the helper is written, and the running launcher stays.
std::string WindowsLauncherHead() {
  std::string pe(0x200, '\0');
  pe.replace(0, 2, "MZ");
  pe[0x3C] = static_cast<char>(0x80);
  pe.replace(0x80, 4, std::string("PE\0\0", 4));
  pe[0x84] = static_cast<char>(0x64);
  pe[0x85] = static_cast<char>(0x86);  // AMD64
  return pe;
}

// The start of this test program: an ELF executable for x86-64.
std::string OwnHead() {
  auto f = core::File::OpenRead("/proc/self/exe").value();
  std::string head(updater::kLauncherHeadSize, '\0');
  head.resize(f.Read(std::span<char>(head.data(), head.size())).value());
  return head;
}

std::string ElfHead(std::uint16_t machine) {
  std::string elf = OwnHead();
  elf[18] = static_cast<char>(machine & 0xFF);
  elf[19] = static_cast<char>(machine >> 8);
  return elf;
}

TEST(SelfUpdate, ALauncherThisSystemCannotRunIsRefusedAndTheRunningOneStays) {
  struct Case {
    const char* Name;
    std::string Content;
  } cases[] = {
      {"the Windows launcher", WindowsLauncherHead() + std::string(5000, 'w')},
      {"an ELF for ARM64", ElfHead(183)},
      {"an ELF of 32 bits", [] {
         std::string e = ElfHead(62);
         e[4] = 1;
         return e;
       }()},
      {"a page of HTML", "<html>moved</html>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir d("foreign");
    fs::path exe = updater_test::InstallLauncher(d / "game" / "launcher");
    const std::string before = d.Read("game/launcher");
    fs::path tmp = d / "tmp";
    fs::create_directories(tmp);
    HttpServer srv;
    Release("5", {{"launcher.exe", c.Content}}).Serve(srv);

    auto rr = RunProgram(exe, {"selfupdate", srv.URL(updater_test::kManifestPath), (d / "progress.log").string()},
                         {"TMPDIR=" + tmp.string()});
    ASSERT_TRUE(rr.Exited) << rr.Err;
    EXPECT_EQ(rr.Code, 1) << rr.Err;
    EXPECT_NE(rr.Err.find("self-update: download launcher: refuse launcher.exe: not a Linux x86-64 program (ELF "
                          "executable)"),
              std::string::npos)
        << rr.Err;
    EXPECT_TRUE(d.Read("game/launcher") == before);
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    EXPECT_TRUE(fs::is_empty(tmp)) << "a helper was written";
  }
}

TEST(SelfUpdate, EachSystemTakesOnlyItsOwnLauncherImage) {
  std::string i386 = WindowsLauncherHead();
  i386[0x84] = static_cast<char>(0x4c), i386[0x85] = 0x01;
  std::string farPe = WindowsLauncherHead();
  farPe[0x3C] = static_cast<char>(0xFE);  // "PE" beyond what was read
  using updater::LauncherSystem;
  struct Case {
    const char* Name;
    std::string Head;
    bool OnWindows, OnLinux;
  } cases[] = {
      {"ELF x86-64", OwnHead(), false, true},
      {"ELF ARM64", ElfHead(183), false, false},
      {"PE x86-64", WindowsLauncherHead(), true, false},
      {"PE i386", i386, false, false},
      {"MZ without PE", farPe.substr(0, 0x100), false, false},
      {"a script", "#!/bin/sh\nexec true\n", false, true},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(updater::CheckLauncherImage(c.Head, LauncherSystem::Windows)), c.OnWindows) << c.Name;
    EXPECT_EQ(static_cast<bool>(updater::CheckLauncherImage(c.Head, LauncherSystem::Linux)), c.OnLinux) << c.Name;
  }
  EXPECT_STREQ(updater::LauncherEntryName(updater::NativeLauncherSystem()), "launcher");
}

}  // namespace
