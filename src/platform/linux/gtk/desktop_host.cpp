#include "platform/linux/gtk/desktop_host.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/embedded_assets.h"
#include "platform/linux/gtk/save_file_dialog.h"
#include "platform/linux/gtk/window_shape.h"
#include "platform/window_labels.h"

// Xlib defines Status as a macro; ours is core::Status.
#undef Status

namespace tavolet::platform::desktop {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: tavolet://localhost; img-src 'self' data: blob:; media-src 'self' data: blob:; "
    "font-src 'self' data:; worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'";

WindowSpec spec(std::string_view label, std::string title, std::uint32_t width, std::uint32_t height,
                bool resizable, bool focused, bool focusable, bool transparent) {
  WindowSpec out;
  out.label = std::string(label);
  out.title = std::move(title);
  out.logical_width = width;
  out.logical_height = height;
  out.resizable = resizable;
  out.focused_at_creation = focused;
  out.focusable = focusable;
  out.transparent = transparent;
  return out;
}

const std::vector<WindowSpec>& startup_table() {
  static const std::vector<WindowSpec> table = [] {
    std::vector<WindowSpec> t;
    t.push_back(spec(kConversionDonutLabel, "文件转换", 360, 360, false, false, false, true));
    t.push_back(spec(kHealthReminderLabel, "健康提醒", 420, 360, false, false, true, true));
    t.push_back(spec(kCaptureResultLabel, "截图完成", 240, 48, false, false, false, true));
    auto pet = spec(kPetLabel, "Tavolet", 150, 150, false, true, true, true);
    pet.animated = true;
    t.push_back(std::move(pet));
    auto launcher = spec(kWorkbenchLabel, "Tavolet", 520, 1080, true, true, true, true);
    launcher.logical_min_size = PhysicalSize{480, 620};
    t.push_back(std::move(launcher));
    t.push_back(spec(kScrollControlLabel, "滚动截图", 260, 48, false, false, true, false));
    t.push_back(spec(kVoiceOverlayLabel, "语音输入", 168, 48, false, false, false, true));
    return t;
  }();
  return table;
}

std::string percent_encode(std::string_view text) {
  gchar* escaped = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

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
  // The button press still held on the view (a copy of GTK's event): a window drag the page asks for starts
  // from it, as the window manager expects (its button, root position and time).
  std::shared_ptr<GdkEvent> held_press;
};

}  // namespace

std::string_view content_security_policy() { return kPolicy; }

bool navigation_allowed(std::string_view url) {
  gchar* scheme = nullptr;
  gchar* user = nullptr;
  gchar* password = nullptr;
  gchar* host = nullptr;
  gint port = -1;
  const std::string text(url);
  bool ok = g_uri_split_with_user(text.c_str(), G_URI_FLAGS_HAS_PASSWORD, &scheme, &user, &password, nullptr,
                                  &host, &port, nullptr, nullptr, nullptr, nullptr);
  bool allowed = ok && scheme && host && !user && !password && port == -1 &&
                 g_ascii_strcasecmp(scheme, std::string(kScheme).c_str()) == 0 && std::string_view(host) == kHost;
  g_free(scheme);
  g_free(user);
  g_free(password);
  g_free(host);
  return allowed;
}

std::span<const WindowSpec> startup_windows() { return startup_table(); }

struct DesktopHost::Impl {
  HostCallbacks callbacks;
  InvokeHandler invoke_handler;
  NavigationHook navigation_hook;
  RendererFailureHandler renderer_failure;
  WindowEventHandler window_events;
  PopupMenus::Handler menu_handler;
  std::thread::id ui_thread;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  WebKitSettings* settings = nullptr;
  WebKitSettings* animated_settings = nullptr;  // the same, drawn through the compositor
  WebKitWebView* first_view = nullptr;  // every later view is related to it: one web process for all
  std::map<std::string, HostWindow, std::less<>> windows;
  GtkWidget* menu = nullptr;
  std::atomic<bool> ended{false};
  int exit_code = 0;
  std::vector<guint> sources;
  std::unique_ptr<GtkSaveDialogs> save_dialogs = std::make_unique<GtkSaveDialogs>();

