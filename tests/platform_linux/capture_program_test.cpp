// A capture of the real program on a desktop of two monitors under a window manager: the capture shortcut
// freezes both monitors behind the pooled overlays, a region is dragged on the frozen picture, and Escape
// gives the desktop back with the pet where it was.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// The overlay windows (pooled or made for the session), left to right.
std::vector<test_support::x::XWindowInfo> overlays(const XSession& session, bool viewable_only) {
  std::vector<test_support::x::XWindowInfo> out;
  for (const auto& w : session.windows())
    if (w.role.starts_with("capture-") && w.role != "capture-result" && (!viewable_only || w.viewable))
      out.push_back(w);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
  return out;
}

int brightness(const test_support::x::Screenshot& shot, int x, int y) {
  const auto* p = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
  return p[0] + p[1] + p[2];
}

TEST(CaptureOnTheDesktop, TheShortcutFreezesBothMonitorsARegionIsDraggedAndEscapeGivesTheDesktopBack) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true, .width = 3840, .height = 1080}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  ASSERT_TRUE(session->set_monitors(TAVOLET_XRANDR_PATH, test_support::x::kTwoMonitorsSideBySide, &error)) << error;
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  ASSERT_TRUE(hide_windows_during_capture(data / "launcher.sqlite3"));

  // A light desktop, so that the overlay's dimming shows.
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  XSetWindowBackground(input.display(), DefaultRootWindow(input.display()), 0xd0d0d0);
  XClearWindow(input.display(), DefaultRootWindow(input.display()));
  XSync(input.display(), False);

  // Started as at log-in: no workbench over the desktop (hidden for the capture, its window's frame under
  // openbox stands black for a moment, which is not the overlay's doing).
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
  const auto pet = *session->window_by_role("pet");
  // The pool is warm: one hidden overlay per monitor.
  ASSERT_TRUE(poll_until([&] { return overlays(*session, false).size() == 2; }, kBound)) << program->output();
  ASSERT_TRUE(poll_until(
      [&] {
        const auto out = program->output();
        return out.find("action:pool_initialized;status:ready;label:capture-warm-0") != std::string::npos &&
               out.find("action:pool_initialized;status:ready;label:capture-warm-1") != std::string::npos;
      },
      kBound))
      << program->output();
  EXPECT_TRUE(overlays(*session, true).empty());

  // The capture shortcut, pressed once. From the key until both frozen frames are painted, a point of each
  // monitor away from the pointer and the pet shows the desktop, then its dimmed picture. Black there is an
  // overlay on the screen before its page has drawn: the first show of a run once stood black for a hundred
  // milliseconds and more, the whole time its page took. What may remain is the window's first draw ever,
  // mapped black and covered by its first paint a few milliseconds later on a quiet machine, but up to about
  // a hundred on a loaded one (the capture bench counts those runs), so only longer black fails here.
  auto pixel = [&](int x, int y) -> long {
    XImage* image =
        XGetImage(input.display(), DefaultRootWindow(input.display()), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return -1;
    const long value = long(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return value;
  };
  const std::vector<std::pair<int, int>> samples{{300, 300}, {1920 + 1440, 810}};
  for (auto [x, y] : samples)
    ASSERT_FALSE(x >= pet.x && x < pet.x + pet.width && y >= pet.y && y < pet.y + pet.height)
        << "the pet stands where the desktop is watched";
  auto capture_painted_without_black =
      [&](const char* which) {
        using Clock = std::chrono::steady_clock;
        std::vector<std::optional<Clock::time_point>> black_since(samples.size());
        Clock::duration longest_black{};
        input.chord({XK_Control_L, XK_Shift_L, XK_a});
        const bool painted = poll_until(
            [&] {
              bool all = true;
              for (std::size_t i = 0; i < samples.size(); ++i) {
                const long now = pixel(samples[i].first, samples[i].second);
                if (now == 0 && !black_since[i]) black_since[i] = Clock::now();
                if (now != 0 && black_since[i]) {
                  longest_black = std::max(longest_black, Clock::now() - *black_since[i]);
                  black_since[i].reset();
                }
                // The dimmed light grey of the frozen desktop.
                const long red = (now >> 16) & 0xff, green = (now >> 8) & 0xff, blue = now & 0xff;
                if (now < 0 || red != green || green != blue || red < 0x50 || red > 0x98) all = false;
              }
              return all;
            },
            kBound, 1ms);
        EXPECT_TRUE(painted) << which << ": the dimmed desktop was not painted on both monitors\n"
                             << program->output();
        EXPECT_LT(longest_black, 150ms)
            << which << ": black stood on the screen before the frozen frame for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest_black).count() << " ms";
        return painted;
      };
  ASSERT_TRUE(capture_painted_without_black("the first capture of the run"));
  ASSERT_TRUE(poll_until([&] { return overlays(*session, true).size() == 2; }, kBound)) << program->output();
  auto frozen = overlays(*session, true);
  EXPECT_EQ(frozen[0].x, 0);
  EXPECT_EQ(frozen[1].x, 1920);
  EXPECT_EQ(frozen[1].width, 1920);
  EXPECT_EQ(frozen[1].height, 1080);
  EXPECT_FALSE(session->window_by_role("pet")->viewable) << "the pet is hidden while the screen is frozen";

  // Drag a region on the right monitor's frozen picture.
  ASSERT_TRUE(input.wait_until_pointer_free(kBound));
  input.move({1920 + 300, 200});
  input.button(1, true);
  input.move({1920 + 500, 300});
  input.move({1920 + 700, 400});
  input.button(1, false);
  ASSERT_TRUE(poll_until(
      [&] {
        auto shot = session->capture(1920, 0, 1920, 1080);
        return shot && brightness(*shot, 500, 300) > brightness(*shot, 100, 100) + 150;
      },
      kBound))
      << "the selection is cut out of the dimmed picture";
  if (const char* keep = std::getenv("TAVOLET_CAPTURE_SCREENSHOT"))
    if (auto shot = session->capture(0, 0, 3840, 1080)) shot->write_ppm(keep);

  // Escape: the overlays go and the pet comes back where it was.
  input.chord({XK_Escape});
  ASSERT_TRUE(poll_until([&] { return overlays(*session, true).empty(); }, kBound)) << program->output();
  ASSERT_TRUE(poll_until(
      [&] {
        const auto pet = session->window_by_role("pet");
        return pet && pet->viewable;
      },
      kBound));
  const auto back = *session->window_by_role("pet");
  EXPECT_EQ(back.x, pet.x);
  EXPECT_EQ(back.y, pet.y);
  // The pooled windows stay for the next capture.
  EXPECT_TRUE(poll_until([&] { return overlays(*session, false).size() == 2; }, kBound));

  // A while after the hide the hidden overlays give their drawing memory back; the next capture is drawn at
  // once all the same, each overlay at its monitor's size.
  std::this_thread::sleep_for(14s);
  ASSERT_TRUE(capture_painted_without_black("a capture after the pause"));
  ASSERT_TRUE(poll_until([&] { return overlays(*session, true).size() == 2; }, kBound)) << program->output();
  for (const auto& overlay : overlays(*session, true)) {
    EXPECT_EQ(overlay.width, 1920) << overlay.role;
    EXPECT_EQ(overlay.height, 1080) << overlay.role;
  }
  // The window manager hands the focus over just after the map: an Escape sent too soon may reach the
  // window below, so it is pressed again while the overlays stay.
  for (int press = 0; press < 5 && !overlays(*session, true).empty(); ++press) {
    std::this_thread::sleep_for(300ms);
    input.chord({XK_Escape});
    poll_until([&] { return overlays(*session, true).empty(); }, 2s);
  }
  EXPECT_TRUE(overlays(*session, true).empty()) << program->output();
  EXPECT_TRUE(program->running()) << program->output();
}

}  // namespace
}  // namespace tavolet
