// The desktop host's open dialogs: GTK's native file chooser in multi-select open mode, through the desktop
// portal where there is one. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <map>

#include "platform/open_files_dialog.h"

namespace tavolet::platform::desktop {

class GtkOpenDialogs {
 public:
  GtkOpenDialogs() = default;
  // Closes the dialogs still open; their answers are dropped undelivered, which releases their waiters.
  ~GtkOpenDialogs();
  GtkOpenDialogs(const GtkOpenDialogs&) = delete;
  GtkOpenDialogs& operator=(const GtkOpenDialogs&) = delete;

  // Result<void> rather than core::Status: Xlib defines Status as a macro where this header lands.
  core::Result<void> show(GtkWindow* parent, const OpenFilesRequest& request, OpenFilesAnswer answer);

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer self);
  std::map<GtkFileChooserNative*, OpenFilesAnswer> open_;
};

}  // namespace tavolet::platform::desktop