  void log(std::string_view level, std::string_view message) const {
    if (callbacks.log) callbacks.log(level, message);
  }
  HostWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  const HostWindow* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, window] : windows)
      if (window.view == view) return label;
    return {};
  }
  int scale_of(const HostWindow& window) const { return gtk_widget_get_scale_factor(window.window); }
  // The factor pages are laid out with: GDK's integer scale times the text scale of Xft.dpi (1.25, 1.5).
  double real_scale_of(const HostWindow& window) const { return scale_of(window) * xft_scale(); }

  void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
};

namespace {

using Impl = DesktopHost::Impl;

struct PostedTask {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  static_cast<PostedTask*>(data)->task();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }

void finish_request(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
                    std::vector<unsigned char> bytes, bool with_policy) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (with_policy) soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPolicy).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

std::vector<unsigned char> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Answers a pending invocation once; the request stays referenced until then. An invocation dropped unanswered
// still gets an answer, so that no page waits forever.
class PendingAnswer {
 public:
  PendingAnswer(DesktopHost* host, WebKitURISchemeRequest* request)
      : host_(host), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~PendingAnswer() {
    if (!answered_.exchange(true)) deliver(false, "\"ipc_dropped\"");
  }
  void answer(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    deliver(ok, ok ? std::move(text) : nlohmann::json(text).dump());
  }

 private:
  void deliver(bool ok, std::string body) {
    WebKitURISchemeRequest* request = request_;
    auto finish = [request, ok, body = std::move(body)] {
      finish_request(request, ok ? 200 : 400, "application/json", text_bytes(body.empty() ? "null" : body), false);
      g_object_unref(request);
    };
    if (host_->is_ui_thread()) {
      finish();
    } else if (!host_->post(finish)) {
      g_object_unref(request);
    }
  }
  DesktopHost* host_;
  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request) {
  std::vector<std::uint8_t> body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  std::uint8_t buffer[16384];
  while (true) {
    gsize read = 0;
    if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &read, nullptr, nullptr)) break;
    body.insert(body.end(), buffer, buffer + read);
    if (read < sizeof buffer) break;
  }
  g_object_unref(stream);
  return body;
}

std::map<std::string, std::string> read_headers(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (!soup) return headers;
  soup_message_headers_foreach(
      soup,
      [](const char* name, const char* value, gpointer data) {
        gchar* lower = g_ascii_strdown(name, -1);
        (*static_cast<std::map<std::string, std::string>*>(data))[lower] = value;
        g_free(lower);
      },
      &headers);
  return headers;
}

struct SchemeContext {
  DesktopHost* host;
  Impl* impl;
};

void serve_facility(DesktopHost* host, Impl* impl, const std::string& label, std::string_view facility,
                    WebKitURISchemeRequest* request) {
  if (!impl->callbacks.facility_admitted || !impl->callbacks.facility_admitted(facility, label)) {
    finish_request(request, 400, "application/json",
                   text_bytes(nlohmann::json("Command " + std::string(kFacilityPrefix) + std::string(facility) +
                                             " not allowed by ACL")
                                  .dump()),
                   false);
    return;
  }
  if (facility == "start_dragging") {
    // Only while the press that began it is held: a drag started after the release would leave the window
    // manager moving the window with no button down until the next click.
    HostWindow* window = impl->find(label);
    if (window && window->held_press) {
      const auto press = std::move(window->held_press);
      const GdkEventButton& pressed = press->button;
      const guint mask =
          pressed.button >= 1 && pressed.button <= 5 ? GDK_BUTTON1_MASK << (pressed.button - 1) : 0;
      // A release the view never heard of (taken by a grab elsewhere) leaves the pointer's own state to tell.
      GdkModifierType state{};
      if (GdkDevice* pointer = gdk_event_get_device(press.get()))
        gdk_window_get_device_position(gtk_widget_get_window(window->window), pointer, nullptr, nullptr,
                                       &state);
      if (mask && (state & mask)) {
        gtk_window_begin_move_drag(GTK_WINDOW(window->window), static_cast<gint>(pressed.button),
                                   static_cast<gint>(pressed.x_root), static_cast<gint>(pressed.y_root),
                                   pressed.time);
        // The window manager takes the pointer and the release with it. Without a release of its own the
        // web view would still hold the button, and turn the next press into a mere pointer move.
        GdkEvent* release = gdk_event_copy(press.get());
        release->type = GDK_BUTTON_RELEASE;
        release->button.send_event = TRUE;
        release->button.state |= mask;
        gtk_widget_event(GTK_WIDGET(window->view), release);
        gdk_event_free(release);
      }
    }
    finish_request(request, 200, "application/json", text_bytes("null"), false);
    return;
  }
  (void)host;
  finish_request(request, 400, "application/json", text_bytes("\"unknown_facility\""), false);
}

