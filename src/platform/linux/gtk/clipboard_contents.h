// The GTK side of the clipboard: offering our own content to other X clients, and reading everything
// another client offers so that it can be offered again later. UI thread only: GTK's waits for the owner's
// answers run nested main loops there.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "platform/shell_services.h"

namespace tavolet::platform::desktop {

// Makes us the owner of the clipboard, serving the text as UTF-8 (and the other text targets GTK adds).
// False when X refused us the selection.
bool offer_clipboard_text(GtkClipboard* clipboard, std::string_view text);
// How many times a client has asked for the text offered so (any thread may read it).
std::uint64_t offered_text_requests();

// Every target the owner lists in TARGETS (but the protocol's own) with its data.
core::Result<ClipboardContents> read_clipboard_contents(GtkClipboard* clipboard, std::size_t max_bytes);
// Serves exactly those targets; empty contents clear the clipboard when we own it.
core::Status offer_clipboard_contents(GtkClipboard* clipboard, const ClipboardContents& contents);

}  // namespace tavolet::platform::desktop
