// The window operations of the desktop host. Each one may be called from any thread: it hands itself to the
// UI thread (in place when called there) and answers within the UI reply bound.
#include "platform/linux/gtk/host_impl.h"
#include "platform/window_labels.h"

#include <X11/extensions/Xrandr.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

// Xlib defines Status as a macro; ours is core::Status.
#undef Status

namespace tavolet::platform::desktop {
namespace {

std::string percent_encode(std::string_view text) {
  gchar* escaped = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

Monitor monitor_info(GdkMonitor* monitor) {
  assert_ui_thread("monitor_info");
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  auto physical = [scale](const GdkRectangle& r) {
    return PhysicalRect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                        static_cast<std::uint32_t>(r.height * scale)};
  };
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model ? model : "", physical(geometry), physical(work), scale * text_scale()};
}

// The monitors GDK knows, the primary one first.
std::vector<Monitor> gdk_monitors(GdkDisplay* display) {
  std::vector<Monitor> out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary) out.push_back(monitor_info(primary));
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor != primary)
      out.push_back(monitor_info(monitor));
  return out;
}

PhysicalRect intersection(const PhysicalRect& a, const PhysicalRect& b) {
  const std::int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
          static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// The monitors as the X server lays them out (RandR 1.5), the primary one first. GDK leaves out a monitor
// that has no output of its own (one made with xrandr --setmonitor ... none, as a desktop split into two
// does), and a pet on it then counted as on the other monitor: docked by that monitor's edge, its handle
// stood out of sight. The primary monitor keeps the work area the window manager gives it (its panels);
// the others have their whole bounds, as GDK gives them.
std::vector<Monitor> x_monitors(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return {};
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(x, &event_base, &error_base) || !XRRQueryVersion(x, &major, &minor) ||
      major * 100 + minor < 105)
    return {};
  gdk_x11_display_error_trap_push(display);
  int count = 0;
  XRRMonitorInfo* found = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
  if (gdk_x11_display_error_trap_pop(display) != 0 || !found) return {};
  GdkMonitor* gdk_primary = gdk_display_get_primary_monitor(display);
  if (!gdk_primary && gdk_display_get_n_monitors(display) > 0)
    gdk_primary = gdk_display_get_monitor(display, 0);
  const Monitor primary_info = gdk_primary ? monitor_info(gdk_primary) : Monitor{};
  const int scale = gdk_primary ? gdk_monitor_get_scale_factor(gdk_primary) : 1;
  std::vector<Monitor> out;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = found[i];
    if (m.width <= 0 || m.height <= 0) continue;
    const PhysicalRect bounds{m.x, m.y, static_cast<std::uint32_t>(m.width),
                              static_cast<std::uint32_t>(m.height)};
    char* name = XGetAtomName(x, m.name);
    Monitor monitor{name ? name : "", bounds, bounds, scale * text_scale()};
    if (name) XFree(name);
    const bool primary = m.primary != 0 || (gdk_primary && primary_info.bounds == bounds);
    if (primary) {
      if (auto work = intersection(bounds, primary_info.work_area); work.width > 0) monitor.work_area = work;
      out.insert(out.begin(), std::move(monitor));
    } else {
      out.push_back(std::move(monitor));
    }
  }
  XRRFreeMonitors(found);
  return out;
}

core::Result<std::vector<Monitor>> all_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return core::fail("monitor_not_found");
  auto out = x_monitors(display);
  if (out.empty()) out = gdk_monitors(display);
  if (out.empty()) return core::fail("monitor_not_found");
  return out;
}