WebKitSettings* make_settings(WebKitHardwareAccelerationPolicy policy) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (const char* console = std::getenv("TAVOLET_WEB_CONSOLE"); console && std::string_view(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<SchemeContext*>(data);
  Impl* impl = scheme->impl;
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (path.starts_with(kIpcPath)) {
    // The label comes from the view that sent the request; a view we did not make gets nothing.
    const std::string label = impl->label_of(webkit_uri_scheme_request_get_web_view(request));
    if (label.empty() || !method || std::string_view(method) != "POST") {
      finish_request(request, 403, "application/json", text_bytes("\"forbidden\""), false);
      return;
    }
    gchar* unescaped = g_uri_unescape_string(std::string(path.substr(kIpcPath.size())).c_str(), nullptr);
    std::string command = unescaped ? unescaped : "";
    g_free(unescaped);
    if (command.starts_with(kFacilityPrefix)) {
      serve_facility(scheme->host, impl, label, std::string_view(command).substr(kFacilityPrefix.size()), request);
      return;
    }
    auto pending = std::make_shared<PendingAnswer>(scheme->host, request);
    PageRequest page;
    page.label = label;
    page.command = std::move(command);
    page.body = read_body(request);
    page.headers = read_headers(request);
    auto type = page.headers.find("content-type");
    page.raw_body = type != page.headers.end() && type->second.starts_with("application/octet-stream");
    if (!impl->invoke_handler) {
      pending->answer(false, "application_starting");
      return;
    }
    impl->invoke_handler(std::move(page), [pending](PageAnswer answer) { pending->answer(answer.ok, std::move(answer.text)); });
    return;
  }
  auto asset = load_asset(embedded_web_files(), path);
  if (!asset) {
    finish_request(request, 404, "text/plain; charset=utf-8", text_bytes("not found"), true);
    return;
  }
  finish_request(request, 200, asset->content_type, std::move(asset->bytes), true);
}

struct ViewContext {
  Impl* impl;
  std::string label;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // No page of ours opens windows of its own; the native side makes every window.
  // The shell's hook decides (and logs) when it is set; until then the host applies the same rule itself.
  bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                 (view->impl->navigation_hook ? view->impl->navigation_hook(view->label, uri) : navigation_allowed(uri));
  if (!allowed) {
    webkit_policy_decision_ignore(decision);
    if (!view->impl->navigation_hook || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      view->impl->log("warn", "target:security;action:webview_navigation;status:blocked;label:" + view->label);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  std::string_view why = reason == WEBKIT_WEB_PROCESS_CRASHED            ? "crashed"
                         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory"
                                                                          : "terminated";
  if (view->impl->renderer_failure) view->impl->renderer_failure(view->label, why);
}

void on_responsive_changed(WebKitWebView* web_view, GParamSpec*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  if (!webkit_web_view_get_is_web_process_responsive(web_view) && view->impl->renderer_failure)
    view->impl->renderer_failure(view->label, "unresponsive");
}

bool report(Impl* impl, const WindowEvent& event) {
  return impl->window_events ? impl->window_events(event) : false;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  return report(view->impl, {WindowEventKind::kCloseRequested, view->label, {}, {}, 1.0}) ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  HostWindow* window = view->impl->find(view->label);
  if (!window) return FALSE;
  const int scale = view->impl->scale_of(*window);
  const int x = configure->x * scale, y = configure->y * scale;
  const int width = configure->width * scale, height = configure->height * scale;
  const PhysicalPoint position{x, y};
  const PhysicalSize size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (!window->placed || x != window->last_x || y != window->last_y)
    report(view->impl, {WindowEventKind::kMoved, view->label, position, size, 1.0});
  if (!window->placed || width != window->last_width || height != window->last_height)
    report(view->impl, {WindowEventKind::kResized, view->label, position, size, 1.0});
  window->placed = true;
  window->last_x = x;
  window->last_y = y;
  window->last_width = width;
  window->last_height = height;
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  report(view->impl, {WindowEventKind::kFocused, view->label, {}, {}, 1.0});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  report(view->impl, {WindowEventKind::kUnfocused, view->label, {}, {}, 1.0});
  return FALSE;
}

void on_scale_changed(GtkWidget* widget, GParamSpec*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  HostWindow* window = view->impl->find(view->label);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (window) {
    window->last_scale = scale;
    // Keep pages at their logical size: WebKit draws one CSS pixel per device pixel.
    if (window->view) webkit_web_view_set_zoom_level(window->view, xft_scale());
  }
  report(view->impl, {WindowEventKind::kScaleFactorChanged, view->label, {}, {}, scale * xft_scale()});
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  HostWindow* window = view->impl->find(view->label);
  if (!window) return FALSE;
  if (window->shape) apply_x_shape(gtk_widget_get_window(window->window), window->shape);
  // A window manager places a new window by its own rules (openbox pulls it fully on screen); the pet's
  // canvas margin may reach past the screen's edge, so the asked-for place is asked for again once mapped.
  if (window->requested_position) {
    const int scale = view->impl->scale_of(*window);
    gtk_window_move(GTK_WINDOW(window->window), window->requested_position->x / scale,
                    window->requested_position->y / scale);
  }
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  HostWindow* window = view->impl->find(view->label);
  if (window && event->type == GDK_BUTTON_PRESS)
    window->held_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)), gdk_event_free);
  return FALSE;  // the page gets the press as well
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  HostWindow* window = view->impl->find(view->label);
  if (window && window->held_press && window->held_press->button.button == event->button)
    window->held_press.reset();
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  report(view->impl, {WindowEventKind::kDestroyed, view->label, {}, {}, 1.0});
}

