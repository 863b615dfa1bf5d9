// The installation's locks on Windows: LockFileEx on a file, and the window's claim as a named
// mutex for the installation's path with a named event through which later starts ask the owner
// to raise its window. Named objects live as long as a handle to them is open: a killed owner
// leaves none behind.
#include "platform/instance_lock.h"

#include <windows.h>

#include <string>
#include <thread>

#include "core/format.h"
#include "core/fs.h"
#include "platform/Windows/error_text.h"
#include "platform/sha256.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

core::Error SystemError(const char* op, DWORD code) {
  return core::Error(std::string(op) + ": " + WindowsErrorText(code));
}

HANDLE Handle(FileHandle h) { return reinterpret_cast<HANDLE>(h); }

// The names of the installation's mutex and event: its absolute path in the system's upper case
// (paths differing only in case name one folder), hashed, since a name may not hold a backslash.
// "Local\": one per sign-in session, as the window is.
std::wstring ObjectName(const fs::path& baseDir, const wchar_t* what) {
  std::error_code ec;
  fs::path abs = fs::absolute(baseDir, ec);
  std::wstring p = core::Clean(ec ? baseDir : abs).wstring();
  if (!p.empty()) ::CharUpperBuffW(p.data(), static_cast<DWORD>(p.size()));
  Sha256 h;
  h.Update(core::PathToUTF8(fs::path(p)));
  const std::string hex = h.FinishHex();
  return std::wstring(L"Local\\launcher-") + what + L"-" + std::wstring(hex.begin(), hex.end());
}

class WindowsWindowClaim final : public WindowClaim {
 public:
  WindowsWindowClaim(HANDLE mutex, HANDLE raise, HANDLE stop) : mutex_(mutex), raise_(raise), stop_(stop) {
    thread_ = std::thread([this] { Listen(); });
  }
  ~WindowsWindowClaim() override {
    ::SetEvent(stop_);
    thread_.join();
    for (HANDLE h : {raise_, stop_, mutex_}) ::CloseHandle(h);
  }

 private:
  void Listen() {
    const HANDLE waits[2] = {stop_, raise_};
    for (;;) {
      DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 + 1) return;
      Raised();
    }
  }

  HANDLE mutex_, raise_, stop_;
  std::thread thread_;
};

core::Status AskOwner(const std::wstring& eventName) {
  return ReachOwner([&](bool last) -> std::optional<core::Status> {
    if (HANDLE e = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName.c_str())) {
      // The owner is a background process to the system; this start, which the user just made,
      // may hand it the right to come to the foreground.
      ::AllowSetForegroundWindow(ASFW_ANY);
      const BOOL set = ::SetEvent(e);
      const DWORD code = ::GetLastError();
      ::CloseHandle(e);
      if (set) return core::Ok();
      return core::Fail(core::Error::Wrap("ask the running launcher", SystemError("signal", code)));
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND || last)
      return core::Fail(core::Error::Wrap("ask the running launcher", SystemError("open event", code)));
    return std::nullopt;
  });
}

}  // namespace

// Opened with delete-on-close: the file goes with the last handle. Until then a file whose
// holder has closed it cannot be opened again (access denied while its deletion is pending),
// which counts as held: a waiter with it open may lock it still.
core::Result<std::optional<FileHandle>> FileLock::TryOnce(const fs::path& path) {
  auto failed = [&](const char* op, DWORD code) {
    return core::Fail(core::Error::Wrap(core::Sprintf("lock %s", core::PathToUTF8(path)), SystemError(op, code)));
  };
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY))
      return std::optional<FileHandle>();
    return failed("open", code);
  }
  OVERLAPPED at{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return std::optional<FileHandle>(reinterpret_cast<FileHandle>(h));
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileHandle>();
  return failed("LockFileEx", code);
}

// Closing the handle releases the lock.
void FileLock::Unlock(FileHandle h, const fs::path&) { ::CloseHandle(Handle(h)); }

core::Result<WindowClaimResult> ClaimWindow(const fs::path& baseDir) {
  const std::wstring eventName = ObjectName(baseDir, L"raise");
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, ObjectName(baseDir, L"window").c_str());
  if (!mutex) return core::Fail(core::Error::Wrap("claim the window", SystemError("CreateMutex", ::GetLastError())));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    WindowClaimResult r;
    if (auto st = AskOwner(eventName); !st) r.RaiseError = st.error();
    return r;
  }
  // Auto-reset: asks that arrive together count as one.
  HANDLE raise = ::CreateEventW(nullptr, FALSE, FALSE, eventName.c_str());
  HANDLE stop = raise ? ::CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (!stop) {
    const DWORD code = ::GetLastError();
    for (HANDLE h : {raise, mutex})
      if (h) ::CloseHandle(h);
    return core::Fail(core::Error::Wrap("claim the window", SystemError("CreateEvent", code)));
  }
  WindowClaimResult r;
  r.Owner = std::make_unique<WindowsWindowClaim>(mutex, raise, stop);
  return r;
}

}  // namespace platform
