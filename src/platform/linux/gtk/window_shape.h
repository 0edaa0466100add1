// The window shape as X11 SHAPE rectangles on both the bounding and the input shape, in device pixels of the
// window; and the display's text scale. Kept apart from the host so that the X headers stay here.
#pragma once

#include <optional>
#include <vector>

#include "platform/geometry.h"

typedef struct _GdkWindow GdkWindow;

namespace tavolet::platform::desktop {

// nullopt gives the window back its full rectangle; an empty list makes it invisible and click-through.
void apply_x_shape(GdkWindow* window, const std::optional<std::vector<PhysicalRect>>& rects);
// An empty input shape lets every pointer event through to what lies below; false restores the full one.
void apply_x_click_through(GdkWindow* window, bool through);

// How many of GDK's own pixels a CSS pixel of our pages takes: the screen's font resolution / 96, with
// GDK_DPI_SCALE and the desktop's Xft/DPI (XSETTINGS, else the Xft.dpi resource) in it, 1 when GDK knows
// none. WebKit lays pages out with that factor by itself, so a page's CSS pixel is GDK's integer scale
// times this many device pixels.
double text_scale();

}  // namespace tavolet::platform::desktop
