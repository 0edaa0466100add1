#include "platform/linux/gtk/desktop_host.h"

#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/clipboard_contents.h"
#include "platform/linux/gtk/host_impl.h"
#include "platform/linux/gtk/input_method.h"
#include "platform/window_labels.h"

namespace tavolet::platform::desktop {
namespace {

// Every window is created hidden; the owner places it before showing it.
const std::vector<WindowSpec>& startup_table() {
  static const std::vector<WindowSpec> table = {
      {.label = std::string(kConversionDonutLabel),
       .title = "文件转换",
       .logical_width = 360,
       .logical_height = 360,
       .focusable = false,
       .transparent = true,
       .every_workspace = true},
      {.label = std::string(kHealthReminderLabel),
       .title = "健康提醒",
       .logical_width = 420,
       .logical_height = 360,
       .transparent = true,
       .every_workspace = true},
      {.label = std::string(kCaptureResultLabel),
       .title = "截图完成",
       .logical_width = 240,
       .logical_height = 48,
       .focusable = false,
       .transparent = true,
       .every_workspace = true},
      {.label = std::string(kPetLabel),
       .title = "Tavolet",
       .logical_width = 150,
       .logical_height = 150,
       .focused_at_creation = true,
       .transparent = true,
       .animated = true,
       .takes_file_drops = true,
       .every_workspace = true},
      {.label = std::string(kWorkbenchLabel),
       .title = "Tavolet",
       .logical_width = 520,
       .logical_height = 1080,
       .logical_min_size = PhysicalSize{480, 620},
       .resizable = true,
       .focused_at_creation = true,
       .transparent = true},
      {.label = std::string(kScrollControlLabel),
       .title = "滚动截图",
       .logical_width = 260,
       .logical_height = 48},
      {.label = std::string(kVoiceOverlayLabel),
       .title = "语音输入",
       .logical_width = 168,
       .logical_height = 48,
       .focusable = false,
       .transparent = true,
       .every_workspace = true},
  };
  return table;
}

struct PostedTask {
  std::function<void()> task;
  std::shared_ptr<bool> alive;  // false once the host that posted it is gone
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  if (*posted->alive) posted->task();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<PostedTask*>(data);
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__TAVOLET_IPC__&&window.__TAVOLET_IPC__.event(" + nlohmann::json(std::string(event)).dump() +
         "," + payload.dump() + ")";
}

}  // namespace

std::span<const WindowSpec> startup_windows() {
  return startup_table();
}

void WindowPresence::set(std::string_view label, bool visible) {
  std::lock_guard lock(mutex_);
  if (auto it = visible_.find(label); it != visible_.end())
    it->second = visible;
  else
    visible_.emplace(std::string(label), visible);
}

void WindowPresence::remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = visible_.find(label); it != visible_.end()) visible_.erase(it);
}

std::optional<bool> WindowPresence::visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = visible_.find(label);
  if (it == visible_.end()) return std::nullopt;
  return it->second;
}

void DeliverableViews::add(const std::string& label) {
  std::lock_guard lock(mutex_);
  running_[label] = true;
}

void DeliverableViews::remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(label); it != running_.end()) running_.erase(it);
}

void DeliverableViews::set_running(std::string_view label, bool running) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(label); it != running_.end()) it->second = running;
}

core::Result<void> DeliverableViews::check(std::string_view label) const {
  std::lock_guard lock(mutex_);
  if (label.empty()) {
    // A broadcast reaches the views that can take it; one that crashed is reloaded, or not, by its owner.
    if (running_.empty()) return core::fail("window_not_found");
    for (const auto& [name, running] : running_)
      if (running) return core::ok();
    return core::fail("webview_unavailable");
  }
  auto it = running_.find(label);
  if (it == running_.end()) return core::fail("window_not_found", std::string(label));
  if (!it->second) return core::fail("webview_unavailable", std::string(label));
  return core::ok();
}

