#include "platform/linux/gtk/desktop_host.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/embedded_assets.h"

// Xlib defines Status as a macro; ours is core::Status.
#undef Status

namespace tavolet::platform::desktop {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: tavolet://localhost; img-src 'self' data: blob:; media-src 'self' data: blob:; "
    "font-src 'self' data:; worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'";

const WindowSpec kStartupWindows[] = {
    {"conversion-donut", "文件转换", 360, 360, 0, 0, false, false, false, true},
    {"health-reminder", "健康提醒", 420, 360, 0, 0, false, false, true, true},
    {"capture-result", "截图完成", 240, 48, 0, 0, false, false, false, true},
    {"pet", "Tavolet", 150, 150, 0, 0, false, true, true, true},
    {"launcher", "Tavolet", 520, 1080, 480, 620, true, true, true, true},
    {"scroll-control", "滚动截图", 260, 48, 0, 0, false, false, true, false},
    {"voice-overlay", "语音输入", 168, 48, 0, 0, false, false, false, true},
};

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

std::span<const WindowSpec> startup_windows() { return kStartupWindows; }

struct DesktopHost::Impl {
  HostCallbacks callbacks;
  std::thread::id ui_thread;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  WebKitSettings* settings = nullptr;
  WebKitWebView* first_view = nullptr;  // every later view is related to it: one web process for all
  std::map<std::string, HostWindow, std::less<>> windows;
  GtkWidget* menu = nullptr;
  std::function<void(std::string)> menu_choice;
  std::atomic<bool> ended{false};
  int exit_code = 0;
  std::vector<guint> sources;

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
    if (host_->on_ui_thread()) {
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
    HostWindow* window = impl->find(label);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (window && pointer) {
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(window->window), 1, x, y, GDK_CURRENT_TIME);
    }
    finish_request(request, 200, "application/json", text_bytes("null"), false);
    return;
  }
  (void)host;
  finish_request(request, 400, "application/json", text_bytes("\"unknown_facility\""), false);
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
    PageInvocation invocation{std::move(command), label, read_body(request), read_headers(request),
                              [pending](bool ok, std::string text) { pending->answer(ok, std::move(text)); }};
    if (impl->callbacks.on_invocation) impl->callbacks.on_invocation(std::move(invocation));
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
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !navigation_allowed(uri)) {
    webkit_policy_decision_ignore(decision);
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
  if (view->impl->callbacks.on_renderer_failure) view->impl->callbacks.on_renderer_failure(view->label, why);
}

void on_responsive_changed(WebKitWebView* web_view, GParamSpec*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  if (!webkit_web_view_get_is_web_process_responsive(web_view) && view->impl->callbacks.on_renderer_failure)
    view->impl->callbacks.on_renderer_failure(view->label, "unresponsive");
}

bool report(Impl* impl, const WindowEvent& event) {
  return impl->callbacks.on_window_event ? impl->callbacks.on_window_event(event) : false;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  return report(view->impl, {WindowEventKind::kCloseRequested, view->label}) ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  HostWindow* window = view->impl->find(view->label);
  if (!window) return FALSE;
  const int scale = view->impl->scale_of(*window);
  const int x = configure->x * scale, y = configure->y * scale;
  const int width = configure->width * scale, height = configure->height * scale;
  if (!window->placed || x != window->last_x || y != window->last_y)
    report(view->impl, {WindowEventKind::kMoved, view->label, x, y, width, height});
  if (!window->placed || width != window->last_width || height != window->last_height)
    report(view->impl, {WindowEventKind::kResized, view->label, x, y, width, height});
  window->placed = true;
  window->last_x = x;
  window->last_y = y;
  window->last_width = width;
  window->last_height = height;
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  report(view->impl, {WindowEventKind::kFocused, view->label});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  report(view->impl, {WindowEventKind::kUnfocused, view->label});
  return FALSE;
}