// The monitor a rectangle overlaps most; when it overlaps none, the one nearest to its centre.
const Monitor& monitor_for(const std::vector<Monitor>& monitors, const PhysicalRect& r) {
  const Monitor* best = &monitors.front();
  std::uint64_t best_area = 0;
  for (const auto& monitor : monitors) {
    const auto overlap = intersection(monitor.bounds, r);
    const std::uint64_t area = std::uint64_t{overlap.width} * overlap.height;
    if (area > best_area) {
      best_area = area;
      best = &monitor;
    }
  }
  if (best_area > 0) return *best;
  const std::int64_t cx = std::int64_t{r.x} + r.width / 2, cy = std::int64_t{r.y} + r.height / 2;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (const auto& monitor : monitors) {
    const auto& b = monitor.bounds;
    const std::int64_t dx = std::max<std::int64_t>({b.x - cx, 0, cx - (std::int64_t{b.x} + b.width)});
    const std::int64_t dy = std::max<std::int64_t>({b.y - cy, 0, cy - (std::int64_t{b.y} + b.height)});
    if (dx * dx + dy * dy < best_distance) {
      best_distance = dx * dx + dy * dy;
      best = &monitor;
    }
  }
  return *best;
}

// The work area of the primary monitor (else the first), in GDK's own pixels; the screen's size when GDK
// knows no monitor.
GdkRectangle primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 0, 0};
  if (monitor) {
    gdk_monitor_get_workarea(monitor, &area);
  } else if (GdkScreen* screen = gdk_screen_get_default()) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    area.width = gdk_screen_get_width(screen);
    area.height = gdk_screen_get_height(screen);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (area.width <= 0) area.width = std::numeric_limits<int>::max();
  if (area.height <= 0) area.height = std::numeric_limits<int>::max();
  return area;
}

// The work of an operation that only sets something on the window.
template <class F>
auto setting(F apply) {
  return [apply = std::move(apply)](HostWindow& window) -> core::Status {
    apply(window);
    return core::ok();
  };
}