namespace {

// How often the web process measures its own memory use. Each measurement parses its whole memory map
// (25-50 ms here, WebKit's default is every 30 s: the largest single cost of an idle pet); the pages stay
// far below any limit where the measurement would make it release memory, and the system's own memory
// pressure still reaches the web process through the UI process's monitor.
constexpr double kMemoryCheckSeconds = 600;
// The limit the web process keeps under, in MB, instead of the machine's memory (up to 3 GB): a pet that
// lives all day should give back what a visited page left (its caches, a collected heap) at a size a
// machine's other programs still notice, 64 MB (a conservative release: what is not needed) and 128 MB (a
// strict one), not at a gigabyte. The web process is never killed for its size.
constexpr guint kMemoryLimitMb = 256;
constexpr double kConservativeRelease = 0.25;
constexpr double kStrictRelease = 0.5;

// One context for every host of the process, as the default one would be; a context of our own because
// memory pressure settings can only be given when one is made. It keeps the default one's data places.
WebKitWebContext* program_context() {
  static WebKitWebContext* context = [] {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
    webkit_memory_pressure_settings_set_memory_limit(pressure, kMemoryLimitMb);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, kConservativeRelease);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, kStrictRelease);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    auto* made = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    // Every page comes from the program itself, at once: a memory cache of resources and a cache of pages
    // left behind would only hold a copy of what the program already has, all day.
    webkit_web_context_set_cache_model(made, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return made;
  }();
  return context;
}

}  // namespace

void DesktopHost::prepare_engine_environment() {
  // JavaScriptCore compiles a function to machine code after about 500 units of use (15 a call, 1 a loop
  // turn); our pages' code mostly runs once or a few times (start-up, a click, a notice), so most of what
  // it compiled was never run again, and the compilers' own code stayed resident in the web process all
  // day: about 5 MB of an idle pet. Ten times the use keeps that code interpreted; a loop that works
  // (the editor's mosaic, a page's list) still reaches the compiler within its first few milliseconds.
  // A value the user set stays.
  ::setenv("JSC_thresholdForJITAfterWarmUp", "5000", 0);
  ::setenv("JSC_thresholdForJITSoon", "5000", 0);
  forget_xim_variable();
}

void Impl::refresh_desktop_scale() {
  assert_ui_thread("refresh_desktop_scale");
  int scale = 1;
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
  }
  desktop_scale->store(scale * text_scale());
}

std::function<double()> DesktopHost::desktop_scale_source() const {
  return [scale = impl_->desktop_scale] { return scale->load(); };
}

DesktopHost::DesktopHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->host = this;
}

