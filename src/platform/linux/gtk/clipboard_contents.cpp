#include "platform/linux/gtk/clipboard_contents.h"

#include <string>

namespace tavolet::platform::desktop {

namespace {

void serve_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void drop_text(GtkClipboard*, gpointer data) {
  delete static_cast<std::string*>(data);
}

}  // namespace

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
  if (taken) gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return taken;
}

}  // namespace tavolet::platform::desktop