core::Status create_on_ui(Impl& impl, const WindowSpec& spec) {
  if (impl.find(spec.label)) return core::fail("window_exists", spec.label);
  HostWindow window;
  window.label = spec.label;
  window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window.window);
  // Sizes are given in CSS pixels of the page; GTK counts its own, which the text scale makes larger. No
  // window starts larger than the work area it opens on, nor keeps a minimum that would not fit it (at a
  // desktop scale of 2 the workbench's 620-pixel minimum is taller than a 1080-line screen).
  const GdkRectangle area = primary_work_area();
  const int width = std::min(Impl::gtk_units(spec.logical_width), std::max(area.width, 1));
  const int height = std::min(Impl::gtk_units(spec.logical_height), std::max(area.height, 1));
  gtk_window_set_title(gtk_window, spec.title.c_str());
  // The label as the window role lets tests and tools tell the windows apart.
  gtk_window_set_role(gtk_window, spec.label.c_str());
  gtk_window_set_decorated(gtk_window, FALSE);
  gtk_window_set_keep_above(gtk_window, TRUE);
  gtk_window_set_skip_taskbar_hint(gtk_window, TRUE);
  gtk_window_set_skip_pager_hint(gtk_window, TRUE);
  gtk_window_set_accept_focus(gtk_window, spec.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(gtk_window, FALSE);
  gtk_window_set_resizable(gtk_window, spec.resizable ? TRUE : FALSE);
  gtk_window_set_default_size(gtk_window, width, height);
  if (spec.logical_min_size) {
    GdkGeometry geometry{};
    geometry.min_width = std::min(Impl::gtk_units(spec.logical_min_size->width), width);
    geometry.min_height = std::min(Impl::gtk_units(spec.logical_min_size->height), height);
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    window.min_width = geometry.min_width;
    window.min_height = geometry.min_height;
  }
  GdkScreen* screen = gtk_widget_get_screen(window.window);
  const bool alpha =
      spec.transparent && !(spec.opaque_without_compositor && !gdk_screen_is_composited(screen));
  if (spec.transparent) {
    if (GdkVisual* visual = alpha ? gdk_screen_get_rgba_visual(screen) : nullptr)
      gtk_widget_set_visual(window.window, visual);
    gtk_widget_set_app_paintable(window.window, TRUE);
  }

  window.moving_content = spec.animated;
  window.every_workspace = spec.every_workspace;
  if (spec.every_workspace) gtk_window_stick(gtk_window);
  WebKitSettings* settings = impl.settings;
  WebKitWebView* view;
  if (!impl.first_view) {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                        "user-content-manager", impl.content_manager, "settings", settings,
                                        nullptr));
    impl.first_view = WEBKIT_WEB_VIEW(g_object_ref(view));
  } else {
    // Related to the first view, with the same content manager: one web process for all.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl.first_view,
                                        "user-content-manager", impl.content_manager, "settings", settings,
                                        nullptr));
  }
  window.view = view;
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    if (!alpha) {
      // An opaque window the page covers whole: until the page's first frame after a show, nothing is drawn
      // at all, so the screen keeps what it showed (for a capture overlay, the very desktop its frozen frame
      // holds) instead of a black window for the tens of milliseconds the page takes to paint. Drawn
      // directly, without GTK's off-screen buffer that would be filled with black first.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_widget_set_double_buffered(window.window, FALSE);
      gtk_widget_set_double_buffered(GTK_WIDGET(view), FALSE);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  // Permissions: the dictation overlay may open the microphone (sound only) for our own pages; every other
  // request of every window is refused.
  const bool grants_microphone = spec.label == kVoiceOverlayLabel;
  g_signal_connect(
      view, "permission-request",
      G_CALLBACK(+[](WebKitWebView* web_view, WebKitPermissionRequest* request, gpointer allow) {
        const char* uri = webkit_web_view_get_uri(web_view);
        const std::string own = std::string(kScheme) + "://" + std::string(kHost) + "/";
        const bool ours = uri && std::string_view(uri).starts_with(own);
        if (allow && ours && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
            webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
            !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)))
          webkit_permission_request_allow(request);
        else
          webkit_permission_request_deny(request);
        return TRUE;
      }),
      grants_microphone ? GINT_TO_POINTER(1) : nullptr);
  // No browser context menu in any window; a view that cannot be held to that must not run.
  if (g_signal_connect(view, "context-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                      gpointer) { return TRUE; }),
                       nullptr) == 0) {
    impl.log("error", "target:security;action:webview_policy;status:failed");
    std::exit(1);
  }
  connect_window_signals(impl, window);
  if (spec.takes_file_drops) take_file_drops(impl, window);
  if (!spec.init_script.empty()) {
    // The content manager is shared by every view (one web process, one set of message handlers), so the
    // script runs only in the page of this window's label.
    gchar* label = g_strescape(spec.label.c_str(), nullptr);
    const std::string source = "if (new URLSearchParams(location.search).get('label') === \"" +
                               std::string(label) + "\") {" + spec.init_script + "}";
    g_free(label);
    window.init_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl.content_manager, window.init_script);
  }

  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Realised but not mapped: the window exists, hidden, and has its native handle from the start.
  gtk_widget_realize(window.window);
  window.last_scale = gtk_widget_get_scale_factor(window.window);
  const std::string uri = std::string(kScheme) + "://" + std::string(kHost) + "/" + spec.page +
                          "?label=" + percent_encode(spec.label);
  webkit_web_view_load_uri(view, uri.c_str());
  impl.deliverable.add(spec.label);
  impl.presence.set(spec.label, gtk_widget_get_visible(window.window));
  window.opaque_overlay = spec.transparent && !alpha;
  watch_overlay_paint(impl, window);
  impl.windows.emplace(spec.label, std::move(window));
  return core::ok();
}

struct Afresh {
  Impl* impl;
  std::string label;
  std::shared_ptr<bool> alive;
};

