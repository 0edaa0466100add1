/*
 * Works out per-application folders from an environment map, writes and removes a session
 * autostart entry, and hands URLs and paths to an opener process. Opening goes through launch(),
 * which spawns the program, records its pid in children_ and wakes the watcher thread; that thread
 * polls a pidfd per child and reaps those that ended. The mutex guards children_ and ending_,
 * which the launching threads and the watcher share. Revealing a file first tries the session bus
 * and falls back to launch() on the parent folder.
 */
#include "platform/linux/desktop_services.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/url.h"

#include <gio/gio.h>

#include <optional>

extern char** environ;

namespace tavolet::platform {
namespace fs = std::filesystem;

namespace {

// The variable counts only when set, non-empty and absolute; otherwise the fallback hangs below
// home. With home /home/u, a cache variable of "tmp" is relative, so the result is /home/u/.cache.
fs::path base(const std::map<std::string, std::string>& environment, const char* variable, const fs::path& home,
              const char* fallback) {
  auto it = environment.find(variable);
  if (it != environment.end() && !it->second.empty() && fs::path(it->second).is_absolute()) return it->second;
  return home / fallback;
}

}  // namespace

// Splits at the first '=', so "A=b=c" gives A the value "b=c". An entry without '=' is skipped,
// and emplace keeps the first of two entries with the same name.
std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

core::Result<ApplicationFolders> application_folders(std::string_view application_id,
                                                     const std::map<std::string, std::string>& environment) {
  // HOME is required even when all three XDG variables are set, because it is checked before they
  // are looked up.
  auto home = environment.find("HOME");
  if (home == environment.end() || home->second.empty() || !fs::path(home->second).is_absolute())
    return core::fail("application_folder_unavailable", "HOME is not set");
  const fs::path h = home->second;
  const std::string id(application_id);
  return ApplicationFolders{base(environment, "XDG_DATA_HOME", h, ".local/share") / id,
                            base(environment, "XDG_CACHE_HOME", h, ".cache") / id,
                            base(environment, "XDG_STATE_HOME", h, ".local/state") / id / "logs"};
}

// Escapes in two passes, which must stay in this order: first the quoting of each argument, then
// the string escape over the whole line. The argument a$b becomes "a\$b" and then "a\\$b"; a
// single backslash ends up as four. An empty argument still yields a pair of quotes, so it keeps
// its place in the command.
std::string desktop_entry_exec(const std::vector<std::string>& command) {
  std::string exec;
  for (const auto& argument : command) {
    if (!exec.empty()) exec += ' ';
    std::string quoted = "\"";
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      // A lone '%' starts a field code in an Exec line, so it is doubled to stand for itself: 50%
      // is written 50%%.
      if (c == '%') quoted += '%';
      // An entry's value ends with its line, so a newline inside an argument would start a new
      // key; a space takes its place.
      if (c == '\n') {
        quoted += ' ';
        continue;
      }
      quoted += c;
    }
    quoted += '"';
    exec += quoted;
  }
  // The value is a string too: its own backslash escape applies on top of the quoting.
  std::string escaped;
  for (char c : exec) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The suffix is appended as text instead of replacing an extension, so an id with dots stays
// whole: a.b gives a.b.desktop.
XdgAutostart::XdgAutostart(fs::path config_home, std::string application_id, fs::path program)
    : entry_(config_home / "autostart" / (application_id + ".desktop")), program_(std::move(program)) {}

// Only remembers the arguments. An entry already on disk keeps its old command until
// set_enabled(true) writes it again.
core::Status XdgAutostart::configure(std::span<const std::string> launch_arguments) {
  arguments_.assign(launch_arguments.begin(), launch_arguments.end());
  return core::ok();
}

// Judged by the presence of the file alone, without reading it. An error while looking counts as
// not enabled, so this returns a value and no failure.
core::Result<bool> XdgAutostart::is_enabled() const {
  std::error_code ec;
  return fs::is_regular_file(entry_, ec);
}

core::Status XdgAutostart::set_enabled(bool enabled) {
  std::error_code ec;
  if (!enabled) {
    // Removing an entry that does not exist sets no error, so disabling twice succeeds.
    fs::remove(entry_, ec);
    if (ec) return core::fail("autostart_update_failed", ec.message());
    return core::ok();
  }
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return core::fail("autostart_update_failed", ec.message());
  std::vector<std::string> command{program_.string()};
  command.insert(command.end(), arguments_.begin(), arguments_.end());
  // Kept in the same folder so that the rename stays within one filesystem, and without the
  // .desktop ending so that a leftover is not taken for an autostart entry.
  const fs::path temporary = entry_.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=Tavolet\nExec=" << desktop_entry_exec(command)
        << "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    if (!out.good()) return core::fail("autostart_update_failed", "cannot write the entry");
  }
  // Swaps the finished file in over an existing entry in one step, instead of truncating that
  // entry in place.
  fs::rename(temporary, entry_, ec);
  if (ec) return core::fail("autostart_update_failed", ec.message());
  return core::ok();
}

namespace {

// pidfd_open(2) by its number: the libc of older systems has no wrapper.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// Without an eventfd no watcher starts; ended children are then reaped by the next launch() or the
// destructor.
XdgOpener::XdgOpener(std::string program) : program_(std::move(program)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ >= 0) watcher_ = std::thread([this] { watch(); });
}

