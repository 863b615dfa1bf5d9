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
  out.zoom = std::min({1.0, area.Width() / wantW, area.Height() / wantH});
  out.zoom = std::max(out.zoom, kMinimumZoom);
  // Rounded down where the page was shrunk, so that the window never outgrows the area by a pixel.
  const auto size = [&](double want, int limit) {
    const int px = out.zoom < 1.0 ? static_cast<int>(std::floor(want * out.zoom + 1e-9))
                                  : static_cast<int>(std::lround(want));
    return std::clamp(px, 1, std::max(1, limit));
  };
  const int w = size(wantW, area.Width());
  const int h = size(wantH, area.Height());
  out.window.left = area.left + (area.Width() - w) / 2;
  out.window.top = area.top + (area.Height() - h) / 2;
  out.window.right = out.window.left + w;
  out.window.bottom = out.window.top + h;
  return out;
}

}  // namespace platform
