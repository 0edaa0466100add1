// A GTK window that drags files, for the audio import's desktop test: a program of its own so that the test
// process needs no GTK. The whole window is a drag source offering a text/uri-list; each drag reads the URIs
// anew from the file named on the command line (one a line), so one probe serves drags of different files.
// With two more arguments the window asks to stand at that place of the screen. "ready" is written once the
// window is mapped, "sent N" when a drop asked for N URIs, and "ended" when a drag is over.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* g_list = nullptr;

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<std::string> uris;
  std::ifstream in(g_list);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) uris.push_back(line);
  std::vector<gchar*> list;
  for (auto& uri : uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
  std::printf("sent %zu\n", uris.size());
  std::fflush(stdout);
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) {
  std::printf("ended\n");
  std::fflush(stdout);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  g_list = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "file drag probe");
  gtk_window_set_role(GTK_WINDOW(window), "file-drag-probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
  if (argc >= 4) gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag files from here"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
