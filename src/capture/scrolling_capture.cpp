/*
 * Runs a long capture from the editor's region to the stitched image and back to the editor. The
 * session's phase goes from editing to scrolling under its lock, and the single operation slot
 * then admits one run at a time; the run shares its cancel flag with that slot, so a stop request
 * reaches it without further locking. Each way out after the phase change has to give back what
 * was taken so far: the control window, the Escape key, the slot and the editing phase. Progress
 * is sent after the slot's lock is released, because building it takes the same lock.
 */
#include "capture/scrolling_capture.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "capture/capture_pool.h"
#include "capture/scrolling_run.h"
#include "capture/windowing.h"
#include "core/log.h"
#include "core/uuid.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "surfaces/primary_surface/window_ops.h"

namespace tavolet::capture {

using core::fail;
using core::ok;
using core::Result;
using core::Status;
using nlohmann::json;
using platform::kScrollControlLabel;

namespace {

// One code stands for a missing state, a wrong session, phase or editor and an unknown monitor, so
// the caller is not told which of them it was.
constexpr std::string_view kInvalidSession = "invalid_capture_session";

platform::WindowHost& windows(shell::AppContext& app) {
  return *app.platform().windows;
}

// Logical to physical pixels, kept within 32 bits: 260 at a scale of 1.25 gives 325. The negated
// test also sends NaN to 0, and huge values stop at the maximum, since converting a double that
// does not fit is undefined in C++.
std::uint32_t rounded_size(double logical, double scale) {
  const double value = std::round(logical * scale);  // half away from zero
  if (!(value > 0)) return 0;
  if (value >= 4'294'967'295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Positions are worked out in 64 bits and may leave the 32-bit range; they stop at its ends
// instead of wrapping to the other side of the desktop.
std::int32_t saturated(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The control window shown beside the region without taking the focus from the window being scrolled.
Status show_scroll_control(shell::AppContext& app, const ControlPlacement& place) {
  // Nothing keeps the window out of screen captures on X11 and it has no caption or sizing border to strip.
  if (auto handle = windows(app).native_handle(kScrollControlLabel); !handle || *handle == 0)
    return fail("scroll_control_handle_failed");
  // Placed and sized before it is shown, so it does not appear at an old position first. The size
  // is not set when the move fails.
  if (!windows(app).set_outer_position(kScrollControlLabel, {saturated(place.x), saturated(place.y)}) ||
      !windows(app).set_inner_size(kScrollControlLabel, {place.width, place.height}))
    return fail("scroll_control_layout_failed");
  TRY(surfaces::show_window_passive(app, kScrollControlLabel));
  core::log::debug(kScrollingModule)
      .kv("target", "scroll_capture")
      .kv("action", "show_control")
      .kv("status", "success")
      .kv("x", place.x)
      .kv("y", place.y);
  return ok();
}

// Does nothing unless this run registered the key itself, so a failed registration is never
// followed by an unregister. The start's failure path passes false for log_failure and reports
// only its own error.
void release_escape(bool registered, shell::AppContext& app, bool log_failure) {
  if (!registered) return;
  auto released = app.platform().shortcuts->unregister_accelerator(kScrollCancelAccelerator);
  if (!released && log_failure)
    core::log::error(kScrollingModule)
        .kv("target", "scroll_capture")
        .kv("action", "unregister_cancel")
        .kv("status", "error")
        .kv("detail", released.error());
}

// What the setup steps before the run undo when one of them fails.
void undo_setup(shell::AppContext& app, ScrollingCaptureState& scroll, CaptureState& state,
                const std::string& id) {
  // The operation is cleared before the progress is sent, so what goes out is null and not the
  // count of a run that never started.
  hide_scroll_control_window(app);
  core::ignore_error(clear_scroll_operation(scroll, id),
                     "the operation goes with the failed start either way");
  emit_scroll_capture_progress(app);
  restore_capture_editing(state, id);
}

// The run's stitched image becomes the session's editing capture.
Status adopt_stitched_image(CaptureState& state, const std::string& id, const std::string& editor,
                            ScrollRunOutput& output) {
  // Multiplied in 64 bits so a tall image cannot wrap under the limit; a width or height of 0
  // gives 0 pixels and is refused with the same code.
  const std::uint64_t pixels = std::uint64_t(output.width) * output.height;
  if (pixels < 1 || pixels > kMaxScrollPixels) return fail("scroll_capture_too_large");
  auto guard = TRY(state.session.lock());
  auto& session = *guard;
  // No session lock is held during the run, so the session may have ended or been replaced
  // meanwhile. It must still be the same one, in the scrolling phase, with the same editor.
  if (!session || session->id != id || session->phase != CapturePhase::scrolling ||
      session->editor_label != editor || !session->editing)
    return fail(std::string(kInvalidSession));
  auto& editing = *session->editing;
  editing.frame.window_candidates.clear();
  // A new shared vector replaces the old one, so anyone still holding the previous pointer keeps
  // unchanged bytes. The move empties output.png, while the sizes and counts in output stay usable
  // for the reply.
  editing.frame.image = std::make_shared<const std::vector<std::uint8_t>>(std::move(output.png));
  editing.frame.frame = {0, 0, output.width, output.height};
  editing.frame.width = output.width;
  editing.frame.height = output.height;
  // Frame and selection both start at 0, 0 and cover the whole image: the region's old screen
  // offset no longer applies to it.
  editing.selection = {0, 0, output.width, output.height};
  editing.width = output.width;
  editing.height = output.height;
  session->phase = CapturePhase::editing;
  state.changes.notify_all();
  return ok();
}

Status lay_out_preview(shell::AppContext& app, const std::string& editor, const CaptureMonitor& monitor,
                       const ScrollPreviewLayout& layout) {
  // The page lays itself out in logical pixels; the window is placed in physical ones.
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  const platform::PhysicalSize size{rounded_size(layout.width, scale), rounded_size(layout.height, scale)};
  const bool done = windows(app).set_inner_size(editor, size) &&
                    windows(app).set_outer_position(editor, {saturated(std::llround(layout.x * scale)),
                                                             saturated(std::llround(layout.y * scale))});
  if (!done) return fail("scroll_preview_layout_failed");
  // A window that kept its monitor's size would hold the editor's toolbar off the screen: the layout is
  // done only when the window has the size asked for.
  // (A desktop that sizes windows in whole device pixels of an integer scale may drop the last one.)
  auto taken = windows(app).inner_bounds(editor);
  // Accepts the size asked for or up to two pixels less: for 1000, the values 998 to 1000 pass,
  // while 997 and 1001 fail.
  auto close_to = [](std::uint32_t got, std::uint32_t asked) { return got <= asked && got + 2 >= asked; };
  if (!taken || !close_to(taken->width, size.width) || !close_to(taken->height, size.height))
    return fail("scroll_preview_layout_failed");
  // The overlay windows are made without a sizing border, so the long view stays as laid out.
  return ok();
}

// The width and height are those of the stitched image in its own pixels; the preview sizes are
// the window's logical ones.
json result_json(const ScrollRunOutput& output, const ScrollPreviewLayout& layout) {
  json out = json::object();
  out["width"] = output.width;
  out["height"] = output.height;
  out["segmentCount"] = output.segment_count;
  out["truncated"] = output.truncated;
  out["stopped"] = output.stopped;
  out["completionReason"] = scroll_completion_name(output.completion);
  out["previewWidth"] = layout.width;
  out["previewHeight"] = layout.height;
  return out;
}

}  // namespace

json scroll_progress_json(const std::optional<ScrollCaptureProgress>& progress) {
  // Null tells the receiver that no run is active.
  if (!progress) return nullptr;
  nlohmann::ordered_json out;
  out["operationId"] = progress->operation_id;
  out["segmentCount"] = progress->segment_count;
  out["maximumSegments"] = kMaximumScrollSegments;
  out["stopping"] = progress->stopping;
  return json(out);
}

std::string_view scroll_completion_name(ScrollCompletion completion) {
  switch (completion) {
    case ScrollCompletion::bottom:
      return "bottom";
    case ScrollCompletion::stopped:
      return "stopped";
    // Leaves the switch for the shared return below, which also gives a value outside the enum a
    // name.
    case ScrollCompletion::limit_or_overlap:
      break;
  }
  return "limit_or_overlap";
}

// Copies the values out under the lock, so the caller can use them after it is released. An empty
// optional means no run, which is kept apart from the error of a failed lock.
Result<std::optional<ScrollCaptureProgress>> snapshot_scroll_progress(ScrollingCaptureState& state) {
  auto guard = TRY(state.operation.lock());
  const auto& operation = *guard;
  if (!operation) return std::optional<ScrollCaptureProgress>();
  return std::optional<ScrollCaptureProgress>(
      ScrollCaptureProgress{operation->operation_id, operation->segment_count, operation->cancel->load()});
}

// Only sets the flag; the slot stays taken until the run has returned and capture_scrolling_region
// clears it. False means there was nothing to stop.
Result<bool> request_scroll_capture_cancel(ScrollingCaptureState& state) {
  auto guard = TRY(state.operation.lock());
  if (!*guard) return false;
  (*guard)->cancel->store(true);
  return true;
}

Status clear_scroll_operation(ScrollingCaptureState& state, const std::string& session_id) {
  auto guard = TRY(state.operation.lock());
  // Compares the session first, so a late cleanup cannot remove an operation that belongs to
  // another one. Finding nothing to clear is still a success.
  if (*guard && (*guard)->session_id == session_id) guard->reset();
  return ok();
}

void set_scroll_segment_count(shell::AppContext& app, const std::string& session_id, std::uint64_t count) {
  auto state = app.find<ScrollingCaptureState>();
  if (!state) return;
  // A count for another session is dropped. The guard lives until the end of this if statement,
  // which has to be over before the progress is sent, as that locks the operation again.
  if (auto guard = state->operation.lock(); guard && **guard && (**guard)->session_id == session_id)
    (**guard)->segment_count = count;
  emit_scroll_capture_progress(app);
}

void emit_scroll_capture_progress(shell::AppContext& app) {
  auto state = app.find<ScrollingCaptureState>();
  if (!state) return;
  auto progress = snapshot_scroll_progress(*state);
  if (!progress) return;
  core::ignore_error(app.events().emit_to_checked(kScrollControlLabel, kScrollProgressEvent,
                                                  scroll_progress_json(*progress)),
                     "the control page asks for the progress itself when it subscribes");
}

void hide_scroll_control_window(shell::AppContext& app) {
  // A control window that does not exist counts as hidden, which lets the cleanup paths call this
  // at any stage.
  if (!windows(app).has_window(kScrollControlLabel)) return;
  if (auto hidden = surfaces::hide_window_passive(app, kScrollControlLabel); !hidden)
    core::log::error(kScrollingModule)
        .kv("target", "scroll_capture")
        .kv("action", "hide_control")
        .kv("status", "error")
        .kv("detail", hidden.error());
}

// On a 1920x1080 monitor at scale 1 the control is 260x48. For an 800x600 region at 400, 200 it is
// centred at x 670 and sits above at y 144. With the region at y 40 there is no room above, so it
// goes below at y 648; a region filling the monitor puts it at y 8.
ControlPlacement place_scroll_control(const CaptureMonitor& monitor, const PhysicalRect& crop) {
  const double scale = monitor.scale_factor;
  const std::int64_t mw = monitor.width, mh = monitor.height;
  ControlPlacement out;
  out.width = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(mw - 16, 0), rounded_size(260, scale)));
  out.height = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(mh - 16, 0), rounded_size(48, scale)));
  // A monitor 16 pixels wide or less leaves nothing after the margins, and the window still needs
  // a size of at least 1.
  if (out.width == 0) out.width = 1;
  if (out.height == 0) out.height = 1;
  const std::int64_t w = out.width, h = out.height;
  const std::int64_t x = std::int64_t(monitor.x) + crop.x + (std::int64_t(crop.width) - w) / 2;
  const std::int64_t lowest = std::int64_t(monitor.x) + 8;
  const std::int64_t highest = std::int64_t(monitor.x) + mw - w - 8;
  // The lower limit is applied last, so on a monitor too narrow for both margins the left one
  // wins.
  out.x = std::max(lowest, std::min(x, highest));
  // The 12 pixels are the gap of 8 to the region plus at least 4 left to the monitor's edge: a 48
  // pixel control needs 60 free.
  if (std::int64_t(crop.y) >= h + 12)
    out.y = std::int64_t(monitor.y) + crop.y - h - 8;
  else if (mh - std::int64_t(crop.y) - std::int64_t(crop.height) >= h + 12)
    out.y = std::int64_t(monitor.y) + crop.y + crop.height + 8;
  else
    out.y = std::int64_t(monitor.y) + 8;
  return out;
}

