// The window shape as X11 SHAPE rectangles on both the bounding and the input shape, in device pixels of the
// window; and the display's text scale from Xft.dpi. Kept apart from the host so that the X headers stay
// here.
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

// Xft.dpi / 96 when the resource is set to a positive value, else 1.
double xft_scale();

}  // namespace tavolet::platform::desktop
