// The capture's view of a real X desktop: two RandR monitors on one wide Xvfb screen, the screen's pixels
// through shared memory and through the fallback, and the windows of real X clients under openbox as the
// capture clips them into candidates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "platform/linux/x11/screen_capture_x11.h"
#include "support/x_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace tavolet::capture {
namespace {
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::XSession;

// Compares what the capture reports with a desktop whose contents the tests set up themselves,
// over a separate Xlib connection or by starting client programs. A test calls the fixture's start
// first: it creates the session, the monitors, the capture and the connection that the rest uses.
// The expected numbers follow from the layout, a screen 3840 wide cut into two monitors of 1920,
// so x = 1920 is the seam. Client programs show up in their own time, so the window test polls the
// listing until it has the state it needs.
std::optional<std::string> tool(const char* path) {
  if (std::filesystem::exists(path)) return std::string(path);
  return std::nullopt;
}

class ScreenOnX11 : public ::testing::Test {
 protected:
  void start(bool window_manager) {
    std::string error;
    session = XSession::start({.window_manager = window_manager, .width = 3840, .height = 1080}, &error);
    ASSERT_TRUE(session) << error;
    auto xrandr = tool(TAVOLET_XRANDR_PATH);
    if (!xrandr) {
      if (test_support::x::running_in_ci()) FAIL() << "xrandr is missing";
      GTEST_SKIP() << "xrandr is missing";
    }
    // Two monitors side by side, as a user with two displays has them.
    ASSERT_TRUE(session->set_monitors(*xrandr, test_support::x::kTwoMonitorsSideBySide, &error)) << error;
    // The process id passed here is the one the window test writes on its own window, which must
    // then stay out of the listing.
    auto opened = platform::x11::open_screen_capture(session->display(), getpid());
    ASSERT_TRUE(opened) << opened.error().text();
    screen = *opened;
    display = XOpenDisplay(session->display().c_str());
    ASSERT_TRUE(display);
  }
  // The clients go while the server still runs, since the session is a member and outlives this
  // call. The check covers a start that ended before the connection was opened.
  void TearDown() override {
    clients.clear();
    if (display) XCloseDisplay(display);
  }
  void run_client(std::vector<std::string> argv) {
    auto child = ChildProcess::start(argv, session->environment(),
                                     session->root() / (std::to_string(clients.size()) + ".log"));
    ASSERT_TRUE(child) << argv[0];
    clients.push_back(std::move(child));
  }
  // Takes a fresh listing at each call, so it can be polled. A failed listing and an unknown title
  // both give nullopt, which a poll answers by trying again.
  std::optional<platform::ScreenWindow> listed(const std::string& title) {
    auto windows = screen->list_windows();
    if (!windows) return std::nullopt;
    for (const auto& w : *windows)
      if (w.title == title) return w;
    return std::nullopt;
  }

  // Declared first and so destroyed last: the capture is released before the server it works on.
  std::unique_ptr<XSession> session;
  std::shared_ptr<platform::ScreenCapture> screen;
  Display* display = nullptr;
  std::vector<std::unique_ptr<ChildProcess>> clients;
};

TEST_F(ScreenOnX11, TwoRandrMonitorsAreListedInOrderWithIdsThatStayForTheSession) {
  start(false);
  auto first = list_capture_monitors(*screen, "s");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].x, 0);
  EXPECT_EQ((*first)[1].x, 1920);
  EXPECT_EQ((*first)[1].width, 1920u);
  EXPECT_EQ((*first)[1].height, 1080u);
  EXPECT_EQ((*first)[1].overlay_label, "capture-s-1");
  EXPECT_DOUBLE_EQ((*first)[0].scale_factor, 1.0);
  EXPECT_NE((*first)[0].monitor_id, (*first)[1].monitor_id);
  auto again = list_capture_monitors(*screen, "s");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1].monitor_id, (*first)[1].monitor_id);
}