// Works in logical pixels. On a 1920x1080 monitor at scale 1, an image of 2096x1000 is held to a
// width of 1080, shown at half size in the remaining 1048 and given a height of 500 + 212 = 712,
// which puts the window at 420, 184. An image of 800x5000 gets 832 wide, and its height is cut
// from 5212 to 936.
ScrollPreviewLayout scroll_preview_layout(const CaptureMonitor& monitor, std::uint32_t width,
                                          std::uint32_t height) {
  // Keeps the divisions below away from a zero or negative scale.
  const double s = std::max(monitor.scale_factor, 0.5);
  const double mw = monitor.width / s, mh = monitor.height / s;
  ScrollPreviewLayout out;
  // The upper bound never drops under 200, even on a tiny monitor, so the divisor on the next line
  // stays at 168 or more.
  out.width = std::min(std::clamp(width / s + 32, 680.0, 1080.0), std::max(mw - 96, 200.0));
  // Image pixels per logical pixel. It is never less than the scale, so a small image is not
  // counted as enlarged when the height is worked out.
  const double r = std::max(width / (out.width - 32), s);
  out.height = std::min(std::max(height / r + 212, 360.0), std::max(mh - 144, 200.0));
  out.x = (mw - out.width) / 2 + monitor.x / s;
  out.y = (mh - out.height) / 2 + monitor.y / s;
  return out;
}

