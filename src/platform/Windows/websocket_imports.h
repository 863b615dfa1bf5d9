// WinHTTP's WebSocket functions, looked up when first called instead of imported: they start with
// Windows 8, and an import the system lacks stops the program before it runs a line, with the
// loader's own error instead of the launcher's message about the Windows it needs. Included after
// <winhttp.h> by the WebSocket client only; its calls keep their names and reach these.
#pragma once

#include <windows.h>
#include <winhttp.h>

namespace platform::win::late {

// winhttp.dll is loaded with the launcher: the HTTP client imports its other functions.
template <typename Fn>
Fn Find(const char* name) {
  HMODULE m = ::GetModuleHandleW(L"winhttp.dll");
  if (!m) m = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

#define LAUNCHER_LATE(name) static const auto fn = Find<decltype(&::name)>(#name)

inline HINTERNET CompleteUpgrade(HINTERNET h, DWORD_PTR context) {
  LAUNCHER_LATE(WinHttpWebSocketCompleteUpgrade);
  if (!fn) ::SetLastError(ERROR_PROC_NOT_FOUND);
  return fn ? fn(h, context) : nullptr;
}
inline DWORD Send(HINTERNET h, WINHTTP_WEB_SOCKET_BUFFER_TYPE type, void* data, DWORD size) {
  LAUNCHER_LATE(WinHttpWebSocketSend);
  return fn ? fn(h, type, data, size) : ERROR_PROC_NOT_FOUND;
}
inline DWORD Receive(HINTERNET h, void* data, DWORD size, DWORD* read, WINHTTP_WEB_SOCKET_BUFFER_TYPE* type) {
  LAUNCHER_LATE(WinHttpWebSocketReceive);
  return fn ? fn(h, data, size, read, type) : ERROR_PROC_NOT_FOUND;
}
inline DWORD Shutdown(HINTERNET h, USHORT code, void* reason, DWORD size) {
  LAUNCHER_LATE(WinHttpWebSocketShutdown);
  return fn ? fn(h, code, reason, size) : ERROR_PROC_NOT_FOUND;
}
inline DWORD Close(HINTERNET h, USHORT code, void* reason, DWORD size) {
  LAUNCHER_LATE(WinHttpWebSocketClose);
  return fn ? fn(h, code, reason, size) : ERROR_PROC_NOT_FOUND;
}
inline DWORD QueryCloseStatus(HINTERNET h, USHORT* code, void* reason, DWORD size, DWORD* length) {
  LAUNCHER_LATE(WinHttpWebSocketQueryCloseStatus);
  return fn ? fn(h, code, reason, size, length) : ERROR_PROC_NOT_FOUND;
}

#undef LAUNCHER_LATE

}  // namespace platform::win::late

#define WinHttpWebSocketCompleteUpgrade ::platform::win::late::CompleteUpgrade
#define WinHttpWebSocketSend ::platform::win::late::Send
#define WinHttpWebSocketReceive ::platform::win::late::Receive
#define WinHttpWebSocketShutdown ::platform::win::late::Shutdown
#define WinHttpWebSocketClose ::platform::win::late::Close
#define WinHttpWebSocketQueryCloseStatus ::platform::win::late::QueryCloseStatus