core::Result<std::unique_ptr<DesktopHost>> DesktopHost::create(HostCallbacks callbacks) {
  auto last = std::chrono::steady_clock::now();
  std::vector<std::pair<const char*, long long>> steps;
  auto mark = [&](const char* step) {
    const auto now = std::chrono::steady_clock::now();
    steps.emplace_back(step, std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
    last = now;
  };
  if (!gtk_init_check(nullptr, nullptr)) return core::fail("display_unavailable", "gtk_init_check failed");
  mark("gtk_init");
  mark_ui_thread();
  auto impl = std::make_unique<Impl>();
  impl->callbacks = std::move(callbacks);
  std::unique_ptr<DesktopHost> host(new DesktopHost(std::move(impl)));
  Impl* state = host->impl_.get();
  if (GdkDisplay* display = gdk_display_get_default()) state->display_name = gdk_display_get_name(display);

  mark("host_state");
  state->context = program_context();
  mark("web_context");
  // The scheme must exist before the first view does.
  webkit_web_context_register_uri_scheme(state->context, std::string(kScheme).c_str(), on_scheme_request,
                                         new SchemeContext{host.get(), state},
                                         [](gpointer data) { delete static_cast<SchemeContext*>(data); });

  mark("scheme");
  settle_input_method(
      [state](std::string_view level, std::string_view message) { state->log(level, message); });
  mark("input_method");
  state->refresh_desktop_scale();
  mark("scale");
  // A changed font resolution (the desktop's text scaling, Xft/DPI over XSETTINGS) changes how WebKit lays
  // every page out: the pages' scale follows it, and every window hears of it as a changed scale.
  const gulong watched = g_signal_connect(
      gtk_settings_get_default(), "notify::gtk-xft-dpi",
      G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->refresh_desktop_scale();
        if (!impl->window_events) return;
        std::vector<WindowEvent> events;
        for (const auto& [label, window] : impl->windows)
          events.push_back(
              {WindowEventKind::kScaleFactorChanged, label, {}, {}, impl->real_scale_of(window)});
        for (const auto& event : events) impl->window_events(event);
      }),
      state);
  state->settings_watch = watched;

  state->content_manager = webkit_user_content_manager_new();
  // Without compositing the views share far less memory, start faster and cost next to nothing idle (see
  // the benchmark); a view whose content moves over transparent pixels is painted afresh once it settles.
  state->settings = make_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (webkit_settings_get_enable_developer_extras(state->settings)) {
    state->log("error", "target:security;action:webview_policy;status:failed");
    std::exit(1);
  }
  mark("settings");
  for (const auto& [step, us] : steps)
    state->log("debug",
               std::string("target:startup;action:host_step;step:") + step + ";us:" + std::to_string(us));
  return host;
}

DesktopHost::~DesktopHost() {
  assert_ui_thread("destroy_host");
  *impl_->alive = false;
  for (guint source : impl_->sources) g_source_remove(source);
  if (impl_->settings_watch) g_signal_handler_disconnect(gtk_settings_get_default(), impl_->settings_watch);
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  impl_->save_dialogs.reset();  // before their parent windows go
  impl_->open_dialogs.reset();
  auto windows = std::move(impl_->windows);
  impl_->windows.clear();
  for (auto& [label, window] : windows) {
    impl_->presence.remove(label);
    cancel_repaint(window);
    gtk_widget_destroy(window.window);
    if (window.init_script) webkit_user_script_unref(window.init_script);
  }
  close_backdrop_uploads(*impl_);
  if (impl_->first_view) g_object_unref(impl_->first_view);
  if (impl_->settings) g_object_unref(impl_->settings);
  if (impl_->content_manager) g_object_unref(impl_->content_manager);
}

bool DesktopHost::is_ui_thread() const {
  return is_marked_ui_thread();
}

core::Status DesktopHost::post(std::function<void()> fn) {
  if (impl_->ended.load()) return core::fail("ui_thread_ended");
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(fn), impl_->alive}, free_posted);
  return core::ok();
}

