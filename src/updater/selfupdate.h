// The launcher's own entry in a release and its replacement: which entry is the launcher's, the
// check that a download can run as one, and the helper script that swaps the executable once the
// launcher has ended.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "updater/manifest.h"

namespace updater {

// The launcher's own entry in a release, one name per system: a release served to both carries
// both, and each launcher replaces itself only with its own.
inline constexpr const char* kWindowsLauncherEntry = "launcher.exe";
inline constexpr const char* kLinuxLauncherEntry = "launcher";
enum class LauncherSystem { Windows, Linux };
LauncherSystem NativeLauncherSystem();
const char* LauncherEntryName(LauncherSystem system);
// The bytes at the start of a file that CheckLauncherImage reads.
inline constexpr std::size_t kLauncherHeadSize = 4096;
// Refuses a file that system cannot run as its launcher; head is the file's first
// kLauncherHeadSize bytes (all of a shorter file). Windows: a PE image for x86-64. Linux: an ELF
// executable for x86-64, or a script starting with "#!".
core::Status CheckLauncherImage(std::string_view head, LauncherSystem system);
// Index of the launcher's entry when the running executable's digest differs from it.
core::Result<std::optional<std::size_t>> DetectSelfUpdate(const std::vector<FileEntry>& files,
                                                          const std::filesystem::path& exePath,
                                                          const std::string& launcherName);

// The replacement helpers: the Windows batch file (363 bytes of ASCII) and the POSIX shell script, which
// takes the launcher's path, the new file's path, the launcher's process id and start time, and
// optionally the number of one-second waits before it gives up (120).
extern const std::string_view kWindowsSelfUpdateScript;
extern const std::string_view kPosixSelfUpdateScript;
// Writes this platform's helper under a fresh private name and starts it detached.
core::Status SpawnSelfUpdate(const std::filesystem::path& exePath, const std::filesystem::path& newPath);

}  // namespace updater
