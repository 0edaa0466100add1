// The desktop host's state and what its parts share: the page request scheme (page_scheme.cpp), the window
// signal handlers (window_signals.cpp), the window operations (window_operations.cpp) and the rest of the
// host (desktop_host.cpp). Internal to src/platform/linux/gtk.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/gtk/desktop_host.h"
#include "platform/linux/gtk/open_files_dialog.h"
#include "platform/linux/gtk/save_file_dialog.h"
#include "platform/linux/gtk/ui_thread_check.h"
#include "platform/linux/gtk/window_shape.h"

// Xlib's display connection, named without its header (whose macros clash with our names).
struct _XDisplay;

namespace tavolet::platform::desktop {

inline constexpr std::string_view kUiDispatchFailed = "ui_dispatch_failed";
inline constexpr std::string_view kUiReplyTimeout = "ui_reply_timeout";

struct HostWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
  bool placed = false;
  int last_scale = 1;
  // Kept so that it is set again after every map: the X server forgets nothing, but a window manager that
  // reparents or remaps the window may.
  std::optional<std::vector<PhysicalRect>> shape;
  // Where the window was asked to go while unmapped: GTK moves it only when it is mapped, so until then the
  // X window still stands where it was created.
  std::optional<PhysicalPoint> requested_position;
  // A move asked for while mapped, that the window manager has not yet answered with a configure at that
  // place. Until it does, GDK still reports where the window stood, or where the window manager first put
  // it when it was mapped (openbox pulls a new window fully on screen), so the asked-for place is the
  // answer; a window manager that keeps the window elsewhere is believed after kMoveAnswerBound.
  std::optional<gint64> move_asked_at;  // g_get_monotonic_time()
  // Mapped, but the map event (after which the asked-for place is asked for again) not yet handled: until it
  // is, whatever GDK reports is the window manager's placement, however long the UI thread was busy.
  bool map_event_pending = false;
  // The button press still held on the view (a copy of GTK's event): a window drag the page asks for starts
  // from it, as the window manager expects (its button, root position and time).
  std::shared_ptr<GdkEvent> held_press;
  // The window's own start-of-document script, in the content manager that every view shares.
  WebKitUserScript* init_script = nullptr;
  // Content that moves over transparent pixels (the pet's figure). Views draw without WebKit's compositor,
  // whose plain path lays each change over what the view showed before, so transparent pixels keep what
  // once moved across them. Once such a window's content has settled after a change (a new shape, the
  // pointer coming, going, pressing, releasing), its view is painted afresh (`repaint_afresh`).
  // The smallest size the user may resize the window to (GDK's pixels), as created; the program's own
  // sizing may go below it when a work area is smaller.
  int min_width = 0, min_height = 0;
  bool moving_content = false;
  // Stuck to every workspace (WindowSpec::every_workspace), stuck again after every map: a window manager
  // forgets a withdrawn window's desktop, and GDK then maps it on the current workspace alone.
  bool every_workspace = false;
  // A window without a sizing border whose size was set: held at that size by its size hints (see
  // set_inner_size).
  bool pinned_size = false;
  guint afresh_pending = 0;
  // A capture overlay drawn without a compositor: its drawing memory is given back while it is hidden
  // (release_idle_drawing_memory).
  bool opaque_overlay = false;
  // The picture the X server paints where the window is exposed before its page has drawn (set_backdrop),
  // the window's background until it hides; how many times the window was hidden, so that a picture sent
  // for one showing is not set for a later one.
  bool backdrop_is_background = false;
  unsigned hides = 0;
  // A capture overlay's view draws nothing from a show until its page has painted this showing's frame.
  bool paint_held = false;
  guint release_paint_pending = 0;
};

// How long a window manager may take to answer a move before GDK's own report is believed again. Seconds,
// not a moment: the answer comes late from a window manager starved of the processor on a loaded machine,
// or waits unread on the display connection while the UI thread is busy (a start-up that also registers
// every window on the accessibility bus); a workbench placed beside a pet read in the meantime lands 104 px
// off, beside the place the window manager first pulled the pet to.
inline constexpr gint64 kMoveAnswerBound = 5'000'000;  // microseconds

inline bool move_unanswered(const HostWindow& window) {
  if (window.map_event_pending) return true;
  if (!window.move_asked_at) return false;
  return g_get_monotonic_time() - *window.move_asked_at < kMoveAnswerBound;
}