void DesktopHost::exit(int code) {
  if (!is_ui_thread()) {
    core::ignore_error(post([this, code] { exit(code); }), "no event loop left: it has ended already");
    return;
  }
  impl_->exit_code = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void DesktopHost::set_invoke_handler(InvokeHandler handler) {
  (void)impl_->on_ui<void>("set_invoke_handler", [impl = impl_.get(), handler = std::move(handler)] {
    impl->invoke_handler = handler;
    return core::ok();
  });
}

void DesktopHost::set_navigation_hook(NavigationHook hook) {
  (void)impl_->on_ui<void>("set_navigation_hook", [impl = impl_.get(), hook = std::move(hook)] {
    impl->navigation_hook = hook;
    return core::ok();
  });
}

void DesktopHost::set_renderer_failure_handler(RendererFailureHandler handler) {
  (void)impl_->on_ui<void>("set_renderer_failure_handler",
                           [impl = impl_.get(), handler = std::move(handler)] {
                             impl->renderer_failure = handler;
                             return core::ok();
                           });
}

void DesktopHost::set_file_drop_handler(FileDropHandler handler) {
  (void)impl_->on_ui<void>("set_file_drop_handler", [impl = impl_.get(), handler = std::move(handler)] {
    impl->file_drop_handler = handler;
    return core::ok();
  });
}

// Messages to pages are queued for the UI thread even from there, so that they reach each page in the order
// they were sent; whether the target can take one is known at once, without waiting for the UI thread.
core::Status DesktopHost::emit(std::string_view label, std::string_view event,
                               const nlohmann::json& payload) {
  TRY(impl_->deliverable.check(label));
  return post([impl = impl_.get(), label = std::string(label), script = event_script(event, payload)] {
    for (auto& [name, window] : impl->windows)
      if (label.empty() || name == label) impl->evaluate(window.view, script);
  });
}

core::Status DesktopHost::send_channel(std::string_view label, std::uint64_t channel,
                                       const nlohmann::json& message) {
  TRY(impl_->deliverable.check(label));
  std::string script = "window.__TAVOLET_IPC__&&window.__TAVOLET_IPC__.channel(" + std::to_string(channel) +
                       "," + message.dump() + ")";
  return post([impl = impl_.get(), label = std::string(label), script = std::move(script)] {
    if (HostWindow* window = impl->find(label)) impl->evaluate(window->view, script);
  });
}

// Posted, as an event is: the new theme and its announcement reach the pages in the order of the saves.
void DesktopHost::set_page_theme(std::string_view theme) {
  (void)post([impl = impl_.get(), theme = std::string(theme)] {
    if (impl->page_theme == theme) return;
    impl->page_theme = theme;
    const std::string script = event_script("theme-changed", theme);
    for (auto& [name, window] : impl->windows) impl->evaluate(window.view, script);
  });
}

core::Status DesktopHost::popup(std::string_view label, PhysicalPoint position,
                                std::span<const MenuItem> items) {
  return impl_->with_window<void>(
      "popup", label,
      [impl = impl_.get(), position,
       items = std::vector<MenuItem>(items.begin(), items.end())](HostWindow& window) -> core::Status {
        GdkWindow* gdk = gtk_widget_get_window(window.window);
        if (!gdk) return core::fail("window_not_realized", window.label);
        if (impl->menu) gtk_widget_destroy(impl->menu);
        impl->menu = gtk_menu_new();
        for (const auto& item : items) {
          GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new()
                                             : gtk_menu_item_new_with_label(item.text.c_str());
          gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
          if (!item.id.empty()) {
            g_object_set_data_full(G_OBJECT(entry), "tavolet-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                               auto* host = static_cast<Impl*>(data);
                               const char* id = static_cast<const char*>(
                                   g_object_get_data(G_OBJECT(menu_item), "tavolet-id"));
                               if (host->menu_handler && id) host->menu_handler(id);
                             }),
                             impl);
          }
          gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), entry);
        }
        gtk_widget_show_all(impl->menu);
        const int scale = impl->scale_of(window);
        GdkRectangle at{position.x / scale, position.y / scale, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(impl->menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               nullptr);
        return core::ok();
      });
}

void DesktopHost::set_dark(bool dark) {
  // GTK's dark preference: the native menus take the theme's dark variant.
  (void)impl_->on_ui<void>("set_menu_dark", [dark] {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return core::ok();
    // Every set of the preference reloads and parses the whole theme (17 ms here), even to the value it
    // holds: start-up applies the saved theme, almost always the one GTK already has.
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if ((current != FALSE) != dark)
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    return core::ok();
  });
}

void DesktopHost::set_handler(PopupMenus::Handler handler) {
  (void)impl_->on_ui<void>("set_menu_handler", [impl = impl_.get(), handler = std::move(handler)] {
    impl->menu_handler = handler;
    return core::ok();
  });
}

