#include "core/os.h"

#include <windows.h>

#include <algorithm>
#include <limits>

namespace core::os {

namespace {

std::error_code LastError() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

HANDLE H(FileHandle f) { return reinterpret_cast<HANDLE>(f); }

}  // namespace

std::error_code OpenFile(const std::filesystem::path& path, OpenMode mode, std::filesystem::perms,
                         FileHandle& out) {
  DWORD access = GENERIC_WRITE, disposition = CREATE_ALWAYS;
  switch (mode) {
    case OpenMode::Read:
    case OpenMode::ReadNoWait: access = GENERIC_READ; disposition = OPEN_EXISTING; break;
    case OpenMode::Truncate: break;
    case OpenMode::CreateNew: disposition = CREATE_NEW; break;
    case OpenMode::Append: access = FILE_APPEND_DATA; disposition = OPEN_ALWAYS; break;
  }
  // Others may read, replace or delete the file while it is open, as on Unix.
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  out = reinterpret_cast<FileHandle>(h);
  return {};
}

// Windows files carry no permission bits; access rests on the directory's access list.
std::error_code SetFileBits(FileHandle, std::filesystem::perms) { return {}; }

std::error_code ReadSome(FileHandle f, char* buf, std::size_t size, std::size_t& got) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, (std::numeric_limits<DWORD>::max)()));
  got = 0;
  if (!::ReadFile(H(f), buf, want, &n, nullptr)) return LastError();
  got = n;
  return {};
}

std::error_code WriteAll(FileHandle f, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, (std::numeric_limits<DWORD>::max)()));
    if (!::WriteFile(H(f), data, want, &n, nullptr)) return LastError();
    data += n;
    size -= n;
  }
  return {};
}

std::error_code FlushFile(FileHandle f) {
  if (!::FlushFileBuffers(H(f))) return LastError();
  return {};
}

std::error_code CloseFile(FileHandle f) {
  if (!::CloseHandle(H(f))) return LastError();
  return {};
}

std::error_code IsRegularFile(FileHandle f, bool& regular) {
  regular = false;
  // A device name ("con", "nul") opens a character device, not a file on the disk.
  if (::GetFileType(H(f)) != FILE_TYPE_DISK) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(H(f), &info)) return LastError();
  regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return {};
}

namespace {

// Whether another handle keeps path from being deleted or renamed (opened without
// FILE_SHARE_DELETE): asking for delete access then meets a sharing violation.
bool HeldWithoutDeleteSharing(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(h);
  return false;
}

}  // namespace

std::error_code RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to, bool& busy) {
  busy = false;
  // A read-only file cannot be replaced: the attribute goes first, and the file that takes the
  // name keeps its own attributes.
  const DWORD attrs = ::GetFileAttributesW(to.c_str());
  const bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
                        !(attrs & FILE_ATTRIBUTE_DIRECTORY);
  if (readOnly && !::SetFileAttributesW(to.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) return LastError();
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD e = ::GetLastError();
  if (readOnly) (void)::SetFileAttributesW(to.c_str(), attrs);
  // An antivirus scanner or a sync client that opened the file without FILE_SHARE_DELETE: the
  // system answers a rename over it with "access denied", like a real lack of rights, so the
  // handle is looked for.
  busy = e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
         (e == ERROR_ACCESS_DENIED && (HeldWithoutDeleteSharing(to) || HeldWithoutDeleteSharing(from)));
  return std::error_code(static_cast<int>(e), std::system_category());
}

}  // namespace core::os
