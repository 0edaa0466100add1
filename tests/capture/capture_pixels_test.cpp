/*
 * Checks the steps between a monitor and a finished selection, mostly by calling the capture
 * functions directly with a fake screen or plain values. They run in the order of a capture:
 * monitors are listed, their pixels budgeted and grabbed, open windows clipped to each monitor as
 * candidates, and a page's logical selection turned into device pixels. The cases sit on the edges
 * of the limits, with one value that just passes beside one that just fails. Refusals are compared
 * by their text, because different checks answer with different codes.
 */
#include "capture_fixture.h"

#include "core/png.h"

namespace tavolet::capture::testing {
namespace {

TEST(MonitorsAndPixels, MonitorsAreListedWithTheirSessionLabelsAndRefusedForABadSessionId) {
  platform::fake::FakeScreenCapture screen;
  // The first handle is wider than 32 bits. Its low half is 0x80000001, which read as a signed
  // number would give the id a minus sign.
  screen.set_monitors({{0x1'8000'0001, 0, 0, 1920, 1080, 1.5}, {7, -1280, 0, 1280, 1024, 1.0}});
  auto listed = list_capture_monitors(screen, "prewarm");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].monitor_id, "2147483649") << "the low 32 bits, read unsigned";
  EXPECT_EQ((*listed)[0].overlay_label, "capture-prewarm-0");
  EXPECT_EQ((*listed)[1].overlay_label, "capture-prewarm-1");
  EXPECT_EQ((*listed)[1].x, -1280);
  EXPECT_DOUBLE_EQ((*listed)[0].scale_factor, 1.5);
  // An empty id, a space and an underscore are each refused, while "prewarm" passes; the id
  // becomes part of the window labels checked above.
  for (const char* id : {"", "a b", "x_y"}) {
    auto refused = list_capture_monitors(screen, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid_capture_session");
  }
  // The single recorded call is the first, good listing, so the id is checked before the screen is
  // asked.
  EXPECT_EQ(screen.failures.calls().size(), 1u) << "a bad id lists nothing";
  // A monitor without width makes the whole listing fail; it is not silently left out.
  screen.set_monitors({{1, 0, 0, 0, 1080, 1.0}});
  EXPECT_EQ(list_capture_monitors(screen, "s").error().text(), "monitor_enumeration_failed");
}

TEST(MonitorsAndPixels, GrabsAreBoundedByThePixelLimitAndTheMonitorEdge) {
  platform::fake::FakeScreenCapture screen;
  // The first monitor is one row taller than the limit allows, so a grab of 7680 x 4320 from it
  // passes and a grab of all its 4321 rows does not.
  screen.set_monitors({{1, 0, 0, 7680, 4321, 1.0}, {2, 7680, 0, 1920, 1080, 1.0}});
  screen.set_paint([](std::int32_t, std::int32_t) { return std::array<std::uint8_t, 3>{0, 0, 255}; });
  struct Case {
    std::uint64_t monitor;
    PhysicalRect region;
    std::string code;  // empty: accepted
  };
  // Regions count from their own monitor's corner. On the second monitor x = 1 with a width of
  // 1920 ends at 1921, one past the edge. In 32 bits 0xFFFFFFFF + 2 wraps round to 1, which would
  // look like a right edge inside the monitor, so that region must be refused as well.
  const Case cases[] = {
      {1, {0, 0, 7680, 4320}, ""},
      {1, {0, 0, 7680, 4321}, "capture_monitor_too_large"},
      {1, {0, 0, 0, 100}, "capture_monitor_too_large"},
      {2, {1, 0, 1920, 1080}, "invalid_capture_session"},
      {2, {0, 0, 1920, 1080}, ""},
      {2, {0xFFFFFFFF, 0, 2, 2}, "invalid_capture_session"},
      {3, {0, 0, 10, 10}, "monitor_enumeration_failed"},
  };
  for (const auto& c : cases) {
    auto grabbed = grab_monitor_pixels(screen, c.monitor, c.region);
    if (c.code.empty()) {
      ASSERT_TRUE(grabbed) << c.region.width << "x" << c.region.height;
      EXPECT_EQ(grabbed->frame.pixels.size(), std::size_t(c.region.width) * c.region.height * 4);
      EXPECT_EQ(grabbed->backend, kDirectBackend);
      // The painter returns red, green and blue; the frame must keep that order and add an opaque
      // alpha byte.
      const std::uint8_t blue[] = {0, 0, 255, 255};
      EXPECT_TRUE(std::equal(blue, blue + 4, grabbed->frame.pixels.begin()));
    } else {
      ASSERT_FALSE(grabbed);
      EXPECT_EQ(grabbed.error().text(), c.code);
    }
  }
  // The second monitor's region is read at its place on the virtual screen.
  const auto calls = screen.failures.calls();
  // The monitor starts at x = 7680, so its region at 0, 0 must reach the screen as 7680, 0.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "grab_direct 7680,0 1920x1080"), calls.end());
}

TEST(MonitorsAndPixels, AFailingDirectGrabFallsBackAndSaysSo) {
  core::log::LogCapture logs;
  platform::fake::FakeScreenCapture screen;
  screen.set_monitors({{1, 100, 0, 640, 480, 1.0}});
  // This fault stays in force to the end of the test, so once the fallback is made to fail as
  // well, both ways are gone and the grab itself reports an error.
  screen.failures.fail("grab_direct", "shm_attach_failed");
  auto grabbed = grab_monitor_pixels(screen, 1, {10, 20, 30, 40});
  ASSERT_TRUE(grabbed);
  EXPECT_EQ(grabbed->backend, kFallbackBackend);
  EXPECT_EQ(grabbed->frame.width, 30u);
  // The fallback reads the same place as the direct grab would: monitor origin 100 plus region 10
  // gives 110.
  EXPECT_EQ(screen.failures.calls().back(), "grab_fallback 110,20 30x40");
  EXPECT_TRUE(logs.contains(
      core::log::Level::warn, "tavolet_lib::capture",
      "target:capture;action:direct_capture;status:fallback;code:shm_attach_failed;backend:xgetimage"));
  screen.failures.fail("grab_fallback", "screen_read_failed");
  EXPECT_EQ(grab_monitor_pixels(screen, 1, {0, 0, 8, 8}).error().text(), "screen_capture_failed");
}

// One 8K monitor has 33,177,600 pixels. Two make 66,355,200 and pass, three make 99,532,800 and
// exceed the session's budget. A single monitor one column wider already fails on its own limit,
// with a different code.
TEST(MonitorsAndPixels, ThePixelBudgetAcceptsTwo8KMonitorsButNotThree) {
  const auto big = monitor("1", "a", 0, 7680, 4320);
  EXPECT_TRUE(check_capture_pixel_budget("s", {big}));
  EXPECT_TRUE(check_capture_pixel_budget("s", {big, big}));
  EXPECT_EQ(check_capture_pixel_budget("s", {big, big, big}).error().text(), "capture_session_too_large");
  EXPECT_EQ(check_capture_pixel_budget("s", {monitor("1", "a", 0, 7681, 4320)}).error().text(),
            "capture_monitor_too_large");
  EXPECT_EQ(check_capture_pixel_budget(" ", {big}).error().text(), "invalid_capture_session");
  auto requests = check_capture_pixel_budget("s", {monitor("1", "a"), monitor("2", "b", 1920)});
  ASSERT_TRUE(requests);
  // There is one request for each monitor, but each carries the labels of all overlays. Its region
  // starts at 0, 0 even for the monitor at x = 1920, because regions are relative to their
  // monitor.
  EXPECT_EQ((*requests)[1].overlay_labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*requests)[1].grab_region, (PhysicalRect{0, 0, 1920, 1080}));
}

