// The desktop host's file dialogs: GTK's native file chooser in save mode, which asks before replacing a file,
// and in open mode; both go through the desktop portal where there is one. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <map>

#include "platform/save_file_dialog.h"

namespace tavolet::platform::desktop {

class GtkSaveDialogs {
 public:
  GtkSaveDialogs() = default;
  // Closes the dialogs still open; their answers are dropped undelivered, which releases their waiters.
  ~GtkSaveDialogs();
  GtkSaveDialogs(const GtkSaveDialogs&) = delete;
  GtkSaveDialogs& operator=(const GtkSaveDialogs&) = delete;

  // Opens a dialog over `parent` (none when null); `answer` runs when the user closes it.
  // Result<void> rather than core::Status: Xlib defines Status as a macro where this header lands.
  core::Result<void> show(GtkWindow* parent, const SaveFileRequest& request, SaveFileAnswer answer);
  // The open form: one existing file, local or not (a location without a local path answers with none).
  core::Result<void> show_open(GtkWindow* parent, const OpenFileRequest& request, OpenFileAnswer answer);

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer self);
  std::map<GtkFileChooserNative*, SaveFileAnswer> open_;
};

// Whether a file name is of a regular file the user may run: the program filter of the open form.
bool is_runnable_file(const char* filename);

// "*.md" as a pattern that also matches "*.MD" and "*.Md": GTK's patterns are case-sensitive.
std::string extension_pattern(std::string_view extension);

}  // namespace tavolet::platform::desktop
