// Extracts one program's icon as the launcher does, on the display it is given: the desktop's program icons
// with a GTK main loop as the UI thread, the extraction on a thread of its own as on the blocking pool.
// Writes the PNG to the second argument and prints "icon:ok" or "icon:error:<code>", then
// "ui_calls:<n>" (how many pieces of work went to the UI thread). A program of its own because GTK can be
// started only once in a process, on one display.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/linux/desktop_services.h"
#include "platform/linux/gtk/program_icons.h"
#include "tools/shell_icon.h"

namespace {

class LoopThread final : public tavolet::platform::UiThread {
 public:
  LoopThread() : id_(std::this_thread::get_id()) {}
  bool is_ui_thread() const override { return std::this_thread::get_id() == id_; }
  tavolet::core::Status post(std::function<void()> fn) override {
    auto* job = new std::function<void()>([this, fn = std::move(fn)] {
      ++calls;
      fn();
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return tavolet::core::ok();
  }
  void exit(int) override { gtk_main_quit(); }
  std::atomic<int> calls{0};

 private:
  std::thread::id id_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: program_icon_probe EXECUTABLE OUT.png\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 3;
  }
  auto ui = std::make_shared<LoopThread>();
  auto icons = tavolet::platform::desktop::make_program_icons(ui, tavolet::platform::process_environment());
  std::thread worker([&] {
    auto png = tavolet::tools::extract_shell_icon(*icons, argv[1]);
    if (png) {
      std::ofstream(argv[2], std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
      std::printf("icon:ok\n");
    } else {
      std::printf("icon:error:%s\n", png.error().code().c_str());
    }
    std::printf("ui_calls:%d\n", ui->calls.load());
    std::fflush(stdout);
    if (!ui->post([] { gtk_main_quit(); })) std::abort();
  });
  gtk_main();
  worker.join();
  return 0;
}