// Puts the minimised flag last with a default, so that ordinary windows can be written with a
// title and a frame alone.
platform::ScreenWindow window(std::string title, std::int32_t x, std::int32_t y, std::uint32_t w,
                              std::uint32_t h, bool minimized = false) {
  return {std::move(title), minimized, x, y, w, h};
}

TEST(WindowCandidates, WindowsAreClippedToEachMonitorTopmostFirstWithoutDuplicates) {
  const std::vector<CaptureMonitor> monitors = {monitor("a", "0"), monitor("b", "1", 1920)};
  // The first window runs from 1800 to 2100 across the border at 1920, so the left monitor gets
  // 120 pixels of it and the right one 180, counted from its own edge. "same" gives the left
  // monitor a rectangle it already has, which is dropped.
  std::vector<platform::ScreenWindow> windows = {
      window("spanning", 1800, 100, 300, 200), window("minimised", 10, 10, 500, 500, true),
      window("thin", 10, 10, 1, 500),          window("  ", 10, 10, 500, 500),
      window("off screen", 5000, 10, 50, 50),  window("same", 1800, 100, 120, 200),
      {std::nullopt, false, 0, 0, 100, 100},   {"no frame", false, std::nullopt, 0, 100, 100},
  };
  auto clipped = clip_window_candidates(windows, monitors);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->lists["a"], (std::vector<PhysicalRect>{{1800, 100, 120, 200}}));
  EXPECT_EQ(clipped->lists["b"], (std::vector<PhysicalRect>{{0, 100, 180, 200}}));
  // The five skipped windows do not include the one off screen or the one with the repeated
  // rectangle; they are not counted as skipped.
  EXPECT_EQ(clipped->accepted, 2u);
  EXPECT_EQ(clipped->skipped, 5u) << "minimised, thin, blank, unreadable title, unreadable frame";
}