void free_view_context(gpointer data, GClosure*) { delete static_cast<ViewContext*>(data); }

template <class F>
void connect(gpointer instance, const char* signal, F handler, Impl* impl, const std::string& label) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new ViewContext{impl, label}, free_view_context,
                        GConnectFlags(0));
}

}  // namespace

DesktopHost::DesktopHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<DesktopHost>> DesktopHost::create(HostCallbacks callbacks) {
  if (!gtk_init_check(nullptr, nullptr)) return core::fail("display_unavailable", "gtk_init_check failed");
  auto impl = std::make_unique<Impl>();
  impl->callbacks = std::move(callbacks);
  impl->ui_thread = std::this_thread::get_id();
  std::unique_ptr<DesktopHost> host(new DesktopHost(std::move(impl)));
  Impl* state = host->impl_.get();

  state->context = webkit_web_context_get_default();
  // The scheme must exist before the first view does.
  webkit_web_context_register_uri_scheme(state->context, std::string(kScheme).c_str(), on_scheme_request,
                                         new SchemeContext{host.get(), state},
                                         [](gpointer data) { delete static_cast<SchemeContext*>(data); });

  state->content_manager = webkit_user_content_manager_new();
  // Without compositing the views share far less memory and start faster (see the benchmark); a view whose
  // content moves over transparent pixels needs it, as the plain path never clears what moved.
  state->settings = make_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  state->animated_settings = make_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  for (WebKitSettings* settings : {state->settings, state->animated_settings})
    if (webkit_settings_get_enable_developer_extras(settings)) {
      state->log("error", "target:security;action:webview_policy;status:failed");
      std::exit(1);
    }
  return host;
}