// cairo puts window contents on the X server through a pool of shared memory: a 64 MB segment for
// full-screen pictures, a 1920 x 1080 picture's pages of it touched for each overlay drawn. Freed pictures
// go back to the pool, but cairo gives an empty pool back only when a later picture is made and dropped
// after the server has caught up; after a capture nothing is drawn that way again, and the pool's touched
// pages stayed in the program for good (16 MB for two monitors). So, a while after a hide, once the server
// has caught up (a round trip), one small picture is made through the same display and dropped: cairo finds
// its pool empty and lets it go. The next full-screen drawing builds a pool again.
void release_idle_drawing_memory(Impl& impl) {
  impl.release_pending = 0;
  // A hidden overlay's own X surface keeps a shared-memory shadow of the whole window, taken from that pool
  // for drawing into it and kept for the next draw; a change of the surface's recorded size drops it. Only
  // cairo's record is changed, one pixel taller and back: the window, GTK and the view see nothing.
  for (auto& [label, window] : impl.windows) {
    GdkWindow* gdk = gtk_widget_get_window(window.window);
    if (!window.opaque_overlay || !gdk || gtk_widget_get_visible(window.window) || !GDK_IS_X11_WINDOW(gdk))
      continue;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    cairo_t* cr = gdk_cairo_create(gdk);
    G_GNUC_END_IGNORE_DEPRECATIONS
    cairo_surface_t* own = cairo_get_target(cr);
    if (cairo_surface_get_type(own) == CAIRO_SURFACE_TYPE_XLIB) {
      const int width = cairo_xlib_surface_get_width(own), height = cairo_xlib_surface_get_height(own);
      cairo_xlib_surface_set_size(own, width, height + 1);
      cairo_xlib_surface_set_size(own, width, height);
    }
    cairo_destroy(cr);
  }
  for (auto& [label, window] : impl.windows) {
    GdkWindow* gdk = gtk_widget_get_window(window.window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) continue;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    XSync(display, False);
    cairo_surface_t* target = cairo_xlib_surface_create(display, GDK_WINDOW_XID(gdk),
                                                        GDK_VISUAL_XVISUAL(gdk_window_get_visual(gdk)), 1, 1);
    cairo_surface_t* probe = cairo_surface_create_similar_image(target, CAIRO_FORMAT_RGB24, 64, 64);
    cairo_surface_destroy(probe);
    cairo_surface_destroy(target);
    return;
  }
}

}  // namespace

void release_idle_drawing_memory_soon(Impl& impl) {
  if (impl.release_pending) g_source_remove(impl.release_pending);
  impl.release_pending = g_timeout_add_full(
      G_PRIORITY_LOW, kReleaseAfterHideMs,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Afresh*>(data);
        if (*posted->alive) release_idle_drawing_memory(*posted->impl);
        return G_SOURCE_REMOVE;
      },
      new Afresh{&impl, {}, impl.alive}, [](gpointer data) { delete static_cast<Afresh*>(data); });
}

namespace {

// One allocation a pixel lower, then the proper one again: WebKit takes each new view size as a new page
// of pixels and paints the whole view into it, where nothing of the old picture remains. The pixel row
// lies in the window's transparent margin, outside its shape.
void repaint_afresh(HostWindow& window) {
  GtkWidget* view = GTK_WIDGET(window.view);
  if (!gtk_widget_get_mapped(view)) return;
  GtkAllocation allocation;
  gtk_widget_get_allocation(view, &allocation);
  if (allocation.height < 2) return;
  GtkAllocation shorter = allocation;
  shorter.height -= 1;
  gtk_widget_size_allocate(view, &shorter);
  gtk_widget_queue_resize(view);
}

}  // namespace

void repaint_afresh_when_settled(Impl& impl, HostWindow& window) {
  if (!window.moving_content) return;
  if (window.afresh_pending) g_source_remove(window.afresh_pending);
  window.afresh_pending = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kSettledAfterChangeMs,
      [](gpointer data) -> gboolean {
        auto* afresh = static_cast<Afresh*>(data);
        if (!*afresh->alive) return G_SOURCE_REMOVE;
        if (HostWindow* settled = afresh->impl->find(afresh->label)) {
          settled->afresh_pending = 0;
          repaint_afresh(*settled);
        }
        return G_SOURCE_REMOVE;
      },
      new Afresh{&impl, window.label, impl.alive}, [](gpointer data) { delete static_cast<Afresh*>(data); });
}

void cancel_repaint(HostWindow& window) {
  if (window.afresh_pending) g_source_remove(window.afresh_pending);
  window.afresh_pending = 0;
}

