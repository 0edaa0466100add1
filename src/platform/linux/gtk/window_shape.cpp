/*
 * Sets or clears the regions where an X11 window is drawn and takes pointer input, and derives the
 * text scale from the screen's font resolution. Both shape functions replace the input shape
 * outright, so the later call decides it. All three functions must run on the UI thread.
 */
#include "platform/linux/gtk/window_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <limits>

#include "platform/linux/gtk/ui_thread_check.h"

namespace tavolet::platform::desktop {

void apply_x_shape(GdkWindow* window, const std::optional<std::vector<PhysicalRect>>& rects) {
  assert_ui_thread("apply_x_shape");
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  const Window xid = GDK_WINDOW_XID(window);
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  // The window may already be gone on the X server; the trap keeps such an error from ending the
  // process.
  gdk_x11_display_error_trap_push(gdk_display);
  for (int kind : {ShapeBounding, ShapeInput}) {
    if (!rects) {
      // A None mask removes the shape, unlike a list of zero rectangles, which leaves an empty
      // region.
      XShapeCombineMask(display, xid, kind, 0, 0, None, ShapeSet);
      continue;
    }
    std::vector<XRectangle> boxes;
    boxes.reserve(rects->size());
    constexpr long kShortMax = std::numeric_limits<short>::max(),
                   kShortMin = std::numeric_limits<short>::min();
    for (const auto& r : *rects) {
      if (r.width == 0 || r.height == 0) continue;
      XRectangle box;
      // XRectangle holds 16-bit fields, so an x of 40000 becomes 32767 instead of wrapping
      // negative.
      box.x = static_cast<short>(std::clamp<long>(r.x, kShortMin, kShortMax));
      box.y = static_cast<short>(std::clamp<long>(r.y, kShortMin, kShortMax));
      box.width = static_cast<unsigned short>(std::min<unsigned long>(r.width, 65535));
      box.height = static_cast<unsigned short>(std::min<unsigned long>(r.height, 65535));
      boxes.push_back(box);
    }
    XShapeCombineRectangles(display, xid, kind, 0, 0, boxes.data(), static_cast<int>(boxes.size()), ShapeSet,
                            Unsorted);
  }
  gdk_display_flush(gdk_display);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

void apply_x_click_through(GdkWindow* window, bool through) {
  assert_ui_thread("apply_x_click_through");
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  gdk_x11_display_error_trap_push(gdk_display);
  // Only the input shape changes, so the window stays visible.
  if (through)
    XShapeCombineRectangles(display, GDK_WINDOW_XID(window), ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                            Unsorted);
  else
    XShapeCombineMask(display, GDK_WINDOW_XID(window), ShapeInput, 0, 0, None, ShapeSet);
  gdk_display_flush(gdk_display);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

double text_scale() {
  assert_ui_thread("text_scale");
  GdkScreen* screen = gdk_screen_get_default();
  const double dpi = screen ? gdk_screen_get_resolution(screen) : -1.0;
  // GDK reports -1 for an unset resolution, which gives 1.0; 120 dpi gives 1.25.
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

}  // namespace tavolet::platform::desktop