DesktopHost::~DesktopHost() {
  for (guint source : impl_->sources) g_source_remove(source);
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  impl_->save_dialogs.reset();  // before their parent windows go
  auto windows = std::move(impl_->windows);
  impl_->windows.clear();
  for (auto& [label, window] : windows) gtk_widget_destroy(window.window);
  if (impl_->first_view) g_object_unref(impl_->first_view);
  if (impl_->settings) g_object_unref(impl_->settings);
  if (impl_->animated_settings) g_object_unref(impl_->animated_settings);
  if (impl_->content_manager) g_object_unref(impl_->content_manager);
}


namespace {

core::Error no_window(std::string_view label) { return core::Error("window_not_found", std::string(label)); }

Monitor monitor_info(GdkMonitor* monitor) {
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  auto physical = [scale](const GdkRectangle& r) {
    return PhysicalRect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                        static_cast<std::uint32_t>(r.height * scale)};
  };
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model ? model : "", physical(geometry), physical(work), scale * xft_scale()};
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__TAVOLET_IPC__&&window.__TAVOLET_IPC__.event(" + nlohmann::json(std::string(event)).dump() + "," +
         payload.dump() + ")";
}

}  // namespace

#define TAVOLET_WINDOW_OR_FAIL(name, label)     \
  auto* name = impl_->find(label);              \
  if (!name) return std::unexpected(no_window(label))

bool DesktopHost::is_ui_thread() const { return std::this_thread::get_id() == impl_->ui_thread; }

core::Status DesktopHost::post(std::function<void()> fn) {
  if (impl_->ended.load()) return core::fail("ui_thread_ended");
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(fn)}, free_posted);
  return core::ok();
}

void DesktopHost::exit(int code) {
  if (!is_ui_thread()) {
    (void)post([this, code] { exit(code); });
    return;
  }
  impl_->exit_code = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

core::Status DesktopHost::create_window(const WindowSpec& spec) {
  if (impl_->find(spec.label)) return core::fail("window_exists", spec.label);
  HostWindow window;
  window.label = spec.label;
  window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window.window);
  const int width = static_cast<int>(spec.logical_width), height = static_cast<int>(spec.logical_height);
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
    geometry.min_width = static_cast<int>(spec.logical_min_size->width);
    geometry.min_height = static_cast<int>(spec.logical_min_size->height);
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window.window)))
      gtk_widget_set_visual(window.window, visual);
    gtk_widget_set_app_paintable(window.window, TRUE);
  }

  WebKitSettings* settings = spec.animated ? impl_->animated_settings : impl_->settings;
  WebKitWebView* view;
  if (!impl_->first_view) {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                        impl_->content_manager, "settings", settings, nullptr));
    impl_->first_view = WEBKIT_WEB_VIEW(g_object_ref(view));
  } else {
    // Related to the first view, with the same content manager: one web process for all.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl_->first_view,
                                        "user-content-manager", impl_->content_manager, "settings", settings,
                                        nullptr));
  }
  window.view = view;
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  if (const double zoom = xft_scale(); zoom != 1.0) webkit_web_view_set_zoom_level(view, zoom);
  // No browser context menu in any window; a view that cannot be held to that must not run.
  if (g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                            WebKitHitTestResult*, gpointer) { return TRUE; }),
                       nullptr) == 0) {
    impl_->log("error", "target:security;action:webview_policy;status:failed");
    std::exit(1);
  }
  connect(view, "decide-policy", on_decide_policy, impl_.get(), spec.label);
  connect(view, "web-process-terminated", on_web_process_terminated, impl_.get(), spec.label);
  connect(view, "notify::is-web-process-responsive", on_responsive_changed, impl_.get(), spec.label);
  connect(window.window, "delete-event", on_delete, impl_.get(), spec.label);
  connect(window.window, "configure-event", on_configure, impl_.get(), spec.label);
  connect(window.window, "focus-in-event", on_focus_in, impl_.get(), spec.label);
  connect(window.window, "focus-out-event", on_focus_out, impl_.get(), spec.label);
  connect(window.window, "notify::scale-factor", on_scale_changed, impl_.get(), spec.label);
  connect(window.window, "destroy", on_destroy, impl_.get(), spec.label);
  connect(window.window, "map-event", on_map, impl_.get(), spec.label);
  connect(view, "button-press-event", on_button_press, impl_.get(), spec.label);
  connect(view, "button-release-event", on_button_release, impl_.get(), spec.label);

  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Realised but not mapped: the window exists, hidden, and has its native handle from the start.
  gtk_widget_realize(window.window);
  window.last_scale = gtk_widget_get_scale_factor(window.window);
  const std::string uri = std::string(kScheme) + "://" + std::string(kHost) + "/" + spec.page +
                          "?label=" + percent_encode(spec.label);
  webkit_web_view_load_uri(view, uri.c_str());
  impl_->windows.emplace(spec.label, std::move(window));
  return core::ok();
}

