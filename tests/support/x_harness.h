// A private X desktop for tests: its own Xvfb (picked by -displayfd, kept with -noreset), openbox when a
// check needs a window manager, and a temporary HOME with every XDG_* folder inside it. Child processes
// started through it see only that desktop. Tools come from paths that CMake compiles in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolet::test_support::x {

class XSession;

// Polls `done` every `interval` until it answers true or `bound` has passed; answers the last result.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds bound,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// Whether the process maps a file whose path contains `name` ("/libcurl.so").
bool maps_library(pid_t pid, std::string_view name);

// One process as its /proc/<pid>/stat shows it.
struct ProcessStat {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;       // "R", "S", ..., "Z" for one that ended and was not waited for
  std::string command;  // its name as the kernel keeps it ("xdg-open")
};
// Every process of the system; one that ends while it is read is left out.
std::vector<ProcessStat> process_stats();

// The memory of a process and of every process it started (a program's web and network processes), as
// their proportional sets in kB: what two of them share counts once, split between them.
long process_tree_pss_kb(pid_t root);

// A process of our own: started with posix_spawn, stdout and stderr into one file, ended by its pid only.
class ChildProcess {
 public:
  // Answers null (with the reason in `error`) when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& environment,
                                             const std::filesystem::path& output,
                                             std::string* error = nullptr);
  ~ChildProcess();  // SIGKILL and reap when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (exit code, or 128 + signal) once the process has ended; waits up to `bound`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds bound);
  bool running();
  void signal(int number);
  // Everything the process wrote so far.
  std::string output() const;

 private:
  friend class XSession;
  ChildProcess(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  pid_t pid_;
  std::filesystem::path output_;
  std::optional<int> status_;
};

struct XSessionOptions {
  bool window_manager = false;
  // A session bus of the session's own, through which GTK programs find the accessibility bus (AT-SPI
  // starts it on demand), as on a real desktop: the environment then carries its address instead of
  // NO_AT_BRIDGE=1. On by default, since a desktop without it hid the slowest paths of dictation.
  bool accessibility_bus = true;
  int width = 1920;
  int height = 1080;
};

struct XWindowInfo {
  std::uint64_t id = 0;
  std::string role;   // WM_WINDOW_ROLE
  std::string title;  // _NET_WM_NAME, else WM_NAME
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;  // on the root window
};

// An RGB screenshot of part of the screen.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
  // How many distinct colours it has (a blank area has one).
  std::size_t distinct_colours() const;
  bool write_ppm(const std::filesystem::path& path) const;
};

class XSession {
 public:
  // Answers null with the reason in `error` when Xvfb or openbox cannot be started.
  static std::unique_ptr<XSession> start(const XSessionOptions& options = {}, std::string* error = nullptr);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  // A fresh folder that goes with the session; HOME is inside it, and so is room for a test's own files.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  // The environment of a child: PATH, DISPLAY, HOME, the XDG_* folders inside HOME, LANG=zh_CN.UTF-8,
  // NO_AT_BRIDGE=1 (or, with the accessibility bus, DBUS_SESSION_BUS_ADDRESS and GTK_A11Y=atspi).
  std::map<std::string, std::string> environment() const;
  // Divides the screen into the monitors given, each by `xrandr --setmonitor` arguments (name, geometry,
  // output), as a desktop with several displays has them. False with the reason in `error`.
  bool set_monitors(const std::string& xrandr, const std::vector<std::vector<std::string>>& monitors,
                    std::string* error = nullptr) const;

  // Top-level windows of every client (under the window manager's frames too) that carry WM_WINDOW_ROLE,
  // or a title when `with_role_only` is false.
  std::vector<XWindowInfo> windows(bool with_role_only = true) const;
  std::optional<XWindowInfo> window_by_role(const std::string& role) const;
  std::optional<Screenshot> capture(int x, int y, int width, int height) const;
  // The picture of an area once two taken `interval` apart agree (a page has finished drawing), or the last
  // one taken when `bound` ran out first.
  std::optional<Screenshot> still_capture(
      int x, int y, int width, int height, std::chrono::milliseconds bound,
      std::chrono::milliseconds interval = std::chrono::milliseconds(500)) const;

 private:
  XSession() = default;
  std::string display_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> openbox_;
  std::unique_ptr<ChildProcess> session_bus_;
  std::string session_bus_address_;
  void* x_ = nullptr;  // Display*
};

// Two 1920x1080 monitors side by side on a 3840x1080 screen, the left one primary.
inline const std::vector<std::vector<std::string>> kTwoMonitorsSideBySide = {
    {"*LEFT", "1920/508x1080/286+0+0", "screen"}, {"RIGHT", "1920/508x1080/286+1920+0", "none"}};

// Under CI=true a test whose tool is missing fails instead of skipping.
bool running_in_ci();

// Sets the sanitizer's allocation stacks for a program whose accessibility a test reads (the control driver
// or the probe). GTK's accessibility bridge keeps GLib copies of what it hands the reader for the life of the
// process; GLib has no frame pointers, so only the slow unwinder reaches the bridge's frame behind g_malloc,
// which tests/lsan.supp names. That frame comes fourth of those a report shows (the sanitizer's own two are
// not shown): eight leave room for a deeper path inside the bridge and still show where a leak of the
// program's own was made, and cost far less than the default thirty, since the slow unwinder pays for every
// frame of every allocation the program makes (twelve cost a tenth more of the program's CPU).
void unwind_accessibility_leaks(std::map<std::string, std::string>& environment);

// Waits until the window of `role` is viewable or `program` has ended, whichever comes first; false when the
// bound passed before either. A test then asks whether the program still runs.
bool wait_for_window_or_exit(const XSession& session, const std::string& role, ChildProcess& program,
                             std::chrono::milliseconds bound);

}  // namespace tavolet::test_support::x
