#include "platform/Windows/error_text.h"

#include "core/os.h"
#include "platform/Windows/utf16.h"

namespace platform {

std::string WindowsErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = 0;
  // English like every other error text; a system without the English messages gives its own.
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                             FORMAT_MESSAGE_MAX_WIDTH_MASK,
                         nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n != 0) break;
  }
  std::wstring w(buf ? buf : L"", n);
  if (buf) ::LocalFree(buf);
  while (!w.empty() && (w.back() == L' ' || w.back() == L'.' || w.back() == L'\r' || w.back() == L'\n'))
    w.pop_back();
  if (w.empty()) return "Windows error " + std::to_string(code);
  if (w.size() > 1 && w[0] >= L'A' && w[0] <= L'Z' && !(w[1] >= L'A' && w[1] <= L'Z')) w[0] = w[0] - L'A' + L'a';
  return Narrow(w);
}

}  // namespace platform

namespace core::os {

std::string ErrorCodeText(const std::error_code& ec) {
  // The C++ library's system category is the Windows error codes (GetLastError's).
  if (ec.category() == std::system_category()) return platform::WindowsErrorText(static_cast<DWORD>(ec.value()));
  return ec.message();
}

}  // namespace core::os
