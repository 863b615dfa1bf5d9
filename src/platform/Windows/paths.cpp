#include "platform/paths.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace platform {

core::Result<std::filesystem::path> ExecutablePath() {
  // The path may be longer than MAX_PATH (a long-path installation); a full buffer means it was cut.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      const DWORD err = ::GetLastError();
      return core::Fail("GetModuleFileNameW: " + std::system_category().message(static_cast<int>(err)));
    }
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(std::move(buf));
    }
    if (buf.size() >= 32768) return core::Fail("GetModuleFileNameW: path longer than 32767 characters");
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path TempDir() {
  // GetTempPathW's answer ends with a backslash; the longest it gives is MAX_PATH + 1 characters.
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return std::filesystem::path(std::move(dir));
}

long long CurrentProcessId() { return static_cast<long long>(::GetCurrentProcessId()); }

}  // namespace platform
