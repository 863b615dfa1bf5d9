#include "platform/filesync.h"

#include "core/path.h"
#include "platform/Windows/error_text.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform {

core::Status SyncPath(const std::filesystem::path& path) {
  // Flushing needs a handle with write access; nothing is written through it.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return core::Fail(core::Error("sync " + core::PathToUTF8(path) + ": " +
                                  WindowsErrorText(::GetLastError())));
  BOOL ok = ::FlushFileBuffers(h);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok)
    return core::Fail(
        core::Error("sync " + core::PathToUTF8(path) + ": " + WindowsErrorText(err)));
  return {};
}

// NTFS keeps directory entries in its journal, and Windows offers no flush of a directory handle
// that works everywhere; a rename's durability rests on the journal there.
core::Status SyncDirectory(const std::filesystem::path&) { return {}; }

}  // namespace platform
