/*
 * Scales the wanted CSS size to screen pixels, picks one zoom for both axes, then sizes and
 * centres the window with it.
 */
#include "platform/window_geometry.h"

#include <algorithm>
#include <cmath>

namespace platform {

WindowPlacement PlaceWindow(int width, int height, unsigned dpi, const ScreenRect& monitor, const ScreenRect& workArea) {
  const ScreenRect area = workArea.Width() > 0 && workArea.Height() > 0 ? workArea : monitor;
  const double scale = (dpi > 0 ? dpi : 96u) / 96.0;
  const double wantW = std::max(1, width) * scale;
  const double wantH = std::max(1, height) * scale;
  WindowPlacement out;
  // For 1000 × 800 at 144 dpi, 1500 × 1200 pixels are wanted; a 1920 × 960 area gives min(1, 1.28,
  // 0.8) = 0.8, so the window is 1200 × 960.
  out.Zoom = std::min({1.0, area.Width() / wantW, area.Height() / wantH});
  out.Zoom = std::max(out.Zoom, kMinimumZoom);
  // Rounded down where the page was shrunk, so that the window never outgrows the area by a pixel.
  const auto size = [&](double want, int limit) {
    // Without the 1e-9, a product a hair under a whole number would lose a pixel.
    const int px = out.Zoom < 1.0 ? static_cast<int>(std::floor(want * out.Zoom + 1e-9))
                                  : static_cast<int>(std::lround(want));
    return std::clamp(px, 1, std::max(1, limit));
  };
  const int w = size(wantW, area.Width());
  const int h = size(wantH, area.Height());
  out.Window.Left = area.Left + (area.Width() - w) / 2;
  out.Window.Top = area.Top + (area.Height() - h) / 2;
  out.Window.Right = out.Window.Left + w;
  out.Window.Bottom = out.Window.Top + h;
  return out;
}

}  // namespace platform
