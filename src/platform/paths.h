// Where the launcher runs from and where it may put short-lived files.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace platform {

// The full path of the running executable as the system reports it (links not resolved
// beyond what the system itself does).
core::Result<std::filesystem::path> ExecutablePath();

// The user's directory for temporary files.
std::filesystem::path TempDir();

// The current process id.
long long CurrentProcessId();

}  // namespace platform