core::Status DesktopHost::destroy_window(std::string_view label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::unexpected(no_window(label));
  GtkWidget* widget = it->second.window;
  impl_->windows.erase(it);
  gtk_widget_destroy(widget);
  return core::ok();
}

bool DesktopHost::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> DesktopHost::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, window] : impl_->windows) out.push_back(label);
  return out;
}

core::Status DesktopHost::show(std::string_view label) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_widget_show(window->window);
  return core::ok();
}

core::Status DesktopHost::hide(std::string_view label) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_widget_hide(window->window);
  return core::ok();
}

core::Status DesktopHost::focus(std::string_view label) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_window_present(GTK_WINDOW(window->window));
  return core::ok();
}

core::Status DesktopHost::show_passive(std::string_view label) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  // Mapped without taking the focus and without being raised above where the window manager keeps it.
  gtk_window_set_focus_on_map(GTK_WINDOW(window->window), FALSE);
  gtk_widget_show(window->window);
  return core::ok();
}

core::Status DesktopHost::hide_passive(std::string_view label) { return hide(label); }

core::Result<bool> DesktopHost::is_visible(std::string_view label) const {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  return static_cast<bool>(gtk_widget_get_visible(window->window));
}

core::Result<bool> DesktopHost::is_focused(std::string_view label) const {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  return static_cast<bool>(gtk_window_has_toplevel_focus(GTK_WINDOW(window->window)));
}

core::Result<PhysicalRect> DesktopHost::outer_bounds(std::string_view label) const {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  const int scale = impl_->scale_of(*window);
  GdkWindow* gdk = gtk_widget_get_window(window->window);
  if (window->requested_position && !gtk_widget_get_mapped(window->window)) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
    return PhysicalRect{window->requested_position->x, window->requested_position->y,
                        static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  }
  GdkRectangle frame{0, 0, 0, 0};
  if (gdk) gdk_window_get_frame_extents(gdk, &frame);
  return PhysicalRect{frame.x * scale, frame.y * scale, static_cast<std::uint32_t>(frame.width * scale),
                      static_cast<std::uint32_t>(frame.height * scale)};
}

core::Result<PhysicalRect> DesktopHost::inner_bounds(std::string_view label) const {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  const int scale = impl_->scale_of(*window);
  int x = 0, y = 0, width = 0, height = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(window->window)) gdk_window_get_origin(gdk, &x, &y);
  gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
  return PhysicalRect{x * scale, y * scale, static_cast<std::uint32_t>(width * scale),
                      static_cast<std::uint32_t>(height * scale)};
}

core::Status DesktopHost::set_outer_position(std::string_view label, PhysicalPoint position) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  const int scale = impl_->scale_of(*window);
  window->requested_position = position;
  gtk_window_move(GTK_WINDOW(window->window), position.x / scale, position.y / scale);
  return core::ok();
}

core::Status DesktopHost::set_inner_size(std::string_view label, PhysicalSize size) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  const int scale = impl_->scale_of(*window);
  const int width = static_cast<int>(size.width) / scale, height = static_cast<int>(size.height) / scale;
  if (!gtk_window_get_resizable(GTK_WINDOW(window->window)))
    gtk_widget_set_size_request(GTK_WIDGET(window->view), width, height);
  gtk_window_resize(GTK_WINDOW(window->window), std::max(width, 1), std::max(height, 1));
  return core::ok();
}

