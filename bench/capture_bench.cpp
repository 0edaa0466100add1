// The capture's speed on a private Xvfb, each figure a median beside the raw XShmGetImage of the same size
// measured in the same run: the grab plus PNG encode of one 1080p and one 4K monitor (what a frozen frame
// costs), and, with the real program under openbox on a warm pool, the time from the capture shortcut to
// every overlay shown (mapped), and to its dimmed frame painted on the screen, on one 1920 x 1080 monitor and
// on two, and on one 3840 x 2160 monitor. Goal: the overlays within 100 ms of the key. Each run's desktop is
// a colour far from the last run's, and a run whose first picture after the key is not its own dimmed frame
// (the previous capture's, or black) is counted; the memory of the program with its web processes is
// measured before the first capture and 30 s after the last.
// Beside each hot-key figure: the X server's own processor time for one capture (which the machine's load
// does not stretch, unlike the latency) and the load average. TAVOLET_BENCH_MONITORS=1, 2 or 4k runs only
// that hot-key part, TAVOLET_BENCH_NO_FRAMES=1 leaves out the frame grabs,
// TAVOLET_BENCH_WALLPAPER=a.png:b.png shows pictures on the desktop, one a run (a photograph compresses to
// megabytes where the flat desktop gives a few kilobytes), and TAVOLET_BENCH_PROGRAM=path measures another
// build of the program beside this one.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "platform/linux/x11/screen_capture_x11.h"
#include "support/x_harness.h"
#include "support/x_input.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#undef Status

namespace {
using namespace tavolet;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::XSession;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_average() {
  char text[64] = {0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string out(text);
  if (auto space = out.find(' '); space != std::string::npos) out.resize(space);
  return out;
}

// The raw shared-memory read of a region, nothing else.
double raw_shm_ms(Display* display, int width, int height, int runs) {
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, 0), DefaultDepth(display, 0), ZPixmap,
                                  nullptr, &info, width, height);
  info.shmid = shmget(IPC_PRIVATE, image->bytes_per_line * image->height, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(display, &info);
  XSync(display, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
    times.push_back(ms(Clock::now() - start));
  }
  XShmDetach(display, &info);
  XDestroyImage(image);
  shmdt(info.shmaddr);
  return median(times);
}

void frames() {
  std::string error;
  auto session = XSession::start({.width = 3840, .height = 2160}, &error);
  if (!session) {
    std::fprintf(stderr, "no X server: %s\n", error.c_str());
    return;
  }
  Display* display = XOpenDisplay(session->display().c_str());
  auto screen = platform::x11::open_screen_capture(session->display(), 0);
  if (!display || !screen) return;
  // Something to encode: a gradient desktop (a flat one compresses to nothing).
  XImage* fill = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0, nullptr, 3840, 2160, 32, 0);
  fill->data = static_cast<char*>(std::malloc(std::size_t(fill->bytes_per_line) * 2160));
  for (int y = 0; y < 2160; ++y)
    for (int x = 0; x < 3840; ++x)
      XPutPixel(fill, x, y, ((x * 7) & 0xff) << 16 | ((y * 3) & 0xff) << 8 | ((x ^ y) & 0xff));
  XPutImage(display, DefaultRootWindow(display), DefaultGC(display, 0), fill, 0, 0, 0, 0, 3840, 2160);
  XSync(display, False);
  XDestroyImage(fill);
  auto monitors = (*screen)->list_monitors();
  if (!monitors || monitors->empty()) return;
  for (auto [width, height] : {std::pair{1920u, 1080u}, std::pair{3840u, 2160u}}) {
    constexpr int kRuns = 15;
    std::vector<double> snapshot;
    std::size_t encoded = 0;
    for (int i = 0; i < kRuns; ++i) {
      capture::CaptureRequest request{"bench",
                                      capture::monitor_id_text((*monitors)[0].handle),
                                      "x",
                                      {},
                                      {0, 0, width, height},
                                      {0, 0, width, height},
                                      false};
      const auto start = Clock::now();
      auto frame = capture::capture_monitor_snapshot(**screen, request, *monitors, {});
      snapshot.push_back(ms(Clock::now() - start));
      if (frame) encoded = frame->image->size();
    }
    std::printf(
        "grab+png %ux%u: median %.1f ms (png %zu bytes; load %s); raw XShmGetImage %ux%u: median %.2f ms\n",
        width, height, median(snapshot), encoded, load_average().c_str(), width, height,
        raw_shm_ms(display, int(width), int(height), kRuns));
  }
  XCloseDisplay(display);
}

