// Starting other programs (the game, the self-update helper) without waiting for them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

struct SpawnOptions {
  std::filesystem::path Program;
  std::vector<std::string> Args;  // without the program name
  std::filesystem::path WorkingDir;  // empty: inherit
  // Standard output and error go to this file (created or truncated); standard input is the
  // null device. Without a file, all three are the null device.
  std::optional<std::filesystem::path> OutputFile;
  bool NewSession = false;  // detach from the launcher's session and console (helper scripts)
  bool HideWindow = false;  // Windows: SW_HIDE
  bool Detached = false;    // Windows: DETACHED_PROCESS
};

struct SpawnResult {
  long long Pid = 0;
  // Set when the output file could not be created; the program then started with its output
  // on the null device.
  std::optional<core::Error> OutputError;
};

// Starts the program; inherits no descriptor or handle but the three standard ones; never waits
// and leaves no zombie behind. Errors carry the system's reason.
core::Result<SpawnResult> Spawn(const SpawnOptions& opts);

// Windows command-line quoting: the inverse of CommandLineToArgvW for one argument, and a whole
// command line for a program and its arguments. Pure functions, tested on every platform.
std::string QuoteWindowsArg(const std::string& arg);
std::string BuildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