core::Result<double> DesktopHost::scale_factor(std::string_view label) const {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  return impl_->real_scale_of(*window);
}

core::Result<bool> DesktopHost::is_minimized(std::string_view label) const {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  GdkWindow* gdk = gtk_widget_get_window(window->window);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

core::Result<bool> DesktopHost::is_maximized(std::string_view label) const {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window->window)));
}

core::Status DesktopHost::minimize(std::string_view label) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_window_iconify(GTK_WINDOW(window->window));
  return core::ok();
}

core::Status DesktopHost::unminimize(std::string_view label) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_window_deiconify(GTK_WINDOW(window->window));
  return core::ok();
}

core::Status DesktopHost::maximize(std::string_view label) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_window_maximize(GTK_WINDOW(window->window));
  return core::ok();
}

core::Status DesktopHost::unmaximize(std::string_view label) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_window_unmaximize(GTK_WINDOW(window->window));
  return core::ok();
}

core::Status DesktopHost::set_always_on_top(std::string_view label, bool on_top) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_window_set_keep_above(GTK_WINDOW(window->window), on_top ? TRUE : FALSE);
  return core::ok();
}

core::Status DesktopHost::set_skip_taskbar(std::string_view label, bool skip) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window->window), skip ? TRUE : FALSE);
  return core::ok();
}

core::Status DesktopHost::set_focusable(std::string_view label, bool focusable) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  gtk_window_set_accept_focus(GTK_WINDOW(window->window), focusable ? TRUE : FALSE);
  return core::ok();
}

core::Status DesktopHost::set_shape(std::string_view label, std::optional<std::vector<PhysicalRect>> shape) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  GdkWindow* gdk = gtk_widget_get_window(window->window);
  if (!gdk) return core::fail("window_not_realized", std::string(label));
  // Rectangles in device pixels of the window, as X takes them: both the painted and the clickable shape.
  window->shape = std::move(shape);
  apply_x_shape(gdk, window->shape);
  return core::ok();
}

core::Status DesktopHost::set_icon(std::string_view label, std::span<const std::uint8_t> rgba, std::uint32_t width,
                                   std::uint32_t height) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return core::fail("window_icon_invalid");
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(width * 4));
  g_bytes_unref(bytes);
  if (!pixbuf) return core::fail("window_icon_apply_failed");
  gtk_window_set_icon(GTK_WINDOW(window->window), pixbuf);
  g_object_unref(pixbuf);
  return core::ok();
}

core::Result<std::vector<std::uint8_t>> DesktopHost::decode_icon_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return core::fail("window_icon_invalid");
  const bool written =
      gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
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
  for (int row = 0; row < 64; ++row) std::memcpy(&out[static_cast<std::size_t>(row) * 256], pixels + row * stride, 256);
  g_object_unref(rgba);
  g_object_unref(loader);
  return out;
}

core::Result<NativeWindow> DesktopHost::native_handle(std::string_view label) const {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  GdkWindow* gdk = gtk_widget_get_window(window->window);
  return gdk ? static_cast<NativeWindow>(gdk_x11_window_get_xid(gdk)) : NativeWindow{0};
}

core::Result<Monitor> DesktopHost::current_monitor(std::string_view label) const {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  GdkWindow* gdk = gtk_widget_get_window(window->window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk) : nullptr;
  if (!monitor) return core::fail("monitor_not_found");
  return monitor_info(monitor);
}

core::Result<Monitor> DesktopHost::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return core::fail("monitor_not_found");
  return monitor_info(monitor);
}

core::Result<std::vector<Monitor>> DesktopHost::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return core::fail("monitor_not_found");
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  return out;
}

core::Result<std::optional<Monitor>> DesktopHost::monitor_at(PhysicalPoint point) const {
  auto all = monitors();
  if (!all) return std::unexpected(all.error());
  for (const auto& monitor : *all)
    if (monitor.bounds.contains(point)) return std::optional<Monitor>(monitor);
  return std::optional<Monitor>();
}

