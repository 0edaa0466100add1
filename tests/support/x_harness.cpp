/*
 * Runs and watches a throwaway X desktop and the programs on it. XSession::start makes a temporary
 * folder, starts Xvfb and reads the display number it picked, then starts the optional bus, opens
 * its own X connection and starts the optional window manager. Each of these steps feeds
 * environment(), so a child sees what was ready when it was started. ChildProcess wraps one
 * spawned pid and remembers its exit status, while poll_until is the bounded wait under nearly
 * every check here. Window searches and screenshots go through the session's single X connection,
 * and the destructor takes everything down in reverse dependency order.
 */
#include "support/x_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

#ifndef TAVOLET_XVFB_PATH
#define TAVOLET_XVFB_PATH ""
#endif
#ifndef TAVOLET_OPENBOX_PATH
#define TAVOLET_OPENBOX_PATH ""
#endif
#ifndef TAVOLET_DBUS_DAEMON_PATH
#define TAVOLET_DBUS_DAEMON_PATH ""
#endif

namespace tavolet::test_support::x {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Callers may pass a null `error` when they do not want the reason, so the text is dropped then.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Windows come and go while we look: an error about one of them is not a failure of the test process.
int ignore_x_errors(Display*, XErrorEvent*) {
  // Xlib ignores the value; what counts is that the handler returns at all, because the default
  // one ends the process. The failed call then reports through its own result, which the code
  // below checks.
  return 0;
}

// A pid of -1 marks a failed start, and only then does `error` hold text.
struct SpawnedPid {
  pid_t pid = -1;
  std::string error;
};

// posix_spawn with stdin from /dev/null, stdout and stderr appended to `output`, and optionally one more
// descriptor handed to the child under a fixed number.
SpawnedPid spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 const fs::path& output, int pass_fd = -1, int as_fd = -1) {
  SpawnedPid result;
  std::vector<char*> args;
  // posix_spawn takes char* const[] for historical reasons but does not write to the strings, so
  // the cast is harmless. The pointers borrow from `argv`, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // All strings are built before the first pointer is taken: a push_back that reallocates would
  // move short strings and leave earlier pointers dangling.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Append mode lets several runs share one log, as the xrandr calls of set_monitors do. The file
  // actions run in the order they were added, so stderr is copied from stdout only after this
  // open.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The copy made by dup2 does not carry close-on-exec, so the child keeps `as_fd` even though the
  // descriptor it came from closes at exec.
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, as_fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a stray signal to ours does not reach it and the reverse.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means that the child's own pid becomes its group id.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask is inherited across exec. Starting from an empty one keeps a signal the test
  // blocks, such as SIGTERM, from being blocked in the child too.
  posix_spawnattr_setsigmask(&attributes, &none);
  // The program path is taken as given, with no search through PATH. Errors come back as the
  // return value and not through errno, hence strerror(rc).
  int rc = posix_spawn(&result.pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    result.pid = -1;
    result.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
  }
  return result;
}

// mkdir fails on a name that exists, so success proves the folder is new and ours; mode 0700 keeps
// other users out. A clash draws another random number, and after 100 failures the answer is an
// empty path.
fs::path make_root() {
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("tavolet-x-" + std::to_string(getpid()) + "-" +
                                                      std::to_string(device() % 1000000000u));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
  }
  return {};
}

// Answers an empty string when the property is missing, has another type or cannot be read. The
// length 1024 counts 32-bit units, so at most 4096 bytes are fetched and a longer value is cut.
std::string text_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    // Format 8 means `count` is a number of bytes; for 16 or 32 it would count larger items.
    if (actual != None && format == 8) value.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return value;
}

// Lists each window before its descendants. Root's children are at depth 0 and the walk stops past
// depth 4, so five levels are seen, enough to look inside a window manager's frames. A window that
// vanished during the walk makes XQueryTree fail and just ends its branch.
void collect(Display* display, Window window, std::vector<Window>& out, int depth) {
  if (depth > 4) return;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    out.push_back(children[i]);
    collect(display, children[i], out, depth + 1);
  }
  if (children) XFree(children);
}

}  // namespace

