// The real desktop: GTK 3 windows, each holding one WebKitGTK view of the embedded front end, all views in
// one web process. Pages reach the native side by POSTing to the application's own scheme; the calling
// window's label is taken from the web view that sent the request, never from the page. Every operation may
// be called from any thread: GTK is not thread-safe, so each one hands itself to the UI thread (in place when
// called there) and answers within the UI reply bound; development builds stop with the operation's name
// when GTK is reached from elsewhere. Nothing outside src/platform/linux includes a GTK or WebKit header:
// this interface speaks plain C++.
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

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "platform/desktop_input.h"
#include "platform/geometry.h"
#include "platform/open_files_dialog.h"
#include "platform/save_file_dialog.h"
#include "platform/shell_services.h"
#include "platform/ui_thread.h"
#include "platform/web_view_host.h"
#include "platform/windows.h"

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

// The seven windows created hidden at start-up.
std::span<const WindowSpec> startup_windows();

struct HostCallbacks {
  // Whether a window may use a host facility ("start_dragging"); the host serves those itself.
  std::function<bool(std::string_view facility, std::string_view label)> facility_admitted;
  // A warning or error of the host (level "warn" or "error"), or a measurement ("debug"), in the key:value
  // form of the logs.
  std::function<void(std::string_view level, std::string_view message)> log;
  // Each request a page makes of the bridge (a command or a host facility), by the label of its view, for
  // the one who counts what a page asks while nobody looks at it; left empty it costs nothing.
  std::function<void(std::string_view label, std::string_view command)> request_seen;
};

class DesktopHost final : public UiThread,
                          public WindowHost,
                          public WebViewHost,
                          public PopupMenus,
                          public Clipboard,
                          public Pointer,
                          public SaveFileDialog,
                          public OpenFilesDialog {
 public:
  // Initialises GTK and the shared web context; the calling thread becomes the UI thread. Fails without a
  // display.
  static core::Result<std::unique_ptr<DesktopHost>> create(HostCallbacks callbacks);
  // Settings of the web engine that only its environment carries (the web process inherits it). Called
  // first thing in main, before any other thread runs, as environment changes are not thread-safe.
  static void prepare_engine_environment();
  ~DesktopHost() override;
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // UiThread
  bool is_ui_thread() const override;
  core::Status post(std::function<void()> fn) override;
  void exit(int code) override;

  // WindowHost: every window holds one web view loading the page for its label.
  core::Status create_window(const WindowSpec& spec) override;
  core::Status destroy_window(std::string_view label) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  core::Status show(std::string_view label) override;
  core::Status hide(std::string_view label) override;
  core::Status focus(std::string_view label) override;
  core::Status show_passive(std::string_view label) override;
  core::Status hide_passive(std::string_view label) override;
  core::Result<bool> is_visible(std::string_view label) const override;
  core::Result<bool> is_focused(std::string_view label) const override;
  core::Result<PhysicalRect> outer_bounds(std::string_view label) const override;
  core::Result<PhysicalRect> inner_bounds(std::string_view label) const override;
  core::Status set_outer_position(std::string_view label, PhysicalPoint position) override;
  core::Status set_inner_size(std::string_view label, PhysicalSize size) override;
  core::Result<double> scale_factor(std::string_view label) const override;
  core::Result<bool> is_minimized(std::string_view label) const override;
  core::Result<bool> is_maximized(std::string_view label) const override;
  core::Status minimize(std::string_view label) override;
  core::Status unminimize(std::string_view label) override;
  core::Status maximize(std::string_view label) override;
  core::Status unmaximize(std::string_view label) override;
  core::Status set_always_on_top(std::string_view label, bool on_top) override;
  core::Status set_skip_taskbar(std::string_view label, bool skip) override;
  core::Status set_focusable(std::string_view label, bool focusable) override;
  core::Status set_shape(std::string_view label, std::optional<std::vector<PhysicalRect>> shape) override;
  core::Status set_click_through(std::string_view label, bool through) override;
  core::Status set_backdrop(std::string_view label, const BackdropSource& picture) override;
  core::Status set_icon(std::string_view label, std::span<const std::uint8_t> rgba, std::uint32_t width,
                        std::uint32_t height) override;
  core::Result<NativeWindow> native_handle(std::string_view label) const override;
  core::Result<Monitor> current_monitor(std::string_view label) const override;
  core::Result<Monitor> primary_monitor() const override;
  core::Result<std::vector<Monitor>> monitors() const override;
  core::Result<std::optional<Monitor>> monitor_at(PhysicalPoint point) const override;
  core::Status reload(std::string_view label) override;
  void set_event_handler(WindowEventHandler handler) override;

  // WebViewHost. A message is refused at once when its window is gone or its view's web process has ended
  // (a message to every window only when no view can take it); else it is queued for the UI thread.
  void set_invoke_handler(InvokeHandler handler) override;
  void set_body_limit(BodyLimit limit) override;
  void set_navigation_hook(NavigationHook hook) override;
  void set_renderer_failure_handler(RendererFailureHandler handler) override;
  void set_file_drop_handler(FileDropHandler handler) override;
  core::Status emit(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  core::Status send_channel(std::string_view label, std::uint64_t channel,
                            const nlohmann::json& message) override;
  void set_page_theme(std::string_view theme) override;

  // PopupMenus
  core::Status popup(std::string_view label, PhysicalPoint position,
                     std::span<const MenuItem> items) override;
  void set_handler(PopupMenus::Handler handler) override;
  void set_dark(bool dark) override;

  // Clipboard (GTK's clipboard lives on the UI thread, and its store runs a nested main loop there)
  core::Status write_text(std::string_view text) override;
  core::Result<std::optional<std::string>> read_text() override;
  core::Status write_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                           std::uint32_t height) override;
  core::Result<ClipboardContents> save_contents(std::size_t max_bytes) override;
  core::Status restore_contents(const ClipboardContents& contents) override;
  std::optional<std::uint64_t> text_requests() const override;

  // Pointer
  core::Result<PointerState> state() const override;
  std::chrono::milliseconds double_click_time() const override;

  // SaveFileDialog: over the window of the request's label when it exists.
  core::Status open_save_dialog(const SaveFileRequest& request, SaveFileAnswer answer) override;
  core::Status open_file_dialog(const OpenFileRequest& request, OpenFileAnswer answer) override;
  // OpenFilesDialog: the same, in multi-select open mode.
  core::Status open_files_dialog(const OpenFilesRequest& request, OpenFilesAnswer answer) override;

  // Decodes a PNG into the RGBA rows that set_icon takes; "window_icon_invalid" unless it is 64 x 64.
  static core::Result<std::vector<std::uint8_t>> decode_icon_png(std::span<const unsigned char> png);

  // The one scale of the desktop: how many device pixels a CSS pixel of our pages takes (GDK's integer
  // scale times the text scale), readable from any thread without waiting for the UI thread. The screen
  // capture, on an X connection of its own, frames what the pages select with it. It follows the
  // desktop's settings as they change.
  std::function<double()> desktop_scale_source() const;

  // Watches a descriptor on the UI loop; `ready` runs on the UI thread whenever it is readable.
  void watch_fd(int fd, std::function<void()> ready);

  // Runs the loop until exit(), on the thread that created the host; answers the exit code given to it.
  // SIGTERM and SIGINT end it with 0.
  int run();

  struct Impl;

 private:
  explicit DesktopHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolet::platform::desktop