TEST(WindowCandidates, EachMonitorKeepsAtMost256) {
  const std::vector<CaptureMonitor> monitors = {monitor("a", "0"), monitor("b", "1", 1920)};
  std::vector<platform::ScreenWindow> windows;
  // Each window is shifted by one pixel so that no two rectangles are equal and the limit, not the
  // removal of duplicates, shortens the list.
  for (int i = 0; i < 300; ++i) windows.push_back(window("w" + std::to_string(i), i, 0, 10, 10));
  windows.push_back(window("right", 1920, 0, 10, 10));
  auto clipped = clip_window_candidates(windows, monitors);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->lists["a"].size(), 256u);
  // The entry at index 255 is the last one kept, so the first 256 in stacking order stay and the
  // windows lower down are dropped.
  EXPECT_EQ(clipped->lists["a"].back(), (PhysicalRect{255, 0, 10, 10}));
  EXPECT_EQ(clipped->lists["b"].size(), 1u) << "the other monitor keeps filling";
}

TEST(CapturePng, PagesPngIsCheckedBeforeItIsDecoded) {
  core::RgbaImage image{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 200)};
  auto png = core::encode_rgba_png_fast(image);
  ASSERT_TRUE(png);
  auto decoded = decode_capture_png(*png, 4, 3);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, image.pixels);
  EXPECT_EQ(decode_capture_png(*png, 3, 3).error().text(), "invalid_export_dimensions");
  auto broken = *png;
  // Changes one byte of the PNG signature and nothing else, so the refusal comes from the
  // signature check.
  broken[1] = 'X';
  EXPECT_EQ(decode_capture_png(broken, 4, 3).error().text(), "invalid_export_png");
  EXPECT_EQ(
      decode_capture_png(std::vector<std::uint8_t>(png->begin(), png->begin() + 23), 4, 3).error().text(),
      "invalid_export_png");
}