// The clipboard's store and read run nested main loops of GTK's own, so they must be on the UI thread too.
core::Status DesktopHost::write_text(std::string_view text) {
  return impl_->on_ui<void>(
      "clipboard_write_text",
      [text = std::string(text)]() -> core::Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return core::fail("clipboard_write_failed");
        // gtk_clipboard_set_text hides whether the selection was taken; X refuses it when another client
        // took the clipboard at a later time, which is the busy case of a clipboard that cannot be held.
        if (!offer_clipboard_text(clipboard, text)) return core::fail("clipboard_busy");
        gtk_clipboard_store(clipboard);
        return core::ok();
      },
      "clipboard_write_failed", "clipboard_write_failed");
}

std::optional<std::uint64_t> DesktopHost::text_requests() const {
  return offered_text_requests();
}

// GTK offers the pixbuf as "image/png" and every other image format it can write, and the store hands the
// data to a clipboard manager when one runs; without one, the clipboard's own hidden owner window keeps
// serving it after the capture windows have closed.
core::Status DesktopHost::write_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767 ||
      rgba.size() != std::size_t(width) * height * 4)
    return core::fail("clipboard_write_failed");
  return impl_->on_ui<void>(
      "clipboard_write_image",
      [pixels = std::vector<std::uint8_t>(rgba.begin(), rgba.end()), width,
       height]() mutable -> core::Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return core::fail("clipboard_write_failed");
        auto* owned = new std::vector<std::uint8_t>(std::move(pixels));
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
            owned->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width), static_cast<int>(height),
            static_cast<int>(width * 4),
            [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
        if (!pixbuf) {
          delete owned;
          return core::fail("clipboard_write_failed");
        }
        gtk_clipboard_set_image(clipboard, pixbuf);
        g_object_unref(pixbuf);
        gtk_clipboard_store(clipboard);
        return core::ok();
      },
      "clipboard_write_failed", "clipboard_write_failed");
}

core::Result<std::optional<std::string>> DesktopHost::read_text() {
  using Text = std::optional<std::string>;
  return impl_->on_ui<Text>(
      "clipboard_read_text",
      []() -> core::Result<Text> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return core::fail("clipboard_read_failed");
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (!text) return Text();
        std::string out = text;
        g_free(text);
        return Text(std::move(out));
      },
      "clipboard_read_failed", "clipboard_read_failed");
}

core::Result<ClipboardContents> DesktopHost::save_contents(std::size_t max_bytes) {
  return impl_->on_ui<ClipboardContents>(
      "clipboard_save_contents",
      [max_bytes]() -> core::Result<ClipboardContents> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return core::fail("clipboard_contents_incomplete");
        return read_clipboard_contents(clipboard, max_bytes);
      },
      "clipboard_contents_incomplete", "clipboard_contents_incomplete");
}

core::Status DesktopHost::restore_contents(const ClipboardContents& contents) {
  return impl_->on_ui<void>(
      "clipboard_restore_contents",
      [contents]() -> core::Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return core::fail("clipboard_restore_failed");
        TRY(offer_clipboard_contents(clipboard, contents));
        if (!contents.representations.empty()) gtk_clipboard_store(clipboard);
        return core::ok();
      },
      "clipboard_restore_failed", "clipboard_restore_failed");
}

core::Result<PointerState> DesktopHost::state() const {
  return impl_->on_ui<PointerState>(
      "pointer_state",
      []() -> core::Result<PointerState> {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return core::fail("pointer_unavailable");
        GdkScreen* screen = nullptr;
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        GdkModifierType mask{};
        GdkWindow* root = gdk_get_default_root_window();
        gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
        const int scale = root ? gdk_window_get_scale_factor(root) : 1;
        return PointerState{{x * scale, y * scale},
                            (mask & GDK_BUTTON1_MASK) != 0,
                            (mask & GDK_BUTTON3_MASK) != 0,
                            (mask & GDK_BUTTON2_MASK) != 0};
      },
      "pointer_unavailable", "pointer_unavailable");
}

