/*
 * Drives the scrolling capture command from end to end against a fake desktop, then checks the two
 * placement functions by themselves. A run is started on a second thread and waits on a fake
 * clock, which the test moves until the answer arrives; meanwhile the test can look at the
 * windows, ask for progress or cancel. The session goes from editing to scrolling and back, and
 * the scroll state's operation slot is filled while a run is active. Most checks therefore look at
 * both, along with the editor, the control window and the Escape shortcut.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "capture/capture_fixture.h"
#include "capture/scrolling_capture.h"
#include "capture/scrolling_document.h"
#include "core/png.h"
#include "shell/command_registry.h"

namespace tavolet::capture {
namespace {

using testing::CaptureDesk;
using testing::DocumentLayout;
using testing::eventually;
using testing::ScrollingDocument;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kEditor = "capture-s1-0";

// A session editing a capture of the one monitor, its editor overlay over a document of another program.
struct ScrollDesk : CaptureDesk {
  std::shared_ptr<ScrollingCaptureState> scroll = std::make_shared<ScrollingCaptureState>();
  ScrollingDocument document;

  // The default layout leaves a viewport of 240 - 20 - 16 = 204 rows, so the document scrolls by
  // at most 700 - 204 = 496 rows and the full image is 240 + 496 = 736 rows high.
  explicit ScrollDesk(DocumentLayout layout = {.header = 20, .footer = 16, .content_rows = 700})
      : CaptureDesk({{11, 0, 0, 1920, 1080, 1.0}}), document(layout) {
    app->manage(scroll);
    document.install(*desk.screen);
    EXPECT_TRUE(desk.windows->create_window({.label = kEditor}));
    EXPECT_TRUE(desk.windows->show(kEditor));
    // Created but not shown: showing it is part of the run, and a run without this window is
    // refused.
    EXPECT_TRUE(desk.windows->create_window({.label = "scroll-control"}));
    EXPECT_TRUE(begin_capture_session(*state, "s1", {testing::monitor("11", kEditor)}, CaptureMode::auto_,
                                      AfterCapture::edit, clock->now()));
    // Held to the end of the constructor, so the phase, the editor label and the editing capture
    // change under one lock.
    auto guard = state->session.lock();
    auto& session = **guard;
    session->phase = CapturePhase::editing;
    session->editor_label = kEditor;
    FrozenFrame frame{"11",
                      {{0, 0, 5, 5}},
                      std::make_shared<const std::vector<std::uint8_t>>(3, 1),
                      {0, 0, 1920, 1080},
                      1920,
                      1080};
    // The selection matches the document's default window, 320 by 240 at (100, 100), so a crop of
    // that region sees the header, the viewport and the footer.
    session->editing = EditingCapture{"11", frame, {100, 100, 320, 240}, 1920, 1080};
  }

  // Runs the handler on the calling thread and folds every failure into an object with an "error"
  // key, so tests can tell success from failure by that key alone.
  json invoke(std::string_view command, std::string_view label, json args) {
    shell::Invocation invocation{std::string(command), std::string(label), std::move(args), {}, {}};
    const auto* handler = app->commands().find(command);
    if (!handler) return json{{"error", "not registered"}};
    auto answer = (*handler)(*app, invocation);
    if (!answer) return json{{"error", answer.error()}};
    return *answer;
  }
  // Needs its own thread because the command does not return until the run is over. The thread
  // uses this desk, so the desk must outlive the future; a future from std::async waits for its
  // thread when destroyed, which holds as long as it is declared after the desk.
  std::future<json> start_scroll(json crop, std::string label = kEditor) {
    return std::async(std::launch::async, [this, crop, label] {
      return invoke("capture_scrolling_region", label, {{"sessionId", "s1"}, {"crop", crop}});
    });
  }
  // Moves the fake clock until the run has answered.
  json finish(std::future<json>& answer) {
    // Each round gives the run up to 1 ms of real time and then moves the clock 20 ms, so at most
    // 20000 * 20 ms = 400 s of fake time pass. After that get() blocks until the run answers.
    for (int i = 0; i < 20000 && answer.wait_for(1ms) != std::future_status::ready; ++i) clock->advance(20ms);
    return answer.get();
  }
  CapturePhase phase() { return session()->phase; }
  bool operation_running() { return scroll->operation.lock().value()->has_value(); }
  // Gives the string "none" when no event was sent, so that a null payload, the sign that a run
  // has ended, is not confused with silence.
  json last_progress() {
    auto sent = events->named(kScrollProgressEvent);
    return sent.empty() ? json("none") : sent.back().payload;
  }
};

TEST(ScrollingCaptureCommand, RefusesCropsOutsideTheCaptureAndCallersThatAreNotItsEditor) {
  ScrollDesk d;
  // In 32 bits kMax + 2 would wrap to 1 and pass a comparison with the width of 1920.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    json crop;
    std::string label;
    std::string code;
  } cases[] = {
      {{0, 0, 1, 100}, kEditor, "invalid_capture_region"},
      {{0, 0, 100, 1}, kEditor, "invalid_capture_region"},
      {{1821, 0, 100, 10}, kEditor, "invalid_capture_region"},  // one column past the right edge
      {{0, 1071, 10, 10}, kEditor, "invalid_capture_region"},   // one row past the bottom
      {{kMax, 0, 2, 2}, kEditor, "invalid_capture_region"},     // the sum saturates
      {{{"x", 0}, {"y", 0}, {"width", 10}}, kEditor, "invalid args `crop`"},
      {{0, 0, 10, 10}, "capture-s1-1", "invalid_capture_session"},
  };
  for (const auto& c : cases) {
    auto answer = d.invoke("capture_scrolling_region", c.label, {{"sessionId", "s1"}, {"crop", c.crop}});
    ASSERT_TRUE(answer.contains("error")) << c.crop;
    // Compares the start only, because the error for a malformed crop goes on with details of what
    // was wrong.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.code)) << c.crop << ": " << answer;
    // A refusal must come without side effects, or the cases that follow on the same desk would
    // fail for the wrong reason.
    EXPECT_EQ(d.phase(), CapturePhase::editing);
    EXPECT_FALSE(d.operation_running());
  }
  { (*d.state->session.lock().value())->phase = CapturePhase::exporting; }
  EXPECT_EQ(
      d.invoke("capture_scrolling_region", kEditor, {{"sessionId", "s1"}, {"crop", {0, 0, 10, 10}}})["error"],
      "invalid_capture_session");
}

TEST(ScrollingCaptureCommand, ScrollsTheWindowUnderTheRegionAndTheEditorContinuesWithTheLongImage) {
  ScrollDesk d;
  bool checked = false;
  // Runs on the run's thread, before the first turn moves the document, and so sees the desktop in
  // the middle of a run. The flag proves that it was called at all; the test reads it after the
  // future has answered, which orders the two accesses.
  d.document.on_wheel = [&](int turn) {
    if (turn != 1) return;
    checked = true;
    auto control = d.desk.windows->window("scroll-control");
    EXPECT_TRUE(control->visible);
    EXPECT_FALSE(control->activated_on_last_show) << "the scrolled window keeps the focus";
    // The control is 260 by 48 and centred on the region: 100 + 320 / 2 - 260 / 2 = 130, and 100 -
    // 8 - 48 = 44.
    EXPECT_EQ(control->outer.x, 130);
    EXPECT_EQ(control->outer.y, 44) << "8 pixels above the region";
    EXPECT_FALSE(d.visible(kEditor));
    EXPECT_TRUE(d.desk.shortcuts->is_registered("Escape"));
  };
  auto answer = d.start_scroll({{"x", 100}, {"y", 100}, {"width", 320}, {"height", 240}});
  auto result = d.finish(answer);
  ASSERT_FALSE(result.contains("error")) << result;
  EXPECT_TRUE(checked);
  const std::uint32_t height = 240 + d.document.max_offset();
  EXPECT_EQ(result["width"], 320);
  EXPECT_EQ(result["height"], height);
  EXPECT_EQ(result["completionReason"], "bottom");
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["stopped"], false);
  EXPECT_EQ(result["previewWidth"], 680.0);
  EXPECT_EQ(result["previewHeight"], 936.0);

  auto session = d.session();
  ASSERT_TRUE(session && session->editing);
  EXPECT_EQ(session->phase, CapturePhase::editing);
  // The selection moves to the origin and covers the long image, because the old position on the
  // monitor means nothing in the new picture.
  EXPECT_EQ(session->editing->selection, (PhysicalRect{0, 0, 320, height}));
  EXPECT_TRUE(session->editing->frame.window_candidates.empty());
  auto frame = testing::overlay_frame(d, kEditor, {{"sessionId", "s1"}});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->context["phase"], "editing");
  EXPECT_EQ(frame->context["editorPhysicalHeight"], height);
  auto image = core::decode_png_rgba(frame->png);
  ASSERT_TRUE(image);
  // Compares every pixel with the document drawn in one piece: 20 header rows, 700 content rows
  // and 16 footer rows. A repeated header or a seam off by one row would show here.
  EXPECT_TRUE(image->pixels == d.document.expected(700).pixels);

  auto editor = d.desk.windows->window(kEditor);
  EXPECT_TRUE(editor->visible);
  EXPECT_TRUE(editor->focused);
  EXPECT_EQ(editor->inner.width, 680u);
  EXPECT_EQ(editor->inner.height, 936u);
  // Centred on the monitor: (1920 - 680) / 2 = 620 and (1080 - 936) / 2 = 72.
  EXPECT_EQ(editor->outer.x, 620);
  EXPECT_EQ(editor->outer.y, 72);
  EXPECT_FALSE(d.visible("scroll-control"));
  EXPECT_FALSE(d.desk.shortcuts->is_registered("Escape"));
  EXPECT_FALSE(d.operation_running());
  EXPECT_TRUE(d.last_progress().is_null());
}

// An editor window that does not take the preview's size (it kept its monitor's) would leave the toolbar off
// the screen: the reply says the layout failed, and the long image stays for the editor.
TEST(ScrollingCaptureCommand, AnEditorWindowThatKeepsItsSizeFailsThePreviewLayout) {
  ScrollDesk d;
  bool resized = false;
  // Arms the failure at the editor's first resize, so reads of the window's bounds before that
  // still succeed and the run gets as far as the preview layout.
  d.desk.windows->failures().observe([&](std::string_view operation, std::string_view detail) {
    if (operation == "set_inner_size" && detail == kEditor && !resized) {
      resized = true;
      d.desk.windows->failures().fail("inner_bounds", "window_size_unknown");
    }
  });
  auto answer = d.start_scroll({{"x", 100}, {"y", 100}, {"width", 320}, {"height", 240}});
  auto result = d.finish(answer);
  // The observer refers to a local of this test, so it is removed before that goes away.
  d.desk.windows->failures().observe(nullptr);
  d.desk.windows->failures().clear();
  EXPECT_EQ(result["error"], "scroll_preview_layout_failed") << result;
  auto session = d.session();
  ASSERT_TRUE(session && session->editing);
  EXPECT_EQ(session->phase, CapturePhase::editing);
  EXPECT_EQ(session->editing->selection.height, 240 + d.document.max_offset()) << "the long image stays";
  EXPECT_TRUE(d.visible(kEditor));
}

TEST(ScrollingCaptureCommand, WhileARunGoesTheControlWindowSeesItsProgressAndStopsExactlyIt) {
  ScrollDesk d;
  auto answer = d.start_scroll({100, 100, 320, 240});
  // Waits in real time without touching the fake clock. Nothing in this test moves that clock
  // before finish, so the run stays at its first segment while it is examined.
  ASSERT_TRUE(eventually([&] { return !d.visible(kEditor) && d.operation_running(); }));

  EXPECT_EQ(d.invoke("capture_scrolling_region", kEditor,
                     {{"sessionId", "s1"}, {"crop", {100, 100, 320, 240}}})["error"],
            "invalid_capture_session")
      << "the session is scrolling, not editing";
  auto progress = d.invoke("get_scrolling_capture_progress", "scroll-control", json::object());
  ASSERT_TRUE(progress.is_object()) << progress;
  EXPECT_EQ(progress["segmentCount"], 1);
  EXPECT_EQ(progress["maximumSegments"], 256);
  EXPECT_EQ(progress["stopping"], false);
  EXPECT_EQ(progress["operationId"].get<std::string>().size(), 36u);
  // While a run is active a null id does not mean "whichever is running": the caller has to name
  // the operation. Once no run is left, the same call answers false instead of an error.
  EXPECT_EQ(d.invoke("cancel_scrolling_capture", "scroll-control", {{"operationId", nullptr}})["error"],
            "stale_scroll_operation");
  EXPECT_EQ(d.invoke("cancel_scrolling_capture", "scroll-control", {{"operationId", "other"}})["error"],
            "stale_scroll_operation");
  EXPECT_EQ(
      d.invoke("cancel_scrolling_capture", "scroll-control", {{"operationId", progress["operationId"]}}),
      true);
  // The stop is announced at once, before the clock moves and the run gets to act on it.
  EXPECT_EQ(d.last_progress()["stopping"], true);

  EXPECT_EQ(d.finish(answer)["error"], "scroll_capture_cancelled");
  EXPECT_EQ(d.phase(), CapturePhase::editing);
  EXPECT_EQ(d.session()->editing->width, 1920u) << "the editing capture is unchanged";
  EXPECT_TRUE(d.visible(kEditor));
  EXPECT_FALSE(d.visible("scroll-control"));
  EXPECT_TRUE(d.last_progress().is_null());
  EXPECT_EQ(d.invoke("cancel_scrolling_capture", "scroll-control", {{"operationId", nullptr}}), false);
  EXPECT_TRUE(d.invoke("get_scrolling_capture_progress", "scroll-control", json::object()).is_null());
}

TEST(ScrollingCaptureCommand, EscapeStopsARunOnlyWhileOneIsActive) {
  ScrollDesk d;
  EXPECT_EQ(request_scroll_capture_cancel(*d.scroll), false);
  auto answer = d.start_scroll({100, 100, 320, 240});
  // The shortcut is registered by the run, so its appearance is the sign that there is something
  // to cancel.
  ASSERT_TRUE(eventually([&] { return d.desk.shortcuts->is_registered("Escape"); }));
  EXPECT_EQ(request_scroll_capture_cancel(*d.scroll), true);
  EXPECT_EQ(d.finish(answer)["error"], "scroll_capture_cancelled");
  EXPECT_FALSE(d.desk.shortcuts->is_registered("Escape"));
}

TEST(ScrollingCaptureCommand, AnotherSessionsRunningOperationIsLeftAloneAndTheCallerRestored) {
  ScrollDesk d;
  // Fills the slot with an operation of session s0. The caller's own session is editing, so the
  // command passes the session check and is refused over the slot.
  ScrollOperation earlier{"s0", "op-earlier"};
  { **d.scroll->operation.lock() = earlier; }
  EXPECT_EQ(d.invoke("capture_scrolling_region", kEditor,
                     {{"sessionId", "s1"}, {"crop", {100, 100, 320, 240}}})["error"],
            "scroll_capture_already_active");
  EXPECT_EQ(d.phase(), CapturePhase::editing);
  auto guard = d.scroll->operation.lock();
  ASSERT_TRUE(**guard);
  EXPECT_EQ((**guard)->operation_id, "op-earlier");
  // Neither replaced nor cancelled: the refused caller may undo its own phase change but not touch
  // the operation it ran into.
  EXPECT_FALSE((**guard)->cancel->load());
}

TEST(ScrollingCaptureCommand, FailuresAroundTheRunPutTheSessionBack) {
  {
    ScrollDesk d;
    ASSERT_TRUE(d.desk.windows->destroy_window("scroll-control"));
    EXPECT_EQ(d.invoke("capture_scrolling_region", kEditor,
                       {{"sessionId", "s1"}, {"crop", {100, 100, 320, 240}}})["error"],
              "scroll_control_not_found");
    EXPECT_EQ(d.phase(), CapturePhase::editing);
    EXPECT_FALSE(d.operation_running());
    EXPECT_TRUE(d.last_progress().is_null());
  }
  {
    ScrollDesk d;
    // The wheel turns but the offset stays at 0, so the run ends without a long image. The failing
    // focus call then strikes while the editor is brought back, and that error is the one
    // reported.
    d.document.scrollable = false;
    d.desk.windows->failures().fail_once("focus", "refused");
    auto answer = d.start_scroll({100, 100, 320, 240});
    EXPECT_EQ(d.finish(answer)["error"], "scroll_overlay_restore_failed");
    EXPECT_FALSE(d.session()) << "an editor that cannot come back ends the session";
  }
}

// Checked by hand: the first case gives x = 400 + 300 - 130 = 570 and y = 300 - 8 - 48 = 244 on a
// monitor that starts at 1920. With the region at y = 20 there is no room above, so y = 20 + 400 +
// 8 = 428. At the right edge the centred x of 1785 is held back to 1920 - 260 - 8 = 1652.
TEST(ScrollControlPlacement, AboveTheRegionElseBelowElseAtTheTopAndNeverPastTheSides) {
  const CaptureMonitor monitor{"1", "capture-s-0", 1.0, 1920, 0, 1920, 1080};
  struct Case {
    const char* what;
    PhysicalRect crop;
    ControlPlacement placed;
  } cases[] = {
      {"room above", {400, 300, 600, 400}, {1920 + 570, 244, 260, 48}},
      {"near the top: below", {400, 20, 600, 400}, {1920 + 570, 428, 260, 48}},
      {"filling the monitor: at the top", {0, 0, 1920, 1080}, {1920 + 830, 8, 260, 48}},
      {"narrow region at the left edge", {0, 500, 20, 100}, {1920 + 8, 444, 260, 48}},
      {"narrow region at the right edge", {1910, 500, 10, 100}, {1920 + 1652, 444, 260, 48}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_scroll_control(monitor, c.crop), c.placed) << c.what;
  // Smaller than the control plus its margins, so the control shrinks to 200 - 16 = 184 by 40 - 16
  // = 24.
  const CaptureMonitor tiny{"1", "capture-s-0", 2.0, 0, 0, 200, 40};
  EXPECT_EQ(place_scroll_control(tiny, {0, 0, 200, 40}), (ControlPlacement{8, 8, 184, 24}));
}

// Positions and sizes are in logical units. At scale 1.5 the first monitor starts at (200, 100)
// and measures about 1706.67 by 960, so x is 200 + (1706.67 - 680) / 2 = 713.33 and y is 100 +
// (960 - 816) / 2 = 172.
TEST(ScrollPreviewLayout, TheEditorIsSizedForTheLongImage) {
  struct Case {
    CaptureMonitor monitor;
    std::uint32_t width, height;
    double preview_width, preview_height, x, y;
  } cases[] = {
      {{"1", "l", 1.5, 300, 150, 2560, 1440}, 900, 6000, 680, 816, 200 + 513.333333, 100 + 72},
      {{"1", "l", 1.0, 0, 0, 1920, 1080}, 1200, 1000, 1080, 936, 420, 72},
  };
  for (const auto& c : cases) {
    auto layout = scroll_preview_layout(c.monitor, c.width, c.height);
    EXPECT_DOUBLE_EQ(layout.width, c.preview_width);
    EXPECT_DOUBLE_EQ(layout.height, c.preview_height);
    // The expected x is written with six decimals of a repeating fraction, hence the wider
    // tolerance than for y.
    EXPECT_NEAR(layout.x, c.x, 1e-4);
    EXPECT_NEAR(layout.y, c.y, 1e-9);
  }
}

}  // namespace
}  // namespace tavolet::capture
