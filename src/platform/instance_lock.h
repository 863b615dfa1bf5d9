// Coordination between launcher processes on one installation: an exclusive lock on a file, and
// the claim on the installation's one window. Both are released by the system when their holder
// ends, however it ends: a killed launcher leaves nothing that blocks the next one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/os.h"

namespace platform {

using core::os::FileHandle;
using core::os::kNoFile;

// An exclusive lock on a file (flock on Unix, LockFileEx on Windows), the file created when
// missing and removed when the lock is released (a killed holder leaves it, unlocked). Other
// processes, and other FileLocks of this process, wait for it.
class FileLock {
 public:
  // Locks path, trying again until wait has passed. Nothing (no error) when another holder
  // still has it then; an error when the file cannot be opened or locked at all.
  static core::Result<std::optional<FileLock>> Acquire(const std::filesystem::path& path, std::chrono::milliseconds wait);

  FileLock(FileLock&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = kNoFile; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

 private:
  FileLock(FileHandle h, std::filesystem::path path) : h_(h), path_(std::move(path)) {}
  void Release();
  // The system's halves: one try at the lock (nothing while another holder has it), and its
  // release, which removes the file.
  static core::Result<std::optional<FileHandle>> TryOnce(const std::filesystem::path& path);
  static void Unlock(FileHandle h, const std::filesystem::path& path);
  FileHandle h_ = kNoFile;
  std::filesystem::path path_;
};

// This process's claim on the installation's one window. Later starts on the same installation
// find it taken and ask its owner to bring its window forward.
class WindowClaim {
 public:
  virtual ~WindowClaim() = default;
  // fn runs on a thread of the claim's own each time a later start asks; it replaces the fn set
  // before, and an empty one ignores the asks. Once this returns, the fn replaced no longer runs.
  void OnRaise(std::function<void()> fn);

 protected:
  // The system's half calls this on its thread for each ask.
  void Raised();

 private:
  std::mutex mu_;  // held while fn_ runs, so that OnRaise waits for a running one
  std::function<void()> fn_;
};

struct WindowClaimResult {
  std::unique_ptr<WindowClaim> Owner;  // null: another process owns the window
  // Set when the owner could not be asked to come forward (it may be starting or ending).
  std::optional<core::Error> RaiseError;
};

// For the systems' halves of ClaimWindow: asks the owner of a claim through tryOnce, again every
// little while for a few seconds when tryOnce answers nothing (the owner takes its claim before it
// starts listening, so a start may find it between the two). last is set on the final try, which
// must answer.
core::Status ReachOwner(const std::function<std::optional<core::Status>(bool last)>& tryOnce);

// Claims the window of the installation in baseDir, or asks its owner to raise it. An error when
// the claim cannot be made at all (the folder is not writable, say).
core::Result<WindowClaimResult> ClaimWindow(const std::filesystem::path& baseDir);

}  // namespace platform