// The processor time the bench's X server has used so far, in milliseconds (from the scheduler's account).
double server_cpu_ms() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    FILE* f = std::fopen((entry.path() / "stat").c_str(), "r");
    if (!f) continue;
    int pid = 0, parent = 0;
    char command[64] = {0}, state = 0;
    const bool ours = std::fscanf(f, "%d (%63[^)]) %c %d", &pid, command, &state, &parent) == 4 &&
                      parent == getpid() && std::string_view(command) == "Xvfb";
    std::fclose(f);
    if (!ours) continue;
    unsigned long long run_ns = 0;
    if (FILE* account = std::fopen((entry.path() / "schedstat").c_str(), "r")) {
      if (std::fscanf(account, "%llu", &run_ns) != 1) run_ns = 0;
      std::fclose(account);
    }
    return double(run_ns) / 1e6;
  }
  return 0;
}

// The resident set of a process, in kB (0 when it cannot be read).
long resident_kb(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// The resident part of the program's SysV shared-memory mappings, in kB: the grab's own segment and the
// drawing library's segments for putting window contents on the X server.
long shared_segments_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool segment = false;
  long kb = 0;
  while (std::getline(in, line)) {
    const std::string first = line.substr(0, line.find(' '));
    long value = 0;
    // A mapping's own line ("start-end perms offset dev inode name") starts what its attributes describe.
    if (!first.empty() && first.back() != ':')
      segment = line.find(" /SYSV") != std::string::npos;
    else if (segment && std::sscanf(line.c_str(), "Rss: %ld kB", &value) == 1)
      kb += value;
  }
  return kb;
}

// Where a capture's time went, from the program's own records: the median milliseconds from the start to the
// frames frozen (grab and encode), and to every page ready (its frame taken and decoded), over the runs.
std::string time_split(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line;
  std::vector<double> frozen, ready;
  auto elapsed = [](const std::string& text) {
    const auto at = text.rfind("elapsed_ms:");
    return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + 11);
  };
  while (std::getline(in, line)) {
    if (line.find("action:prepare_frozen_frames;status:success") != std::string::npos)
      frozen.push_back(elapsed(line));
    if (line.find("action:session_overlays_ready;status:success") != std::string::npos)
      ready.push_back(elapsed(line));
  }
  char text[200];
  std::snprintf(
      text, sizeof text,
      "from the start: frames frozen (grab + PNG) at a median %.0f ms, every page ready (frame taken and "
      "decoded) at %.0f ms, over %zu captures",
      median(frozen), median(ready), ready.size());
  return text;
}

// The program's memory map with each mapping's resident size, kept beside the logs for reading where memory
// went (files in /proc report no size, so the text is copied as read).
void keep_memory_map(pid_t pid, const std::string& name) {
  const char* keep = std::getenv("TAVOLET_BENCH_KEEP_LOGS");
  if (!keep) return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ofstream out(std::string(keep) + "/smaps-" + name);
  out << in.rdbuf();
}

// The same colour dimmed by the overlay's 45 % black, each channel within a step of rounding.
bool dimmed_from(unsigned long seen, unsigned long desktop) {
  for (int shift : {0, 8, 16}) {
    const long want = long(((desktop >> shift) & 0xFF) * 141 + 128) >> 8;
    const long got = long((seen >> shift) & 0xFF);
    if (got - want > 2 || want - got > 2) return false;
  }
  return true;
}

