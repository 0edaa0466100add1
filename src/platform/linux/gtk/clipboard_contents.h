// The GTK side of the clipboard: offering our own content to other X clients. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace tavolet::platform::desktop {

// Makes us the owner of the clipboard, serving the text as UTF-8 (and the other text targets GTK adds).
// False when X refused us the selection.
bool offer_clipboard_text(GtkClipboard* clipboard, std::string_view text);

}  // namespace tavolet::platform::desktop