TEST(CompletingASelection, LogicalSelectionsBecomePhysicalRectanglesRoundedOutward) {
  struct Case {
    LogicalRect rect;
    double scale;
    std::optional<PhysicalRect> expected;
  };
  // Every ordering comparison with NaN is false, so a plain test such as "less than zero" would
  // let it through; it is tried both as scale and as coordinate.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The left and top edges round down, the right and bottom edges up. In the first case 10.2 x 1.5
  // = 15.3 gives 15 and 110.3 x 1.5 = 165.45 gives 166, so the width is 151. A right edge of
  // 1919.5 rounds to 1920 and fits, but 0.6 + 1919.5 = 1920.1 is refused and not clipped. A
  // selection of 1 x 1 pixel is too small, while 2 x 2 passes.
  const Case cases[] = {
      {{10.2, 20.7, 100.1, 50.1}, 1.5, PhysicalRect{15, 31, 151, 76}},
      {{5.0, 5.0, 1.2, 1.2}, 1.0, PhysicalRect{5, 5, 2, 2}},
      {{5.5, 5.5, 1.2, 1.2}, 1.0, PhysicalRect{5, 5, 2, 2}},
      {{5.9, 5.9, 1.2, 1.2}, 1.0, PhysicalRect{5, 5, 3, 3}},
      {{0, 0, 0, 10}, 1.0, std::nullopt},
      {{0, 0, 1919.5, 10}, 1.0, PhysicalRect{0, 0, 1920, 10}},
      {{0.6, 0, 1919.5, 10}, 1.0, std::nullopt},
      {{-0.1, 0, 10, 10}, 1.0, std::nullopt},
      {{0, 0, 10, 10}, 0.0, std::nullopt},
      {{0, 0, 10, 10}, nan, std::nullopt},
      {{nan, 0, 10, 10}, 1.0, std::nullopt},
      {{0, 0, 1, 1}, 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = logical_to_physical_selection(c.rect, c.scale, 1920, 1080);
    if (c.expected) {
      ASSERT_TRUE(result) << c.rect.x << "," << c.rect.width;
      EXPECT_EQ(*result, *c.expected) << c.rect.x << "," << c.rect.width;
    } else {
      ASSERT_FALSE(result) << c.rect.x << "," << c.rect.width;
      EXPECT_EQ(result.error().text(), "invalid_capture_region");
    }
  }
}

// The page frames device pixels left..right-1 by sending their edges as left / scale and (right - left) /
// scale, both ends of the drag included; times the scale again they can land a rounding error off the edge,
// which must not take in (or leave out) a pixel.
TEST(CompletingASelection, EdgesThePageSendsOnDevicePixelsGiveExactlyThosePixels) {
  struct Case {
    double scale;
    std::uint32_t left, top, right, bottom;  // device pixels, right and bottom excluded
  };
  // Scales such as 1.25 and 1.75 give edges that binary fractions cannot hold exactly. With 1.25,
  // the edges 3 and 9 are sent as 2.4 and a width of 4.8, and must come back as 3 and 6; plain
  // outward rounding could turn a tiny error into an extra pixel.
  const Case cases[] = {
      {1.0, 0, 0, 1920, 1080}, {2.0, 300, 200, 600, 400}, {2.0, 1, 1, 3, 3},       {1.25, 3, 3, 9, 9},
      {1.5, 7, 7, 20, 20},     {1.5, 0, 0, 1920, 1080},   {1.75, 61, 29, 120, 60}, {3.0, 299, 1, 1919, 1079},
  };
  for (const auto& c : cases) {
    const double x = c.left / c.scale, y = c.top / c.scale;
    // The width is a difference of two quotients, as the page sends it, so the right edge is
    // rebuilt from two rounded numbers.
    const LogicalRect rect{x, y, c.right / c.scale - x, c.bottom / c.scale - y};
    auto result = logical_to_physical_selection(rect, c.scale, 1920, 1080);
    ASSERT_TRUE(result) << "scale " << c.scale << " from " << c.left;
    EXPECT_EQ(*result, (PhysicalRect{c.left, c.top, c.right - c.left, c.bottom - c.top}))
        << "scale " << c.scale << " from " << c.left << "," << c.top << " to " << c.right << "," << c.bottom;
  }
}

}  // namespace
}  // namespace tavolet::capture::testing
