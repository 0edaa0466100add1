// The real desktop: GTK 3 windows, each holding one WebKitGTK view of the embedded front end, all views in one
// web process. Pages reach the native side by POSTing to the application's own scheme; the calling window's
// label is taken from the web view that sent the request, never from the page. Nothing outside
// src/platform/linux includes a GTK or WebKit header: this interface speaks plain C++.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::platform::desktop {

// The application's own origin.
inline constexpr std::string_view kScheme = "tavolet";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kIpcPath = "/__ipc/";
// Window facilities that the host serves itself; the page names them with this prefix.
inline constexpr std::string_view kFacilityPrefix = "shell:";

// One policy for every page of the front end.
std::string_view content_security_policy();

// Only the application's own origin: scheme "tavolet", host "localhost", no user name, password or port.
// Path, query and fragment are not looked at.
bool navigation_allowed(std::string_view url);

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // 0: none
  bool resizable = false;
  bool focused_at_creation = false;
  bool focusable = true;
  bool transparent = false;
  std::string page = "index.html";
};

// The seven windows created hidden at start-up.
std::span<const WindowSpec> startup_windows();

// One invocation from a page, as the host received it.
struct PageInvocation {
  std::string command;
  std::string label;  // decided from the calling web view
  std::vector<std::uint8_t> body;
  std::map<std::string, std::string> headers;  // names lower case
  // Answers the page exactly once, from any thread: ok with a JSON text, or an error text.
  std::function<void(bool ok, std::string text)> respond;
};

enum class WindowEventKind { kMoved, kResized, kCloseRequested, kDestroyed, kFocused, kUnfocused, kScaleChanged };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels, for moved and resized
  double scale = 1.0;                       // for scale changed
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct MonitorInfo {
  Rect bounds;      // physical pixels
  Rect work_area;   // physical pixels
  double scale = 1.0;
  bool primary = false;
};

struct MenuItem {
  std::string id;     // empty: a separator
  std::string text;
  bool enabled = true;
};

struct HostCallbacks {
  // Every invocation that is not a host facility. Runs on the UI thread.
  std::function<void(PageInvocation)> on_invocation;
  // Whether a window may use a host facility ("start_dragging").
  std::function<bool(std::string_view facility, std::string_view label)> facility_admitted;
  // Answers true to keep the window open (close prevented).
  std::function<bool(const WindowEvent&)> on_window_event;
  // The web process of a view ended or stopped answering: reason "crashed", "exceeded_memory",
  // "terminated", or "unresponsive".
  std::function<void(std::string_view label, std::string_view reason)> on_renderer_failure;
  // A warning or error of the host (level "warn" or "error"), in the key:value form of the logs.
  std::function<void(std::string_view level, std::string_view message)> log;
};

class DesktopHost {
 public:
  // Initialises GTK and the shared web context. Fails without a display.
  static core::Result<std::unique_ptr<DesktopHost>> create(HostCallbacks callbacks);
  ~DesktopHost();
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // Creates a hidden window with its web view loading the page for its label. UI thread only.
  core::Status create_window(const WindowSpec& spec);
  core::Status destroy_window(std::string_view label);
  bool has_window(std::string_view label) const;
  std::vector<std::string> labels() const;

  // Passive show: no focus on map, no raise. UI thread only.
  core::Status show(std::string_view label);
  core::Status hide(std::string_view label);
  core::Status focus(std::string_view label);
  bool visible(std::string_view label) const;
  core::Result<Rect> outer_bounds(std::string_view label) const;  // physical pixels
  core::Status set_bounds(std::string_view label, const Rect& physical);
  core::Result<double> scale_factor(std::string_view label) const;
  core::Status set_icon_png(std::span<const unsigned char> png);  // every window that exists now
  std::vector<MonitorInfo> monitors() const;
  core::Status reload(std::string_view label);
  // The X window id (0 before it is realised).
  std::uint64_t native_handle(std::string_view label) const;

  // Events to pages: to every window, or to one label. Any thread.
  void emit(std::string_view event, std::string_view payload_json);
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json);
  void send_channel(std::string_view label, std::uint64_t channel, std::string_view message_json);

  // Runs `task` on the UI thread (any thread may call). Answers false once the loop has ended.
  bool post(std::function<void()> task);
  // Runs `task` on the UI thread and waits for it up to `bound`; in place when called on the UI thread.
  bool run_on_ui(const std::function<void()>& task, std::chrono::milliseconds bound);
  bool on_ui_thread() const;

  // A popup menu at a point of the screen (physical pixels); `on_choice` gets the chosen item's id.
  core::Status popup_menu(std::string_view label, const std::vector<MenuItem>& items, int x, int y,
                          std::function<void(std::string)> on_choice);
  // The desktop's double-click time in milliseconds.
  std::uint32_t double_click_time_ms() const;
  core::Status set_clipboard_text(std::string_view text);
  std::optional<std::string> clipboard_text() const;

  // Watches a descriptor on the UI loop; `ready` runs on the UI thread whenever it is readable.
  void watch_fd(int fd, std::function<void()> ready);

  // Runs the loop until quit(); answers the exit code given to quit.
  int run();
  void quit(int exit_code);

  struct Impl;

 private:
  explicit DesktopHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolet::platform::desktop
