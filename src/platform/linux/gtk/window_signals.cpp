// What the windows and their views report: navigation decisions, renderer failures, and the window events
// (close request, moves and sizes, focus, scale, destruction) by label to the one handler; GTK runs every
// handler here on the UI thread.
#include "platform/linux/gtk/host_impl.h"
#include "platform/window_labels.h"

namespace tavolet::platform::desktop {
namespace {

struct ViewContext {
  Impl* impl;
  std::string label;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // No page of ours opens windows of its own; the native side makes every window.
  // The shell's hook decides (and logs) when it is set; until then the host applies the same rule itself.
  bool allowed =
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      (view->impl->navigation_hook ? view->impl->navigation_hook(view->label, uri) : navigation_allowed(uri));
  if (!allowed) {
    webkit_policy_decision_ignore(decision);
    if (!view->impl->navigation_hook || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      view->impl->log("warn",
                      "target:security;action:webview_navigation;status:blocked;label:" + view->label);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  // Until a reload starts a new web process, nothing sent to the view arrives.
  view->impl->deliverable.set_running(view->label, false);
  std::string_view why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory"
                                                                              : "terminated";
  if (view->impl->renderer_failure) view->impl->renderer_failure(view->label, why);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  // A committed load runs in a web process that is alive, a new one after a crash.
  if (event == WEBKIT_LOAD_COMMITTED) view->impl->deliverable.set_running(view->label, true);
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
  // Only a configure after the map event answers the asked-for place. Before it the window manager has not
  // placed the window yet: it first carries out GTK's own move of the still unmanaged window, and GDK reads
  // where the window stands when it handles the configure, which on a loaded machine comes before the window
  // manager goes on to pull the window on screen.
  if (!window->map_event_pending && window->requested_position && *window->requested_position == position)
    window->move_asked_at.reset();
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

// The pet stands above the workbench, so that its hover menu shows over it: both are kept above other
// windows, and the window manager raises the workbench over the pet each time it maps or takes the focus.
void restack_pet_above_workbench(Impl& impl, std::string_view label) {
  if (label != kWorkbenchLabel) return;
  HostWindow* pet = impl.find(kPetLabel);
  if (!pet || !gtk_widget_get_mapped(pet->window)) return;
  if (GdkWindow* gdk = gtk_widget_get_window(pet->window)) gdk_window_raise(gdk);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  restack_pet_above_workbench(*view->impl, view->label);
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
  if (window) window->last_scale = scale;
  view->impl->refresh_desktop_scale();
  report(view->impl, {WindowEventKind::kScaleFactorChanged, view->label, {}, {}, scale * text_scale()});
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  HostWindow* window = view->impl->find(view->label);
  if (!window) return FALSE;
  window->map_event_pending = false;
  if (window->every_workspace) gtk_window_stick(GTK_WINDOW(window->window));
  restack_pet_above_workbench(*view->impl, view->label);
  if (window->shape) apply_x_shape(gtk_widget_get_window(window->window), window->shape);
  // A window manager places a new window by its own rules (openbox pulls it fully on screen); the pet's
  // canvas margin may reach past the screen's edge, so the asked-for place is asked for again once mapped.
  if (window->requested_position) {
    const int scale = view->impl->scale_of(*window);
    window->move_asked_at = g_get_monotonic_time();
    gtk_window_move(GTK_WINDOW(window->window), window->requested_position->x / scale,
                    window->requested_position->y / scale);
  }
  return FALSE;
}

// Mapping hands the window to the window manager, which places it by its own rules before the asked-for
// place is asked for again (on_map); until a configure answers, that place stays the window's.
void on_mapping(GtkWidget*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  HostWindow* window = view->impl->find(view->label);
  if (!window) return;
  window->map_event_pending = true;
  if (window->requested_position) window->move_asked_at = g_get_monotonic_time();
}

void on_unmapping(GtkWidget*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  if (HostWindow* window = view->impl->find(view->label)) window->map_event_pending = false;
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

// The pointer coming, going, pressing or releasing changes the pose of moving content.
gboolean on_pointer_change(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  if (HostWindow* window = view->impl->find(view->label)) repaint_afresh_when_settled(*view->impl, *window);
  return FALSE;
}

// Shown or hidden, by us or by GTK itself.
void on_visible_changed(GtkWidget* widget, GParamSpec*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  if (view->impl->find(view->label)) view->impl->presence.set(view->label, gtk_widget_get_visible(widget));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<ViewContext*>(data);
  view->impl->deliverable.remove(view->label);
  report(view->impl, {WindowEventKind::kDestroyed, view->label, {}, {}, 1.0});
}

void free_view_context(gpointer data, GClosure*) {
  delete static_cast<ViewContext*>(data);
}

template <class F>
void connect(gpointer instance, const char* signal, F handler, Impl& impl, const std::string& label) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new ViewContext{&impl, label},
                        free_view_context, GConnectFlags(0));
}

}  // namespace

void connect_window_signals(Impl& impl, const HostWindow& window) {
  const std::string& label = window.label;
  connect(window.view, "decide-policy", on_decide_policy, impl, label);
  connect(window.view, "web-process-terminated", on_web_process_terminated, impl, label);
  connect(window.view, "load-changed", on_load_changed, impl, label);
  connect(window.view, "notify::is-web-process-responsive", on_responsive_changed, impl, label);
  connect(window.window, "delete-event", on_delete, impl, label);
  connect(window.window, "configure-event", on_configure, impl, label);
  connect(window.window, "focus-in-event", on_focus_in, impl, label);
  connect(window.window, "focus-out-event", on_focus_out, impl, label);
  connect(window.window, "notify::scale-factor", on_scale_changed, impl, label);
  connect(window.window, "destroy", on_destroy, impl, label);
  connect(window.window, "map", on_mapping, impl, label);
  connect(window.window, "unmap", on_unmapping, impl, label);
  connect(window.window, "map-event", on_map, impl, label);
  connect(window.window, "notify::visible", on_visible_changed, impl, label);
  connect(window.view, "button-press-event", on_button_press, impl, label);
  connect(window.view, "button-release-event", on_button_release, impl, label);
  if (window.moving_content)
    for (const char* signal :
         {"enter-notify-event", "leave-notify-event", "button-press-event", "button-release-event"})
      connect(window.view, signal, on_pointer_change, impl, label);
}

}  // namespace tavolet::platform::desktop
