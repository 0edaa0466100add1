/*
 * Puts text or a saved set of representations on the GTK clipboard, and reads out what another
 * owner offers. Offering hands GTK a heap copy with a serve and a drop callback: the data is
 * produced when a client asks for it, and the copy is deleted when GTK lets go of it.
 * read_clipboard_contents gives back the whole set or a failure, and its result can be passed to
 * offer_clipboard_contents later.
 */
#include "platform/linux/gtk/clipboard_contents.h"

#include <gdk/gdkx.h>
// Xlib names its return type Status, as our result type is named.
#undef Status

#include <array>
#include <atomic>
#include <memory>
#include <string>

namespace tavolet::platform::desktop {

namespace {

// Counts over all text offers and is not reset by a new one, so a caller has to compare two
// readings to learn of a request in between.
std::atomic<std::uint64_t> text_requests{0};

void serve_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  // The callback does not look at which target was asked for: GTK converts the UTF-8 text to the
  // one named in the selection.
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
  text_requests.fetch_add(1, std::memory_order_release);
}

// GTK calls this once the offer is replaced or cleared; until then serve_text may still read the
// string.
void drop_text(GtkClipboard*, gpointer data) {
  delete static_cast<std::string*>(data);
}

// info is the index that offer_clipboard_contents gave the target, so it picks the representation
// directly.
void serve_contents(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* contents = static_cast<const ClipboardContents*>(data);
  if (info >= contents->representations.size()) return;
  const auto& r = contents->representations[info];
  // Answers with the stored type, which may differ from the target's name, and with the stored
  // format, the bits per unit; the length is in bytes whatever the format.
  gtk_selection_data_set(selection, gdk_atom_intern(r.type.c_str(), FALSE), r.format,
                         reinterpret_cast<const guchar*>(r.data.data()), static_cast<gint>(r.data.size()));
}

void drop_contents(GtkClipboard*, gpointer data) {
  delete static_cast<ClipboardContents*>(data);
}

// Targets of the selection protocol itself, which every owner answers and which carry no content; and
// GTK's in-process text buffer handle, which means nothing outside the process that served it.
bool is_protocol_target(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kProtocol{"TARGETS",
                                                             "MULTIPLE",
                                                             "TIMESTAMP",
                                                             "SAVE_TARGETS",
                                                             "DELETE",
                                                             "INSERT_SELECTION",
                                                             "INSERT_PROPERTY",
                                                             "GTK_TEXT_BUFFER_CONTENTS",
                                                             "_GTK_TEXT_BUFFER_CONTENTS"};
  for (auto p : kProtocol)
    if (p == name) return true;
  return false;
}

// Whether any client owns the clipboard: GDK knows only owners among its own windows.
bool clipboard_has_owner(GtkClipboard* clipboard) {
  GdkDisplay* display = gtk_clipboard_get_display(clipboard);
  // Ownership cannot be asked this way on another display, so the answer is yes and the reader
  // goes on to ask for targets.
  if (!GDK_IS_X11_DISPLAY(display)) return true;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD")) != None;
}

// GDK returns a newly allocated name, freed here after the copy. A null name becomes an empty
// string, which the reader skips.
std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

}  // namespace

std::uint64_t offered_text_requests() {
  return text_requests.load(std::memory_order_acquire);
}

// GTK picks the text targets through a temporary list, which is turned into the table the
// clipboard call needs; list and table are both released here.
bool offer_clipboard_text(GtkClipboard* clipboard, std::string_view text) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owned = new std::string(text);
  const bool taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve_text,
                                                 drop_text, owned) != FALSE;
  gtk_target_table_free(targets, count);
  // On a refusal GTK keeps nothing of ours and never calls drop_text.
  if (!taken) delete owned;
  // A null list with count 0 marks all targets as storable, so a later gtk_clipboard_store can
  // pass them to a clipboard manager.
  if (taken) gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return taken;
}

// An unowned clipboard is a success with no representations, distinct from the failures below, and
// offering that result again clears the clipboard. Any target that cannot be read fails the whole
// call, so a partial set is never returned.
core::Result<ClipboardContents> read_clipboard_contents(GtkClipboard* clipboard, std::size_t max_bytes) {
  ClipboardContents contents;
  if (!clipboard_has_owner(clipboard)) return contents;
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count))
    return core::fail("clipboard_contents_incomplete", "no TARGETS answer");
  // Frees the target array on every way out, including the early failures in the loop.
  std::unique_ptr<GdkAtom, decltype(&g_free)> owned_targets(targets, g_free);
  std::size_t total = 0;
  for (gint i = 0; i < count; ++i) {
    const std::string name = atom_name(targets[i]);
    if (name.empty() || is_protocol_target(name)) continue;
    bool duplicate = false;
    // An owner may list a target twice; the first one is kept, and the repeat is skipped before
    // its data is fetched.
    for (const auto& r : contents.representations) duplicate = duplicate || r.target == name;
    if (duplicate) continue;
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, targets[i]);
    if (!data) return core::fail("clipboard_contents_incomplete", name);
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    // GTK reports a refused conversion as a negative length. Zero bytes are valid content and are
    // kept.
    if (length < 0 || (length > 0 && !bytes)) {
      gtk_selection_data_free(data);
      return core::fail("clipboard_contents_incomplete", name);
    }
    total += static_cast<std::size_t>(length);
    // The sum runs over all representations: with a bound of 100, sizes 60 and 50 reach 110 and
    // fail, while exactly 100 passes. The check follows the transfer, so it limits what is kept,
    // not what one answer may bring in.
    if (total > max_bytes) {
      gtk_selection_data_free(data);
      return core::fail("clipboard_contents_incomplete", "larger than the bound");
    }
    contents.representations.push_back(
        {name, atom_name(gtk_selection_data_get_data_type(data)), gtk_selection_data_get_format(data),
         std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))});
    gtk_selection_data_free(data);
  }
  // An owner that lists nothing but the protocol's own targets offers no content we could give back.
  if (contents.representations.empty()) return core::fail("clipboard_contents_incomplete", "no content");
  return contents;
}

// On success GTK owns the copy and frees it through drop_contents; on refusal it must be deleted
// here, since that callback is not run.
core::Status offer_clipboard_contents(GtkClipboard* clipboard, const ClipboardContents& contents) {
  if (contents.representations.empty()) {
    gtk_clipboard_clear(clipboard);
    return core::ok();
  }
  // Each entry's info is its position in representations. The copy made below keeps that order, so
  // serve_contents finds the matching data.
  std::vector<GtkTargetEntry> entries;
  entries.reserve(contents.representations.size());
  for (std::size_t i = 0; i < contents.representations.size(); ++i)
    entries.push_back(
        {const_cast<gchar*>(contents.representations[i].target.c_str()), 0, static_cast<guint>(i)});
  auto* owned = new ClipboardContents(contents);
  // GTK copies the target names; the entries may go.
  const bool taken =
      gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()),
                                  serve_contents, drop_contents, owned) != FALSE;
  if (!taken) {
    delete owned;
    return core::fail("clipboard_restore_failed");
  }
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return core::ok();
}

}  // namespace tavolet::platform::desktop