// The order matters: ending_ is set before the wake-up, so the watcher sees it when poll returns,
// and the thread is joined before the descriptor it polls is closed. Children still running are
// left to run on.
XdgOpener::~XdgOpener() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  reap_ended();
}

void XdgOpener::reap_ended() {
  std::lock_guard lock(mutex_);
  // waitpid gives 0 for a child still running, its pid once it has ended, and -1 when it cannot be
  // waited for. The last two both drop the pid from the list, so it is not waited for again after
  // its number may have been reused.
  std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Each round rebuilds the poll set from children_ under the lock, then sleeps without it so that
// launch() can add a pid. A launch that lands between the unlock and the poll is not lost: its
// write leaves the eventfd readable and poll returns at once.
void XdgOpener::watch() {
  std::vector<pollfd> fds;
  std::vector<int> pidfds;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ending_) break;
      for (int fd : pidfds) ::close(fd);
      pidfds.clear();
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (pid_t pid : children_) {
        const int fd = open_pidfd(pid);
        if (fd < 0) continue;  // already reaped, or the kernel has none: the next launch's sweep takes it
        pidfds.push_back(fd);
        fds.push_back(pollfd{fd, POLLIN, 0});
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), -1);
    // An interrupted poll just goes on to another round. Any other error ends the thread, and
    // reaping falls back to the sweep in launch().
    if (ready < 0 && errno != EINTR) break;
    // Resets the eventfd's counter, which would otherwise keep poll returning at once. The
    // descriptor is non-blocking, so this read also returns when it was a child that ended the
    // wait.
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
    reap_ended();
  }
  for (int fd : pidfds) ::close(fd);
}

core::Status XdgOpener::launch(const std::string& target) {
  // Sweeps up children the watcher could not get a pidfd for.
  reap_ended();
  std::vector<char*> argv{program_.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawnp: the program is found on PATH and no shell ever sees the target.
  int rc = ::posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted. Success means the
  // opener was started, not that it could open the target.
  if (rc != 0) return core::fail("opener_failed", std::strerror(rc));
  {
    std::lock_guard lock(mutex_);
    children_.push_back(pid);
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  return core::ok();
}

// The scheme is tested on the parsed URL and the parsed form is launched, so the opener gets the
// same address that was checked, not the caller's raw text.
core::Status XdgOpener::open_url(std::string_view url) {
  const auto parsed = TRY_OR(core::Url::parse(url), "opener_url_invalid");
  if (parsed.scheme() != "http" && parsed.scheme() != "https") return core::fail("opener_url_not_allowed");
  return launch(parsed.href());
}

core::Status XdgOpener::open_path(std::string_view path) {
  const fs::path p(path);
  std::error_code ec;
  // An absolute path starts with '/', so the opener cannot read it as an option, and it does not
  // depend on the working directory. An error from exists counts as not there.
  if (!p.is_absolute() || !fs::exists(p, ec)) return core::fail("opener_path_invalid");
  return launch(p.string());
}

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
// Applies to each of the two bus calls separately, so together they may wait up to 10 seconds.
constexpr int kBusTimeoutMs = 5000;

// Resets the caller's pointer too: GLib expects a null GError before the next call that may set
// it.
void clear(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

// Asks the file manager that owns the freedesktop name to show the file selected in its folder. Answers
// nullopt when no one owns the name (or there is no session bus), so the caller opens the folder instead.
std::optional<core::Status> show_item_on_bus(const fs::path& file) {
  GError* error = nullptr;
  // A connection of our own for the one call: the shared session connection would end the program when
  // the bus goes away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    clear(error);
    return std::nullopt;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    clear(error);
    return std::nullopt;
  }
  std::optional<core::Status> outcome;
  // Asking for the owner first avoids having the bus start a file manager just for ShowItems. A
  // failed query leaves has_owner FALSE and so ends in the folder fallback as well.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kFileManagerName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
      nullptr, &error);
  gboolean has_owner = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
  }
  clear(error);
  if (has_owner) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (!uri) {
      outcome = core::fail("opener_failed", error ? error->message : "no file URI");
    } else {
      // g_variant_new takes over the builder's contents, and the call consumes the floating
      // parameters, so neither is freed here. The builder holds its own copy of the URI.
      GVariantBuilder items;
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&items, "s", uri);
      g_free(uri);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, kFileManagerName, "/org/freedesktop/FileManager1", kFileManagerName, "ShowItems",
          g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
      if (reply) {
        g_variant_unref(reply);
        outcome = core::ok();
      } else {
        // A file manager that owns the name but fails gives a filled outcome, so reveal_path
        // reports the error and does not open the folder as well.
        outcome = core::fail("opener_failed", error ? error->message : "ShowItems failed");
      }
    }
    clear(error);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return outcome;
}

}  // namespace

core::Status XdgOpener::reveal_path(std::string_view path) {
  const fs::path p(path);
  std::error_code ec;
  if (!p.is_absolute() || !fs::exists(p, ec)) return core::fail("opener_path_invalid");
  if (!fs::is_directory(p, ec))
    if (auto shown = show_item_on_bus(p)) return *shown;
  // Reached for a directory, which is opened itself, or for a file nobody on the bus could show:
  // /home/u/a.txt opens /home/u.
  return launch((fs::is_directory(p, ec) ? p : p.parent_path()).string());
}

}  // namespace tavolet::platform