void on_scale_changed(GtkWidget* widget, GParamSpec*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  HostWindow* window = view->impl->find(view->label);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (window) {
    window->last_scale = scale;
    // Keep pages at their logical size: WebKit draws one CSS pixel per device pixel.
    if (window->view) webkit_web_view_set_zoom_level(window->view, 1.0);
  }
  report(view->impl, {WindowEventKind::kScaleChanged, view->label, 0, 0, 0, 0, static_cast<double>(scale)});
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  report(view->impl, {WindowEventKind::kDestroyed, view->label});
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
  state->settings = webkit_settings_new();
  // Without compositing the seven views share far less memory and start faster (see the benchmark).
  webkit_settings_set_hardware_acceleration_policy(state->settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(state->settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(state->settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(state->settings, FALSE);
  if (const char* console = std::getenv("TAVOLET_WEB_CONSOLE"); console && std::string_view(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(state->settings, TRUE);
  if (webkit_settings_get_enable_developer_extras(state->settings)) {
    state->log("error", "target:security;action:webview_policy;status:failed");
    std::exit(1);
  }
  return host;
}

DesktopHost::~DesktopHost() {
  for (guint source : impl_->sources) g_source_remove(source);
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  auto windows = std::move(impl_->windows);
  impl_->windows.clear();
  for (auto& [label, window] : windows) gtk_widget_destroy(window.window);
  if (impl_->first_view) g_object_unref(impl_->first_view);
  if (impl_->settings) g_object_unref(impl_->settings);
  if (impl_->content_manager) g_object_unref(impl_->content_manager);
}

core::Status DesktopHost::create_window(const WindowSpec& spec) {
  if (impl_->find(spec.label)) return core::fail("window_exists", spec.label);
  HostWindow window;
  window.label = spec.label;
  window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window.window);
  gtk_window_set_title(gtk_window, spec.title.c_str());
  gtk_window_set_role(gtk_window, spec.label.c_str());
  gtk_window_set_decorated(gtk_window, FALSE);
  gtk_window_set_keep_above(gtk_window, TRUE);
  gtk_window_set_skip_taskbar_hint(gtk_window, TRUE);
  gtk_window_set_skip_pager_hint(gtk_window, TRUE);
  gtk_window_set_accept_focus(gtk_window, spec.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(gtk_window, FALSE);
  gtk_window_set_resizable(gtk_window, spec.resizable ? TRUE : FALSE);
  gtk_window_set_default_size(gtk_window, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window.window)))
      gtk_widget_set_visual(window.window, visual);
    gtk_widget_set_app_paintable(window.window, TRUE);
  }

  WebKitWebView* view;
  if (!impl_->first_view) {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                        impl_->content_manager, "settings", impl_->settings, nullptr));
    impl_->first_view = WEBKIT_WEB_VIEW(g_object_ref(view));
  } else {
    // Related to the first view, with the same content manager and settings: one web process for all.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl_->first_view,
                                        "user-content-manager", impl_->content_manager, "settings", impl_->settings,
                                        nullptr));
  }
  window.view = view;
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), spec.width, spec.height);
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
  if (it == impl_->windows.end()) return core::fail("window_not_found", std::string(label));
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
  HostWindow* window = impl_->find(label);
  if (!window) return core::fail("window_not_found", std::string(label));
  gtk_window_set_focus_on_map(GTK_WINDOW(window->window), FALSE);
  gtk_widget_show(window->window);
  return core::ok();
}

core::Status DesktopHost::hide(std::string_view label) {
  HostWindow* window = impl_->find(label);
  if (!window) return core::fail("window_not_found", std::string(label));
  gtk_widget_hide(window->window);
  return core::ok();
}

core::Status DesktopHost::focus(std::string_view label) {
  HostWindow* window = impl_->find(label);
  if (!window) return core::fail("window_not_found", std::string(label));
  gtk_window_present(GTK_WINDOW(window->window));
  return core::ok();
}

bool DesktopHost::visible(std::string_view label) const {
  const HostWindow* window = impl_->find(label);
  return window && gtk_widget_get_visible(window->window);
}

core::Result<Rect> DesktopHost::outer_bounds(std::string_view label) const {
  const HostWindow* window = impl_->find(label);
  if (!window) return core::fail("window_not_found", std::string(label));
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(window->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
  const int scale = impl_->scale_of(*window);
  return Rect{x * scale, y * scale, width * scale, height * scale};
}

core::Status DesktopHost::set_bounds(std::string_view label, const Rect& physical) {
  HostWindow* window = impl_->find(label);
  if (!window) return core::fail("window_not_found", std::string(label));
  const int scale = impl_->scale_of(*window);
  gtk_window_move(GTK_WINDOW(window->window), physical.x / scale, physical.y / scale);
  if (!gtk_window_get_resizable(GTK_WINDOW(window->window)))
    gtk_widget_set_size_request(GTK_WIDGET(window->view), physical.width / scale, physical.height / scale);
  gtk_window_resize(GTK_WINDOW(window->window), physical.width / scale, physical.height / scale);
  return core::ok();
}

core::Result<double> DesktopHost::scale_factor(std::string_view label) const {
  const HostWindow* window = impl_->find(label);
  if (!window) return core::fail("window_not_found", std::string(label));
  return static_cast<double>(impl_->scale_of(*window));
}

core::Status DesktopHost::set_icon_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return core::fail("window_icon_invalid");
  bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                 gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != 64 || gdk_pixbuf_get_height(pixbuf) != 64) {
    if (!written) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return core::fail("window_icon_invalid");
  }
  for (auto& [label, window] : impl_->windows) gtk_window_set_icon(GTK_WINDOW(window.window), pixbuf);
  g_object_unref(loader);
  return core::ok();
}