// Which windows' views can take a message, readable from any thread without waiting for the UI thread
// (an emitter may hold a lock the UI thread wants). The UI thread keeps it as windows come and go and as
// their web process ends and a reload starts a new one.
class DeliverableViews {
 public:
  void add(const std::string& label);
  void remove(std::string_view label);
  void set_running(std::string_view label, bool running);
  // One window: "window_not_found" when it is gone, "webview_unavailable" when its web process has ended.
  // Every window (an empty label): fails only when none can take it.
  core::Result<void> check(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool, std::less<>> running_;
};

// Which windows exist and which are shown (GTK's visible flag), readable from any thread without waiting
// for the UI thread: the health timer asks every second, and a hop to the UI thread for each question woke
// the whole program while nothing happened. The UI thread keeps it as windows come, go, show and hide.
class WindowPresence {
 public:
  void set(std::string_view label, bool visible);
  void remove(std::string_view label);
  // nullopt when no window has the label.
  std::optional<bool> visible(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool, std::less<>> visible_;
};

struct DesktopHost::Impl {
  DesktopHost* host = nullptr;  // the UI thread that operations are handed to
  // A connection of the host's own to the display, for the pictures set_backdrop sends from the thread
  // that asks (megabytes that would hold up the UI thread's connection); opened at the first.
  std::mutex uploads_mutex;
  ::_XDisplay* uploads = nullptr;
  std::string display_name;
  HostCallbacks callbacks;
  InvokeHandler invoke_handler;
  BodyLimit body_limit;
  NavigationHook navigation_hook;
  RendererFailureHandler renderer_failure;
  FileDropHandler file_drop_handler;
  WindowEventHandler window_events;
  PopupMenus::Handler menu_handler;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  WebKitSettings* settings = nullptr;
  WebKitWebView* first_view = nullptr;  // every later view is related to it: one web process for all
  std::map<std::string, HostWindow, std::less<>> windows;
  DeliverableViews deliverable;
  WindowPresence presence;
  GtkWidget* menu = nullptr;
  std::string page_theme = "light";  // what "shell:theme" answers; the UI thread's alone
  std::atomic<bool> ended{false};
  // Read by posted work, which the loop may still run after the host is gone (another host of a later test).
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // The release of the drawing library's idle shared memory, due a while after a window was hidden.
  guint release_pending = 0;
  int exit_code = 0;
  std::vector<guint> sources;
  std::unique_ptr<GtkSaveDialogs> save_dialogs = std::make_unique<GtkSaveDialogs>();
  std::unique_ptr<GtkOpenDialogs> open_dialogs = std::make_unique<GtkOpenDialogs>();
  std::shared_ptr<std::atomic<double>> desktop_scale = std::make_shared<std::atomic<double>>(1.0);
  gulong settings_watch = 0;

  // Runs an operation on the UI thread: in place when called there, else handed to it and waited for
  // within the UI reply bound. The work owns everything it uses: a caller that gave up waiting is gone by
  // the time it runs.
  // Work the caller gave up on is skipped, or taken back by `undo_late` when it ran too late (run_on_ui).
  template <class T>
  core::Result<T> on_ui(const char* operation, std::function<core::Result<T>()> work,
                        std::string_view failed_code = kUiDispatchFailed,
                        std::string_view timeout_code = kUiReplyTimeout,
                        std::function<void(core::Result<T>&)> undo_late = nullptr) {
    return run_on_ui<T>(
        *host,
        [operation, work = std::move(work)]() -> core::Result<T> {
          assert_ui_thread(operation);
          return work();
        },
        std::string(failed_code), std::string(timeout_code), kUiReplyBound, core::system_clock(),
        std::move(undo_late));
  }
  // The same for work on one window; "window_not_found" when the label names none.
  template <class T, class F>
  core::Result<T> with_window(const char* operation, std::string_view label, F work) {
    return on_ui<T>(operation,
                    [this, label = std::string(label), work = std::move(work)]() -> core::Result<T> {
                      HostWindow* window = find(label);
                      if (!window) return core::fail("window_not_found", label);
                      return work(*window);
                    });
  }

  void log(std::string_view level, std::string_view message) const {
    if (callbacks.log) callbacks.log(level, message);
  }
  HostWindow* find(std::string_view label) {
    assert_ui_thread("window_lookup");
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, window] : windows)
      if (window.view == view) return label;
    return {};
  }
  int scale_of(const HostWindow& window) const { return gtk_widget_get_scale_factor(window.window); }
  // The factor pages are laid out with: GDK's integer scale times the text scale (1.25, 1.5), which WebKit
  // applies by itself.
  double real_scale_of(const HostWindow& window) const { return scale_of(window) * text_scale(); }
  // GTK's own pixels for a length in CSS pixels (the windows' sizes are given in those).
  static int gtk_units(std::uint32_t css) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(css) * text_scale())));
  }
  // Publishes the desktop's scale again (start-up, a changed scale or font resolution).
  void refresh_desktop_scale();

  void evaluate(WebKitWebView* view, const std::string& script) {
    assert_ui_thread("evaluate_javascript");
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
};

using Impl = DesktopHost::Impl;

// page_scheme.cpp: the application's own scheme serves the embedded front end and the pages' requests.
struct SchemeContext {
  DesktopHost* host;
  Impl* impl;
};
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

// window_signals.cpp: the window's and its view's signals reach the host's handlers by label.
void connect_window_signals(Impl& impl, const HostWindow& window);

// file_drops.cpp: a window that takes file drops hands them to the file-drop handler, never to its page.
void take_file_drops(Impl& impl, const HostWindow& window);

// window_operations.cpp
WebKitSettings* make_settings(WebKitHardwareAccelerationPolicy policy);
// How long the content of a window must stay unchanged before its view is painted afresh: longer than
// the pose transitions of the pet page, shorter than a glance.
inline constexpr guint kSettledAfterChangeMs = 400;
void repaint_afresh_when_settled(Impl& impl, HostWindow& window);

// window_backdrop.cpp: on a hide or a destroy, the window's backdrop goes and its background is nothing
// again.
void drop_backdrop(HostWindow& window);
// Before a capture overlay is shown: its view draws nothing until its page says that what it shows for
// this showing has been painted (its last showing's picture, or black, would come first otherwise).
void hold_paint_until_shown(Impl& impl, HostWindow& window);
// At a capture overlay's creation: its view's drawing can be held (hold_paint_until_shown).
void watch_overlay_paint(Impl& impl, HostWindow& window);
// The display connection of set_backdrop's uploads, closed with the host.
void close_backdrop_uploads(Impl& impl);
// How long after a hide the drawing library's idle shared memory is given back: WebKit keeps a hidden
// view's last picture (drawn through that memory) for 10 s after its last paint.
inline constexpr guint kReleaseAfterHideMs = 12000;
// After a hide, once the screen is quiet: lets cairo give back the shared memory it drew windows through.
void release_idle_drawing_memory_soon(Impl& impl);
void cancel_repaint(HostWindow& window);

}  // namespace tavolet::platform::desktop
