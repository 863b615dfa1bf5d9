#include "platform/system_version.h"

#include <windows.h>

namespace platform {

namespace {

// The system's own version: GetVersionEx and the version helpers answer what the manifest claims
// support for, so an old system unknown to the manifest could pass for a newer one.
DWORD MajorVersion() {
  using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!fn || fn(&v) != 0) return 0;
  return v.dwMajorVersion;
}

// Wine answers the version its prefix is set to (Debian's Wine 8: 7), yet has every function
// the launcher calls whatever that version is.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace

bool SupportedSystem() {
  if (UnderWine()) return true;
  const DWORD major = MajorVersion();
  // Unknown (no answer): let it try rather than refuse a system that might run it.
  if (major == 0 || major >= 10) return true;
  ::MessageBoxW(nullptr,
                L"Для лаунчера нужна Windows 10 или Windows 11.\n\n"
                L"The launcher needs Windows 10 or Windows 11.",
                L"Morvenhal", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  return false;
}

}  // namespace platform