// A process that is gone, or whose maps may not be read, gives no lines and so answers false.
bool maps_library(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

std::vector<ProcessStat> process_stats() {
  std::vector<ProcessStat> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes; the rest are files such as "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
      continue;  // it ended between the listing and the read
    }
    // "pid (command) state parent ...": the command may hold spaces and parentheses, its last ")" ends it.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessStat process;
    int parent = 0;
    // Scanning starts after the last ")", so nothing in the command can shift the fields. An entry
    // without both a state and a parent is left out.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &process.state, &parent) != 2) continue;
    process.pid = pid_t(std::atoi(name.c_str()));
    process.parent = pid_t(parent);
    // For "42 (a) b) S 1" the first "(" is at 3 and the last ")" at 8, so four characters from 4
    // give the command "a) b".
    process.command = stat.substr(open + 1, close - open - 1);
    out.push_back(std::move(process));
  }
  return out;
}

// Works from one snapshot of parent links, so a process started after it is not counted. A process
// whose smaps_rollup cannot be read adds nothing to the sum.
long process_tree_pss_kb(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
  for (const auto& process : process_stats()) parents.push_back({process.pid, process.parent});
  std::vector<pid_t> tree{root};
  // `tree` grows while it is walked, which is why this goes by index: push_back would invalidate
  // iterators. With root 10 and the pairs (20, 10) and (30, 20), the first round adds 20 and the
  // second adds 30. A process has one parent, so it is added once.
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (auto [pid, parent] : parents)
      if (parent == tree[i]) tree.push_back(pid);
  long kb = 0;
  for (pid_t pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long value = 0;
    // The colon in the pattern keeps out the finer lines such as "Pss_Anon:", which would count
    // memory twice.
    for (std::string line; std::getline(in, line);)
      if (std::sscanf(line.c_str(), "Pss: %ld kB", &value) == 1) kb += value;
  }
  return kb;
}

// `done` runs at least once, even with a bound of zero. The bound limits when polling stops, not
// how long one call of `done` may take.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds bound,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (done()) return true;
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
}

bool running_in_ci() {
  // Only the exact text "true" counts; "1" or "TRUE" does not.
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

// The constructor is private, so the object exists only for a process that was really started, and
// it owns the duty to reap that pid.
std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& environment,
                                                  const fs::path& output, std::string* error) {
  auto spawned = spawn(argv, environment, output);
  if (spawned.pid < 0) {
    set_error(error, spawned.error);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(spawned.pid, output));
}

ChildProcess::~ChildProcess() {
  // The test for a positive pid matters because kill() takes 0 and negative numbers as whole
  // process groups. The wait after the kill reaps the child, so that no zombie stays behind in the
  // test process.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_for_exit(10s);
  }
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds bound) {
  // A child can be reaped only once, and its pid may then go to another process. The remembered
  // status answers every later call without touching the pid again.
  if (status_) return status_;
  poll_until(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          // A process that called exit(3) gives 3; one ended by SIGKILL (9) gives 137.
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        // An error from waitpid ends the polling at once, since waiting longer would not bring a
        // status; the answer is then empty.
        return r < 0;
      },
      bound, 10ms);
  return status_;
}

bool ChildProcess::running() {
  // A zero bound looks without sleeping. The look also reaps a child that has ended and stores its
  // status.
  return !wait_for_exit(0ms).has_value();
}

void ChildProcess::signal(int number) {
  // Once the status is known the pid is no longer ours, and a signal could hit an unrelated
  // process.
  if (!status_) ::kill(pid_, number);
}

