/*
 * Runs the scrolling capture from start to finish against a document painted on a fake screen and
 * checks how each run ends: at the bottom, on a stop, on a limit or with an error. RunDesk wires
 * the fake platform, an event recorder, a clock and the document into an app context and builds a
 * run input that matches them. A test shapes the layout, may hook the wheel turns to change
 * something in mid-run, then calls run() and compares the outcome with the document's rows, its
 * wheel count or the progress events.
 */
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "capture/scrolling_capture.h"
#include "capture/scrolling_document.h"
#include "capture/scrolling_run.h"
#include "core/png.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/recording_event_sink.h"

namespace tavolet::capture {
namespace {

using testing::DocumentLayout;
using testing::ScrollingDocument;
using testing::SteppingClock;

// The run against a document on the fake screen; sleeps return at once.
struct RunDesk {
  platform::fake::FakePlatform desk;
  std::shared_ptr<SteppingClock> clock;
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<ScrollingCaptureState> scroll = std::make_shared<ScrollingCaptureState>();
  ScrollingDocument document;
  ScrollRunInput input;

  explicit RunDesk(DocumentLayout layout, bool advancing_clock = false, bool own = false)
      : clock(std::make_shared<SteppingClock>(advancing_clock)), document(layout) {
    desk.ui->become_ui_thread();
    desk.ui->run_posts_at_once = true;
    desk.screen->set_monitors({{11, 0, 0, 4000, 40000, 1.0}});
    document.install(*desk.screen, own);
    shell::AppServices services;
    services.platform = desk.platform();
    services.events = events;
    services.clock = clock;
    app = std::make_unique<shell::AppContext>(std::move(services));
    app->manage(scroll);
    // The operation in the managed state and the input carry the same cancel flag and session id;
    // storing true through input.cancel from a wheel hook is how the tests stop a run midway.
    ScrollOperation operation{"s1", "op-1"};
    input.cancel = operation.cancel;
    **scroll->operation.lock() = operation;
    input.monitor = CaptureMonitor{"11", "capture-s1-0", 1.0, 0, 0, 4000, 40000};
    // The region: the window itself.
    input.region = {static_cast<std::uint32_t>(layout.x), static_cast<std::uint32_t>(layout.y), layout.width,
                    layout.height};
    input.session_id = "s1";
  }
  core::Result<ScrollRunOutput> run() { return run_scrolling_capture(*app, input); }
  std::uint64_t last_progress_count() {
    auto sent = events->named(kScrollProgressEvent);
    return sent.empty() || sent.back().payload.is_null()
               ? 0
               : sent.back().payload["segmentCount"].get<std::uint64_t>();
  }
};

// A failed decode is recorded as a failure and gives an empty image, so the caller's comparison
// can go on without reading an empty result.
core::RgbaImage decoded(const ScrollRunOutput& output) {
  auto image = core::decode_png_rgba(output.png);
  EXPECT_TRUE(image);
  return image ? *image : core::RgbaImage{};
}

TEST(ScrollingRun, ScrollsToTheBottomAndStitchesTheDocumentWithHeaderAndFooterOnce) {
  RunDesk d(
      {.width = 240, .height = 200, .header = 24, .footer = 18, .content_rows = 900, .rows_per_notch = 25});
  auto out = d.run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->completion, ScrollCompletion::bottom);
  EXPECT_FALSE(out->truncated);
  EXPECT_FALSE(out->stopped);
  // The window shows 200 - 24 - 18 = 158 content rows, so the run must scroll 900 - 158 = 742
  // rows; the picture is then 200 + 742 = 942 rows high.
  const auto expected = d.document.expected(900);
  EXPECT_EQ(out->width, 240u);
  ASSERT_EQ(out->height, expected.height);
  EXPECT_TRUE(decoded(*out).pixels == expected.pixels) << "every row once, the toolbar and status bar once";
  EXPECT_EQ(d.last_progress_count(), out->segment_count);
  EXPECT_EQ(d.desk.screen->activated(), std::vector<std::uint64_t>{77});
}

TEST(ScrollingRun, RefusesItsOwnWindowsAndEmptySpace) {
  RunDesk own({.content_rows = 900}, false, true);
  EXPECT_EQ(own.run().error().text(), "scroll_container_not_found");
  RunDesk empty({.content_rows = 900});
  empty.input.region.x = 1000;  // grey desktop, no window
  EXPECT_EQ(empty.run().error().text(), "scroll_container_not_found");
  EXPECT_EQ(empty.document.wheel_turns.load(), 0);
}

TEST(ScrollingRun, ContentThatDoesNotMoveEndsAfterThreeUnmovedSteps) {
  RunDesk d({.content_rows = 900});
  d.document.scrollable = false;
  EXPECT_EQ(d.run().error().text(), "scroll_container_not_moving");
  EXPECT_EQ(d.document.wheel_turns.load(), 3);
}

TEST(ScrollingRun, StoppingInTheFirstStepCancelsAndAfterTwoFramesKeepsThem) {
  RunDesk first({.content_rows = 900});
  // The flag rises during the first turn, when the opening frame is the one frame held: too little
  // to stitch, so the run is an error instead of a stopped picture.
  first.document.on_wheel = [&](int) { first.input.cancel->store(true); };
  EXPECT_EQ(first.run().error().text(), "scroll_capture_cancelled");

  RunDesk later({.height = 200, .content_rows = 2000, .rows_per_notch = 40});
  later.document.on_wheel = [&](int turn) {
    if (turn == 2) later.input.cancel->store(true);
  };
  auto out = later.run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->segment_count, 2u);
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(out->completion, ScrollCompletion::stopped);
  EXPECT_EQ(out->height, 240u) << "one step of 40 rows";
}

