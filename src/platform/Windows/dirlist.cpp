#include "platform/dirlist.h"

#include <windows.h>

#include "core/format.h"
#include "core/path.h"

namespace platform {

core::Result<std::vector<DirEntry>> ListDirectory(const std::filesystem::path& dir) {
  std::wstring pattern = (dir / L"*").native();
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE)
    return core::Failf("open directory %s: Windows error %d", core::PathToUTF8(dir),
                       static_cast<int>(::GetLastError()));
  std::vector<DirEntry> out;
  do {
    std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    EntryKind kind = EntryKind::file;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      kind = EntryKind::symlink;
    else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      kind = EntryKind::directory;
    out.push_back({core::PathToUTF8(std::filesystem::path(fd.cFileName)), kind});
  } while (::FindNextFileW(h, &fd));
  DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES)
    return core::Failf("read directory %s: Windows error %d", core::PathToUTF8(dir), static_cast<int>(err));
  return out;
}

}  // namespace platform
