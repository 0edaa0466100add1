/*
 * Turns another program's wheel and gathers what passes through one region of the screen into a
 * single PNG. The run takes a first frame, then loops: scroll, wait until two views agree, compare
 * with the last kept frame, keep the new one if it lines up. Frames and overlaps grow together,
 * with one overlap fewer than frames, as the stitching requires. The way the loop ends sets
 * stopped, truncated or neither, and that decides the completion reported. The cancel flag can
 * change at any moment, so it is read again after sleeps and grabs.
 */
#include "capture/scrolling_run.h"

#include <algorithm>
#include <chrono>

#include "capture/capture.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "surfaces/primary_surface/window_ops.h"

namespace tavolet::capture {

using core::fail;
using core::Result;

namespace {

platform::ScreenCapture& screen(shell::AppContext& app) {
  return *app.platform().screen;
}

// Sleeps on the application's clock; false when the program is stopping, which ends the run as a stop does.
bool nap(shell::AppContext& app, core::MonoClock::duration duration) {
  // Without a runtime the empty token can never be stopped, so the sleep runs its full length.
  auto* runtime = app.runtime();
  return app.clock().sleep_for(duration, runtime ? runtime->stop_token() : std::stop_token{});
}

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The window under the point, when it is another program's.
std::optional<platform::PointedWindow> foreign_window_at(shell::AppContext& app, Point p) {
  auto pointed = screen(app).window_at(p.x, p.y);
  if (!pointed || !*pointed) return std::nullopt;
  if ((*pointed)->pid == 0 || (*pointed)->own) return std::nullopt;
  return **pointed;
}

// A failed query counts as not over, which stops the run. The window is compared, not its process:
// another window of the same program on top ends the run too.
bool still_over(shell::AppContext& app, Point p, std::uint64_t container) {
  auto pointed = screen(app).window_at(p.x, p.y);
  return pointed && *pointed && (*pointed)->window == container;
}

}  // namespace

Result<ScrollFrame> grab_monitor_region(shell::AppContext& app, const std::string& monitor_id,
                                        const PhysicalRect& region) {
  // Listed afresh for each grab, so a monitor that has gone away since gives an error instead of a
  // grab through an old handle.
  auto monitors = TRY_OR(screen(app).list_monitors(), "monitor_enumeration_failed");
  auto it = std::find_if(monitors.begin(), monitors.end(), [&](const platform::ScreenMonitor& m) {
    return monitor_id_text(m.handle) == monitor_id;
  });
  if (it == monitors.end()) return fail("invalid_capture_session");
  auto grabbed = TRY(grab_monitor_pixels(screen(app), it->handle, region));
  return std::move(grabbed.frame);
}

Result<ScrollFrame> grab_scroll_frame(shell::AppContext& app, const std::string& monitor_id,
                                      const PhysicalRect& region, const std::optional<std::string>& control,
                                      const std::atomic<bool>& cancel) {
  if (!control) return grab_monitor_region(app, monitor_id, region);
  TRY(surfaces::hide_window_passive(app, *control));
  if (auto handle = app.platform().windows->native_handle(*control); !handle || *handle == 0)
    return fail("scroll_control_handle_failed");
  // The hide must have reached the screen before the pixels are read, or the control window would
  // be in the frame.
  TRY_OR(screen(app).flush(), "scroll_compositor_flush_failed");
  auto frame = grab_monitor_region(app, monitor_id, region);
  if (cancel.load()) return frame;  // a stopped run leaves the control window hidden
  // Shown before the frame is checked, so that a failed grab still brings the window back; the
  // grab's error then takes precedence over a failed show.
  auto shown = surfaces::show_window_passive(app, *control);
  if (!frame) return frame;
  if (!shown) return fail(shown.error());
  return frame;
}

Result<ScrollRunOutput> run_scrolling_capture(shell::AppContext& app, const ScrollRunInput& input) {
  const auto& cancel = *input.cancel;
  const auto& monitor = input.monitor;
  const auto& region = input.region;
  auto cancelled = [&] { return cancel.load(); };

  if (!nap(app, kScrollFirstDelay) || cancelled()) return fail("scroll_capture_cancelled");
  // The region's centre on the desktop, in 64 bits so that a negative monitor origin does not
  // wrap: x -1920, region x 100 and width 400 give -1620.
  const Point p{static_cast<std::int32_t>(std::int64_t(monitor.x) + region.x + region.width / 2),
                static_cast<std::int32_t>(std::int64_t(monitor.y) + region.y + region.height / 2)};
  const auto container = foreign_window_at(app, p);
  if (!container) return fail("scroll_container_not_found");
  const bool foreground = screen(app).activate_window(container->window);
  core::log::debug(kScrollingModule)
      .kv("target", "scroll_capture")
      .kv("action", "identify_container")
      .kv("status", "success")
      .kv("target_pid", container->pid)
      .kv("input", "xtest_wheel")
      .kv("foreground", foreground);
  if (!nap(app, kScrollFocusDelay) || cancelled()) return fail("scroll_capture_cancelled");

  auto grab = [&] { return grab_scroll_frame(app, monitor.monitor_id, region, input.control, cancel); };
  std::vector<ScrollFrame> segments;
  std::vector<ScrollOverlap> overlaps;
  segments.push_back(TRY(grab()));
  const auto started = app.clock().now();
  set_scroll_segment_count(app, input.session_id, 1);

  const std::uint32_t height = region.height;
  const std::uint64_t width = region.width;
  std::uint64_t total_height = height;
  std::uint32_t step = 1;
  std::uint32_t notches = 1;
  // The most rows one notch has moved the content: the next step's notches stay within the search's reach.
  std::uint32_t rows_per_notch = 0;
  // The bottom takes three unmoved steps in a row: after a frame kept at step 4, step is 5 and
  // end_step 7, so steps 5, 6 and 7 must all leave the picture as it was.
  std::uint32_t end_step = step + 2;
  bool truncated = false;
  bool stopped = false;
  while (true) {
    if (cancelled()) {
      stopped = true;
      break;
    }
    if (app.clock().now() - started >= kScrollTimeLimit) {
      truncated = true;
      break;
    }
    if (!still_over(app, p, container->window)) {
      stopped = true;
      break;
    }
    TRY_OR(screen(app).scroll_wheel(p.x, p.y, static_cast<std::int32_t>(notches)), "scroll_input_failed");
    auto current = TRY(grab());
    if (!cancelled()) {
      int alike = 0;
      // Settled means three grabs in a row like the one before; a differing grab sets the count
      // back to 0. At least 420 ms of sleep, at most 12 times 140 ms, after which the last grab is
      // used even if it still moves.
      for (int i = 0; i < kScrollSettleGrabs && alike <= 2; ++i) {
        if (!nap(app, kScrollSettleInterval) || cancelled()) break;
        auto next = TRY(grab());
        alike = frames_equal(next, current) ? alike + 1 : 0;
        current = std::move(next);
      }
    }
    // Checked again because the grabs took time: a frame that may show another window is dropped,
    // not stitched.
    if (cancelled() || !still_over(app, p, container->window)) {
      stopped = true;
      break;
    }
    if (segments.empty()) return fail("scroll_capture_failed");
    if (frames_equal(segments.back(), current)) {
      if (step == end_step) {
        core::log::debug(kScrollingModule)
            .kv("target", "scroll_capture")
            .kv("action", "end_detected")
            .kv("status", "success")
            .kv("segment_index", step);
        break;
      }
      nap(app, kScrollUnmovedDelay);
      if (step < kMaxScrollSteps) {
        ++step;
        continue;
      }
      truncated = true;
      break;
    }
    const auto overlap = find_scroll_overlap(segments.back(), current);
    if (!overlap) {
      if (segments.size() == 1) return fail("scroll_overlap_not_found");
      // What was kept is whole; the page says the capture ended before the content did.
      core::log::warn(kScrollingModule)
          .kv("target", "scroll_capture")
          .kv("action", "match_step")
          .kv("status", "unmatched")
          .kv("segment_index", step);
      truncated = true;
      break;
    }
    // Measured on this target: the reach of the search between these very frames (their own header and
    // footer, not the most a frame could have) and the rows its notches moved, so that a step is as long
    // as the search can still line up and no shorter.
    rows_per_notch = std::max(rows_per_notch, (overlap->shift + notches - 1) / notches);
    // Three notches that moved 360 rows of a 900-row frame make 120 rows a notch and aim at 3
    // again; with a reach of 405, two thirds are 270 rows, so the cap gives 2. It must run before
    // current is moved into segments.
    notches = cap_scroll_notches(next_scroll_notches(notches, height, overlap->shift),
                                 scroll_search_reach(segments.back(), current), rows_per_notch);
    const std::uint64_t total = total_height + overlap->shift;
    // Tested before the frame is kept, so the stitching is not handed more than it accepts. The
    // last test bounds the kept frames held in memory: a 1000 x 1000 region stops at 100 of them.
    if (total > kMaxStitchedHeight || total * width > kMaxScrollPixels ||
        (std::uint64_t(segments.size()) + 1) * width * height > kMaxScrollPixels) {
      truncated = true;
      break;
    }
    total_height = total;
    overlaps.push_back(*overlap);
    segments.push_back(std::move(current));
    set_scroll_segment_count(app, input.session_id, segments.size());
    if (step == kMaxScrollSteps) truncated = true;
    if (step >= kMaxScrollSteps) {
      truncated = true;
      break;
    }
    ++step;
    end_step = step + 2;
  }

  // A single frame is no scrolling capture. Running out of time with only that one is reported as
  // not moving as well.
  if (segments.size() < 2) return fail(stopped ? "scroll_capture_cancelled" : "scroll_container_not_moving");
  const auto count = segments.size();
  auto stitched = TRY(stitch_scroll_segments(segments, overlaps));
  // The frames are released before the encoding, which needs memory of its own.
  segments.clear();
  ScrollRunOutput out;
  out.width = stitched.width;
  out.height = stitched.height;
  out.png = TRY(encode_scroll_png(std::move(stitched)));
  out.segment_count = count;
  out.truncated = truncated;
  out.stopped = stopped;
  // Only the break on the third unmoved step leaves both flags clear, so bottom means that the end
  // was really seen.
  out.completion = stopped     ? ScrollCompletion::stopped
                   : truncated ? ScrollCompletion::limit_or_overlap
                               : ScrollCompletion::bottom;
  return out;
}

}  // namespace tavolet::capture
