// The file lock's waiting and the window claim's asks, the same on every system; the tries and
// the listening are the system's.
#include "platform/instance_lock.h"

#include <thread>

namespace platform {

namespace {

// A holder's turn is seldom shorter than this, and a waiter's start not noticeably later.
constexpr std::chrono::milliseconds kRetryEvery{50};
// How long a later start keeps trying to reach an owner that has its claim but is not listening yet.
constexpr std::chrono::milliseconds kReachOwnerFor{3000};

}  // namespace

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = kNoFile;
  }
  return *this;
}

void FileLock::Release() {
  if (h_ != kNoFile) Unlock(h_, path_);
  h_ = kNoFile;
}

core::Result<std::optional<FileLock>> FileLock::Acquire(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto h = TryOnce(path);
    if (!h) return core::Fail(h.error());
    if (*h) return std::optional<FileLock>(FileLock(**h, path));
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<FileLock>();
    std::this_thread::sleep_for(kRetryEvery);
  }
}

core::Status ReachOwner(const std::function<std::optional<core::Status>(bool last)>& tryOnce) {
  const auto deadline = std::chrono::steady_clock::now() + kReachOwnerFor;
  for (;;) {
    const bool last = std::chrono::steady_clock::now() >= deadline;
    if (auto answer = tryOnce(last)) return std::move(*answer);
    std::this_thread::sleep_for(kRetryEvery);
  }
}

void WindowClaim::OnRaise(std::function<void()> fn) {
  std::lock_guard l(mu_);
  fn_ = std::move(fn);
}

void WindowClaim::Raised() {
  std::lock_guard l(mu_);
  if (fn_) fn_();
}

}  // namespace platform