WebKitSettings* make_settings(WebKitHardwareAccelerationPolicy policy) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The dictation overlay records the microphone; the permission handler decides who may.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (const char* console = std::getenv("TAVOLET_WEB_CONSOLE"); console && std::string_view(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

namespace {

core::Status destroy_on_ui(Impl& impl, const std::string& label) {
  auto it = impl.windows.find(label);
  if (it == impl.windows.end()) return core::fail("window_not_found", label);
  GtkWidget* widget = it->second.window;
  cancel_repaint(it->second);
  drop_backdrop(it->second);
  if (WebKitUserScript* script = it->second.init_script) {
    webkit_user_content_manager_remove_script(impl.content_manager, script);
    webkit_user_script_unref(script);
  }
  impl.presence.remove(label);
  impl.windows.erase(it);
  gtk_widget_destroy(widget);
  return core::ok();
}

}  // namespace

core::Status DesktopHost::create_window(const WindowSpec& spec) {
  // A window built after its caller gave up would stand under its label unseen: it is destroyed again.
  return impl_->on_ui<void>(
      "create_window", [impl = impl_.get(), spec] { return create_on_ui(*impl, spec); }, kUiDispatchFailed,
      kUiReplyTimeout,
      [impl = impl_.get(), label = spec.label](core::Status& created) {
        if (created) (void)destroy_on_ui(*impl, label);
      });
}

core::Status DesktopHost::destroy_window(std::string_view label) {
  return impl_->on_ui<void>("destroy_window", [impl = impl_.get(), label = std::string(label)] {
    return destroy_on_ui(*impl, label);
  });
}

bool DesktopHost::has_window(std::string_view label) const {
  // Off the UI thread from what the UI thread keeps (the health timer asks every second); once the loop
  // has ended, as any other operation does.
  if (!is_ui_thread() && !impl_->ended.load()) return impl_->presence.visible(label).has_value();
  return impl_
      ->on_ui<bool>("has_window",
                    [impl = impl_.get(), label = std::string(label)] {
                      return core::Result<bool>(impl->find(label) != nullptr);
                    })
      .value_or(false);
}

std::vector<std::string> DesktopHost::labels() const {
  using Labels = std::vector<std::string>;
  return impl_
      ->on_ui<Labels>("labels",
                      [impl = impl_.get()] {
                        Labels out;
                        for (const auto& [label, window] : impl->windows) out.push_back(label);
                        return core::Result<Labels>(std::move(out));
                      })
      .value_or(Labels{});
}

core::Status DesktopHost::show(std::string_view label) {
  return impl_->with_window<void>("show", label, setting([impl = impl_.get()](HostWindow& w) {
                                    hold_paint_until_shown(*impl, w);
                                    gtk_widget_show(w.window);
                                  }));
}

core::Status DesktopHost::hide(std::string_view label) {
  return impl_->with_window<void>("hide", label, setting([impl = impl_.get()](HostWindow& w) {
                                    gtk_widget_hide(w.window);
                                    ++w.hides;
                                    drop_backdrop(w);
                                    release_idle_drawing_memory_soon(*impl);
                                  }));
}

namespace {

// A window shown again while still mapped on another workspace comes to the one in use (activating it
// there would take the user to its workspace instead); one mapped afresh opens on the current one anyway.
void bring_to_current_workspace(HostWindow& w) {
  if (w.every_workspace || !gtk_widget_get_mapped(w.window)) return;
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_move_to_current_desktop(gdk);
}

}  // namespace

core::Status DesktopHost::focus(std::string_view label) {
  return impl_->with_window<void>("focus", label, setting([](HostWindow& w) {
                                    bring_to_current_workspace(w);
                                    gtk_window_present(GTK_WINDOW(w.window));
                                  }));
}

core::Status DesktopHost::show_passive(std::string_view label) {
  return impl_->with_window<void>("show_passive", label, setting([](HostWindow& w) {
                                    // Mapped without taking the focus and without being raised above where
                                    // the window manager keeps it.
                                    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), FALSE);
                                    bring_to_current_workspace(w);
                                    gtk_widget_show(w.window);
                                  }));
}

core::Status DesktopHost::hide_passive(std::string_view label) {
  return hide(label);
}

