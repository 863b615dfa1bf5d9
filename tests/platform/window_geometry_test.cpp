// Where the window goes: monitors, work areas and DPI settings players have, and the zoom that
// keeps the page at 1200 × 700 CSS pixels when the scaled window would not fit.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/window_geometry.h"

namespace {

using platform::PlaceWindow;
using platform::ScreenRect;

TEST(WindowGeometry, CentresOnTheWorkAreaAndShrinksWithZoomWhenTooBig) {
  struct Case {
    const char* Name;
    unsigned Dpi;
    ScreenRect Monitor, Work;
    ScreenRect Window;
    double Zoom;
  };
  const Case cases[] = {
      {"1920x1080 at 100 %", 96, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, {360, 170, 1560, 870}, 1.0},
      // 1800 × 1050 would hide its footer under the taskbar (60 px at 150 %).
      {"1920x1080 at 150 %", 144, {0, 0, 1920, 1080}, {0, 0, 1920, 1020}, {86, 0, 1834, 1020}, 1020.0 / 1050.0},
      // 1500 × 875 against 850 (taskbar 50 px at 125 %).
      {"1600x900 at 125 %", 120, {0, 0, 1600, 900}, {0, 0, 1600, 850}, {71, 0, 1528, 850}, 850.0 / 875.0},
      {"1366x768 at 100 %", 96, {0, 0, 1366, 768}, {0, 0, 1366, 728}, {83, 14, 1283, 714}, 1.0},
      {"1280x720 at 100 %", 96, {0, 0, 1280, 720}, {0, 0, 1280, 680}, {57, 0, 1222, 680}, 680.0 / 700.0},
      {"3840x2160 at 200 %", 192, {0, 0, 3840, 2160}, {0, 0, 3840, 2080}, {720, 340, 3120, 1740}, 1.0},
      {"taskbar on the left", 96, {0, 0, 1920, 1080}, {62, 0, 1920, 1080}, {391, 190, 1591, 890}, 1.0},
      {"monitor left of and above the primary", 96, {-1920, -200, 0, 880}, {-1920, -200, 0, 840},
       {-1560, -30, -360, 670}, 1.0},
      {"no work area given: the monitor", 96, {0, 0, 1920, 1080}, {0, 0, 0, 0}, {360, 190, 1560, 890}, 1.0},
      {"no DPI given: 96", 0, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, {360, 170, 1560, 870}, 1.0},
      // Not even a quarter fits: the zoom stops there and the window is clipped to the area.
      {"tiny work area", 96, {0, 0, 200, 100}, {0, 0, 200, 100}, {0, 0, 200, 100}, platform::kMinimumZoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto p = PlaceWindow(1200, 700, c.Dpi, c.Monitor, c.Work);
    EXPECT_EQ(p.Window, c.Window) << p.Window.Left << "," << p.Window.Top << "," << p.Window.Right << ","
                                  << p.Window.Bottom;
    EXPECT_NEAR(p.Zoom, c.Zoom, 1e-9);
    const ScreenRect area = c.Work.Width() > 0 ? c.Work : c.Monitor;
    EXPECT_GE(p.Window.Left, area.Left);
    EXPECT_GE(p.Window.Top, area.Top);
    EXPECT_LE(p.Window.Right, area.Right);
    EXPECT_LE(p.Window.Bottom, area.Bottom);
    if (p.Zoom > platform::kMinimumZoom) {
      // The page still lays out at 1200 × 700 CSS pixels (to the pixel the rounding costs).
      const double css = (c.Dpi ? c.Dpi : 96) / 96.0 * p.Zoom;
      EXPECT_NEAR(p.Window.Width() / css, 1200.0, 1.0);
      EXPECT_NEAR(p.Window.Height() / css, 700.0, 1.0);
    }
  }
}

}  // namespace