std::string ChildProcess::output() const {
  // Reads the file from the start each time, so it also holds what earlier processes appended to
  // the same path.
  std::ifstream in(output_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t Screenshot::distinct_colours() const {
  // One bit per 24-bit colour: tests ask this of whole screens in a poll, and a set of colours cost seconds
  // of CPU per screen in the sanitized build, which a two-core machine pays in every desktop test.
  std::vector<std::uint64_t> seen((std::size_t{1} << 24) / 64);
  std::uint64_t* bits = seen.data();
  std::size_t count = 0;
  // Rounded down to whole pixels, because the loop steps by 3 and stops only when it meets `end`
  // exactly.
  const std::uint8_t* end = rgb.data() + rgb.size() / 3 * 3;
  for (const std::uint8_t* pixel = rgb.data(); pixel != end; pixel += 3) {
    const std::uint32_t colour = std::uint32_t(pixel[0]) << 16 | std::uint32_t(pixel[1]) << 8 | pixel[2];
    // The upper 18 bits of the colour pick the word and the lower 6 the bit in it. The pixel (0,
    // 1, 2) is colour 258, so word 4, bit 2.
    std::uint64_t& word = bits[colour >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (colour & 63);
    if (!(word & bit)) {
      word |= bit;
      ++count;
    }
  }
  return count;
}

bool Screenshot::write_ppm(const fs::path& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << ' ' << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return out.good();
}

// Any early return destroys the half-built session, and its destructor ends whatever was started
// so far and removes the folder. Children and paths are therefore stored in the session as soon as
// they exist.
std::unique_ptr<XSession> XSession::start(const XSessionOptions& options, std::string* error) {
  const std::string xvfb = TAVOLET_XVFB_PATH;
  if (xvfb.empty() || !fs::exists(xvfb)) {
    set_error(error, "Xvfb not found (TAVOLET_XVFB_PATH)");
    return nullptr;
  }
  std::unique_ptr<XSession> session(new XSession());
  session->root_ = make_root();
  if (session->root_.empty()) {
    set_error(error, "cannot create a temporary folder");
    return nullptr;
  }
  session->home_ = session->root_ / "home";
  // The empty entry makes HOME itself.
  for (const char* sub : {"", ".config", ".local/share", ".local/state", ".cache"})
    fs::create_directories(session->home_ / sub);
  ::mkdir((session->root_ / "runtime").c_str(), 0700);

  int fds[2];
  // Close-on-exec keeps both ends out of other children; a stray copy of the write end would hide
  // the server's death from the read below.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    set_error(error, "pipe failed");
    return nullptr;
  }
  // The child sees the write end as descriptor 9; make sure ours is some other number.
  int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // With -displayfd the server picks a free display number and writes it to that descriptor, so
  // test processes running side by side do not clash. With -noreset it does not reset when its
  // last client leaves.
  auto spawned = spawn({xvfb, "-displayfd", "9", "-noreset", "-nolisten", "tcp", "-screen", "0", screen},
                       {{"PATH", "/usr/bin:/bin"}}, session->root_ / "xvfb.log", write_end, 9);
  ::close(write_end);
  if (spawned.pid < 0) {
    ::close(fds[0]);
    set_error(error, spawned.error);
    return nullptr;
  }
  session->xvfb_.reset(new ChildProcess(spawned.pid, session->root_ / "xvfb.log"));

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The newline marks the number as complete, since a read may deliver only part of it. The 200 ms
  // poll lets the deadline be checked while nothing arrives.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char buffer[32];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      // Zero means that no write end is open any more. Ours was closed after the spawn, so a
      // server that dies early ends the wait here and not after 60 seconds.
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    set_error(error, "Xvfb did not report its display: " + session->xvfb_->output());
    return nullptr;
  }
  // The text "99\n" becomes ":99". environment() hands this on as DISPLAY, so no client may be
  // started before this line.
  session->display_ = ":" + number.substr(0, number.find('\n'));

  if (options.accessibility_bus) {
    const std::string daemon = TAVOLET_DBUS_DAEMON_PATH;
    if (daemon.empty() || !fs::exists(daemon)) {
      set_error(error, "dbus-daemon not found (TAVOLET_DBUS_DAEMON_PATH)");
      return nullptr;
    }
    const auto socket = session->root_ / "session-bus";
    const std::string address = "unix:path=" + socket.string();
    session->session_bus_ = ChildProcess::start(
        {daemon, "--session", "--nofork", "--nopidfile", "--address=" + address}, session->environment(),
        session->root_ / "session-bus.log", error);
    if (!session->session_bus_) return nullptr;
    // The daemon creates the socket file itself, so its appearance shows that clients have an
    // address to connect to.
    if (!poll_until([&] { return fs::exists(socket); }, 10s)) {
      set_error(error, "the session bus did not start: " + session->session_bus_->output());
      return nullptr;
    }
    // Set only once the bus is up: environment() switches to the accessibility variables when this
    // is not empty, so the daemon itself was started without them and openbox gets them.
    session->session_bus_address_ = address;
  }

  // The handler is global to the process, so it covers every X connection the test opens, not just
  // this one.
  XSetErrorHandler(ignore_x_errors);
  Display* display = XOpenDisplay(session->display_.c_str());
  if (!display) {
    set_error(error, "cannot open display " + session->display_);
    return nullptr;
  }
  // From here the destructor closes the connection, also on the early returns below.
  session->x_ = display;

  if (options.window_manager) {
    const std::string openbox = TAVOLET_OPENBOX_PATH;
    if (openbox.empty() || !fs::exists(openbox)) {
      set_error(error, "openbox not found (TAVOLET_OPENBOX_PATH)");
      return nullptr;
    }
    session->openbox_ =
        ChildProcess::start({openbox}, session->environment(), session->root_ / "openbox.log", error);
    if (!session->openbox_) return nullptr;
    // The False makes the server create the atom if it is not known yet, so the value is good
    // before openbox has run.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    bool ready = poll_until(
        [&] {
          Atom actual = None;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* data = nullptr;
          // A window manager that follows EWMH puts this property on the root window, naming one
          // window of its own, so a count of 1 means that it has taken over.
          bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                          &actual, &format, &count, &after, &data) == Success &&
                       count == 1;
          if (data) XFree(data);
          return found;
        },
        30s);
    if (!ready) {
      set_error(error, "openbox did not announce itself: " + session->openbox_->output());
      return nullptr;
    }
  }
  return session;
}

