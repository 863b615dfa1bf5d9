// Stands in for launcher.exe when the installer is built and tested on its own.
//   (no arguments)     ends at once
//   --window MS        a window of the launcher's class for at most MS ms (then exit code 3);
//                      closing it ends the program with 0
//   --hold MS          runs for MS ms with no window, deaf to being asked to close (a command run)
// Both write "ready" beside the executable once they run as described.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {
LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) ::PostQuitMessage(0);
  return ::DefWindowProcW(w, msg, wp, lp);
}
void Ready() {
  wchar_t self[32768];
  std::wstring path(self, ::GetModuleFileNameW(nullptr, self, 32768));
  path.resize(path.rfind(L'\\') + 1);
  path += L"ready";
  ::CloseHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 0;
  const DWORD ms = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  if (std::wcscmp(argv[1], L"--hold") == 0) {
    Ready();
    ::Sleep(ms);
    return 0;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"LauncherWebViewHost";
  ::RegisterClassW(&wc);
  ::CreateWindowExW(0, wc.lpszClassName, L"stand-in", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                    wc.hInstance, nullptr);
  ::SetTimer(nullptr, 0, ms, nullptr);
  Ready();
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (m.message == WM_TIMER) return 3;  // nobody closed it
    ::DispatchMessageW(&m);
  }
  return 0;
}
