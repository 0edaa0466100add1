// A GTK window holding one password entry with the focus, for the focus probe's and dictation's tests: a
// program of its own so that the test process needs no GTK. Every change of the entry's text is written to
// stdout ("typed N" with the text's length), so a test sees whether anything was pasted into it. With
// "--nothing-focusable" the window holds only a label, so no control of it has the focus.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

void on_changed(GtkEditable* editable, gpointer) {
  std::printf("typed %zu\n", std::strlen(gtk_entry_get_text(GTK_ENTRY(editable))));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool nothing_focusable = argc > 1 && std::strcmp(argv[1], "--nothing-focusable") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), nothing_focusable ? "label probe" : "password probe");
  gtk_window_set_role(GTK_WINDOW(window), "password-probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 80);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (nothing_focusable) {
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("nothing to type into"));
    gtk_widget_show_all(window);
  } else {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
  }
  gtk_main();
  return 0;
}