core::Result<bool> DesktopHost::is_visible(std::string_view label) const {
  if (!is_ui_thread() && !impl_->ended.load()) {
    auto visible = impl_->presence.visible(label);
    if (!visible) return core::fail("window_not_found", std::string(label));
    return *visible;
  }
  return impl_->with_window<bool>("is_visible", label, [](HostWindow& w) -> core::Result<bool> {
    return static_cast<bool>(gtk_widget_get_visible(w.window));
  });
}

core::Result<bool> DesktopHost::is_focused(std::string_view label) const {
  return impl_->with_window<bool>("is_focused", label, [](HostWindow& w) -> core::Result<bool> {
    // Asked of the X server, not of GTK: while a passive key grab is active (the global shortcut being
    // pressed right now) GTK has seen a FocusOut of mode NotifyGrab and reports the window unfocused,
    // although the focus never moved. The server's input focus is the same before, during and after the grab.
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk || !gtk_widget_get_mapped(w.window)) return false;
    GdkDisplay* display = gdk_window_get_display(gdk);
    Display* x = gdk_x11_display_get_xdisplay(display);
    const ::Window own = gdk_x11_window_get_xid(gdk);
    gdk_x11_display_error_trap_push(display);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    // The focus may sit on a child of the toplevel (a focus proxy); walk up to the root.
    bool focused = false;
    for (int depth = 0; focus > PointerRoot && depth < 16 && !focused; ++depth) {
      if (focus == own) {
        focused = true;
        break;
      }
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(x, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    if (gdk_x11_display_error_trap_pop(display) != 0) return false;
    return focused;
  });
}

namespace {

PhysicalRect outer_rect(const Impl& impl, HostWindow& w) {
  const int scale = impl.scale_of(w);
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  const bool mapped = gtk_widget_get_mapped(w.window);
  if (w.requested_position && (!mapped || move_unanswered(w))) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return PhysicalRect{w.requested_position->x, w.requested_position->y,
                        static_cast<std::uint32_t>(width * scale),
                        static_cast<std::uint32_t>(height * scale)};
  }
  GdkRectangle frame{0, 0, 0, 0};
  if (gdk) gdk_window_get_frame_extents(gdk, &frame);
  return PhysicalRect{frame.x * scale, frame.y * scale, static_cast<std::uint32_t>(frame.width * scale),
                      static_cast<std::uint32_t>(frame.height * scale)};
}

}  // namespace

core::Result<PhysicalRect> DesktopHost::outer_bounds(std::string_view label) const {
  return impl_->with_window<PhysicalRect>(
      "outer_bounds", label,
      [impl = impl_.get()](HostWindow& w) -> core::Result<PhysicalRect> { return outer_rect(*impl, w); });
}

core::Result<PhysicalRect> DesktopHost::inner_bounds(std::string_view label) const {
  return impl_->with_window<PhysicalRect>(
      "inner_bounds", label, [impl = impl_.get()](HostWindow& w) -> core::Result<PhysicalRect> {
        const int scale = impl->scale_of(w);
        int x = 0, y = 0, width = 0, height = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_get_origin(gdk, &x, &y);
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        return PhysicalRect{x * scale, y * scale, static_cast<std::uint32_t>(width * scale),
                            static_cast<std::uint32_t>(height * scale)};
      });
}

core::Status DesktopHost::set_outer_position(std::string_view label, PhysicalPoint position) {
  return impl_->with_window<void>(
      "set_outer_position", label, setting([impl = impl_.get(), position](HostWindow& w) {
        const int scale = impl->scale_of(w);
        w.requested_position = position;
        if (gtk_widget_get_mapped(w.window)) w.move_asked_at = g_get_monotonic_time();
        gtk_window_move(GTK_WINDOW(w.window), position.x / scale, position.y / scale);
      }));
}