std::vector<MonitorInfo> DesktopHost::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    out.push_back({{geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale},
                   {work.x * scale, work.y * scale, work.width * scale, work.height * scale},
                   static_cast<double>(scale),
                   static_cast<bool>(gdk_monitor_is_primary(monitor))});
  }
  return out;
}

core::Status DesktopHost::reload(std::string_view label) {
  HostWindow* window = impl_->find(label);
  if (!window) return core::fail("window_not_found", std::string(label));
  webkit_web_view_reload(window->view);
  return core::ok();
}

std::uint64_t DesktopHost::native_handle(std::string_view label) const {
  const HostWindow* window = impl_->find(label);
  if (!window) return 0;
  GdkWindow* gdk = gtk_widget_get_window(window->window);
  return gdk ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk)) : 0;
}

namespace {

std::string event_script(std::string_view event, std::string_view payload) {
  return "window.__TAVOLET_IPC__&&window.__TAVOLET_IPC__.event(" + nlohmann::json(std::string(event)).dump() + "," +
         std::string(payload.empty() ? "null" : payload) + ")";
}

}  // namespace

void DesktopHost::emit(std::string_view event, std::string_view payload_json) {
  post([this, script = event_script(event, payload_json)] {
    for (auto& [label, window] : impl_->windows) impl_->evaluate(window.view, script);
  });
}

void DesktopHost::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  post([this, label = std::string(label), script = event_script(event, payload_json)] {
    if (HostWindow* window = impl_->find(label)) impl_->evaluate(window->view, script);
  });
}

void DesktopHost::send_channel(std::string_view label, std::uint64_t channel, std::string_view message_json) {
  std::string script = "window.__TAVOLET_IPC__&&window.__TAVOLET_IPC__.channel(" + std::to_string(channel) + "," +
                       std::string(message_json.empty() ? "null" : message_json) + ")";
  post([this, label = std::string(label), script = std::move(script)] {
    if (HostWindow* window = impl_->find(label)) impl_->evaluate(window->view, script);
  });
}

bool DesktopHost::post(std::function<void()> task) {
  if (impl_->ended.load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(task)}, free_posted);
  return true;
}

bool DesktopHost::run_on_ui(const std::function<void()>& task, std::chrono::milliseconds bound) {
  if (on_ui_thread()) {
    task();
    return true;
  }
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  if (!post([shared, task] {
        task();
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->done_cv.notify_all();
      }))
    return false;
  std::unique_lock lock(shared->mutex);
  return shared->done_cv.wait_for(lock, bound, [&] { return shared->done; });
}

bool DesktopHost::on_ui_thread() const { return std::this_thread::get_id() == impl_->ui_thread; }

core::Status DesktopHost::popup_menu(std::string_view label, const std::vector<MenuItem>& items, int x, int y,
                                     std::function<void(std::string)> on_choice) {
  HostWindow* window = impl_->find(label);
  if (!window) return core::fail("window_not_found", std::string(label));
  GdkWindow* gdk = gtk_widget_get_window(window->window);
  if (!gdk) return core::fail("window_not_realized", std::string(label));
  if (impl_->menu) gtk_widget_destroy(impl_->menu);
  impl_->menu = gtk_menu_new();
  impl_->menu_choice = std::move(on_choice);
  for (const auto& item : items) {
    GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
    if (!item.id.empty()) {
      g_object_set_data_full(G_OBJECT(entry), "tavolet-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "tavolet-id"));
                         if (impl->menu_choice && id) impl->menu_choice(id);
                       }),
                       impl_.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), entry);
  }
  gtk_widget_show_all(impl_->menu);
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gdk, &origin_x, &origin_y);
  const int scale = impl_->scale_of(*window);
  GdkRectangle at{x / scale - origin_x, y / scale - origin_y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(impl_->menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return core::ok();
}

std::uint32_t DesktopHost::double_click_time_ms() const {
  gint time = 400;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-double-click-time", &time, nullptr);
  return time > 0 ? static_cast<std::uint32_t>(time) : 400u;
}

core::Status DesktopHost::set_clipboard_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return core::fail("clipboard_unavailable");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return core::ok();
}

std::optional<std::string> DesktopHost::clipboard_text() const {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::nullopt;
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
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
    static_cast<DesktopHost*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  impl_->sources.push_back(g_unix_signal_add(SIGTERM, on_signal, this));
  impl_->sources.push_back(g_unix_signal_add(SIGINT, on_signal, this));
  gtk_main();
  impl_->ended = true;
  return impl_->exit_code;
}

void DesktopHost::quit(int exit_code) {
  if (!on_ui_thread()) {
    post([this, exit_code] { quit(exit_code); });
    return;
  }
  impl_->exit_code = exit_code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace tavolet::platform::desktop
