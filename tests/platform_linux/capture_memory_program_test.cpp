// Captures in a row on the real program at 4K give their memory back: a capture's frozen frame (33 MB of
// pixels, once in the program and again in the overlay's web process, decoded and drawn) is let go when its
// session ends, so that after eight captures the program with its web processes holds about what it held
// after the first, not a frame or two more for every capture.
#include <gtest/gtest.h>

#include "platform_linux/capture_desk.h"
// After gtest and our own headers: Xlib's macros (None, Bool, Status) would clash with their names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "platform_linux/capture_settings_seed.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::capture_overlay_shown;
using test_support::capture_pool_warm;
using test_support::hide_windows_during_capture;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::process_tree_pss_kb;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;
constexpr int kCaptures = 8;
// Room for what a busy page keeps for a while (its script heap, the engine's caches, on a loaded machine one
// last frame its collector has not reached yet): under two of the 33 MB 4K frames, where a frame left behind
// by every capture is seven more after eight.
constexpr long kRoomKb = 64 * 1024;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(CaptureMemoryOnTheDesktop, EightCapturesInARowAt4KLeaveTheProgramNearItsMemoryAfterTheFirst) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true, .width = 3840, .height = 2160}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  ASSERT_TRUE(hide_windows_during_capture(data / "launcher.sqlite3"));
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  Display* display = input.display();

  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
  ASSERT_TRUE(poll_until([&] { return capture_pool_warm(*program); }, kStartBound)) << program->output();
  auto shown = [&] { return capture_overlay_shown(*session); };

  // The level once the pages have done with a capture: what they let go lazily has gone, which shows as two
  // readings a second apart that agree.
  auto settled_level = [&] {
    long last = process_tree_pss_kb(program->pid()), now = last;
    poll_until(
        [&] {
          last = std::exchange(now, process_tree_pss_kb(program->pid()));
          return std::labs(now - last) < 1024;
        },
        20s, 1s);
    return now;
  };
  long after_first = 0;
  for (int capture = 0; capture < kCaptures; ++capture) {
    // The pool has its window back from the capture before, so each capture is served the same way.
    ASSERT_TRUE(poll_until(
        [&] {
          return count_of(program->output(), "action:pool_reset;status:released") >= std::size_t(capture);
        },
        kBound))
        << program->output();
    if (capture == 1) after_first = settled_level();
    // A desktop of its own each time: every capture's frame is new to the page.
    XSetWindowBackground(display, DefaultRootWindow(display), 0x204060ul + 0x301008ul * unsigned(capture));
    XClearWindow(display, DefaultRootWindow(display));
    XSync(display, False);
    input.move({40, 40});
    input.chord({XK_Control_L, XK_Shift_L, XK_a});
    ASSERT_TRUE(poll_until(shown, kBound)) << "capture " << capture + 1 << "\n" << program->output();
    // The window manager hands the focus over just after the map: an Escape sent too soon may reach the
    // window below, so it is pressed again while the overlay stays.
    for (int press = 0; press < 10 && shown(); ++press) {
      std::this_thread::sleep_for(200ms);
      input.chord({XK_Escape});
      poll_until([&] { return !shown(); }, 2s);
    }
    ASSERT_FALSE(shown()) << "capture " << capture + 1 << "\n" << program->output();
  }
  ASSERT_TRUE(poll_until(
      [&] {
        return count_of(program->output(), "action:pool_reset;status:released") >= std::size_t(kCaptures);
      },
      kBound))
      << program->output();
  ASSERT_GT(after_first, 0) << "the program's memory can be read";
  // What is let go goes at the session's end; the bound leaves the pages time to settle, no more.
  long now = 0;
  const bool settled = poll_until(
      [&] {
        now = settled_level();
        return now - after_first < kRoomKb;
      },
      45s, 1s);
  std::fprintf(stderr,
               "the program with its web processes: %ld MB after the first capture, %ld MB after %d\n",
               after_first / 1024, now / 1024, kCaptures);
  EXPECT_TRUE(settled) << "after " << kCaptures << " captures the program with its web processes holds "
                       << (now - after_first) / 1024 << " MB more than after the first ("
                       << after_first / 1024 << " MB then, " << now / 1024 << " MB now)";
  EXPECT_TRUE(program->running()) << program->output();
}

}  // namespace
}  // namespace tavolet
