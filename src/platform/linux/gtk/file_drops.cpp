// Files dropped on the views of windows that take file drops (the pet). A page cannot read a dropped file's
// path, and WebKit, left to itself, hands the drag to the page and loads a dropped file it does not take, so
// on such a view every drag stops here before WebKit's own handlers: a drag carrying a text/uri-list is
// offered a copy, anything else is refused, and on a drop the list's local files go to the file-drop
// handler by the window's label. GTK runs every handler on the UI thread.
#include <string>
#include <vector>

#include "platform/linux/gtk/host_impl.h"

namespace tavolet::platform::desktop {
namespace {

struct DropContext {
  Impl* impl;
  std::string label;
};

GdkAtom uri_list() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool carries_uri_list(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list()) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  GdkDragAction action = static_cast<GdkDragAction>(0);
  if (carries_uri_list(context))
    action = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY)
                 ? GDK_ACTION_COPY
                 : gdk_drag_context_get_suggested_action(context);
  gdk_drag_status(context, action, time);
  return TRUE;  // WebKit never sees the drag
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (carries_uri_list(context))
    gtk_drag_get_data(widget, context, uri_list(), time);
  else
    gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// The list's files of this machine ("file:" URIs without a host, or of "localhost" or this host's name), in
// the drag's order; other entries are not files to hand over.
std::vector<std::filesystem::path> local_files(GtkSelectionData* data) {
  std::vector<std::filesystem::path> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return paths;
  const char* own_host = g_get_host_name();
  for (gchar** uri = uris; *uri; ++uri) {
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(*uri, &host, nullptr);
    const bool local = file && (!host || g_strcmp0(host, "localhost") == 0 || g_strcmp0(host, own_host) == 0);
    if (local && g_path_is_absolute(file)) paths.emplace_back(file);
    g_free(file);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint time, gpointer user_data) {
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* drop = static_cast<DropContext*>(user_data);
  const auto paths = local_files(data);
  gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
  if (paths.empty()) return;
  if (drop->impl->file_drop_handler) drop->impl->file_drop_handler(drop->label, paths);
}

void free_drop_context(gpointer data, GClosure*) {
  delete static_cast<DropContext*>(data);
}

template <class F>
void connect(GtkWidget* view, const char* signal, F handler, Impl& impl, const std::string& label) {
  g_signal_connect_data(view, signal, G_CALLBACK(handler), new DropContext{&impl, label}, free_drop_context,
                        GConnectFlags(0));
}

}  // namespace

void take_file_drops(Impl& impl, const HostWindow& window) {
  GtkWidget* view = GTK_WIDGET(window.view);
  // WebKit makes its view a drop site of its own targets; this keeps the site and adds the file list, should
  // a later WebKit drop it.
  if (GtkTargetList* targets = gtk_drag_dest_get_target_list(view))
    gtk_target_list_add(targets, uri_list(), 0, 0);
  else
    gtk_drag_dest_set(view, static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
  connect(view, "drag-motion", on_drag_motion, impl, window.label);
  connect(view, "drag-leave", on_drag_leave, impl, window.label);
  connect(view, "drag-drop", on_drag_drop, impl, window.label);
  connect(view, "drag-data-received", on_drag_data_received, impl, window.label);
}

}  // namespace tavolet::platform::desktop
