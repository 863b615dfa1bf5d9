// Replacing the running launcher: a helper script, written by the updater into the temporary
// directory, that outlives the launcher, moves the new executable over the old one and starts it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

struct SelfUpdateHelper {
  std::string ScriptName;     // the script's file name
  bool WindowsBatch = false;  // true: the cmd batch text; false: the POSIX shell text
};

// Which helper this platform runs.
SelfUpdateHelper NativeSelfUpdateHelper();

// Writes the script where nobody else can have placed, replaced or redirected it: a path no
// earlier run used, created exclusively, in a directory that only the current user can write to
// (on Unix a new directory of mode 0700 in TempDir(), holding the script under scriptName).
core::Result<std::filesystem::path> WriteSelfUpdateScript(const std::string& scriptName, std::string_view text);

// A new directory in TempDir() that did not exist before, that only the current user can read and
// write (on Unix mode 0700, on Windows an access list naming the user alone).
core::Result<std::filesystem::path> MakePrivateTempDirectory();

// Removes a script written by WriteSelfUpdateScript whose helper never started, and anything
// that was made for it alone (its directory).
void RemoveSelfUpdateScript(const std::filesystem::path& script);

// Starts the written script for exe and newFile without waiting, detached from the launcher
// (own session or no console, standard streams on the null device). Paths travel as arguments,
// never inside the script's text. On Unix the script also receives this process's id and start
// time, so that it waits for this very process, not for whatever later holds the same id.
core::Status StartSelfUpdateHelper(const std::filesystem::path& script, const std::filesystem::path& exe,
                                   const std::filesystem::path& newFile);

}  // namespace platform
