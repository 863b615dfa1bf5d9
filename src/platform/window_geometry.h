// Where the launcher's window goes on a monitor, and at what zoom its page is shown, as a pure
// function of the monitor's numbers (the web-view hosts ask the system for them).
#pragma once

namespace platform {

// A rectangle in screen pixels: left and top inclusive, right and bottom exclusive.
struct ScreenRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct WindowPlacement {
  ScreenRect Window;  // the window's outer rectangle, in screen pixels
  double Zoom = 1.0;  // the page's zoom, so that it still lays out at its CSS size
};

// The page wants width × height CSS pixels, each dpi/96 screen pixels. The window gets that size,
// centred on the work area (the monitor less the taskbar and docked bars). Where that does not fit,
// the window shrinks to the largest size of the same shape that does, and the page is zoomed out
// by as much, so that it keeps its layout instead of hiding its bottom under the taskbar. The zoom
// never goes below kMinimumZoom (the web engines' lower bound); a work area too small even for
// that gets a window clipped to it. An empty work area (the system gave none) means the monitor.
WindowPlacement PlaceWindow(int width, int height, unsigned dpi, const ScreenRect& monitor, const ScreenRect& workArea);

inline constexpr double kMinimumZoom = 0.25;

}  // namespace platform
