// Child processes and a private X server (Xvfb, optionally with the openbox window manager) for
// the window tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace window_test {

using namespace std::chrono_literals;

struct SpawnSpec {
  std::vector<std::string> Argv;  // argv[0] is searched in PATH when it has no slash
  std::string Cwd;                // empty: inherit
  std::string StdoutFile;         // empty: the null device
  std::string StderrFile;         // empty: the null device
  std::vector<std::string> SetEnv;    // "NAME=value", replacing the inherited value
  std::vector<std::string> UnsetEnv;  // names removed from the inherited environment
};

// A started program; terminated (SIGTERM, then SIGKILL) and reaped when destroyed.
class Child {
 public:
  static core::Result<std::unique_ptr<Child>> Start(const SpawnSpec& launch);
  ~Child();
  pid_t Pid() const { return pid_; }
  // The exit code (128 + signal for a signal), or nothing when it is still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Stop();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (killed after timeout) with DISPLAY set; returns its exit code and
// standard output.
struct RunResult {
  int Code = -1;
  std::string Out;
};
RunResult RunCommand(std::vector<std::string> argv, const std::string& display, std::chrono::seconds timeout = 10s);

bool HaveProgram(const std::string& name);

class XSession {
 public:
  // Starts Xvfb with one screen of width × height × 24 on a display number it picks itself, and
  // openbox too when wm is set and openbox is installed.
  static core::Result<std::unique_ptr<XSession>> Start(int width, int height, bool wm);
  ~XSession();
  const std::string& Display() const { return display_; }
  bool HasWm() const { return wm_ != nullptr; }

 private:
  std::string display_;
  std::unique_ptr<Child> xvfb_, wm_;
};

// LeakSanitizer suppressions for leaks inside the GUI libraries (fontconfig's caches, the script
// engine's and D-Bus's process-lifetime allocations), which the sanitizer builds report at exit.
// The window test programs apply them to themselves; pass LsanOptionsFor() to a launcher they
// start.
extern const char* const kGuiLeakSuppressions;
// "LSAN_OPTIONS=..." naming a file (written into dir) with the suppressions above.
std::string LsanOptionsFor(const std::string& dir);

// The processes below parent (children, their children, ...) whose program's file name is name
// ("WebKitWebProcess").
std::vector<pid_t> DescendantsNamed(pid_t parent, std::string_view name);

// ThreadSanitizer suppressions for the GUI libraries (GLib, GTK, WebKitGTK and what they draw
// with), which are not instrumented: the sanitizer cannot see their own locks and reports their
// internal accesses as races. Matched by library name only, never by a function of ours.
extern const char* const kGuiRaceSuppressions;
// "TSAN_OPTIONS=..." (the inherited options followed by a file written into dir with the
// suppressions above), for a launcher started by a test.
std::string TsanOptionsFor(const std::string& dir);

// Reads a whole file ("" when missing).
std::string ReadText(const std::string& path);

// Microseconds since the epoch of the first debug-log line that contains marker, from the
// logger's local "YYYY/MM/DD HH:MM:SS.uuuuuu" prefix; none when no line has it.
std::optional<std::int64_t> LogTime(const std::string& log, std::string_view marker);
// Waits until the log file has a line containing marker, reading it every poll; false after limit.
bool WaitForLog(const std::string& log, std::string_view marker, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(50));

}  // namespace window_test
