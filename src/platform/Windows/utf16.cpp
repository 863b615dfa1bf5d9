/*
 * Converts text between UTF-8 and UTF-16 in two system calls each way: the first measures, the
 * second fills a string of exactly that size.
 */
#include "platform/Windows/utf16.h"

#include <windows.h>

#include <limits>

namespace platform {

std::wstring Wide(std::string_view utf8) {
  // The system call takes its length as an int, so longer input gives an empty string, as empty
  // input does.
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int size = static_cast<int>(utf8.size());
  // Measured without a terminator, since the length is explicit: two bytes of "é" give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace platform