// Desktops far apart from run to run, so that a frame of another run can never pass for this one's.
constexpr unsigned long kDesktops[] = {0x3060A0, 0xC04020, 0x20A040, 0xD0C030, 0x8030C0, 0x30C0C0, 0xF08090};

void hot_key(int monitors, unsigned width = 1920, unsigned height = 1080) {
  std::string error;
  auto session = XSession::start(
      {.window_manager = true, .width = int(width) * monitors, .height = int(height)}, &error);
  if (!session) return;
  auto environment = session->environment();
  // The pages' console in the program's log, for reading where a slow run spent its time.
  if (std::getenv("TAVOLET_WEB_CONSOLE")) environment["TAVOLET_WEB_CONSOLE"] = "1";
  if (monitors == 2)
    for (const auto& args : {std::vector<std::string>{"/usr/bin/xrandr", "--setmonitor", "*LEFT",
                                                      "1920/508x1080/286+0+0", "screen"},
                             std::vector<std::string>{"/usr/bin/xrandr", "--setmonitor", "RIGHT",
                                                      "1920/508x1080/286+1920+0", "none"}}) {
      auto run = ChildProcess::start(args, environment, session->root() / "xrandr.log");
      if (run) (void)run->wait_for_exit(10s);
    }
  // Pictures for the desktop, one after the other from run to run ("a.png:b.png").
  std::vector<std::string> wallpapers;
  if (const char* list = std::getenv("TAVOLET_BENCH_WALLPAPER"))
    for (std::string_view rest = list; !rest.empty();) {
      const auto colon = rest.find(':');
      wallpapers.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  auto show_wallpaper = [&](std::size_t run) {
    if (wallpapers.empty()) return;
    auto shown =
        ChildProcess::start({"/usr/bin/display", "-window", "root", wallpapers[run % wallpapers.size()]},
                            environment, session->root() / "wallpaper.log");
    if (shown) (void)shown->wait_for_exit(20s);
  };
  show_wallpaper(0);
  const char* other = std::getenv("TAVOLET_BENCH_PROGRAM");
  // As at log-in: a start by hand would open the workbench over the desktop the bench samples.
  auto program = ChildProcess::start({other ? other : TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  if (!program || !test_support::x::wait_for_window_or_exit(*session, "pet", *program, 120s)) {
    std::fprintf(stderr, "capture bench: the program did not show its pet: %s\n", error.c_str());
    return;
  }
  test_support::x::XInput input(session->display());
  Display* display = XOpenDisplay(session->display().c_str());
  auto shown = [&](bool viewable) {
    int count = 0;
    for (const auto& w : session->windows())
      if (w.role.starts_with("capture-warm-") && w.viewable == viewable) ++count;
    return count == monitors;
  };
  // The overlays' own X windows, found while the pool is idle; during a run only their map state is asked
  // for, one cheap request each. A walk of the whole window tree (hundreds of requests for the program's
  // many windows) would take tens of milliseconds a pass and hold up the very server it measures.
  auto overlays = [&] {
    std::vector<::Window> ids;
    for (const auto& w : session->windows())
      if (w.role.starts_with("capture-warm-") && !w.viewable) ids.push_back(::Window(w.id));
    return ids;
  };
  auto viewable = [&](const std::vector<::Window>& ids) {
    for (::Window id : ids) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, id, &attributes) || attributes.map_state != IsViewable) return false;
    }
    return true;
  };
  // The desktop as the user sees it: a flat colour, unless a picture was asked for. The overlays' first paint
  // is seen on the screen itself, at a point of each monitor away from the pointer: the desktop's pixel there
  // turns into the dimmed frozen frame. Black on the way means the window was on the screen before its page
  // had painted.
  // Each run's desktop a shade of its own, so that no run's frame is one the page has seen before.
  auto paint_desktop = [&](int run) {
    if (!wallpapers.empty()) return show_wallpaper(std::size_t(run));
    XSetWindowBackground(display, DefaultRootWindow(display), kDesktops[run % std::size(kDesktops)]);
    XClearWindow(display, DefaultRootWindow(display));
    XSync(display, False);
  };
  auto pixel_at = [&](int x, int y) -> unsigned long {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  };
  std::vector<std::pair<int, int>> samples;
  for (int m = 0; m < monitors; ++m)
    samples.push_back({m * int(width) + int(width) * 3 / 4, int(height) * 3 / 4});
  std::vector<double> times, server, painted;
  int black_runs = 0, stale_runs = 0;
  long tree_before = 0;
  bool first_black = false;
  double first_painted = 0;
  long resident_before = 0, shared_before = 0;
  auto any_capture_shown = [&] {
    for (const auto& w : session->windows())
      if (w.role.starts_with("capture-") && w.viewable) return true;
    return false;
  };
  // The window manager hands the focus over just after the map: an Escape sent at once could reach the
  // window below, so the cancel waits, and is pressed again while an overlay stays up.
  auto cancel = [&] {
    for (int press = 0; press < 5 && any_capture_shown(); ++press) {
      std::this_thread::sleep_for(300ms);
      input.chord({XK_Escape});
      poll_until([&] { return !any_capture_shown(); }, 2s);
    }
  };
  // A pooled window whose page did not report within its 5 s (a heavily loaded machine) leaves the pool one
  // short until the next capture ends: one unmeasured capture, on windows of its own, fills it again.
  int refills = 0;
  for (int run = 0; run < 7;) {
    // A warm pool: the hidden windows are there and their pages have had time to report.
    const bool warm = poll_until([&] { return shown(false); }, 15s);
    if (warm) std::this_thread::sleep_for(1500ms);
    const auto ids = overlays();
    if (!warm || ids.size() != std::size_t(monitors)) {
      if (++refills > 5) {
        std::fprintf(stderr, "capture bench: the pool stayed short of %d warm windows\n", monitors);
        break;
      }
      input.chord({XK_Control_L, XK_Shift_L, XK_a});
      poll_until(any_capture_shown, 10s);
      cancel();
      continue;
    }
    if (run == 0) {
      // Settled first: what the program frees on its own a while after its start is not the capture's.
      std::this_thread::sleep_for(15s);
      resident_before = resident_kb(program->pid());
      tree_before = test_support::x::process_tree_pss_kb(program->pid());
      shared_before = shared_segments_kb(program->pid());
      keep_memory_map(program->pid(), "before-" + std::to_string(monitors));
    }
    paint_desktop(run + refills * 7);
    std::vector<unsigned long> before;
    for (auto [x, y] : samples) before.push_back(pixel_at(x, y));
    const double server_before = server_cpu_ms();
    const auto start = Clock::now();
    input.chord({XK_Control_L, XK_Shift_L, XK_a});
    if (!poll_until([&] { return viewable(ids); }, 10s, 1ms)) {
      // A pool whose pages had not all reported yet is passed over by the capture, which makes windows of
      // its own: that run was not one of a warm pool and is not counted. (Asked only here: a walk of the
      // whole window tree while measuring would slow the server being measured.)
      bool passed_over = false;
      for (const auto& w : session->windows())
        if (w.role.starts_with("capture-") && !w.role.starts_with("capture-warm-") && w.viewable)
          passed_over = true;
      if (!passed_over || ++refills > 5) {
        std::fprintf(stderr, "capture bench: run %d: the overlays were not shown within 10 s\n", run + 1);
        break;
      }
      cancel();
      continue;
    }
    times.push_back(ms(Clock::now() - start));
    server.push_back(server_cpu_ms() - server_before);
    bool black = false, stale = false;
    // The colours each monitor's sample point went through, for reading what a black run showed.
    std::vector<std::vector<std::pair<unsigned long, double>>> seen(samples.size());
    std::vector<bool> changed(samples.size(), false);
    const bool drawn = poll_until(
        [&] {
          bool all = true;
          for (std::size_t i = 0; i < samples.size(); ++i) {
            const unsigned long now = pixel_at(samples[i].first, samples[i].second);
            if (seen[i].empty() || seen[i].back().first != now)
              seen[i].push_back({now, ms(Clock::now() - start)});
            if (now == 0 && before[i] != 0) black = true;
            // The first picture other than the desktop must be this run's frame, dimmed.
            if (now != before[i] && !changed[i]) {
              changed[i] = true;
              if (now != 0 && !dimmed_from(now, before[i])) stale = true;
            }
            if (now == before[i] || now == 0) all = false;
          }
          return all;
        },
        5s, 1ms);
    if (drawn) painted.push_back(ms(Clock::now() - start));
    if (std::getenv("TAVOLET_BENCH_VERBOSE")) {
      std::printf("run %d: desktop %06lx, shown %.1f ms, then", run + 1, before[0], times.back());
      for (std::size_t i = 0; i < seen.size(); ++i) {
        std::printf("%s", i ? "; monitor 2:" : "");
        for (auto [colour, at] : seen[i]) std::printf(" %06lx at %.1f ms", colour, at);
      }
      std::printf("\n");
    }
    if (black) ++black_runs;
    if (stale) ++stale_runs;
    if (run == 0) {
      first_black = black;
      first_painted = drawn ? painted.back() : -1;
    }
    ++run;
    cancel();
  }
  std::printf(
      "hot key to overlays shown, %d x %ux%u, warm pool: median %.1f ms over %zu runs (the X server ran "
      "%.0f ms of it; load %s); raw XShmGetImage %ux%u: median %.2f ms\n",
      monitors, width, height, median(times), times.size(), median(server), load_average().c_str(), width,
      height, raw_shm_ms(display, int(width), int(height), 15));
  std::printf(
      "hot key to the dimmed frame painted on every monitor: median %.1f ms over %zu runs; black on the "
      "screen "
      "before the paint in %d of %zu runs; first picture not this run's frame in %d\n",
      median(painted), painted.size(), black_runs, times.size(), stale_runs);
  std::printf("%s\n", time_split(session->root() / "program.log").c_str());
  if (!times.empty())
    std::printf(
        "first capture of the run: overlays shown %.1f ms, frame painted %.1f ms after the key, black first: "
        "%s\n",
        times.front(), first_painted, first_black ? "yes" : "no");
  // What the program keeps once the captures are over, against what it held before the first one.
  std::this_thread::sleep_for(30s);
  const long resident_after = resident_kb(program->pid());
  const long tree_after = test_support::x::process_tree_pss_kb(program->pid());
  keep_memory_map(program->pid(), "after-" + std::to_string(monitors));
  std::printf(
      "resident memory: %.1f MB before the first capture, %.1f MB 30 s after the last (%+.1f MB, of which "
      "%+.1f MB in SysV shared-memory segments)\n",
      resident_before / 1024.0, resident_after / 1024.0, (resident_after - resident_before) / 1024.0,
      (shared_segments_kb(program->pid()) - shared_before) / 1024.0);
  std::printf(
      "the program with its web processes (proportional set): %.1f MB before the first capture, %.1f MB 30 s "
      "after the last (%+.1f MB)\n",
      tree_before / 1024.0, tree_after / 1024.0, (tree_after - tree_before) / 1024.0);
  XCloseDisplay(display);
  if (const char* keep = std::getenv("TAVOLET_BENCH_KEEP_LOGS"))
    std::filesystem::copy_file(session->root() / "program.log",
                               std::string(keep) + "/program-" + std::to_string(monitors) + ".log",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

int main() {
  if (!std::getenv("TAVOLET_BENCH_NO_FRAMES")) frames();
  const std::string only = std::getenv("TAVOLET_BENCH_MONITORS") ? std::getenv("TAVOLET_BENCH_MONITORS") : "";
  if (only.empty() || only == "1") hot_key(1);
  if (only.empty() || only == "2") hot_key(2);
  if (only.empty() || only == "4k") hot_key(1, 3840, 2160);
  return 0;
}
