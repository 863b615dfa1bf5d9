// Replacing the running launcher: a helper script, written by the updater into the temporary
// directory, that outlives the launcher, moves the new executable over the old one and starts it.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace platform {

struct SelfUpdateHelper {
  std::string scriptName;     // file name in TempDir()
  bool windowsBatch = false;  // true: the cmd batch text; false: the POSIX shell text
};

// Which helper this platform runs.
SelfUpdateHelper NativeSelfUpdateHelper();

// Starts the written script for exe and newFile without waiting, detached from the launcher
// (own session or no console, standard streams on the null device). Paths travel as arguments,
// never inside the script's text. On Unix the script also receives this process's id.
core::Status StartSelfUpdateHelper(const std::filesystem::path& script, const std::filesystem::path& exe,
                                   const std::filesystem::path& newFile);

}  // namespace platform
