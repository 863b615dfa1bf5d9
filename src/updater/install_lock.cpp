// The installation lock: a file lock, shared by the nested holds of one thread.
#include "updater/install_lock.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "platform/instance_lock.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

using Key = std::pair<fs::path::string_type, std::thread::id>;

// The locks this process holds, by folder and holding thread, for the nested holds of one thread.
std::mutex gHeldMu;
std::map<Key, std::weak_ptr<InstallLock::Held>> gHeld;

}  // namespace

struct InstallLock::Held {
  Key Id;
  platform::FileLock Lock;
  ~Held() {
    std::lock_guard l(gHeldMu);
    if (auto it = gHeld.find(Id); it != gHeld.end() && it->second.expired()) gHeld.erase(it);
  }
};

core::Result<InstallLock> LockInstallation(const fs::path& baseDir, std::chrono::milliseconds wait) {
  Key key(core::Clean(baseDir).native(), std::this_thread::get_id());
  {
    std::lock_guard l(gHeldMu);
    if (auto it = gHeld.find(key); it != gHeld.end())
      if (auto held = it->second.lock()) return InstallLock(std::move(held));
  }
  // Waited for outside the table's lock: other folders and threads go on meanwhile.
  auto got = platform::FileLock::Acquire(baseDir / kInstallLockFile, wait);
  if (!got) return core::Fail(core::Error::Wrap("lock the installation", got.error()));
  if (!*got) return core::Fail(kInstallBusy);
  auto held = std::make_shared<InstallLock::Held>(key, std::move(**got));
  std::lock_guard l(gHeldMu);
  gHeld[key] = held;
  return InstallLock(std::move(held));
}

bool InstallBusy(const core::Error& e) { return e.Text() == kInstallBusy; }

}  // namespace updater
