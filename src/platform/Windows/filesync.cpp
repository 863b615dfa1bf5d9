#include <windows.h>

#include <system_error>

#include "core/os.h"

namespace core::os {

std::error_code SyncPath(const std::filesystem::path& path) {
  // Flushing needs a handle with write access; nothing is written through it.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  const BOOL ok = ::FlushFileBuffers(h);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return std::error_code(static_cast<int>(err), std::system_category());
  return {};
}

// NTFS keeps directory entries in its journal, and Windows offers no flush of a directory handle
// that works everywhere; a rename's durability rests on the journal there.
std::error_code SyncDirectory(const std::filesystem::path&) { return {}; }

}  // namespace core::os
