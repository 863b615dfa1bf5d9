// Window helpers for the Windows web-view host, beside the frameless, drag and minimise calls of
// platform/webview.h.
#pragma once

#include <windows.h>

#include "platform/window_geometry.h"

namespace platform::win {

// The DPI of the monitor the window is on: GetDpiForWindow (Windows 10 1607 and later), else
// GetDpiForMonitor (8.1), else the screen's logical DPI; 96 when none answers.
unsigned WindowDpi(HWND window);

// The effective DPI of a monitor: GetDpiForMonitor (8.1 and later), else the screen's logical DPI;
// 96 when none answers.
unsigned MonitorDpi(HMONITOR monitor);

// PlaceWindow for a page of width × height CSS pixels on the primary monitor, with that monitor's
// rectangle, work area and DPI.
WindowPlacement PlaceOnPrimaryMonitor(int width, int height);

// A length given at 96 DPI, for dpi, rounded to the nearest pixel (halves away from zero).
int ScaleForDpi(int length, unsigned dpi);

// width × height given at 96 DPI, scaled for the DPI of the window's monitor.
SIZE DpiScaledSize(HWND window, int width, int height);

}  // namespace platform::win