TEST_F(ScreenOnX11, PixelsReadBackAsRgbThroughBothPathsAndWithinTheMonitorOnly) {
  start(false);
  // A pure blue desktop: the server holds it as B, G, R, x.
  XSetWindowBackground(display, DefaultRootWindow(display), 0x0000FF);
  // A new background shows only once the window is cleared. The XSync after it waits until the
  // server has done so, so the grabs that follow find the colour in place.
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  auto monitors = screen->list_monitors();
  ASSERT_TRUE(monitors && monitors->size() == 2);
  const auto right = (*monitors)[1].handle;
  // What the pool's pre-warm builds ahead: the grabs write into it and read the screen as before.
  screen->prepare_grabs({std::size_t(1920) * 1080 * 4, std::size_t(1920) * 1080 * 4});
  // The rectangle counts from the monitor's own corner, so 0, 0 here is 1920, 0 on the desktop;
  // the fallback below takes desktop coordinates.
  auto grabbed = grab_monitor_pixels(*screen, right, {0, 0, 1920, 1080});
  ASSERT_TRUE(grabbed) << grabbed.error().text();
  // Both paths must give the same pixels, so only this name shows that the grab did not quietly
  // take the fallback.
  EXPECT_EQ(grabbed->backend, kDirectBackend);
  // Red, green, blue, alpha: 0x0000FF must come back as 0, 0, 255 with an opaque alpha, at the
  // first pixel and at the last.
  const std::vector<std::uint8_t> blue = {0, 0, 255, 255};
  EXPECT_TRUE(std::equal(blue.begin(), blue.end(), grabbed->frame.pixels.begin()));
  EXPECT_TRUE(std::equal(blue.begin(), blue.end(), grabbed->frame.pixels.end() - 4));
  auto fallback = screen->grab_fallback(1920, 0, 1920, 1080);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->pixels, grabbed->frame.pixels);
  // A frame handed back is written again by a later, smaller grab: exactly its pixels, none of the old ones.
  screen->recycle(std::move(grabbed->frame.pixels));
  XSetWindowBackground(display, DefaultRootWindow(display), 0x00FF00);
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  auto smaller = grab_monitor_pixels(*screen, right, {10, 20, 300, 200});
  ASSERT_TRUE(smaller) << smaller.error().text();
  // 300 * 200 * 4 is 240000 bytes, while the buffer handed back held 8294400, so its old length
  // must not survive.
  ASSERT_EQ(smaller->frame.pixels.size(), 300u * 200 * 4);
  const std::vector<std::uint8_t> green = {0, 255, 0, 255};
  for (std::size_t at = 0; at < smaller->frame.pixels.size(); at += 4)
    ASSERT_TRUE(std::equal(green.begin(), green.end(), smaller->frame.pixels.begin() + std::ptrdiff_t(at)))
        << "pixel " << at / 4;
  // 1 + 1920 is 1921, one column past the monitor: the rectangle is refused, not clipped. An empty
  // one is refused too, with a different error.
  EXPECT_EQ(grab_monitor_pixels(*screen, right, {1, 0, 1920, 1080}).error().text(),
            "invalid_capture_session");
  EXPECT_EQ(grab_monitor_pixels(*screen, right, {0, 0, 0, 1080}).error().text(), "capture_monitor_too_large");
  // A whole monitor becomes a PNG frozen frame.
  auto requests = check_capture_pixel_budget("s", *list_capture_monitors(*screen, "s"));
  ASSERT_TRUE(requests);
  auto frame = capture_monitor_snapshot(*screen, (*requests)[1], *monitors, {});
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ((*frame->image)[1], 'P');
}

TEST_F(ScreenOnX11, RealWindowsBecomeClippedCandidatesButNotMinimisedOrOwnOnes) {
  auto xclock = tool(TAVOLET_XCLOCK_PATH), xeyes = tool(TAVOLET_XEYES_PATH), xterm = tool(TAVOLET_XTERM_PATH);
  if (!xclock || !xeyes || !xterm) {
    if (test_support::x::running_in_ci()) FAIL() << "xclock, xeyes or xterm is missing";
    GTEST_SKIP() << "xclock, xeyes or xterm is missing";
  }
  start(true);
  // 300 wide from x = 1800 reaches 2100, so the clock lies across the seam at 1920.
  run_client({*xclock, "-geometry", "300x200+1800+100"});
  run_client({*xeyes, "-iconic", "-geometry", "200x200+100+100"});
  run_client({*xterm, "-geometry", "40x10+100+500", "-T", "terminal"});
  // A window of this very process, as the program's own overlays and pet are.
  Window own = XCreateSimpleWindow(display, DefaultRootWindow(display), 600, 600, 200, 200, 0, 0, 0);
  XStoreName(display, own, "own window");
  XClassHint hint{const_cast<char*>("own"), const_cast<char*>("Own")};
  XSetClassHint(display, own, &hint);
  // Xlib takes property data of format 32 as an array of long, even where a long has 64 bits, so
  // an int would not do.
  long pid = getpid();
  XChangeProperty(display, own, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(display, own);
  XSync(display, False);
  ASSERT_TRUE(poll_until([&] { return listed("xclock") && listed("terminal") && listed("xeyes"); }, 15s));
  // Being listed is not enough: the window manager may still move the clock, and the rectangles
  // below need it across the seam.
  ASSERT_TRUE(poll_until(
      [&] {
        auto clock = listed("xclock");
        return clock && clock->x && *clock->x < 1920 && *clock->x + std::int64_t(*clock->width) > 1920;
      },
      10s));
  auto eyes = listed("xeyes");
  ASSERT_TRUE(eyes);
  EXPECT_TRUE(eyes->minimized);
  // Expected to time out: polling for the whole second also catches an own window that shows up
  // late.
  EXPECT_FALSE(poll_until([&] { return listed("own window").has_value(); }, 1s));

  auto windows = screen->list_windows();
  ASSERT_TRUE(windows);
  auto monitors = list_capture_monitors(*screen, "s");
  ASSERT_TRUE(monitors);
  auto clipped = clip_window_candidates(*windows, *monitors);
  ASSERT_TRUE(clipped);
  const auto clock = *listed("xclock");
  const auto left = (*monitors)[0].monitor_id, right = (*monitors)[1].monitor_id;
  // Candidates count from their monitor's corner. For a clock at x = 1800, 300 wide, the left part
  // starts at 1800 and is 120 wide; the right part starts at 0 and is 1800 + 300 - 1920 = 180
  // wide.
  const PhysicalRect on_left{std::uint32_t(*clock.x), std::uint32_t(*clock.y), std::uint32_t(1920 - *clock.x),
                             *clock.height};
  const PhysicalRect on_right{0, std::uint32_t(*clock.y), std::uint32_t(*clock.x + *clock.width - 1920),
                              *clock.height};
  auto has = [](const std::vector<PhysicalRect>& rects, const PhysicalRect& r) {
    return std::find(rects.begin(), rects.end(), r) != rects.end();
  };
  EXPECT_TRUE(has(clipped->lists[left], on_left));
  EXPECT_TRUE(has(clipped->lists[right], on_right));
  EXPECT_EQ(clipped->lists[right].size(), 1u) << "only the clock reaches the right monitor";
  EXPECT_GE(clipped->skipped, 1u) << "the minimised window";
}

}  // namespace
}  // namespace tavolet::capture
