#include "platform/paths.h"

#include <windows.h>

#include <cwctype>
#include <string>

#include "platform/Windows/error_text.h"
#include "platform/Windows/paths_win32.h"

namespace platform {

namespace win {

std::wstring WithoutVerbatimPrefix(const std::wstring& path, bool longPathsEnabled) {
  const std::wstring prefix = L"\\\\?\\";
  if (path.rfind(prefix, 0) != 0) return path;
  std::wstring plain;
  const std::wstring rest = path.substr(prefix.size());
  if (rest.size() >= 4 && (rest.compare(0, 4, L"UNC\\") == 0 || rest.compare(0, 4, L"unc\\") == 0))
    plain = L"\\\\" + rest.substr(4);
  else if (rest.size() >= 3 && std::iswalpha(rest[0]) && rest[1] == L':' && rest[2] == L'\\')
    plain = rest;
  else
    return path;  // a volume name ("\\?\Volume{...}\") has no ordinary form
  if (plain.size() >= MAX_PATH && !longPathsEnabled) return path;
  return plain;
}

}  // namespace win

namespace {

// Whether the system lets a process that says so in its manifest use paths of MAX_PATH and more
// without the verbatim form (Windows 10 1607 and later, with the LongPathsEnabled setting).
bool LongPathsEnabled() {
  using Fn = BOOLEAN(WINAPI*)();
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlAreLongPathsEnabled")))
                  : nullptr;
  return fn && fn();
}

}  // namespace

core::Result<std::filesystem::path> ExecutablePath() {
  // The path may be longer than MAX_PATH (a long-path installation); a full buffer means it was cut.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return core::Fail("GetModuleFileNameW: " + WindowsErrorText(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(win::WithoutVerbatimPrefix(buf, LongPathsEnabled()));
    }
    if (buf.size() >= 32768) return core::Fail("GetModuleFileNameW: path longer than 32767 characters");
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path TempDir() {
  // Grown when the answer is longer: the folder may pass MAX_PATH where long paths are on.
  std::wstring buf(MAX_PATH + 2, L'\0');
  DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.resize(n);
    n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n >= buf.size()) return std::filesystem::path(L"C:\\Windows\\Temp");
  buf.resize(n);
  // The answer ends with a backslash.
  while (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
  return std::filesystem::path(std::move(buf));
}

long long CurrentProcessId() { return static_cast<long long>(::GetCurrentProcessId()); }

}  // namespace platform