core::Status DesktopHost::set_inner_size(std::string_view label, PhysicalSize size) {
  return impl_->with_window<void>(
      "set_inner_size", label, setting([impl = impl_.get(), size](HostWindow& w) {
        const int scale = impl->scale_of(w);
        const int width = std::max(static_cast<int>(size.width) / scale, 1),
                  height = std::max(static_cast<int>(size.height) / scale, 1);
        GtkWindow* window = GTK_WINDOW(w.window);
        if (w.pinned_size || !gtk_window_get_resizable(window)) {
          // GTK gives a window without a sizing border its content's natural size, and a view keeps the
          // size of its page's layout as its natural one, so such a window never shrinks once its page is
          // laid out. It is made resizable instead, with its smallest and largest size both the size asked
          // for: as fixed for the user and the window manager.
          w.pinned_size = true;
          gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
          GdkGeometry pinned{};
          pinned.min_width = pinned.max_width = width;
          pinned.min_height = pinned.max_height = height;
          gtk_window_set_geometry_hints(window, nullptr, &pinned,
                                        GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
          gtk_window_set_resizable(window, TRUE);
        } else if ((w.min_width > 0 && width < w.min_width) || (w.min_height > 0 && height < w.min_height)) {
          // A size asked for below the window's minimum (a work area smaller than it) would be refused by
          // GTK: the minimum gives way.
          GdkGeometry geometry{};
          geometry.min_width = std::max(std::min(w.min_width, width), 1);
          geometry.min_height = std::max(std::min(w.min_height, height), 1);
          gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        gtk_window_resize(window, width, height);
      }));
}

core::Result<double> DesktopHost::scale_factor(std::string_view label) const {
  return impl_->with_window<double>(
      "scale_factor", label,
      [impl = impl_.get()](HostWindow& w) -> core::Result<double> { return impl->real_scale_of(w); });
}

core::Result<bool> DesktopHost::is_minimized(std::string_view label) const {
  return impl_->with_window<bool>("is_minimized", label, [](HostWindow& w) -> core::Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

core::Result<bool> DesktopHost::is_maximized(std::string_view label) const {
  return impl_->with_window<bool>("is_maximized", label, [](HostWindow& w) -> core::Result<bool> {
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w.window)));
  });
}

core::Status DesktopHost::minimize(std::string_view label) {
  return impl_->with_window<void>("minimize", label,
                                  setting([](HostWindow& w) { gtk_window_iconify(GTK_WINDOW(w.window)); }));
}

core::Status DesktopHost::unminimize(std::string_view label) {
  return impl_->with_window<void>("unminimize", label,
                                  setting([](HostWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); }));
}

core::Status DesktopHost::maximize(std::string_view label) {
  return impl_->with_window<void>("maximize", label,
                                  setting([](HostWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window)); }));
}

core::Status DesktopHost::unmaximize(std::string_view label) {
  return impl_->with_window<void>(
      "unmaximize", label, setting([](HostWindow& w) { gtk_window_unmaximize(GTK_WINDOW(w.window)); }));
}

core::Status DesktopHost::set_always_on_top(std::string_view label, bool on_top) {
  return impl_->with_window<void>("set_always_on_top", label, setting([on_top](HostWindow& w) {
                                    gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top ? TRUE : FALSE);
                                  }));
}

core::Status DesktopHost::set_skip_taskbar(std::string_view label, bool skip) {
  return impl_->with_window<void>("set_skip_taskbar", label, setting([skip](HostWindow& w) {
                                    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window),
                                                                     skip ? TRUE : FALSE);
                                  }));
}

core::Status DesktopHost::set_focusable(std::string_view label, bool focusable) {
  return impl_->with_window<void>("set_focusable", label, setting([focusable](HostWindow& w) {
                                    gtk_window_set_accept_focus(GTK_WINDOW(w.window),
                                                                focusable ? TRUE : FALSE);
                                  }));
}

core::Status DesktopHost::set_shape(std::string_view label, std::optional<std::vector<PhysicalRect>> shape) {
  return impl_->with_window<void>(
      "set_shape", label, [impl = impl_.get(), shape = std::move(shape)](HostWindow& w) -> core::Status {
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (!gdk) return core::fail("window_not_realized", w.label);
        // Rectangles in device pixels of the window, as X takes them: both the
        // painted and the clickable shape.
        w.shape = shape;
        apply_x_shape(gdk, w.shape);
        // Every motion of the window's content starts and ends with a new
        // shape.
        repaint_afresh_when_settled(*impl, w);
        return core::ok();
      });
}