core::Status DesktopHost::reload(std::string_view label) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  webkit_web_view_reload(window->view);
  return core::ok();
}

void DesktopHost::set_event_handler(WindowEventHandler handler) { impl_->window_events = std::move(handler); }
void DesktopHost::set_invoke_handler(InvokeHandler handler) { impl_->invoke_handler = std::move(handler); }
void DesktopHost::set_navigation_hook(NavigationHook hook) { impl_->navigation_hook = std::move(hook); }
void DesktopHost::set_renderer_failure_handler(RendererFailureHandler handler) {
  impl_->renderer_failure = std::move(handler);
}

core::Status DesktopHost::emit(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  return post([this, label = std::string(label), script = event_script(event, payload)] {
    for (auto& [name, window] : impl_->windows)
      if (label.empty() || name == label) impl_->evaluate(window.view, script);
  });
}

core::Status DesktopHost::send_channel(std::string_view label, std::uint64_t channel, const nlohmann::json& message) {
  std::string script = "window.__TAVOLET_IPC__&&window.__TAVOLET_IPC__.channel(" + std::to_string(channel) + "," +
                       message.dump() + ")";
  return post([this, label = std::string(label), script = std::move(script)] {
    if (HostWindow* window = impl_->find(label)) impl_->evaluate(window->view, script);
  });
}

core::Status DesktopHost::popup(std::string_view label, PhysicalPoint position, std::span<const MenuItem> items) {
  TAVOLET_WINDOW_OR_FAIL(window, label);
  GdkWindow* gdk = gtk_widget_get_window(window->window);
  if (!gdk) return core::fail("window_not_realized", std::string(label));
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  impl_->menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
    if (!item.id.empty()) {
      g_object_set_data_full(G_OBJECT(entry), "tavolet-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "tavolet-id"));
                         if (impl->menu_handler && id) impl->menu_handler(id);
                       }),
                       impl_.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), entry);
  }
  gtk_widget_show_all(impl_->menu);
  const int scale = impl_->scale_of(*window);
  GdkRectangle at{position.x / scale, position.y / scale, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(impl_->menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return core::ok();
}

void DesktopHost::set_handler(PopupMenus::Handler handler) { impl_->menu_handler = std::move(handler); }

core::Status DesktopHost::write_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return core::fail("clipboard_write_failed");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return core::ok();
}

core::Status DesktopHost::open_save_dialog(const SaveFileRequest& request, SaveFileAnswer answer) {
  if (!is_ui_thread() || !impl_->save_dialogs) return core::fail(std::string(kSaveDialogFailed));
  const HostWindow* parent = request.parent_label.empty() ? nullptr : impl_->find(request.parent_label);
  return impl_->save_dialogs->show(parent ? GTK_WINDOW(parent->window) : nullptr, request, std::move(answer));
}

core::Result<std::optional<std::string>> DesktopHost::read_text() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return core::fail("clipboard_read_failed");
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) return std::optional<std::string>();
  std::string out = text;
  g_free(text);
  return std::optional<std::string>(std::move(out));
}

core::Result<PointerState> DesktopHost::state() const {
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
}

std::chrono::milliseconds DesktopHost::double_click_time() const {
  gint time = 400;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-double-click-time", &time, nullptr);
  return std::chrono::milliseconds(time > 0 ? time : 400);
}

void DesktopHost::watch_fd(int fd, std::function<void()> ready) {
  auto* task = new PostedTask{std::move(ready)};
  impl_->sources.push_back(g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<PostedTask*>(data)->task();
        return G_SOURCE_CONTINUE;
      },
      task, free_posted));
}

int DesktopHost::run() {
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<DesktopHost*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  };
  impl_->sources.push_back(g_unix_signal_add(SIGTERM, on_signal, this));
  impl_->sources.push_back(g_unix_signal_add(SIGINT, on_signal, this));
  gtk_main();
  impl_->ended = true;
  return impl_->exit_code;
}

#undef TAVOLET_WINDOW_OR_FAIL

}  // namespace tavolet::platform::desktop
