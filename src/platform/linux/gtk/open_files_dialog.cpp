/*
 * Shows native open dialogs without blocking and passes what was chosen to a callback. show()
 * keeps the callback in open_ under the dialog's pointer; the response signal takes it out,
 * collects the files and calls it. An entry in open_ also stands for the reference held on its
 * dialog, given up by on_response or by the destructor.
 */
#include "platform/linux/gtk/open_files_dialog.h"

#include <utility>

#include "platform/linux/gtk/ui_thread_check.h"

namespace tavolet::platform::desktop {

GtkOpenDialogs::~GtkOpenDialogs() {
  auto open = std::move(open_);
  open_.clear();
  for (auto& [native, answer] : open) {
    // Disconnected before the destroy, as the handler's data is this object, which is going away.
    g_signal_handlers_disconnect_by_data(native, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
  }
}

core::Result<void> GtkOpenDialogs::show(GtkWindow* parent, const OpenFilesRequest& request, OpenFilesAnswer answer) {
  assert_ui_thread("open_files_dialog");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                             parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (!native) return core::fail(std::string(kOpenDialogFailed));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  g_signal_connect(native, "response", G_CALLBACK(&GtkOpenDialogs::on_response), this);
  // Stored before the dialog shows, because on_response ignores a dialog it cannot find here.
  open_.emplace(native, std::move(answer));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  return core::ok();
}

void GtkOpenDialogs::on_response(GtkNativeDialog* dialog, gint response, gpointer self) {
  auto* owner = static_cast<GtkOpenDialogs*>(self);
  auto* native = GTK_FILE_CHOOSER_NATIVE(dialog);
  auto it = owner->open_.find(native);
  if (it == owner->open_.end()) return;
  OpenFilesAnswer answer = std::move(it->second);
  owner->open_.erase(it);

  // Stays nullopt for any response but accept, so a cancel differs from an empty list.
  std::optional<std::vector<ChosenFile>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
    for (GSList* item = files; item; item = item->next) {
      auto* file = static_cast<GFile*>(item->data);
      ChosenFile entry;
      // Locations without a local path (a remote share) come back without one; the caller drops them.
      if (char* path = g_file_get_path(file)) {
        entry.path = std::filesystem::path(path);
        g_free(path);
      }
      chosen->push_back(std::move(entry));
    }
    g_slist_free_full(files, g_object_unref);
  }
  GtkWindow* parent = gtk_native_dialog_get_transient_for(dialog);
  // Presenting a hidden window would show it, so only a visible parent is raised again.
  if (parent && gtk_widget_get_visible(GTK_WIDGET(parent)))
    gtk_window_present_with_time(parent, gtk_get_current_event_time());
  g_signal_handlers_disconnect_by_data(native, owner);
  g_object_unref(native);
  // Called last, with the entry and the dialog reference already gone, so the callback may open
  // another dialog.
  if (answer) answer(std::move(chosen));
}

}  // namespace tavolet::platform::desktop
