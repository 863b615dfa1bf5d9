/*
 * Spawns child programs, brings up an X display for them and reads back what they leave in files
 * and in /proc. Child::Start launches a program in its own process group, and Wait and Stop share
 * a cached exit status so that the process is reaped once. XSession::Start builds on this: it
 * spawns Xvfb, learns the display number through a pipe, then may start openbox and poll it with
 * RunCommand. The remaining functions write sanitizer suppression files, search the process tree
 * and look for markers in logs.
 */
#include "support/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "support/tempdir.h"

extern char** environ;

namespace window_test {

namespace {

// Drops inherited entries whose name occurs in UnsetEnv or SetEnv, then appends SetEnv. With
// SetEnv "DISPLAY=:5", an inherited "DISPLAY=:0" is left out, so the child does not find two
// values for one name. A name in both lists ends up set.
std::vector<std::string> BuildEnv(const SpawnSpec& launch) {
  std::vector<std::string> env;
  auto replaced = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    for (const auto& n : launch.UnsetEnv)
      if (n == name) return true;
    for (const auto& kv : launch.SetEnv)
      if (kv.substr(0, kv.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  for (const auto& kv : launch.SetEnv) env.push_back(kv);
  return env;
}

}  // namespace

// An unset PATH falls back to /usr/bin:/bin, and empty PATH elements are skipped.
bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Argv must hold at least the program name, because argv[0] is both what gets spawned and what the
// error message prints.
core::Result<std::unique_ptr<Child>> Child::Start(const SpawnSpec& launch) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = launch.StdoutFile.empty() ? "/dev/null" : launch.StdoutFile;
  const std::string err = launch.StderrFile.empty() ? "/dev/null" : launch.StderrFile;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so relative output paths are opened against the
  // parent's directory, before the child changes to Cwd.
  if (!launch.Cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.Cwd.c_str());

  // Its own process group, so that Stop reaches whatever it starts in turn.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id equals its pid, which is what lets
  // Stop signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env = BuildEnv(launch);
  // These arrays only borrow pointers into launch.Argv and env, so both must stay unchanged until
  // the spawn call returns.
  std::vector<char*> argv, envp;
  for (const auto& a : launch.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is formatted here and not errno.
  if (rc != 0) return core::Failf("spawn %s: %s", launch.Argv[0], std::strerror(rc));
  return std::unique_ptr<Child>(new Child(pid));
}

// Polls with WNOHANG every 20 ms and checks once even when timeout is zero. The result is kept in
// status_ because a second waitpid on a reaped pid would fail.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      // The status cannot be obtained any more, so -1 is recorded and later calls return it at
      // once.
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Returns early once a status is recorded, since the pid may by then belong to another process.
// Otherwise it allows 3 s after SIGTERM and up to 3 s more after SIGKILL.
void Child::Stop() {
  if (status_ || pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (!Wait(3s)) {
    kill(-pid_, SIGKILL);
    Wait(3s);
  }
}

Child::~Child() { Stop(); }

RunResult RunCommand(std::vector<std::string> argv, const std::string& display, std::chrono::seconds timeout) {
  testing_support::TempDir tmp("cmd");
  SpawnSpec launch;
  launch.Argv = std::move(argv);
  launch.StdoutFile = (tmp / "out").string();
  launch.SetEnv = {"DISPLAY=" + display};
  RunResult res;
  auto c = Child::Start(launch);
  if (!c) return res;
  auto code = (*c)->Wait(timeout);
  (*c)->Stop();
  // code was taken before Stop, so a timed-out program gives -1 and not the 143 of its SIGTERM. A
  // program that could not be started gives -1 with empty output.
  res.Code = code.value_or(-1);
  res.Out = tmp.Read("out");
  return res;
}

core::Result<std::unique_ptr<XSession>> XSession::Start(int width, int height, bool wm) {
  // Xvfb picks a free display itself and writes its number to this pipe once it accepts clients.
  int fds[2];
  if (pipe(fds) != 0) return core::Failf("pipe: %s", std::strerror(errno));
  // Only the read end is closed on exec; Xvfb has to inherit the write end, whose number it gets
  // in its arguments.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  SpawnSpec launch;
  launch.Argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
               core::Sprintf("%dx%dx24", width, height), "-nolisten", "tcp", "-noreset"};
  auto x = Child::Start(launch);
  // With the parent's copy closed, read returns 0 as soon as Xvfb exits, which ends the loop below
  // before its deadline.
  close(fds[1]);
  if (!x) {
    close(fds[0]);
    return core::Fail(x.error());
  }
  std::string number;
  auto end = std::chrono::steady_clock::now() + 20s;
  // The number may arrive in pieces, so it counts as complete only at the newline. Polling in 200
  // ms slices lets the deadline be checked again.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) return core::Fail("Xvfb did not report a display within 20 s");

  std::unique_ptr<XSession> s(new XSession());
  // "7\n" from the pipe becomes ":7".
  s->display_ = ":" + number.substr(0, number.find('\n'));
  s->xvfb_ = std::move(*x);
  if (wm && HaveProgram("openbox")) {
    SpawnSpec ws;
    ws.Argv = {"openbox", "--sm-disable"};
    ws.SetEnv = {"DISPLAY=" + s->display_};
    auto w = Child::Start(ws);
    // Returning here destroys s, which also stops the Xvfb it already owns.
    if (!w) return core::Fail(w.error());
    s->wm_ = std::move(*w);
    // Ready once it has announced itself on the root window.
    bool up = false;
    // Up to 100 tries with 50 ms pauses give 5 s of sleeping, with the run time of xprop on top.
    for (int i = 0; i < 100 && !up; ++i) {
      up = RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, s->display_).Out.find("window id") !=
           std::string::npos;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (!up) return core::Fail("openbox did not start within 5 s");
  }
  return s;
}

// The window manager goes first, while the display it is connected to still exists.
XSession::~XSession() {
  wm_.reset();
  xvfb_.reset();
}

const char* const kGuiLeakSuppressions =
    "leak:libfontconfig.so\n"
    "leak:libjavascriptcoregtk-4.1.so\n"
    "leak:libdbus-1.so\n";

std::string LsanOptionsFor(const std::string& dir) {
  const std::string file = dir + "/lsan.supp";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its name is returned.
  std::ofstream(file) << kGuiLeakSuppressions;
  const char* old = std::getenv("LSAN_OPTIONS");
  return "LSAN_OPTIONS=" + std::string(old && *old ? std::string(old) + ":" : "") + "suppressions=" + file;
}

const char* const kGuiRaceSuppressions =
    "race:libglib-2.0.so\n"
    "race:libgobject-2.0.so\n"
    "race:libgio-2.0.so\n"
    "race:libgmodule-2.0.so\n"
    "race:libgtk-3.so\n"
    "race:libgdk-3.so\n"
    "race:libgdk_pixbuf-2.0.so\n"
    "race:libpango-1.0.so\n"
    "race:libpangocairo-1.0.so\n"
    "race:libpangoft2-1.0.so\n"
    "race:libcairo.so\n"
    "race:libharfbuzz.so\n"
    "race:libfontconfig.so\n"
    "race:libfreetype.so\n"
    "race:libatk-1.0.so\n"
    "race:libatk-bridge-2.0.so\n"
    "race:libatspi.so\n"
    "race:libdbus-1.so\n"
    "race:libepoxy.so\n"
    "race:libX11.so\n"
    "race:libxcb.so\n"
    "race:libwebkit2gtk-4.1.so\n"
    "race:libjavascriptcoregtk-4.1.so\n"
    "race:libsoup-3.0.so\n";

std::string TsanOptionsFor(const std::string& dir) {
  const std::string file = dir + "/tsan.supp";
  std::ofstream(file) << kGuiRaceSuppressions;
  const char* old = std::getenv("TSAN_OPTIONS");
  return "TSAN_OPTIONS=" + std::string(old && *old ? std::string(old) + " " : "") + "suppressions=" + file;
}

// Takes a snapshot of pid to parent pid from /proc, then keeps the descendants whose argv[0] has
// the wanted file name. The result is in ascending pid order and leaves out parent itself.
std::vector<pid_t> DescendantsNamed(pid_t parent, std::string_view name) {
  namespace fs = std::filesystem;
  std::map<pid_t, pid_t> parentOf;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ")".
    const std::string stat = ReadText(e.path() / "stat");
    // A process that ended during the scan reads as empty text, has no ")" and is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      parentOf[std::stoi(pid)] = ppid;
  }
  auto below = [&](pid_t p) {
    // The snapshot is not taken at one instant, so reused pids could form a loop; the hop limit
    // ends the climb.
    for (int hops = 0; hops < 64 && p > 1; ++hops) {
      auto it = parentOf.find(p);
      if (it == parentOf.end()) return false;
      if (it->second == parent) return true;
      p = it->second;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parentOf) {
    if (!below(pid)) continue;
    const std::string cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so the text before the first one is
    // argv[0].
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (fs::path(argv0).filename() == name) out.push_back(pid);
  }
  return out;
}

std::string ReadText(const std::string& path) {
  // Reads to the end of the stream without asking for a size, since /proc files report a size of
  // 0.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<std::int64_t> LogTime(const std::string& log, std::string_view marker) {
  size_t at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // Steps back from the marker to the start of its line, where the time prefix stands; a marker on
  // the first line uses offset 0.
  size_t bol = log.rfind('\n', at);
  bol = bol == std::string::npos ? 0 : bol + 1;
  std::tm tm{};
  int usec = 0;
  if (std::sscanf(log.c_str() + bol, "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &usec) != 7)
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2024/03/05 becomes 124 and 2. The -1
  // below lets mktime work out daylight saving time for the local zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000000 + usec;
}

// A log that does not exist yet reads as empty, so waiting may begin before the file is created. A
// limit of zero returns false without reading.
bool WaitForLog(const std::string& log, std::string_view marker, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadText(log).find(marker) != std::string::npos) return true;
    std::this_thread::sleep_for(poll);
  }
  return false;
}

}  // namespace window_test

// Read by the sanitizer runtime of a sanitizer build; unused otherwise.
extern "C" const char* __lsan_default_suppressions() { return window_test::kGuiLeakSuppressions; }
