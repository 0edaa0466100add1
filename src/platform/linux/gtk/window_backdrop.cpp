// A window's backdrop: a picture the X server itself paints wherever the window is exposed before its
// page has drawn there. A capture overlay is shown once its page has drawn the frozen frame, but the view
// puts that drawing on the screen only with its next frame after the map, 50-110 ms later for a window's
// first show (a few milliseconds for later ones), and until then the server shows the window's background.
// With the dimmed frozen frame as that background, what the user sees from the map on is the overlay's own
// first picture. The view itself would spoil it: at the map it paints what it kept from the window's last
// showing (a pooled overlay's previous capture), or black when it has nothing yet, before its page's new
// frame. So every show of such a window takes the picture of this showing as its background, and its view
// draws nothing from the show until its page says that this showing's frame has reached the view
// (`hold_paint_until_shown`): until then the background stands, which is that very frame (or the desktop
// it froze, when the picture came too late).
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
  // A window of another pixel format shows the desktop under it until its page's frame.
  auto target = TRY(impl_->with_window<Target>("set_backdrop", label, [](HostWindow& w) -> core::Result<Target> {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return core::fail("window_not_realized", w.label);
    GdkVisual* visual = gdk_window_get_visual(gdk);
    Target out;
    out.window = GDK_WINDOW_XID(gdk);
    out.depth = gdk_visual_get_depth(visual);
    out.hides = w.hides;
    out.wanted = !gtk_widget_get_visible(w.window) && takes_words(GDK_VISUAL_XVISUAL(visual), out.depth);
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

namespace {

// Milliseconds; the page's word comes within tens of them.
constexpr guint kHeldPaintBound = 1500;

struct HeldPaint {
  Impl* impl;
  std::string label;
  std::shared_ptr<bool> alive;
};

// While held, the view draws nothing: the X server's background (this showing's picture) stands.
gboolean on_overlay_view_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* held = static_cast<HeldPaint*>(data);
  HostWindow* window = held->impl->find(held->label);
  return window && window->paint_held ? TRUE : FALSE;
}

void release_held_paint(HostWindow& window) {
  if (!window.paint_held) return;
  window.paint_held = false;
  if (window.release_paint_pending) g_source_remove(window.release_paint_pending);
  window.release_paint_pending = 0;
  gtk_widget_queue_draw(GTK_WIDGET(window.view));
}

// The page names each showing in its title once that showing's frame has reached the screen's side (two
// frames after it became visible); the view has its picture of the frame by then, the same channel having
// brought it first.
void on_overlay_title(GObject*, GParamSpec*, gpointer data) {
  auto* held = static_cast<HeldPaint*>(data);
  // A word from before the map is not about this showing.
  if (HostWindow* window = held->impl->find(held->label); window && gtk_widget_get_mapped(window->window))
    release_held_paint(*window);
}

void free_held_paint(gpointer data, GClosure*) {
  delete static_cast<HeldPaint*>(data);
}

}  // namespace

void watch_overlay_paint(Impl& impl, HostWindow& window) {
  if (!window.opaque_overlay) return;
  g_signal_connect_data(window.view, "draw", G_CALLBACK(on_overlay_view_draw),
                        new HeldPaint{&impl, window.label, impl.alive}, free_held_paint, GConnectFlags(0));
  g_signal_connect_data(window.view, "notify::title", G_CALLBACK(on_overlay_title),
                        new HeldPaint{&impl, window.label, impl.alive}, free_held_paint, GConnectFlags(0));
}

void hold_paint_until_shown(Impl& impl, HostWindow& window) {
  assert_ui_thread("hold_paint_until_shown");
  if (!window.opaque_overlay || gtk_widget_get_visible(window.window)) return;
  window.paint_held = true;
  // A page that never says so (gone, or stuck) must not leave its window without its own drawing.
  if (window.release_paint_pending) g_source_remove(window.release_paint_pending);
  window.release_paint_pending = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kHeldPaintBound,
      [](gpointer data) -> gboolean {
        auto* held = static_cast<HeldPaint*>(data);
        if (!*held->alive) return G_SOURCE_REMOVE;
        if (HostWindow* w = held->impl->find(held->label)) {
          w->release_paint_pending = 0;
          if (w->paint_held)
            held->impl->log("warn", "target:window;action:overlay_paint;status:timed_out;label:" + held->label);
          release_held_paint(*w);
        }
        return G_SOURCE_REMOVE;
      },
      new HeldPaint{&impl, window.label, impl.alive}, [](gpointer data) { delete static_cast<HeldPaint*>(data); });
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
