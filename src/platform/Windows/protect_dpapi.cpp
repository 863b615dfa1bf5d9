// Protect/Unprotect on Windows: the Data Protection API under the current user's logon
// credentials. The system keeps the key; a blob made by another user, on another machine or
// damaged in its authenticated part does not decrypt.
#include "platform/protect.h"

#include <windows.h>
#include <dpapi.h>

#include <climits>
#include <cstring>

#include "platform/Windows/error_text.h"

namespace platform {

namespace {

// The text every refused decryption gives, whatever the system's reason, as on the other systems.
constexpr const char* kInvalidData = "the data is invalid";

DATA_BLOB In(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Takes the system's output buffer, wiping it first when it held the plain text.
std::string Take(DATA_BLOB& out, bool wipe) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (wipe) ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  out.pbData = nullptr;
  return s;
}

}  // namespace

core::Result<std::string> Protect(std::string_view plain) {
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - 1024) return core::Fail("protect: data too large");
  DATA_BLOB in = In(plain), out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return core::Fail(WindowsErrorText(::GetLastError()));
  return Take(out, false);
}

core::Result<std::string> Unprotect(std::string_view blob) {
  if (blob.empty() || blob.size() > static_cast<std::size_t>(INT_MAX)) return core::Fail(kInvalidData);
  DATA_BLOB in = In(blob), out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    const DWORD err = ::GetLastError();
    // A blob that is not ours or not intact; other failures (no user profile loaded, no memory)
    // keep the system's text.
    if (err == ERROR_INVALID_DATA || err == static_cast<DWORD>(NTE_BAD_DATA) ||
        err == static_cast<DWORD>(NTE_BAD_KEY) || err == ERROR_INVALID_PARAMETER ||
        err == static_cast<DWORD>(NTE_BAD_SIGNATURE) || err == static_cast<DWORD>(NTE_BAD_VER) ||
        err == static_cast<DWORD>(NTE_BAD_LEN))
      return core::Fail(kInvalidData);
    return core::Fail(WindowsErrorText(err));
  }
  return Take(out, true);
}

// The system keeps the key: there is no key file to move.
void SetKeyHomeForTesting(const std::filesystem::path&) {}

}  // namespace platform
