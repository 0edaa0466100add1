// Captures in a row on the real program: from the capture shortcut on, every watched point of every monitor
// shows the desktop as it is now, then this capture's dimmed frozen frame, and never for any time at all
// the previous capture's frame or black. The desktop takes a colour of its own before each capture, so a
// pooled overlay that shows what it showed before is told apart from this capture's picture.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform_linux/capture_settings_seed.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::hide_windows_during_capture;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;

struct Desktop {
  const char* name;
  int width, height;
  // xrandr --setmonitor arguments, one list per monitor; none: the screen is one monitor.
  std::vector<std::vector<std::string>> monitors;
  std::vector<std::pair<int, int>> origins;  // each monitor's top-left corner
  int monitor_width, monitor_height;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Each capture's desktop: one strong channel, a different one each time, so that a pixel's strongest
// channel tells whose picture it is whatever the dimming did to it.
constexpr unsigned long kColours[] = {0xE03030, 0x30E030, 0x3030E0, 0xE03030};

int channel(unsigned long pixel, int which) {
  return int((pixel >> (16 - 8 * which)) & 0xff);
}
int strongest(unsigned long pixel) {
  int best = 0;
  for (int c = 1; c < 3; ++c)
    if (channel(pixel, c) > channel(pixel, best)) best = c;
  return best;
}

class CaptureFreshFrame : public ::testing::TestWithParam<Desktop> {};

TEST_P(CaptureFreshFrame, EveryCaptureInARowShowsItsOwnFrameFromTheKeyNeverThePreviousOneOrBlack) {
  const Desktop& desktop = GetParam();
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session =
      XSession::start({.window_manager = true, .width = desktop.width, .height = desktop.height}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  ASSERT_TRUE(session->set_monitors(TAVOLET_XRANDR_PATH, desktop.monitors, &error)) << error;
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  ASSERT_TRUE(hide_windows_during_capture(data / "launcher.sqlite3"));

  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  Display* display = input.display();
  auto paint_desktop = [&](unsigned long colour) {
    XSetWindowBackground(display, DefaultRootWindow(display), colour);
    XClearWindow(display, DefaultRootWindow(display));
    XSync(display, False);
  };
  paint_desktop(kColours[0]);

  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
  const auto pet = *session->window_by_role("pet");
  const std::size_t monitors = desktop.origins.size();
  auto pool_ready = [&] {
    const auto out = program->output();
    for (std::size_t i = 0; i < monitors; ++i)
      if (out.find("action:pool_initialized;status:ready;label:capture-warm-" + std::to_string(i)) ==
          std::string::npos)
        return false;
    return true;
  };
  ASSERT_TRUE(poll_until(pool_ready, kBound)) << program->output();

  // Three points of each monitor, away from the pet and from the pointer (kept at a corner of the first).
  std::vector<std::pair<int, int>> samples;
  for (auto [ox, oy] : desktop.origins)
    for (auto [fx, fy] : {std::pair{0.25, 0.75}, std::pair{0.75, 0.25}, std::pair{0.75, 0.75}})
      samples.push_back({ox + int(desktop.monitor_width * fx), oy + int(desktop.monitor_height * fy)});
  for (auto [x, y] : samples)
    ASSERT_FALSE(x >= pet.x && x < pet.x + pet.width && y >= pet.y && y < pet.y + pet.height)
        << "the pet stands where the desktop is watched";
  auto pixel = [&](int x, int y) -> unsigned long {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  };
  auto shown_overlays = [&] {
    std::size_t n = 0;
    for (const auto& w : session->windows())
      if (w.role.starts_with("capture-") && w.role != "capture-result" && w.viewable) ++n;
    return n;
  };

  for (int capture = 0; capture < 3; ++capture) {
    const unsigned long colour = kColours[capture + 1];
    const int mine = strongest(colour);
    // The pool has taken its windows back from the capture before: the next one is served by them.
    ASSERT_TRUE(poll_until(
        [&] { return count_of(program->output(), "action:pool_reset;status:released") >= capture * monitors; },
        kBound))
        << program->output();
    paint_desktop(colour);
    input.move({desktop.origins[0].first + 40, desktop.origins[0].second + 40});
    std::this_thread::sleep_for(300ms);  // the pool's pages settle after their reset
    std::vector<std::string> wrong;
    input.chord({XK_Control_L, XK_Shift_L, XK_a});
    const bool painted = poll_until(
        [&] {
          bool all = true;
          for (auto [x, y] : samples) {
            const unsigned long now = pixel(x, y);
            const int top = std::max({channel(now, 0), channel(now, 1), channel(now, 2)});
            const bool black = now != ~0ul && top <= 0x10;
            const bool other_picture = now != ~0ul && !black && strongest(now) != mine;
            if ((black || other_picture) && wrong.size() < 20) {
              char text[96];
              std::snprintf(text, sizeof text, "(%d,%d)=%06lx", x, y, now);
              wrong.push_back(text);
            }
            // This capture's dimmed frame: its own channel, well below the desktop's.
            const bool dimmed = now != ~0ul && !black && strongest(now) == mine && top < 0xC0;
            if (!dimmed) all = false;
          }
          return all;
        },
        kBound, 1ms);
    std::string listed;
    for (const auto& w : wrong) listed += " " + w;
    EXPECT_TRUE(painted) << desktop.name << ", capture " << capture + 1
                         << ": the dimmed frame was not painted on every monitor\n"
                         << program->output();
    EXPECT_TRUE(wrong.empty()) << desktop.name << ", capture " << capture + 1
                               << ": black or the previous capture's frame on the screen:" << listed << "\n"
                               << program->output();
    ASSERT_TRUE(poll_until([&] { return shown_overlays() == monitors; }, kBound)) << program->output();
    // The window manager hands the focus over just after the map: an Escape sent too soon may reach the
    // window below, so it is pressed again while the overlays stay.
    for (int press = 0; press < 5 && shown_overlays() != 0; ++press) {
      std::this_thread::sleep_for(200ms);
      input.chord({XK_Escape});
      poll_until([&] { return shown_overlays() == 0; }, 2s);
    }
    ASSERT_EQ(shown_overlays(), 0u) << program->output();
  }
  // Each overlay's page said, after every show, that its frame was painted: its own drawing (the magnifier,
  // the selection) came back at once rather than after the bound for a page that never says so.
  EXPECT_EQ(count_of(program->output(), "action:overlay_paint;status:timed_out"), 0u) << program->output();
  EXPECT_TRUE(program->running()) << program->output();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, CaptureFreshFrame,
    ::testing::Values(Desktop{"two 1080p monitors",
                              3840,
                              1080,
                              test_support::x::kTwoMonitorsSideBySide,
                              {{0, 0}, {1920, 0}},
                              1920,
                              1080},
                      Desktop{"one 4K monitor", 3840, 2160, {}, {{0, 0}}, 3840, 2160}),
    [](const auto& info) { return info.index == 0 ? std::string("TwoMonitors1080p") : std::string("OneMonitor4K"); });

}  // namespace
}  // namespace tavolet
