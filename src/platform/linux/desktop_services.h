// Desktop services of the Linux session that need no window system: the application's folders by the XDG
// base-directory rules, start with the session as an XDG autostart entry, and the system opener (xdg-open).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/shell_services.h"

namespace tavolet::platform {

struct ApplicationFolders {
  std::filesystem::path roaming;  // $XDG_DATA_HOME/<id>, else ~/.local/share/<id>
  std::filesystem::path local;    // $XDG_CACHE_HOME/<id>, else ~/.cache/<id>
  std::filesystem::path logs;     // $XDG_STATE_HOME/<id>/logs, else ~/.local/state/<id>/logs
};

// Reads the environment; a relative XDG_* value is ignored as the rules say. Fails without HOME.
core::Result<ApplicationFolders> application_folders(std::string_view application_id,
                                                     const std::map<std::string, std::string>& environment);
std::map<std::string, std::string> process_environment();

// The Exec line of a desktop entry for a program and its arguments: each quoted, with the escapes of the
// desktop entry rules, so that no character of a path can change what is run.
std::string desktop_entry_exec(const std::vector<std::string>& command);

class XdgAutostart final : public Autostart {
 public:
  // `config_home` is $XDG_CONFIG_HOME (or ~/.config); the entry is <config_home>/autostart/<id>.desktop.
  XdgAutostart(std::filesystem::path config_home, std::string application_id, std::filesystem::path program);
  core::Status configure(std::span<const std::string> launch_arguments) override;
  core::Result<bool> is_enabled() const override;
  core::Status set_enabled(bool enabled) override;
  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
};

// Opens addresses (http and https only) and files with the desktop's handler, started without a shell.
// Revealing a file asks the file manager on the session bus (org.freedesktop.FileManager1.ShowItems) to show
// it selected, and opens its folder only when no file manager owns that name. It waits on the bus: call it
// off the UI thread.
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open");
  ~XdgOpener() override;
  core::Status open_url(std::string_view url) override;
  core::Status open_path(std::string_view path) override;
  core::Status reveal_path(std::string_view path) override;

 private:
  core::Status launch(const std::string& target);
  void reap_ended();
  void watch();
  std::string program_;
  std::mutex mutex_;
  std::vector<pid_t> children_;
  // A thread of its own waits for the children to end and reaps each at once: a player opened once would
  // otherwise stay a zombie until the next launch. It wakes on `wake_fd_` to watch a new child or to end.
  int wake_fd_ = -1;
  bool ending_ = false;
  std::thread watcher_;
};

}  // namespace tavolet::platform
