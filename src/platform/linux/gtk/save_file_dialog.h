// The desktop host's save dialogs: GTK's native file chooser in save mode, which asks before replacing a file
// and goes through the desktop portal where there is one. UI thread only.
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

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer self);
  std::map<GtkFileChooserNative*, SaveFileAnswer> open_;
};

// "*.md" as a pattern that also matches "*.MD" and "*.Md": GTK's patterns are case-sensitive.
std::string extension_pattern(std::string_view extension);

}  // namespace tavolet::platform::desktop
