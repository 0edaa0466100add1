#include "platform/linux/gtk/save_file_dialog.h"

#include <unistd.h>

#include <sys/stat.h>

#include <utility>

#include "platform/linux/gtk/ui_thread_check.h"

namespace tavolet::platform::desktop {

std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      pattern += '[';
      pattern += lower ? c : static_cast<char>(c - 'A' + 'a');
      pattern += lower ? static_cast<char>(c - 'a' + 'A') : c;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A character of the pattern syntax stands for itself.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

bool is_runnable_file(const char* filename) {
  struct stat info {};
  return filename != nullptr && ::stat(filename, &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(filename, X_OK) == 0;
}

GtkSaveDialogs::~GtkSaveDialogs() {
  auto open = std::move(open_);
  open_.clear();
  for (auto& [native, answer] : open) {
    g_signal_handlers_disconnect_by_data(native, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
  }
}

core::Result<void> GtkSaveDialogs::show(GtkWindow* parent, const SaveFileRequest& request,
                                        SaveFileAnswer answer) {
  assert_ui_thread("open_save_dialog");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), parent,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  if (!native) return core::fail(std::string(kSaveDialogFailed));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, FALSE);
  // GTK would start in the program's working folder, which is wherever it was launched from: the user's
  // documents (or pictures) folder is where a saved file is looked for, the home folder where there is none.
  const char* folder = g_get_user_special_dir(
      request.start_folder == StartFolder::pictures ? G_USER_DIRECTORY_PICTURES : G_USER_DIRECTORY_DOCUMENTS);
  const char* start = folder && g_file_test(folder, G_FILE_TEST_IS_DIR) ? folder : g_get_home_dir();
  if (start) gtk_file_chooser_set_current_folder(chooser, start);
  if (!request.default_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
  for (const auto& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  g_signal_connect(native, "response", G_CALLBACK(&GtkSaveDialogs::on_response), this);
  open_.emplace(native, std::move(answer));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  return core::ok();
}

core::Result<void> GtkSaveDialogs::show_open(GtkWindow* parent, const OpenFileRequest& request,
                                             OpenFileAnswer answer) {
  assert_ui_thread("open_file_dialog");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), parent,
                                  GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (!native) return core::fail(std::string(kOpenFileDialogFailed));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, FALSE);
  if (const char* home = g_get_home_dir()) gtk_file_chooser_set_current_folder(chooser, home);
  if (!request.program_filter.empty()) {
    GtkFileFilter* programs = gtk_file_filter_new();
    gtk_file_filter_set_name(programs, request.program_filter.c_str());
    // The file's own mode decides here; a portal, which takes no custom rule, shows the program types.
    gtk_file_filter_add_custom(
        programs, GTK_FILE_FILTER_FILENAME,
        [](const GtkFileFilterInfo* info, gpointer) -> gboolean { return is_runnable_file(info->filename); },
        nullptr, nullptr);
    for (const char* type : {"application/x-executable", "application/x-pie-executable",
                             "application/x-sharedlib", "application/x-shellscript"})
      gtk_file_filter_add_mime_type(programs, type);
    gtk_file_chooser_add_filter(chooser, programs);
  }
  for (const auto& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  g_signal_connect(native, "response", G_CALLBACK(&GtkSaveDialogs::on_response), this);
  open_.emplace(native, std::move(answer));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  return core::ok();
}

void GtkSaveDialogs::on_response(GtkNativeDialog* dialog, gint response, gpointer self) {
  auto* owner = static_cast<GtkSaveDialogs*>(self);
  auto* native = GTK_FILE_CHOOSER_NATIVE(dialog);
  auto it = owner->open_.find(native);
  if (it == owner->open_.end()) return;
  SaveFileAnswer answer = std::move(it->second);
  owner->open_.erase(it);

  std::optional<SaveFileChoice> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
      // Locations without a local path (a remote share) come back without one; the caller refuses them.
      if (char* path = g_file_get_path(file)) {
        chosen->path = std::filesystem::path(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  // The window manager may hand the focus to some other window once the dialog goes: the window it was
  // asked over takes it back, so that the keyboard goes on where the user was.
  GtkWindow* parent = gtk_native_dialog_get_transient_for(dialog);
  if (parent && gtk_widget_get_visible(GTK_WIDGET(parent)))
    gtk_window_present_with_time(parent, gtk_get_current_event_time());
  g_signal_handlers_disconnect_by_data(native, owner);
  g_object_unref(native);  // the emission holds its own reference until the handler returns
  if (answer) answer(std::move(chosen));
}

}  // namespace tavolet::platform::desktop
