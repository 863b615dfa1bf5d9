// The frameless window, its drag and minimise on a real user32 window (under Wine: an X display,
// e.g. Xvfb), and the DPI arithmetic.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/Windows/window_win32.h"
#include "platform/webview.h"

namespace {

// What the test window's procedure saw of the caption drag.
struct Seen {
  int NcButtonDown = 0;
  WPARAM Hit = 0;
  LPARAM Point = -1;
};
Seen g_seen;

LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCLBUTTONDOWN) {
    ++g_seen.NcButtonDown;
    g_seen.Hit = wp;
    g_seen.Point = lp;
    // Not passed on: with no button really held the system's move loop has nothing to follow.
    return 0;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

// A normal overlapped window like the one the web-view host creates, shown.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"LauncherWindowTest";
    ::RegisterClassW(&wc);
    w_ = ::CreateWindowExW(0, wc.lpszClassName, L"test", WS_OVERLAPPEDWINDOW, 100, 100, 400, 300, nullptr, nullptr,
                           wc.hInstance, nullptr);
    if (!w_) GTEST_SKIP() << "no window could be created (no display): " << ::GetLastError();
    ::ShowWindow(w_, SW_SHOWNORMAL);
    Pump();
  }
  void TearDown() override {
    if (w_) ::DestroyWindow(w_);
  }
  static void Pump() {
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
  }
  HWND w_ = nullptr;
};

TEST_F(Window, FramelessChangesOnlyTheFrameBits) {
  const LONG_PTR before = ::GetWindowLongPtrW(w_, GWL_STYLE);
  RECT r0;
  ::GetWindowRect(w_, &r0);
  platform::MakeFrameless(w_);
  const LONG_PTR style = ::GetWindowLongPtrW(w_, GWL_STYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME), 0);
  EXPECT_EQ(static_cast<DWORD>(style) & (static_cast<DWORD>(WS_POPUP) | WS_MINIMIZEBOX),
            static_cast<DWORD>(WS_POPUP) | WS_MINIMIZEBOX);
  // Everything else as it was, the maximise box and visibility included.
  const LONG_PTR changed = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | static_cast<LONG_PTR>(static_cast<DWORD>(WS_POPUP)) |
                           WS_MINIMIZEBOX;
  EXPECT_EQ(style & ~changed, before & ~changed);
  EXPECT_TRUE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_VISIBLE);
  EXPECT_TRUE(::GetWindowLongPtrW(w_, GWL_EXSTYLE) & WS_EX_APPWINDOW);
  // Neither moved nor resized.
  RECT r1;
  ::GetWindowRect(w_, &r1);
  EXPECT_EQ(r1.left, r0.left);
  EXPECT_EQ(r1.top, r0.top);
  EXPECT_EQ(r1.right - r1.left, r0.right - r0.left);
  EXPECT_EQ(r1.bottom - r1.top, r0.bottom - r0.top);
  // Without a frame the client area is the whole window.
  RECT client;
  ::GetClientRect(w_, &client);
  EXPECT_EQ(client.right, r1.right - r1.left);
  EXPECT_EQ(client.bottom, r1.bottom - r1.top);
}

TEST_F(Window, MinimiseMakesTheWindowIconic) {
  platform::MakeFrameless(w_);
  platform::MinimizeWindow(w_);
  Pump();
  EXPECT_TRUE(::IsIconic(w_));
  ::ShowWindow(w_, SW_RESTORE);
  Pump();
  EXPECT_FALSE(::IsIconic(w_));
}

TEST_F(Window, DragSendsTheCaptionGrab) {
  g_seen = {};
  ::SetCapture(w_);
  platform::DragWindow(w_);
  EXPECT_EQ(g_seen.NcButtonDown, 1);
  EXPECT_EQ(g_seen.Hit, static_cast<WPARAM>(HTCAPTION));
  EXPECT_EQ(g_seen.Point, 0);
  // The capture was released first, so the system's move loop can take the pointer.
  EXPECT_EQ(::GetCapture(), nullptr);
}

TEST(WindowCalls, NullHandleDoesNothing) {
  platform::MakeFrameless(nullptr);
  platform::DragWindow(nullptr);
  platform::MinimizeWindow(nullptr);
}

TEST(WindowDpi, ScalesFrom96Dpi) {
  struct Case {
    int Length;
    unsigned Dpi;
    int Want;
  } cases[] = {
      {1200, 96, 1200}, {700, 96, 700},   {1200, 120, 1500}, {700, 120, 875},  {1200, 144, 1800},
      {700, 144, 1050}, {1200, 192, 2400}, {700, 168, 1225}, {1, 144, 2},      // 1.5 rounds up
      {3, 120, 4},      // 3.75
      {0, 192, 0},      {-10, 144, -15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::win::ScaleForDpi(c.Length, c.Dpi), c.Want) << c.Length << " at " << c.Dpi;
}

TEST_F(Window, SizeFollowsTheMonitorsDpi) {
  const unsigned dpi = platform::win::WindowDpi(w_);
  EXPECT_GE(dpi, 96u);
  const SIZE s = platform::win::DpiScaledSize(w_, 1200, 700);
  EXPECT_EQ(s.cx, platform::win::ScaleForDpi(1200, dpi));
  EXPECT_EQ(s.cy, platform::win::ScaleForDpi(700, dpi));
  EXPECT_EQ(platform::win::WindowDpi(nullptr), dpi) << "one monitor: the screen's DPI";
}

}  // namespace