std::optional<std::string> control_over_region(shell::AppContext& app, std::optional<std::string> control,
                                               std::int32_t monitor_x, std::int32_t monitor_y,
                                               const PhysicalRect& crop) {
  if (!control) return std::nullopt;
  auto bounds = windows(app).outer_bounds(*control);
  // With no rectangle to compare, the control is taken to be in the way: hiding it needlessly
  // costs less than having it in the picture.
  if (!bounds) return control;
  const std::int64_t left = std::int64_t(monitor_x) + crop.x, top = std::int64_t(monitor_y) + crop.y;
  const std::int64_t right = left + crop.width, bottom = top + crop.height;
  const std::int64_t wl = bounds->x, wt = bounds->y;
  const std::int64_t wr = wl + bounds->width, wb = wt + bounds->height;
  // Strict comparisons, so edges that only touch do not count. A control at y 144 to 192 above a
  // region starting at y 200 is left out, while one at y 8 inside a region filling the monitor is
  // returned.
  if (std::max(left, wl) < std::min(right, wr) && std::max(top, wt) < std::min(bottom, wb)) return control;
  return std::nullopt;
}

// Blocks until the run is over. The steps are: claim the session, claim the operation slot, show
// the control, register Escape, hide the editor, run, adopt the image, undo the setup, then lay
// out and show the editor again. Errors up to the phase change return directly; the later ones
// restore editing first, or end the session when the editor cannot be brought back.
Result<json> capture_scrolling_region(shell::AppContext& app, std::string_view label, const std::string& id,
                                      const PhysicalRect& crop) {
  auto state = app.find<CaptureState>();
  auto scroll = app.find<ScrollingCaptureState>();
  if (!state || !scroll) return fail(std::string(kInvalidSession));
  const std::string editor(label);
  CaptureMonitor monitor;
  {
    // The checks and the phase change share one lock, so of two simultaneous calls the second
    // finds the phase already scrolling and is refused.
    auto guard = TRY(state->session.lock());
    auto& session = *guard;
    if (!session || session->id != id || session->phase != CapturePhase::editing ||
        session->editor_label != editor || !session->editing)
      return fail(std::string(kInvalidSession));
    const auto* found = find_monitor_by_label(session->monitors, editor);
    if (!found) return fail(std::string(kInvalidSession));
    const auto& editing = *session->editing;
    // Added in 64 bits so that a region near the 32-bit end cannot wrap to a small value and pass.
    // In an image 1920 wide, a crop at x 1900 may be 20 wide; 21 gives 1921 and is refused.
    const std::uint64_t right = std::min<std::uint64_t>(std::uint64_t(crop.x) + crop.width, 0xFFFFFFFFull);
    const std::uint64_t bottom = std::min<std::uint64_t>(std::uint64_t(crop.y) + crop.height, 0xFFFFFFFFull);
    if (crop.width < 2 || crop.height < 2 || right > editing.width || bottom > editing.height)
      return fail("invalid_capture_region");
    // Copied, because found points into the session and must not be used once the lock is gone.
    monitor = *found;
    session->phase = CapturePhase::scrolling;
  }
  state->changes.notify_all();

  std::shared_ptr<std::atomic<bool>> cancel;
  {
    // No TRY here: the session is already in the scrolling phase, and an early return would leave
    // it stuck there.
    auto guard = scroll->operation.lock();
    if (!guard || **guard) {
      restore_capture_editing(*state, id);
      return fail(guard ? "scroll_capture_already_active" : "scroll_state_lock_failed");
    }
    auto operation_id = core::uuid_v4();
    if (!operation_id) {
      restore_capture_editing(*state, id);
      return fail(operation_id.error());
    }
    ScrollOperation operation{id, *operation_id};
    // The flag is shared before the operation moves into the slot, so the run and a stop request
    // work on the same one.
    cancel = operation.cancel;
    **guard = std::move(operation);
  }
  emit_scroll_capture_progress(app);

  // Called on the spot, so that a TRY inside ends only the setup and its error reaches the common
  // undo below.
  auto set_up = [&]() -> Status {
    if (!windows(app).has_window(kScrollControlLabel)) return fail("scroll_control_not_found");
    TRY(disable_window_transitions(app, kScrollControlLabel));
    return show_scroll_control(app, place_scroll_control(monitor, crop));
  }();
  auto log_failure = [&](const core::Error& code) {
    core::log::error(kScrollingModule)
        .kv("target", "scroll_capture")
        .kv("action", "capture")
        .kv("status", "error")
        .kv("session_id", id)
        .kv("detail", code);
  };
  if (!set_up) {
    undo_setup(app, *scroll, *state, id);
    log_failure(set_up.error());
    return fail(set_up.error());
  }

  // Without the key the run still goes ahead, since the control window offers a stop as well. The
  // variable remembers whether there is anything to unregister.
  bool escape = false;
  if (auto registered = app.platform().shortcuts->register_accelerator(kScrollCancelAccelerator);
      registered) {
    escape = true;
  } else {
    core::log::error(kScrollingModule)
        .kv("target", "scroll_capture")
        .kv("action", "register_cancel")
        .kv("status", "degraded")
        .kv("detail", registered.error());
  }

  // The real screen content has to lie under the region.
  if (!windows(app).hide(editor)) {
    hide_scroll_control_window(app);
    release_escape(escape, app, false);
    core::ignore_error(clear_scroll_operation(*scroll, id), "the failed start is answered either way");
    emit_scroll_capture_progress(app);
    restore_capture_editing(*state, id);
    log_failure(core::Error("scroll_overlay_hide_failed"));
    return fail("scroll_overlay_hide_failed");
  }
  core::log::info(kScrollingModule)
      .kv("target", "scroll_capture")
      .kv("action", "capture")
      .kv("status", "started")
      .kv("session_id", id)
      .kv("width", crop.width)
      .kv("height", crop.height);

  ScrollRunInput input{
      monitor, crop, cancel, id,
      control_over_region(app, std::string(kScrollControlLabel), monitor.x, monitor.y, crop)};
  // The command already runs on the blocking pool: the run goes on in this task, and whatever escapes it
  // is the task's failure.
  Result<ScrollRunOutput> ran = fail("scroll_capture_task_failed");
  try {
    ran = run_scrolling_capture(app, input);
  } catch (const std::exception&) {
    ran = fail("scroll_capture_task_failed");
  }
  Result<ScrollRunOutput> outcome = std::move(ran);
  // A failed run and an image that could not be adopted end in the same status. On success
  // adopt_stitched_image has already put the phase back to editing, so only a failure needs the
  // restore.
  Status adopted =
      outcome ? adopt_stitched_image(*state, id, editor, *outcome) : Status(fail(outcome.error()));
  if (!adopted) restore_capture_editing(*state, id);

  hide_scroll_control_window(app);
  release_escape(escape, app, true);
  if (auto cleared = clear_scroll_operation(*scroll, id); !cleared)
    core::log::error(kScrollingModule)
        .kv("target", "scroll_capture")
        .kv("action", "finish_state")
        .kv("status", "error")
        .kv("session_id", id)
        .kv("detail", cleared.error());
  // The slot is normally empty by now, so this sends null and tells the control page that the run
  // has ended.
  emit_scroll_capture_progress(app);

  ScrollPreviewLayout layout;
  Status reply = adopted;
  if (adopted) {
    layout = scroll_preview_layout(monitor, outcome->width, outcome->height);
    // A failed layout turns the answer into an error but does not stop the editor from being
    // shown; the session keeps the stitched image.
    if (auto laid = lay_out_preview(app, editor, monitor, layout); !laid) reply = laid;
  }
  const bool restored = windows(app).show(editor) && windows(app).focus(editor);
  if (!restored) {
    core::log::error(kScrollingModule)
        .kv("target", "scroll_capture")
        .kv("action", "restore_overlay")
        .kv("status", "error")
        .kv("session_id", id);
    // A session whose editor cannot be shown would leave the user nothing to finish or close it
    // with, so it is taken and torn down. This error replaces an earlier one in the reply.
    if (auto taken = take_capture_session(*state, id, false)) {
      teardown_capture(app, std::move(taken->session));
      taken->tearing_down.clear();
    }
    reply = fail("scroll_overlay_restore_failed");
  }
  if (!reply) {
    log_failure(reply.error());
    return fail(reply.error());
  }
  // A good reply implies an adopted image and so a run that succeeded, which is why outcome may be
  // read here without another check.
  core::log::info(kScrollingModule)
      .kv("target", "scroll_capture")
      .kv("action", "capture")
      .kv("status", "success")
      .kv("session_id", id)
      .kv("segments", outcome->segment_count)
      .kv("width", outcome->width)
      .kv("height", outcome->height)
      .kv("truncated", outcome->truncated)
      .kv("stopped", outcome->stopped);
  return result_json(*outcome, layout);
}

