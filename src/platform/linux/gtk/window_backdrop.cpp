// A window's backdrop: a picture the X server itself paints wherever the window is exposed before its
// page has drawn there. A capture overlay is shown once its page has drawn the frozen frame, but the view
// puts that drawing on the screen only with its next frame after the map, 60-110 ms later for a window's
// first show, and until then the server shows the window's background. With the dimmed frozen frame as that
// background, what the user sees from the map on is the overlay's own first picture.
//
// 8 MB for a 1080p monitor take the UI thread about 10 ms to hand over, just while the overlay page asks
// it for its frame: so the picture goes to a pixmap of the server in strips, each a task of the main loop
// below its events and requests, and becomes the background once the last strip is in.
#include "platform/linux/gtk/host_impl.h"

#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>

// Xlib defines Status as a macro; ours is core::Status.
#undef Status

namespace tavolet::platform::desktop {

struct BackdropUpload {
  Impl* impl = nullptr;
  std::string label;
  std::shared_ptr<bool> alive;  // the host's
  std::shared_ptr<const WindowBackdrop> picture;
  Display* display = nullptr;
  ::Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Pixmap pixmap = 0;
  std::uint32_t next_row = 0;
  guint source = 0;
};

namespace {

// About a megabyte of a 1080p picture: a millisecond of the UI thread.
constexpr std::uint32_t kRowsPerStrip = 128;

void put_rows(BackdropUpload& upload, std::uint32_t rows) {
  const auto& picture = *upload.picture;
  rows = std::min(rows, picture.height - upload.next_row);
  auto* data = const_cast<std::uint32_t*>(picture.pixels.data() + std::size_t(upload.next_row) * picture.width);
  XImage* image = XCreateImage(upload.display, upload.visual, static_cast<unsigned>(upload.depth), ZPixmap, 0,
                               reinterpret_cast<char*>(data), picture.width, rows, 32,
                               static_cast<int>(picture.width * 4));
  if (image) {
    // The pixels are words in this machine's order; Xlib reorders them for a server that differs.
    image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    GC gc = XCreateGC(upload.display, upload.pixmap, 0, nullptr);
    XPutImage(upload.display, upload.pixmap, gc, image, 0, 0, 0, static_cast<int>(upload.next_row),
              picture.width, rows);
    XFreeGC(upload.display, gc);
    image->data = nullptr;  // the picture's, not Xlib's
    XDestroyImage(image);
  }
  upload.next_row += rows;
}

// The last strip is in: the pixmap becomes the window's background (the server keeps it as long as the
// window does) and the picture's memory goes.
void complete(HostWindow& window) {
  auto& upload = *window.backdrop_upload;
  if (upload.source) g_source_remove(upload.source);
  upload.source = 0;
  XSetWindowBackgroundPixmap(upload.display, upload.window, upload.pixmap);
  XFreePixmap(upload.display, upload.pixmap);
  XFlush(upload.display);
  window.backdrop_upload.reset();
  window.backdrop_is_background = true;
}

gboolean next_strip(gpointer data) {
  auto* upload = static_cast<std::shared_ptr<BackdropUpload>*>(data)->get();
  if (!*upload->alive) return G_SOURCE_REMOVE;
  HostWindow* window = upload->impl->find(upload->label);
  if (!window || window->backdrop_upload.get() != upload) return G_SOURCE_REMOVE;
  put_rows(*upload, kRowsPerStrip);
  if (upload->next_row < upload->picture->height) return G_SOURCE_CONTINUE;
  upload->source = 0;  // ended by this answer, not removed
  complete(*window);
  return G_SOURCE_REMOVE;
}

// Only what the pixels' words are: 8-bit red, green and blue at their usual places.
bool takes_words(Visual* visual, int depth) {
  return visual && (depth == 24 || depth == 32) && visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
         visual->blue_mask == 0xFF;
}

}  // namespace

core::Status begin_backdrop(Impl& impl, HostWindow& window, std::shared_ptr<const WindowBackdrop> picture) {
  assert_ui_thread("set_backdrop");
  if (!picture || picture->width == 0 || picture->height == 0 || picture->width > 32767 ||
      picture->height > 32767 || picture->pixels.size() != std::size_t(picture->width) * picture->height)
    return core::fail("window_backdrop_invalid");
  drop_backdrop(window);
  GdkWindow* gdk = gtk_widget_get_window(window.window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return core::fail("window_not_realized", window.label);
  Visual* visual = GDK_VISUAL_XVISUAL(gdk_window_get_visual(gdk));
  const int depth = gdk_visual_get_depth(gdk_window_get_visual(gdk));
  // Another visual would need the picture converted; the window then shows what it did before.
  if (!takes_words(visual, depth)) return core::ok();
  auto upload = std::make_shared<BackdropUpload>();
  upload->impl = &impl;
  upload->label = window.label;
  upload->alive = impl.alive;
  upload->picture = std::move(picture);
  upload->display = GDK_WINDOW_XDISPLAY(gdk);
  upload->window = GDK_WINDOW_XID(gdk);
  upload->visual = visual;
  upload->depth = depth;
  upload->pixmap = XCreatePixmap(upload->display, upload->window, upload->picture->width,
                                 upload->picture->height, static_cast<unsigned>(depth));
  window.backdrop_upload = upload;
  // Each strip holds the upload alive; the window's reference decides whether it is still wanted.
  upload->source = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, next_strip, new std::shared_ptr<BackdropUpload>(upload),
      [](gpointer data) { delete static_cast<std::shared_ptr<BackdropUpload>*>(data); });
  return core::ok();
}

void finish_backdrop(HostWindow& window) {
  assert_ui_thread("finish_backdrop");
  if (!window.backdrop_upload) return;
  auto& upload = *window.backdrop_upload;
  put_rows(upload, upload.picture->height);
  complete(window);
}

void drop_backdrop(HostWindow& window) {
  assert_ui_thread("drop_backdrop");
  if (auto upload = std::move(window.backdrop_upload)) {
    if (upload->source) g_source_remove(upload->source);
    upload->source = 0;
    XFreePixmap(upload->display, upload->pixmap);
  }
  if (window.backdrop_is_background) {
    if (GdkWindow* gdk = gtk_widget_get_window(window.window); gdk && GDK_IS_X11_WINDOW(gdk))
      XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), None);
    window.backdrop_is_background = false;
  }
}

}  // namespace tavolet::platform::desktop
