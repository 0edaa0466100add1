// A window's backdrop: a picture the X server itself paints wherever the window is exposed before its
// page has drawn there. A capture overlay is shown once its page has drawn the frozen frame, but the view
// puts that drawing on the screen only with its next frame after the map, 50-110 ms later for a window's
// first show (a few milliseconds for later ones), and until then the server shows the window's background.
// With the dimmed frozen frame as that background, what the user sees from the map on is the overlay's own
// first picture.
//
// 8 MB for a 1080p monitor keep a connection busy for 8-12 ms, longer while the server draws a page: sent
// through the UI thread's connection they held up the very page requests the overlay waits for. So the
// picture goes to a pixmap of the server through a connection of the host's own, on the thread that asks,
// and the UI thread only makes that pixmap the window's background.
#include "platform/linux/gtk/host_impl.h"

#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>

// Xlib defines Status as a macro; ours is core::Status.
#undef Status

namespace tavolet::platform::desktop {
namespace {

// Only what the pixels' words are: 8-bit red, green and blue at their usual places.
bool takes_words(Visual* visual, int depth) {
  return visual && (depth == 24 || depth == 32) && visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
         visual->blue_mask == 0xFF;
}

struct Target {
  ::Window window = 0;
  int depth = 0;
  unsigned hides = 0;
  bool wanted = false;
};

// The picture in a new pixmap of the uploads connection (on the root window's screen: a pixmap of the
// window's own would fail once the window is gone); 0 when the server's pixel format is not the words'.
Pixmap upload(Display* display, const WindowBackdrop& picture, int depth) {
  Visual* visual = nullptr;
  XVisualInfo wanted{};
  wanted.screen = DefaultScreen(display);
  wanted.depth = depth;
  wanted.c_class = TrueColor;
  int count = 0;
  if (XVisualInfo* found =
          XGetVisualInfo(display, VisualScreenMask | VisualDepthMask | VisualClassMask, &wanted, &count)) {
    for (int i = 0; i < count && !visual; ++i)
      if (takes_words(found[i].visual, depth)) visual = found[i].visual;
    XFree(found);
  }
  if (!visual) return 0;
  XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint32_t*>(picture.pixels.data())),
                               picture.width, picture.height, 32, static_cast<int>(picture.width * 4));
  if (!image) return 0;
  if (image->bits_per_pixel != 32) {
    image->data = nullptr;
    XDestroyImage(image);
    return 0;
  }
  // The pixels are words in this machine's order; Xlib reorders them for a server that differs.
  image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  const Pixmap pixmap =
      XCreatePixmap(display, DefaultRootWindow(display), picture.width, picture.height, static_cast<unsigned>(depth));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, picture.width, picture.height);
  XFreeGC(display, gc);
  image->data = nullptr;  // the picture's, not Xlib's
  XDestroyImage(image);
  // In the server before the UI thread's connection names it.
  XSync(display, False);
  return pixmap;
}

}  // namespace

core::Status DesktopHost::set_backdrop(std::string_view label, const BackdropSource& source) {
  // Only a window never shown waits for its view's first frame; a window of another pixel format keeps
  // what it showed before.
  auto target = TRY(impl_->with_window<Target>("set_backdrop", label, [](HostWindow& w) -> core::Result<Target> {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return core::fail("window_not_realized", w.label);
    GdkVisual* visual = gdk_window_get_visual(gdk);
    Target out;
    out.window = GDK_WINDOW_XID(gdk);
    out.depth = gdk_visual_get_depth(visual);
    out.hides = w.hides;
    out.wanted = !w.mapped_before && !gtk_widget_get_visible(w.window) &&
                 takes_words(GDK_VISUAL_XVISUAL(visual), out.depth);
    return out;
  }));
  if (!target.wanted) return core::ok();
  auto picture = source ? source() : nullptr;
  if (!picture || picture->width == 0 || picture->height == 0 || picture->width > 32767 ||
      picture->height > 32767 || picture->pixels.size() != std::size_t(picture->width) * picture->height)
    return core::fail("window_backdrop_invalid");
  Pixmap pixmap = 0;
  {
    std::lock_guard lock(impl_->uploads_mutex);
    if (!impl_->uploads) impl_->uploads = XOpenDisplay(impl_->display_name.c_str());
    if (!impl_->uploads) return core::fail("window_backdrop_failed", "no display connection");
    pixmap = upload(impl_->uploads, *picture, target.depth);
  }
  if (!pixmap) return core::ok();
  // Set only if the window has been neither shown nor hidden since: a picture that arrives after its
  // showing ended (the capture cancelled meanwhile) must not be the first paint of a later one.
  auto set = impl_->with_window<void>("set_backdrop", label, [target, pixmap](HostWindow& w) -> core::Status {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (w.hides != target.hides || gtk_widget_get_visible(w.window) || !gdk || GDK_WINDOW_XID(gdk) != target.window)
      return core::ok();
    drop_backdrop(w);
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    XSetWindowBackgroundPixmap(display, target.window, pixmap);
    // The window holds the picture now; the pixmap itself may go once the server has read this.
    XSync(display, False);
    w.backdrop_is_background = true;
    return core::ok();
  });
  {
    std::lock_guard lock(impl_->uploads_mutex);
    XFreePixmap(impl_->uploads, pixmap);
    XFlush(impl_->uploads);
  }
  return set;
}

void drop_backdrop(HostWindow& window) {
  assert_ui_thread("drop_backdrop");
  if (!window.backdrop_is_background) return;
  if (GdkWindow* gdk = gtk_widget_get_window(window.window); gdk && GDK_IS_X11_WINDOW(gdk))
    XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), None);
  window.backdrop_is_background = false;
}

void close_backdrop_uploads(Impl& impl) {
  std::lock_guard lock(impl.uploads_mutex);
  if (impl.uploads) XCloseDisplay(impl.uploads);
  impl.uploads = nullptr;
}

}  // namespace tavolet::platform::desktop