TEST(ScrollingRun, AnotherWindowOverTheCentreStopsTheRun) {
  RunDesk d({.height = 200, .content_rows = 2000, .rows_per_notch = 40});
  d.document.on_wheel = [&](int turn) {
    if (turn == 2) d.document.covered.store(true);
  };
  auto out = d.run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(out->segment_count, 2u) << "the frame grabbed under the other window is not kept";
}

TEST(ScrollingRun, ARegionOf31RowsNeverFindsItsOverlap) {
  // The content does move, 3 rows a notch, so the run gets past the not-moving check and fails on
  // the search, which gives no overlap for frames this short.
  RunDesk d({.height = 31, .content_rows = 900, .rows_per_notch = 3});
  EXPECT_EQ(d.run().error().text(), "scroll_overlap_not_found");
}

TEST(ScrollingRun, ARegionOf3000By2000KeepsSixteenFrames) {
  // A frame takes 3000 x 2000 x 4 = 24,000,000 bytes, so sixteen hold 384,000,000. The 30000 rows
  // of content are far from used up, so a limit ends the run and not the bottom.
  RunDesk d({.x = 0, .y = 0, .width = 3000, .height = 2000, .content_rows = 30000, .rows_per_notch = 60});
  auto out = d.run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->segment_count, 16u);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->completion, ScrollCompletion::limit_or_overlap);
}

TEST(ScrollingRun, TheStitchedImageStaysWithin32767Rows) {
  RunDesk d({.width = 64, .height = 1000, .content_rows = 40000, .rows_per_notch = 150});
  auto out = d.run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->completion, ScrollCompletion::limit_or_overlap);
  EXPECT_LE(out->height, 32'767u);
  EXPECT_GT(out->height, 32'767u - 1000u) << "stopped at the step that would have passed the limit";
}

TEST(ScrollingRun, The255thStepEndsTheRunEvenWhenItKeptAFrame) {
  // At 10 rows a step, 255 steps move 2550 of the 2960 rows below the first frame, so the bottom
  // cannot end the run first. The opening frame makes the count 256.
  RunDesk d({.width = 64, .height = 40, .content_rows = 3000, .rows_per_notch = 10});
  auto out = d.run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->segment_count, 256u);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->completion, ScrollCompletion::limit_or_overlap);
  EXPECT_EQ(d.document.wheel_turns.load(), 255);
  EXPECT_EQ(d.last_progress_count(), 256u);
}

TEST(ScrollingRun, NinetySecondsOfScrollingEndTheRun) {
  // The layout of the 255-step test, now with a clock that advances: fewer than 256 frames means
  // that time ended the run and not the step count.
  RunDesk d({.width = 64, .height = 40, .content_rows = 3000, .rows_per_notch = 10}, true);
  auto out = d.run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->truncated);
  EXPECT_LT(out->segment_count, 256u);
  EXPECT_GE(d.clock->now() - core::MonoTime{}, kScrollTimeLimit);
}

TEST(ScrollingRun, AControlWindowOverTheRegionIsHiddenForEachGrabAndShownAgain) {
  RunDesk d({.height = 200, .content_rows = 400, .rows_per_notch = 40});
  ASSERT_TRUE(d.desk.windows->create_window({.label = "scroll-control"}));
  ASSERT_TRUE(d.desk.windows->show("scroll-control"));
  d.input.control = "scroll-control";
  d.document.on_wheel = [&](int) {
    EXPECT_TRUE(d.desk.windows->window("scroll-control")->visible) << "shown between grabs";
  };
  auto out = d.run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(d.desk.windows->window("scroll-control")->visible);
  // One flush is made to fail and a single grab is called directly: it answers its own code,
  // without the "x" the fake gave as the cause.
  d.desk.screen->failures.fail_once("flush", "x");
  EXPECT_EQ(grab_scroll_frame(*d.app, "11", {0, 0, 10, 10}, d.input.control, *d.input.cancel).error().text(),
            "scroll_compositor_flush_failed");
}

}  // namespace
}  // namespace tavolet::capture