core::Status DesktopHost::set_click_through(std::string_view label, bool through) {
  return impl_->with_window<void>("set_click_through", label, [through](HostWindow& w) -> core::Status {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk) return core::fail("window_not_realized", w.label);
    apply_x_click_through(gdk, through);
    return core::ok();
  });
}

core::Status DesktopHost::set_icon(std::string_view label, std::span<const std::uint8_t> rgba,
                                   std::uint32_t width, std::uint32_t height) {
  return impl_->with_window<void>(
      "set_icon", label,
      [pixels = std::vector<std::uint8_t>(rgba.begin(), rgba.end()), width,
       height](HostWindow& w) -> core::Status {
        if (width == 0 || height == 0 || pixels.size() != static_cast<std::size_t>(width) * height * 4)
          return core::fail("window_icon_invalid");
        GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                      static_cast<int>(height), static_cast<int>(width * 4));
        g_bytes_unref(bytes);
        if (!pixbuf) return core::fail("window_icon_apply_failed");
        gtk_window_set_icon(GTK_WINDOW(w.window), pixbuf);
        g_object_unref(pixbuf);
        return core::ok();
      });
}

core::Result<std::vector<std::uint8_t>> DesktopHost::decode_icon_png(std::span<const unsigned char> png) {
  // GdkPixbuf needs no display: any thread may decode.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return core::fail("window_icon_invalid");
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                       gdk_pixbuf_loader_close(loader, nullptr);
  if (!written) gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != 64 || gdk_pixbuf_get_height(pixbuf) != 64) {
    g_object_unref(loader);
    return core::fail("window_icon_invalid");
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  std::vector<std::uint8_t> out(64 * 64 * 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  for (int row = 0; row < 64; ++row)
    std::memcpy(&out[static_cast<std::size_t>(row) * 256], pixels + row * stride, 256);
  g_object_unref(rgba);
  g_object_unref(loader);
  return out;
}

core::Result<NativeWindow> DesktopHost::native_handle(std::string_view label) const {
  return impl_->with_window<NativeWindow>(
      "native_handle", label, [](HostWindow& w) -> core::Result<NativeWindow> {
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        return gdk ? static_cast<NativeWindow>(gdk_x11_window_get_xid(gdk)) : NativeWindow{0};
      });
}

core::Result<Monitor> DesktopHost::current_monitor(std::string_view label) const {
  return impl_->with_window<Monitor>("current_monitor", label,
                                     [impl = impl_.get()](HostWindow& w) -> core::Result<Monitor> {
                                       const auto all = TRY(all_monitors());
                                       return monitor_for(all, outer_rect(*impl, w));
                                     });
}

core::Result<Monitor> DesktopHost::primary_monitor() const {
  return impl_->on_ui<Monitor>("primary_monitor", []() -> core::Result<Monitor> {
    const auto all = TRY(all_monitors());
    return all.front();
  });
}

core::Result<std::vector<Monitor>> DesktopHost::monitors() const {
  return impl_->on_ui<std::vector<Monitor>>("monitors", all_monitors);
}

core::Result<std::optional<Monitor>> DesktopHost::monitor_at(PhysicalPoint point) const {
  return impl_->on_ui<std::optional<Monitor>>("monitor_at",
                                              [point]() -> core::Result<std::optional<Monitor>> {
                                                auto all = TRY(all_monitors());
                                                for (const auto& monitor : all)
                                                  if (monitor.bounds.contains(point))
                                                    return std::optional<Monitor>(monitor);
                                                return std::optional<Monitor>();
                                              });
}

core::Status DesktopHost::reload(std::string_view label) {
  return impl_->with_window<void>("reload", label,
                                  setting([](HostWindow& w) { webkit_web_view_reload(w.view); }));
}

void DesktopHost::set_event_handler(WindowEventHandler handler) {
  (void)impl_->on_ui<void>("set_event_handler", [impl = impl_.get(), handler = std::move(handler)] {
    impl->window_events = handler;
    return core::ok();
  });
}

}  // namespace tavolet::platform::desktop