XSession::~XSession() {
  // Our connection closes while the server still runs. The children then end as clients before the
  // server they depend on, each with up to 10 seconds to leave by itself before SIGKILL.
  if (x_) XCloseDisplay(static_cast<Display*>(x_));
  for (auto* child : {openbox_.get(), session_bus_.get(), xvfb_.get()}) {
    if (!child) continue;
    child->signal(SIGTERM);
    if (!child->wait_for_exit(10s)) child->signal(SIGKILL);
  }
  // Destroying a ChildProcess reaps it if that has not happened yet, so all of them are dealt with
  // before the folder holding their logs and socket is removed.
  openbox_.reset();
  session_bus_.reset();
  xvfb_.reset();
  // With an error code remove_all reports a failure instead of throwing, which would end the
  // program from a destructor.
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

bool XSession::set_monitors(const std::string& xrandr, const std::vector<std::vector<std::string>>& monitors,
                            std::string* error) const {
  // The calls run one after the other and stop at the first failure; monitors already set stay
  // set.
  for (const auto& monitor : monitors) {
    std::vector<std::string> args{xrandr, "--setmonitor"};
    args.insert(args.end(), monitor.begin(), monitor.end());
    std::string why;
    auto run = ChildProcess::start(args, environment(), root_ / "xrandr.log", &why);
    if (!run) {
      if (error) *error = why;
      return false;
    }
    // An empty optional compares unequal to 0, so a timeout takes this branch along with a
    // non-zero exit, and the message tells them apart. A hung xrandr is killed when `run` goes out
    // of scope.
    if (const auto status = run->wait_for_exit(std::chrono::seconds(10)); status != 0) {
      if (error)
        *error = (status ? "xrandr --setmonitor answered " + std::to_string(*status) : std::string("xrandr hung")) +
                 ": " + run->output();
      return false;
    }
  }
  return true;
}

void unwind_accessibility_leaks(std::map<std::string, std::string>& environment) {
  // Appended after the caller's own options, since the sanitizer lets a later setting win over an
  // earlier one. The leading colon separates them, and operator[] makes the entry if there was
  // none.
  environment["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0:malloc_context_size=8";
}

std::map<std::string, std::string> XSession::environment() const {
  // Starts empty and not from the test's own environment, so a variable that is not set below,
  // such as the developer's own session bus address, does not leak into a child.
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  // The sanitizers' settings reach the program under test as they reach the test.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "CI"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  env["DISPLAY"] = display_;
  env["HOME"] = home_.string();
  env["XDG_CONFIG_HOME"] = (home_ / ".config").string();
  env["XDG_DATA_HOME"] = (home_ / ".local/share").string();
  env["XDG_STATE_HOME"] = (home_ / ".local/state").string();
  env["XDG_CACHE_HOME"] = (home_ / ".cache").string();
  env["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  if (session_bus_address_.empty()) {
    // Tells GTK's accessibility bridge not to load, as there is no session bus here for it to use.
    env["NO_AT_BRIDGE"] = "1";
  } else {
    env["DBUS_SESSION_BUS_ADDRESS"] = session_bus_address_;
    env["GTK_A11Y"] = "atspi";
  }
  // As most of our users run it: GTK then takes its XIM input method and other font paths than under C.
  env["LANG"] = "zh_CN.UTF-8";
  return env;
}

std::vector<XWindowInfo> XSession::windows(bool with_role_only) const {
  auto* display = static_cast<Display*>(x_);
  std::vector<XWindowInfo> found;
  if (!display) return found;
  const Window root = DefaultRootWindow(display);
  const Atom role = XInternAtom(display, "WM_WINDOW_ROLE", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  std::vector<Window> all;
  collect(display, root, all, 0);
  for (Window w : all) {
    XWindowInfo info;
    info.id = w;
    info.role = text_property(display, w, role, XA_STRING);
    info.title = text_property(display, w, net_name, utf8);
    // Older clients set only WM_NAME, which is read here just when its type is STRING.
    if (info.title.empty()) info.title = text_property(display, w, XA_WM_NAME, XA_STRING);
    // A window with a role is kept in either mode. One without a role is kept only when
    // `with_role_only` is false and it has a title, which drops frames and helper windows that
    // have neither.
    if (info.role.empty() && (with_role_only || info.title.empty())) continue;
    XWindowAttributes attributes;
    // The window may have been closed since the tree was read.
    if (!XGetWindowAttributes(display, w, &attributes)) continue;
    info.viewable = attributes.map_state == IsViewable;
    info.width = attributes.width;
    info.height = attributes.height;
    Window child = 0;
    // The position in `attributes` is relative to the parent, which may be a frame. Translating
    // the window's own corner gives root coordinates: a client at (1, 20) in a frame at (100, 50)
    // comes out at (101, 70).
    XTranslateCoordinates(display, w, root, 0, 0, &info.x, &info.y, &child);
    found.push_back(std::move(info));
  }
  return found;
}

std::optional<XWindowInfo> XSession::window_by_role(const std::string& role) const {
  // The first match in tree order wins, and it may be a window that is not viewable; callers that
  // need it on screen check that themselves.
  for (auto& w : windows())
    if (w.role == role) return w;
  return std::nullopt;
}

std::optional<Screenshot> XSession::capture(int x, int y, int width, int height) const {
  auto* display = static_cast<Display*>(x_);
  if (!display || width <= 0 || height <= 0) return std::nullopt;
  // Reads the root window, so the picture shows what is on screen there, including other windows
  // that cover the area. An area that reaches beyond the screen is an X error, which ends as a
  // null image and an empty answer.
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Screenshot shot{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  std::uint8_t* out = shot.rgb.data();
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
      image->green_mask == 0xff00 && image->blue_mask == 0xff) {
    // The depth-24 layout Xvfb serves: read the bytes in place, which costs a fraction of XGetPixel per pixel
    // (a poll over a 4K screen called it eight million times).
    for (int row = 0; row < height; ++row) {
      // Rows are found through bytes_per_line, as a row may be padded beyond width * 4 bytes.
      const auto* in = reinterpret_cast<const std::uint8_t*>(image->data) +
                       static_cast<std::size_t>(row) * static_cast<std::size_t>(image->bytes_per_line);
      for (int col = 0; col < width; ++col, in += 4, out += 3) {
        // Least significant byte first puts blue in front: pixel 0x112233 lies in memory as 33 22
        // 11 and a fourth unused byte, and comes out as 11 22 33.
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
    }
  } else {
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col, out += 3) {
        // XGetPixel copes with other pixel sizes and byte orders, at the price of a call per
        // pixel.
        const unsigned long pixel = XGetPixel(image, col, row);
        out[0] = static_cast<std::uint8_t>((pixel & image->red_mask) >> 16);
        out[1] = static_cast<std::uint8_t>((pixel & image->green_mask) >> 8);
        out[2] = static_cast<std::uint8_t>(pixel & image->blue_mask);
      }
    }
  }
  XDestroyImage(image);
  return shot;
}

std::optional<Screenshot> XSession::still_capture(int x, int y, int width, int height,
                                                  std::chrono::milliseconds bound,
                                                  std::chrono::milliseconds interval) const {
  std::optional<Screenshot> shot;
  poll_until(
      [&] {
        auto now = capture(x, y, width, height);
        // Compared before `shot` is replaced. The first picture has nothing to agree with, so at
        // least two are taken, and a failed capture clears `shot` so that the comparison starts
        // afresh.
        const bool still = now && shot && now->rgb == shot->rgb;
        shot = std::move(now);
        return still;
      },
      bound, interval);
  return shot;
}

bool wait_for_window_or_exit(const XSession& session, const std::string& role, ChildProcess& program,
                             std::chrono::milliseconds bound) {
  return poll_until(
      [&] {
        // A program maps its window some time after creating it, so finding the role is not
        // enough. Asking whether the program runs also reaps it when it has ended, which leaves
        // its exit status ready for the test.
        auto window = session.window_by_role(role);
        return (window && window->viewable) || !program.running();
      },
      bound);
}

}  // namespace tavolet::test_support::x