// GTK's own default, for a setting that cannot be read.
constexpr std::chrono::milliseconds kGtkDoubleClickTime{400};

std::chrono::milliseconds DesktopHost::double_click_time() const {
  return impl_
      ->on_ui<std::chrono::milliseconds>("double_click_time",
                                         []() -> core::Result<std::chrono::milliseconds> {
                                           gint time = 0;
                                           if (GtkSettings* settings = gtk_settings_get_default())
                                             g_object_get(settings, "gtk-double-click-time", &time, nullptr);
                                           return time > 0 ? std::chrono::milliseconds(time)
                                                           : kGtkDoubleClickTime;
                                         })
      .value_or(kGtkDoubleClickTime);
}

core::Status DesktopHost::open_save_dialog(const SaveFileRequest& request, SaveFileAnswer answer) {
  return impl_->on_ui<void>(
      "open_save_dialog",
      [impl = impl_.get(), request, answer = std::move(answer)]() -> core::Status {
        if (!impl->save_dialogs) return core::fail(std::string(kSaveDialogFailed));
        HostWindow* parent = request.parent_label.empty() ? nullptr : impl->find(request.parent_label);
        return impl->save_dialogs->show(parent ? GTK_WINDOW(parent->window) : nullptr, request, answer);
      },
      kSaveDialogFailed, kSaveDialogFailed);
}

core::Status DesktopHost::open_file_dialog(const OpenFileRequest& request, OpenFileAnswer answer) {
  return impl_->on_ui<void>(
      "open_file_dialog",
      [impl = impl_.get(), request, answer = std::move(answer)]() -> core::Status {
        if (!impl->save_dialogs) return core::fail(std::string(kOpenFileDialogFailed));
        HostWindow* parent = request.parent_label.empty() ? nullptr : impl->find(request.parent_label);
        return impl->save_dialogs->show_open(parent ? GTK_WINDOW(parent->window) : nullptr, request, answer);
      },
      kOpenFileDialogFailed, kOpenFileDialogFailed);
}

core::Status DesktopHost::open_files_dialog(const OpenFilesRequest& request, OpenFilesAnswer answer) {
  return impl_->on_ui<void>(
      "open_files_dialog",
      [impl = impl_.get(), request, answer = std::move(answer)]() -> core::Status {
        if (!impl->open_dialogs) return core::fail(std::string(kOpenDialogFailed));
        HostWindow* parent = request.parent_label.empty() ? nullptr : impl->find(request.parent_label);
        return impl->open_dialogs->show(parent ? GTK_WINDOW(parent->window) : nullptr, request, answer);
      },
      kOpenDialogFailed, kOpenDialogFailed);
}

void DesktopHost::watch_fd(int fd, std::function<void()> ready) {
  (void)impl_->on_ui<void>("watch_fd", [impl = impl_.get(), fd, ready = std::move(ready)] {
    auto* task = new PostedTask{ready, impl->alive};
    impl->sources.push_back(g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<PostedTask*>(data)->task();
          return G_SOURCE_CONTINUE;
        },
        task, free_posted));
    return core::ok();
  });
}

int DesktopHost::run() {
  assert_ui_thread("run");
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<DesktopHost*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  };
  impl_->sources.push_back(g_unix_signal_add(SIGTERM, on_signal, this));
  impl_->sources.push_back(g_unix_signal_add(SIGINT, on_signal, this));
  gtk_main();
  impl_->ended = true;
  // No one can answer a dialog once the loop has ended. A command waiting for the person's choice holds a
  // thread of the blocking pool, which the program's shutdown joins: closing the dialogs now releases those
  // waits, where the desktop's SIGTERM with a dialog open would otherwise leave the program hanging.
  impl_->save_dialogs.reset();
  impl_->open_dialogs.reset();
  return impl_->exit_code;
}

}  // namespace tavolet::platform::desktop
