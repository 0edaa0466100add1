// Opens the open form of the desktop host's file dialog, with its program filter, on the display it is given
// and prints the user's answer: "answer:dismissed", "answer:path:<path>" or "answer:no-path". Its first
// argument is the user's home folder, where the dialog starts; the second the title. A program of its own
// because GTK can be started only once in a process, on one display.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/gtk/save_file_dialog.h"

int main(int argc, char** argv) {
  if (argc != 3 || setenv("HOME", argv[1], 1) != 0 || chdir("/") != 0) {
    std::fprintf(stderr, "usage: open_dialog_probe FOLDER TITLE\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 3;
  }
  int status = 0;
  {
    tavolet::platform::desktop::GtkSaveDialogs dialogs;
    tavolet::platform::OpenFileRequest request;
    request.title = argv[2];
    request.program_filter = "程序";
    auto shown =
        dialogs.show_open(nullptr, request, [](std::optional<tavolet::platform::OpenFileChoice> choice) {
          if (!choice)
            std::printf("answer:dismissed\n");
          else if (!choice->path)
            std::printf("answer:no-path\n");
          else
            std::printf("answer:path:%s\n", choice->path->c_str());
          std::fflush(stdout);
          gtk_main_quit();
        });
    if (!shown) {
      std::printf("show-failed:%s\n", shown.error().text().c_str());
      status = 1;
    } else {
      std::printf("shown\n");
      std::fflush(stdout);
      gtk_main();
    }
  }
  return status;
}
