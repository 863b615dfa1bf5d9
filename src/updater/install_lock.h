// The lock that keeps two launchers from changing one installation at once: the clean-up after a
// check, an update, the launcher's own replacement, and verify and repair each hold it. Without
// it a second updater would take the first one's growing ".new" file for a part of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/error.h"

namespace updater {

// The lock file in the installation folder, there while the lock is held (empty).
inline constexpr const char* kInstallLockFile = ".launcher.lock";
// How long a second launcher waits for the holder before it gives up.
inline constexpr std::chrono::milliseconds kInstallLockWait{3000};
// The error a launcher gives when the wait is over.
inline constexpr const char* kInstallBusy = "another launcher is updating this installation";

// Held until destroyed. A thread that already holds the installation's lock gets it again at once
// (a repair runs the update's apply under its own lock); any other thread, in this process or
// another, waits for it.
class InstallLock {
 public:
  struct Held;
  explicit InstallLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}

 private:
  std::shared_ptr<Held> held_;
};

// Locks the installation in baseDir, waiting at most wait for another holder; then fails with
// kInstallBusy (see InstallBusy).
core::Result<InstallLock> LockInstallation(const std::filesystem::path& baseDir,
                                           std::chrono::milliseconds wait = kInstallLockWait);

// Whether the error is kInstallBusy rather than a lock file that could not be made.
bool InstallBusy(const core::Error& e);

}  // namespace updater
