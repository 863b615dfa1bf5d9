// The frameless window, its drag, minimise and raise on user32, and the DPI of its monitor.
#include "platform/Windows/window_win32.h"

#include "platform/webview.h"

namespace platform {

void MakeFrameless(void* handle) {
  HWND w = static_cast<HWND>(handle);
  if (!w) return;
  // No title bar, border, system menu or sizing edge; a pop-up that can still be minimised and
  // has a taskbar button. Every other style bit stays as it was.
  LONG_PTR style = ::GetWindowLongPtrW(w, GWL_STYLE);
  style &= ~static_cast<LONG_PTR>(WS_CAPTION | WS_SYSMENU | WS_THICKFRAME);
  style |= static_cast<LONG_PTR>(static_cast<DWORD>(WS_POPUP) | WS_MINIMIZEBOX);
  ::SetWindowLongPtrW(w, GWL_STYLE, style);
  LONG_PTR ex = ::GetWindowLongPtrW(w, GWL_EXSTYLE);
  ::SetWindowLongPtrW(w, GWL_EXSTYLE, ex | WS_EX_APPWINDOW);
  // The frame change takes effect without moving or resizing the window.
  ::SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

void DragWindow(void* handle) {
  HWND w = static_cast<HWND>(handle);
  if (!w) return;
  // As if the title bar had been grabbed: the system moves the window with the pointer and the
  // send returns once the button is released.
  ::ReleaseCapture();
  ::SendMessageW(w, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void MinimizeWindow(void* handle) {
  HWND w = static_cast<HWND>(handle);
  if (!w) return;
  ::ShowWindow(w, SW_MINIMIZE);
}

void PresentWindow(void* handle) {
  HWND w = static_cast<HWND>(handle);
  if (!w) return;
  if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
  // Granted when the start that asked passed on its right to the foreground; otherwise the
  // system flashes the taskbar button instead.
  ::SetForegroundWindow(w);
}

namespace win {

namespace {

// Looked up at run time: the newer calls are missing on older Windows, where linking them would
// keep the program from starting at all.
template <typename Fn>
Fn Lookup(const wchar_t* dll, const char* name, bool load) {
  HMODULE m = load ? ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) : ::GetModuleHandleW(dll);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

}  // namespace

unsigned MonitorDpi(HMONITOR monitor) {
  // MDT_EFFECTIVE_DPI = 0
  using ForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static const auto forMonitor = Lookup<ForMonitor>(L"shcore.dll", "GetDpiForMonitor", true);
  if (monitor && forMonitor) {
    UINT x = 0, y = 0;
    if (SUCCEEDED(forMonitor(monitor, 0, &x, &y)) && x) return x;
  }
  if (HDC dc = ::GetDC(nullptr)) {
    int dpi = ::GetDeviceCaps(dc, LOGPIXELSX);
    ::ReleaseDC(nullptr, dc);
    if (dpi > 0) return static_cast<unsigned>(dpi);
  }
  return USER_DEFAULT_SCREEN_DPI;
}

unsigned WindowDpi(HWND window) {
  using ForWindow = UINT(WINAPI*)(HWND);
  static const auto forWindow = Lookup<ForWindow>(L"user32.dll", "GetDpiForWindow", false);
  if (window && forWindow) {
    if (UINT dpi = forWindow(window)) return dpi;
  }
  return MonitorDpi(window ? ::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST) : nullptr);
}

WindowPlacement PlaceOnPrimaryMonitor(int width, int height) {
  HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  ScreenRect whole{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  ScreenRect work;
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (monitor && ::GetMonitorInfoW(monitor, &mi)) {
    whole = {mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right, mi.rcMonitor.bottom};
    work = {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
  }
  return PlaceWindow(width, height, MonitorDpi(monitor), whole, work);
}

int ScaleForDpi(int length, unsigned dpi) {
  // MulDiv rounds halves away from zero and keeps the product in 64 bits.
  return ::MulDiv(length, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

SIZE DpiScaledSize(HWND window, int width, int height) {
  const unsigned dpi = WindowDpi(window);
  return SIZE{ScaleForDpi(width, dpi), ScaleForDpi(height, dpi)};
}

}  // namespace win

}  // namespace platform
