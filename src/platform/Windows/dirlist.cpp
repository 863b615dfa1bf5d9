/*
 * Lists a directory through a Win32 find handle, classifying each entry by its attributes and
 * reparse tag, and returns the full list or an error, never a partial list.
 */
#include "platform/dirlist.h"

#include <windows.h>

#include "core/format.h"
#include "core/path.h"
#include "platform/Windows/dirlist_win32.h"
#include "platform/Windows/error_text.h"

namespace platform {

namespace win {

EntryKind EntryKindOf(DWORD attributes, DWORD reparseTag) {
  // A directory symlink or junction can carry the directory bit too, so this test precedes that
  // one.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT))
    return EntryKind::Symlink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory : EntryKind::File;
}

}  // namespace win

core::Result<std::vector<DirEntry>> ListDirectory(const std::filesystem::path& dir) {
  std::wstring pattern = (dir / L"*").native();
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE)
    return core::Failf("open directory %s: %s", core::PathToUTF8(dir), WindowsErrorText(::GetLastError()));
  std::vector<DirEntry> out;
  // The open already filled fd with the first entry, so the body runs before FindNextFileW.
  do {
    std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    // dwReserved0 holds the reparse tag of a reparse point.
    out.push_back({core::PathToUTF8(std::filesystem::path(fd.cFileName)), win::EntryKindOf(fd.dwFileAttributes, fd.dwReserved0)});
  } while (::FindNextFileW(h, &fd));
  // Saved before FindClose, which may overwrite it.
  DWORD err = ::GetLastError();
  ::FindClose(h);
  // FindNextFileW returns false at the normal end as well as on failure; this code tells them
  // apart.
  if (err != ERROR_NO_MORE_FILES)
    return core::Failf("read directory %s: %s", core::PathToUTF8(dir), WindowsErrorText(err));
  return out;
}

}  // namespace platform