Result<bool> cancel_scrolling_capture(shell::AppContext& app,
                                      const std::optional<std::string>& operation_id) {
  auto scroll = app.find<ScrollingCaptureState>();
  if (!scroll) return false;
  bool active = false;
  {
    auto guard = TRY(scroll->operation.lock());
    if (*guard) {
      // While a run is active, a missing id is refused like a wrong one, so a late click meant for
      // an earlier run cannot stop the current one. With no run active the id is not looked at and
      // the answer is false.
      if (!operation_id || *operation_id != (*guard)->operation_id) return fail("stale_scroll_operation");
      (*guard)->cancel->store(true);
      active = true;
    }
  }
  // The control goes away at once, without waiting for the run to notice the flag. The lock is
  // already released, as the progress sent next needs it.
  hide_scroll_control_window(app);
  emit_scroll_capture_progress(app);
  core::log::info(kScrollingModule)
      .kv("target", "scroll_capture")
      .kv("action", "cancel")
      .kv("status", "requested")
      .kv("active", active);
  return active;
}

Result<json> get_scrolling_capture_progress(shell::AppContext& app) {
  auto scroll = app.find<ScrollingCaptureState>();
  // Null covers both an unmanaged state and no active run; only a failed lock is an error.
  if (!scroll) return json(nullptr);
  return scroll_progress_json(TRY(snapshot_scroll_progress(*scroll)));
}

}  // namespace tavolet::capture
