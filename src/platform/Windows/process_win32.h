// Process creation on Windows, below Spawn: a command line and an environment given as they are,
// for callers that start a program whose parser is not the C runtime's (cmd).
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace platform::win {

struct ProcessStart {
  std::filesystem::path Application;  // the executable itself, never searched for
  std::wstring CommandLine;           // passed unchanged
  std::filesystem::path WorkingDir;   // empty: inherit
  std::optional<std::filesystem::path> OutputFile;  // as in SpawnOptions
  // Variables set in the child's copy of this process's environment (same name: replaced).
  std::vector<std::pair<std::wstring, std::wstring>> Environment;
  DWORD CreationFlags = 0;
  bool HideWindow = false;
};

core::Result<SpawnResult> StartProcess(const ProcessStart& start);

}  // namespace platform::win
