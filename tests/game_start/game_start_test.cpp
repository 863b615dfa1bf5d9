/*
 * Starts real child processes through game_start::StartGame and checks what they received:
 * arguments, working directory, standard streams and, where tested, leaked descriptors or handles.
 * A typical test installs a copy of the program at FAKE_GAME_PATH, calls StartGame, waits for the
 * "done" file in the record directory, then compares the records, game-stderr.log and the debug
 * log. The record directory reaches the child through the environment, so variables must be set
 * before StartGame. Records are complete only once WaitDone succeeds; reading them earlier races
 * with the child.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/path.h"
#include "game_start/game_start.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Passed as the --session value, then searched for in the log and error texts, where it must not
// appear.
const std::string kToken = "SECRET-TOKEN-5f1d9a";

std::string U8(const fs::path& p) { return core::PathToUTF8(p); }

#ifdef _WIN32
// Changes the process environment block, which a child inherits. Going through wide strings keeps
// non-ASCII temporary paths intact.
void SetEnv(const char* name, const std::string& value) {
  ::SetEnvironmentVariableW(core::PathFromUTF8(name).c_str(), core::PathFromUTF8(value).c_str());
}
void UnsetEnv(const char* name) { ::SetEnvironmentVariableW(core::PathFromUTF8(name).c_str(), nullptr); }
#else
void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
// The variable has to go, not just become empty: the game only checks that FAKE_GAME_WAIT is
// present, and an empty path never exists, so it would wait the full 10 s.
void UnsetEnv(const char* name) { ::unsetenv(name); }
#endif

// Each test gets an installation directory, a directory where the fake game reports, and the
// debug log in a file of its own. The log's FILE is opened without close-on-exec on purpose: it
// is a descriptor the game must not inherit.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnv("FAKE_GAME_RECORD", U8(rec_.Path()));
    // A value left in the outer environment would delay "done" in tests that expect the game to
    // finish at once.
    UnsetEnv("FAKE_GAME_WAIT");
    log_ = std::fopen(U8(logDir_ / "debug.log").c_str(), "wb");
    ASSERT_NE(log_, nullptr);
    core::SetLogOutput(log_);
  }
  void TearDown() override {
    // Detach before closing, so that nothing is logged to a closed FILE.
    core::SetLogOutput(nullptr);
    std::fclose(log_);
    UnsetEnv("FAKE_GAME_RECORD");
    UnsetEnv("FAKE_GAME_WAIT");
  }

  static void Install(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(FAKE_GAME_PATH, at, fs::copy_options::overwrite_existing);
    // Replaces the whole mode, so the copy can be run whatever permissions the source file had.
    fs::permissions(at, fs::perms::owner_all);
  }
  // The game renames "done" into place after its other records and both output lines, so its
  // presence means they can be read. The 15 s limit exceeds the game's own 10 s wait: a missed
  // signal still ends in "done" instead of a timeout here.
  bool WaitDone() const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!fs::exists(rec_ / "done")) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Needed between starts within one test: a "done" left by the previous start would satisfy
  // WaitDone immediately and the old records would be compared.
  void ClearRecord() const {
    for (const auto& e : fs::directory_iterator(rec_.Path())) fs::remove_all(e.path());
  }
  // Treats NUL as a terminator, not a separator, so empty arguments survive: "a\0\0" gives {"a",
  // ""}, while an empty record gives no arguments at all.
  std::vector<std::string> Args() const {
    std::vector<std::string> out;
    std::string all = rec_.Read("args"), cur;
    for (char c : all) {
      if (c == '\0') out.push_back(std::exchange(cur, {}));
      else cur.push_back(c);
    }
    return out;
  }
  // The game's descriptors, sorted: "0 /dev/null\n1 ...\n".
  std::string Fds() const {
    // Directory order in /proc is unspecified, hence the sort. It compares text, so 10 would come
    // before 2.
    std::istringstream in(rec_.Read("fds"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // Reads by path while log_ is still open, so it sees only what has already been flushed.
  std::string Log() const { return logDir_.Read("debug.log"); }
#ifdef _WIN32
  // The game's standard handles: input the null device, output and errors the file output (files
  // compared as files), or the null device when output is empty.
  void ExpectHandles(const fs::path& output) const {
    std::istringstream in(rec_.Read("handles"));
    std::string line;
    for (std::string name : {"in", "out", "err"}) {
      ASSERT_TRUE(std::getline(in, line)) << name;
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      ASSERT_EQ(line.rfind(name + " ", 0), 0u) << line;
      const std::string what = line.substr(name.size() + 1);
      if (name == "in" || output.empty()) {
        EXPECT_EQ(what, "nul") << line;
        continue;
      }
      // equivalent compares file identity, so two spellings of one path still match. With ec, a
      // path that cannot be examined gives false instead of an exception.
      std::error_code ec;
      EXPECT_TRUE(fs::equivalent(core::PathFromUTF8(what), output, ec)) << line;
    }
  }
#endif

  // Kept apart so that ClearRecord can empty rec_ without touching the installation or the open
  // log.
  TempDir base_{"launch"};
  TempDir rec_{"launch-rec"};
  TempDir logDir_{"launch-log"};
  std::FILE* log_ = nullptr;
};

TEST_F(Launch, StartsTheGameWithEveryArgumentWhole) {
  Install(base_ / "Morvenhal.exe");
  // Covers the awkward forms: a value to be masked, non-ASCII text with a space, an empty
  // argument, embedded quotes, and a final backslash, which would escape the closing quote if
  // Windows quoting were done naively.
  const std::vector<std::string> args = {
      "--session=" + kToken, "--username=Иван Петров", "--server-id=7", "--server=127.0.0.1:7777",
      "--lang=En",           "",                       "say \"hi\"",   "C:\\path with\\trailing\\",
  };
#ifdef _WIN32
  // An inheritable handle of the launcher's that the game must not get.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const fs::path leakedPath = rec_.Write("leaked", "");
  HANDLE leaked = ::CreateFileW(leakedPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &sa, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(leaked, INVALID_HANDLE_VALUE);
  // The handle's number is passed in decimal, as the game parses it in base 10. The handle must
  // stay open across StartGame, or the probe would prove nothing.
  SetEnv("FAKE_GAME_PROBE", std::to_string(reinterpret_cast<std::uintptr_t>(leaked)));
  auto pid = game_start::StartGame(base_.Path(), "Morvenhal.exe", args);
  ::CloseHandle(leaked);
  UnsetEnv("FAKE_GAME_PROBE");
#else
  int leakedFile = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // pipe sets no close-on-exec flag either, so both ends would appear in the game's list if they
  // were inherited.
  int leakedPipe[2];
  ASSERT_EQ(::pipe(leakedPipe), 0);

  auto pid = game_start::StartGame(base_.Path(), "Morvenhal.exe", args);
  ::close(leakedFile);
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);
#endif
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_GT(*pid, 0);
  ASSERT_TRUE(WaitDone());

  EXPECT_EQ(Args(), args);
  EXPECT_EQ(rec_.Read("cwd"), U8(base_.Path()));
  EXPECT_EQ(rec_.Read("stdin"), "eof");
#ifdef _WIN32
  ExpectHandles(base_ / "game-stderr.log");
  // The number names no handle in the child, so the inheritable one did not come through.
  EXPECT_EQ(rec_.Read("probe"), "invalid");
#else
  const std::string out = (base_ / "game-stderr.log").string();
  // An exact match of the whole list also shows that the log's FILE, the extra file and both pipe
  // ends stayed behind.
  EXPECT_EQ(Fds(), "0 /dev/null\n1 " + out + "\n2 " + out + "\n");
#endif
  // Both streams must share one file position or append. With two independent positions the second
  // line, also 10 bytes long, would overwrite the first.
  EXPECT_EQ(base_.Read("game-stderr.log"), "to stdout\nto stderr\n");

  const std::string log = Log();
  // argc counts only the list passed in, not the executable, and arg[0] is the first entry of that
  // list.
  EXPECT_NE(log.find("[launch.Game] exe=" + U8(base_ / "Morvenhal.exe") + " argc=8\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[launch.Game] arg[0]=--session=***\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[launch.Game] arg[1]=--username=Иван Петров\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[launch.Game] arg[5]=\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[launch.Game] arg[7]=C:\\path with\\trailing\\\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[launch.Game] started, pid=" + std::to_string(*pid) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot create"), std::string::npos) << log;
}

TEST_F(Launch, WorkingDirectoryAndOutputFollowTheExecutable) {
  TempDir other("launch-other");
  const fs::path base = base_ / "inst";
  fs::create_directories(base);
  struct Case {
    std::string Exe;     // as configured
    fs::path Installed;  // where the game really is
  } cases[] = {
      {"bin/./game", base / "bin" / "game"},
      {"../shared/game", base_ / "shared" / "game"},
      {U8(other / "abs" / "game"), other / "abs" / "game"},
  };
  for (const auto& c : cases) {
    ClearRecord();
    Install(c.Installed);
    const fs::path dir = c.Installed.parent_path();
    // Far longer than the 20 bytes the game prints, so a file that was not truncated would show a
    // tail of x.
    base_.Write(dir / "game-stderr.log", std::string(4096, 'x'));  // output of an earlier start
    auto pid = game_start::StartGame(base, c.Exe, {"--lang=Ru"});
    ASSERT_TRUE(pid) << c.Exe << ": " << pid.error().Text();
    ASSERT_TRUE(WaitDone()) << c.Exe;
    EXPECT_EQ(rec_.Read("cwd"), U8(dir)) << c.Exe;
    EXPECT_EQ(base_.Read(dir / "game-stderr.log"), "to stdout\nto stderr\n") << c.Exe;
    // The output belongs beside the executable, even when that is outside base.
    EXPECT_FALSE(fs::exists(base / "game-stderr.log")) << c.Exe;
    // The logged path is normalised: "bin/./game" appears as bin/game under base. The log
    // accumulates over the cases, but each path differs, so an earlier case cannot satisfy this
    // check.
    EXPECT_NE(Log().find("exe=" + U8(c.Installed) + " argc=1"), std::string::npos) << Log();
  }
}

// The child runs inside base, so a relative executable path resolved after that change would look
// for base's name a second time, as in x/x/Morvenhal.exe for base x.
TEST_F(Launch, RelativeBaseDirectory) {
  Install(base_ / "Morvenhal.exe");
  const fs::path before = fs::current_path();
  fs::current_path(base_.Path().parent_path());
  auto pid = game_start::StartGame(base_.Path().filename(), "Morvenhal.exe", {});
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests in the wrong directory.
  fs::current_path(before);
  ASSERT_TRUE(pid) << pid.error().Text();
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(rec_.Read("cwd"), U8(base_.Path()));
  EXPECT_EQ(base_.Read("game-stderr.log"), "to stdout\nto stderr\n");
}

TEST_F(Launch, EmptyArgumentList) {
  Install(base_ / "Morvenhal.exe");
  auto pid = game_start::StartGame(base_.Path(), "Morvenhal.exe", {});
  ASSERT_TRUE(pid) << pid.error().Text();
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Args().empty());
  EXPECT_NE(Log().find("argc=0\n"), std::string::npos);
  // With no arguments there must be no per-argument line either.
  EXPECT_EQ(Log().find("arg["), std::string::npos);
}

TEST_F(Launch, MissingExecutableStartsNothing) {
  auto pid = game_start::StartGame(base_.Path(), "Morvenhal.exe", {"--session=" + kToken});
  ASSERT_FALSE(pid);
  const std::string exe = U8(base_ / "Morvenhal.exe");
  const std::string text = pid.error().Text();
#ifdef _WIN32
  // The reason is the system's own wording.
  EXPECT_EQ(text.rfind("game exe not found at " + exe + ": stat " + exe + ": ", 0), 0u) << text;
#else
  EXPECT_EQ(text, "game exe not found at " + exe + ": stat " + exe + ": No such file or directory");
#endif
  // A missing executable is reported before anything is logged and before the output file is
  // created.
  EXPECT_EQ(Log(), "");
  EXPECT_FALSE(fs::exists(base_ / "game-stderr.log"));
}

// Here something exists at the path, so the existence check passes and the failure comes from the
// start itself.
TEST_F(Launch, SystemRefusesTheStart) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path&)> Make;
  } cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
#ifndef _WIN32  // Windows files have no run bits
      {"no run bits",
       [](const fs::path& p) {
         // Install grants every owner right; the next call then takes the run bit away.
         Install(p);
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       }},
#endif
      {"not a program",
       [](const fs::path& p) {
         // The run bits are set below, so permissions are not the obstacle; the contents are.
         std::FILE* f = std::fopen(U8(p).c_str(), "w");
         std::fputs("MZ not really", f);
         std::fclose(f);
         fs::permissions(p, fs::perms::owner_all);
       }},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, since the first one leaves a directory under the
    // executable's name.
    TempDir dir("launch-refused");
    c.Make(dir / "Morvenhal.exe");
    dir.Write("game-stderr.log", "old output");
    // log_ stays open at its old position, so later lines may follow a run of zero bytes.
    // Searching with find copes with that; comparing the whole text would not.
    std::fclose(std::fopen(U8(logDir_ / "debug.log").c_str(), "wb"));  // empty the log between cases

    auto pid = game_start::StartGame(dir.Path(), "Morvenhal.exe", {"--session=" + kToken});
    ASSERT_FALSE(pid) << c.Name;
    EXPECT_EQ(pid.error().Text().rfind("start game: ", 0), 0u) << pid.error().Text();
    EXPECT_EQ(pid.error().Text().find(kToken), std::string::npos);
    // The output file is emptied before the start is attempted, so the old text is gone even
    // though no game ran.
    EXPECT_EQ(dir.Read("game-stderr.log"), "") << c.Name;
    const std::string log = Log();
    EXPECT_NE(log.find("exe=" + U8(dir / "Morvenhal.exe") + " argc=1"), std::string::npos) << c.Name;
    EXPECT_NE(log.find("arg[0]=--session=***"), std::string::npos) << c.Name;
    EXPECT_EQ(log.find("started"), std::string::npos) << c.Name;
    EXPECT_EQ(log.find(kToken), std::string::npos) << c.Name;
  }
}

TEST_F(Launch, UnwritableOutputFileStillStartsTheGame) {
  Install(base_ / "Morvenhal.exe");
  // Makes game-stderr.log a directory with a file in it, so it can be neither opened for writing
  // nor mistaken for an old output file.
  base_.Write("game-stderr.log/keep", "x");
  auto pid = game_start::StartGame(base_.Path(), "Morvenhal.exe", {"--lang=Ru"});
  ASSERT_TRUE(pid) << pid.error().Text();
  ASSERT_TRUE(WaitDone());
  const std::string log = Log();
#ifdef _WIN32
  // An empty path asks for the null device on output and errors as well as input.
  ExpectHandles({});
  // The reason is the system's own wording.
  EXPECT_NE(log.find("[launch.Game] cannot create game-stderr.log: open " + U8(base_ / "game-stderr.log") + ": "),
            std::string::npos)
      << log;
#else
  EXPECT_EQ(Fds(), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
  EXPECT_NE(log.find("[launch.Game] cannot create game-stderr.log: open " + (base_ / "game-stderr.log").string() +
                     ": Is a directory\n"),
            std::string::npos)
      << log;
#endif
  EXPECT_NE(log.find("started, pid="), std::string::npos);
  // The obstacle is left as it was, not deleted to make room.
  EXPECT_EQ(base_.Read("game-stderr.log/keep"), "x");
}

TEST_F(Launch, StandardStreamClosedInTheLauncher) {
  Install(base_ / "Morvenhal.exe");
#ifdef _WIN32
  // A windowed launcher has no standard handles at all; the game gets its own all the same.
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) {
    saved[i] = ::GetStdHandle(which[i]);
    ::SetStdHandle(which[i], nullptr);
  }
  auto pid = game_start::StartGame(base_.Path(), "Morvenhal.exe", {});
  // Put back before any assertion can leave the test.
  for (int i = 0; i < 3; ++i) ::SetStdHandle(which[i], saved[i]);
#else
  // The output file then gets descriptor 0; it must still reach the game as 1 and 2.
  int saved = ::dup(0);
  ::close(0);
  auto pid = game_start::StartGame(base_.Path(), "Morvenhal.exe", {});
  ::dup2(saved, 0);
  ::close(saved);
#endif
  ASSERT_TRUE(pid) << pid.error().Text();
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(base_.Read("game-stderr.log"), "to stdout\nto stderr\n");
  // End of file, not an error: the game has a working standard input although the launcher had
  // none.
  EXPECT_EQ(rec_.Read("stdin"), "eof");
}

#ifdef _WIN32
// Whether a process with this id exists (a process object stays while anyone holds a handle).
bool ProcessExists(long long pid) {
  // Opens and closes its own handle on every call, so the polling itself does not keep the process
  // object alive.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  ::CloseHandle(h);
  return true;
}

TEST_F(Launch, DoesNotWaitAndKeepsNoHandle) {
  Install(base_ / "Morvenhal.exe");
  SetEnv("FAKE_GAME_WAIT", U8(rec_ / "go"));
  auto pid = game_start::StartGame(base_.Path(), "Morvenhal.exe", {});
  ASSERT_TRUE(pid) << pid.error().Text();
  // Returned while the game still waits for its signal to finish.
  EXPECT_FALSE(fs::exists(rec_ / "done"));
  // This handle pins the process object, so the id cannot be reused while the test still relies on
  // it.
  HANDLE game = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid));
  ASSERT_NE(game, nullptr);
  // A zero timeout only polls; WAIT_TIMEOUT means the game is still running.
  EXPECT_EQ(::WaitForSingleObject(game, 0), WAIT_TIMEOUT);

  rec_.Write("go", "");
  ASSERT_TRUE(WaitDone());
  // "done" is written shortly before the process exits, so the exit needs a wait of its own.
  EXPECT_EQ(::WaitForSingleObject(game, 10000), WAIT_OBJECT_0);
  ::CloseHandle(game);
  // Once the test's own handle is gone, nothing of the launcher's keeps the process object.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessExists(*pid) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ProcessExists(*pid)) << "a handle to the exited game is still open";
}
#else
// The state letter of a process in /proc, or 0 when no such process is left.
char ProcState(long long pid) {
  // The line looks like "42 (name) S ...", and the name may itself contain spaces or parentheses,
  // so the last ')' is the anchor. For "42 (a) b) S 1" it is at index 8 and the state at 10. If
  // the process is gone the file does not open, the text stays empty and the result is 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST_F(Launch, DoesNotWaitAndLeavesNoZombie) {
  Install(base_ / "Morvenhal.exe");
  // Set before the start, because the child gets its environment at that moment.
  SetEnv("FAKE_GAME_WAIT", U8(rec_ / "go"));
  auto pid = game_start::StartGame(base_.Path(), "Morvenhal.exe", {});
  ASSERT_TRUE(pid) << pid.error().Text();
  // Returned while the game still waits for its signal to finish.
  EXPECT_FALSE(fs::exists(rec_ / "done"));
  char st = ProcState(*pid);
  // The game is held back by the absent "go" file, so it must be present and not a zombie.
  EXPECT_TRUE(st != 0 && st != 'Z') << st;

  rec_.Write("go", "");
  ASSERT_TRUE(WaitDone());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An exited but unreaped child keeps its entry with state Z, so only 0 shows that it was reaped.
  // Polling allows for the time between "done" and the actual exit.
  while (ProcState(*pid) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ProcState(*pid), 0) << "the exited game is still in the process table";
}

#endif

}  // namespace
