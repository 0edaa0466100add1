/*
 * Takes the editor's finished PNG from a raw-body command, puts it on the clipboard or into a file
 * the user picks, and ends the capture session once that has worked. A run checks the headers and
 * the size, claims the session with begin_capture_export, writes the image, and then either hands
 * the session back to the editor (failure or dismissed dialog) or takes and tears it down. After
 * that a toast is published in two steps: the new state goes out as an event with a revision
 * number, and the window appears when capture_result_ready comes back with that same number. The
 * revision and the saved flag in CaptureResultState, changed under its lock, let late calls and
 * late hide timers recognise that they are outdated.
 */
#include "capture/export.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "capture/capture_pool.h"
#include "capture/windowing.h"
#include "core/durable_write.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "settings/commands.h"
#include "settings/trial_ledger.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"

namespace tavolet::capture {

using core::fail;
using core::ok;
using core::Result;
using core::Status;
using nlohmann::json;
using platform::kCaptureResultLabel;

namespace {

constexpr std::string_view kInvalidSession = "invalid_capture_session";

// Never negative: record_capture_completed casts the result to an unsigned type, where -1 would
// turn into an enormous duration.
std::int64_t elapsed_ms(const core::Clock& clock, core::MonoTime since) {
  return std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count(), 0);
}

// Values outside the signed 32-bit range stick to its nearest end, so a monitor far from the
// origin cannot make a coordinate wrap round to the opposite side.
std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Rounds half away from zero, limited to the unsigned 32-bit range.
std::uint32_t round_u32(double value) {
  // Written as a negation so that NaN, for which every comparison is false, also ends up as 0.
  if (!(value > 0)) return 0;
  const double rounded = std::round(value);
  // The limit is tested before the cast because converting a double that does not fit into the
  // integer type is undefined behaviour.
  return rounded >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(rounded);
}

void record_capture_completed(shell::AppContext& app, settings::TrialOutcome outcome,
                              core::MonoTime started) {
  settings::record_trial_event(app, settings::TrialEventKind::capture_completed, outcome,
                               static_cast<std::uint64_t>(elapsed_ms(app.clock(), started)));
}

}  // namespace

std::string_view export_action_name(ExportAction action) {
  return action == ExportAction::save ? "save" : "copy";
}

bool is_visible_ascii(std::string_view value) {
  // Read as unsigned so that bytes from 128 up compare as large values and fail the upper bound.
  // An empty value passes, as no character breaks the rule.
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// A missing header and one with forbidden characters give the same error; whether the session
// exists is decided later, by begin_capture_export.
Result<std::string> capture_session_header(const shell::Request& request) {
  auto value = request.header(kSessionHeader);
  if (!value || !is_visible_ascii(*value)) return fail(std::string(kInvalidSession));
  return *value;
}

Result<ExportAction> export_action_header(const shell::Request& request) {
  auto value = request.header(kActionHeader);
  if (!value || !is_visible_ascii(*value)) return fail("invalid_export_action");
  // The comparison is exact, so "Copy" or "save " with a trailing space is refused.
  if (*value == "copy") return ExportAction::copy;
  if (*value == "save") return ExportAction::save;
  return fail("invalid_export_action");
}

// Example: a 2560 x 1440 monitor at (0, 0) with scale 1.5 gives a toast of 360 x 72. The spare
// width is 2200, so x is 1100; the margin is 48, so 120 pixels are needed at the bottom and y is
// 1320.
ToastPlacement capture_result_placement(const CaptureMonitor& monitor) {
  const double s = monitor.scale_factor;
  ToastPlacement out;
  out.width = round_u32(240.0 * s);
  out.height = round_u32(48.0 * s);
  // A monitor narrower than the toast has no spare width, and the toast then starts at the
  // monitor's left edge. The sums run in 64 bits so that the subtraction cannot wrap as it would
  // with unsigned 32-bit values.
  const std::int64_t spare = monitor.width >= out.width ? std::int64_t(monitor.width) - out.width : 0;
  out.x = clamp_i32(std::int64_t(monitor.x) + spare / 2);
  const std::int64_t margin = static_cast<std::int64_t>(std::trunc(32.0 * s));
  const std::int64_t needed = std::int64_t(out.height) + margin;
  // When toast and margin together do not fit into the height, the toast goes to the monitor's top
  // edge instead of above it.
  out.y = clamp_i32(std::int64_t(monitor.height) < needed
                        ? std::int64_t(monitor.y)
                        : std::int64_t(monitor.y) + std::int64_t(monitor.height) - needed);
  return out;
}

Status copy_capture_image(platform::Clipboard& clipboard, const RgbaFrame& frame, const Wait& wait) {
  // The first factor is widened before multiplying; in 32 bits a 65536 x 65536 frame would come
  // out as 0 bytes and the comparison with the buffer's size would mean nothing.
  const std::uint64_t expected = std::uint64_t(frame.width) * frame.height * 4;
  if (frame.width == 0 || frame.height == 0 || expected != frame.pixels.size())
    return fail("invalid_image_buffer");
  static constexpr std::chrono::milliseconds kWaits[] = {
      std::chrono::milliseconds(20), std::chrono::milliseconds(40), std::chrono::milliseconds(80)};
  // Attempts 0, 1 and 2 are followed by the waits of 20, 40 and 80 ms, and attempt 3 gives up, so
  // a blocked clipboard costs 140 ms of waiting at most. An error other than "clipboard_busy" ends
  // the loop at once, whatever the attempt.
  for (std::size_t attempt = 0;; ++attempt) {
    auto written = clipboard.write_image(frame.pixels, frame.width, frame.height);
    if (written) return ok();
    if (written.error().code() != "clipboard_busy") return fail("clipboard_write_failed");
    if (attempt >= std::size(kWaits)) return fail("clipboard_busy");
    wait(kWaits[attempt]);
  }
}

Status write_capture_png(std::span<const std::uint8_t> png, const std::filesystem::path& target,
                         core::FileOps& ops) {
  // The view carries its length explicitly, so the zero bytes found in PNG data do not cut it
  // short.
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (auto written = core::write_text_export(bytes, target, ops); !written)
    return fail("capture_save_failed", written.error().text());
  return ok();
}

Result<ExportOutcome> save_capture_png(shell::AppContext& app, std::span<const std::uint8_t> png,
                                       std::uint32_t max_width, std::uint32_t max_height, ExportAction action,
                                       std::string_view label) {
  // Decoding comes before the choice of action, so a broken or oversized image fails before the
  // user sees a dialog. The copy needs the pixels; the save uses just the width and height from it
  // and writes the received PNG bytes unchanged.
  auto frame = TRY(decode_capture_png(png, max_width, max_height));
  ExportOutcome outcome{false, png.size(), frame.width, frame.height};
  if (action == ExportAction::copy) {
    const auto& clock = app.clock();
    // The wait is passed in as a function, which ties the retries to the app's clock. The captured
    // reference is used during this call alone.
    TRY(copy_capture_image(*app.platform().clipboard, frame,
                           [&clock](std::chrono::milliseconds ms) { (void)clock.sleep_for(ms); }));
    outcome.saved = true;
    return outcome;
  }
  platform::SaveFileRequest request;
  request.parent_label = std::string(label);
  request.title = "保存截图 - Tavolet";  // the program's own title form, as its other dialogs have
  request.default_name = "Screenshot.png";
  request.filters = {{"PNG", {"png"}}};
  request.start_folder = platform::StartFolder::pictures;
  auto choice = TRY(platform::show_save_file_dialog(*app.platform().ui, app.platform().save_dialog, request));
  // No choice means the dialog was dismissed: that is a success with saved still false, which
  // export_capture reports as cancelled. A choice without a usable path is an error instead.
  if (!choice) return outcome;
  if (!choice->path || choice->path->empty()) return fail("invalid_save_path");
  TRY(write_capture_png(png, *choice->path));
  outcome.saved = true;
  return outcome;
}

Result<bool> export_capture(shell::AppContext& app, CaptureState& state, std::string_view label,
                            const shell::Request& request) {
  // Taken before anything else, so the recorded duration includes the time the user spends in the
  // save dialog.
  const auto started = app.clock().now();
  const auto id = TRY(capture_session_header(request));
  const auto action = TRY(export_action_header(request));
  const auto* raw = request.raw();
  if (!raw || raw->size() > kMaxCapturePngBytes) return fail("invalid_export_png");
  // From here on the session is claimed for the export, so the ways out below must either restore
  // it or take it. The checks above come first because they can return without undoing anything.
  const auto [max_width, max_height] = TRY(begin_capture_export(state, id, label));

  Result<ExportOutcome> outcome = fail("capture_export_failed");
  // An exception must not leave this function while the session is claimed, or the editor would
  // never get it back; it becomes an ordinary failure and follows the restoring path below.
  try {
    outcome = save_capture_png(app, *raw, max_width, max_height, action, label);
  } catch (const std::exception& error) {
    outcome = fail("capture_export_failed", error.what());
  }
  // Failure and dismissal both return the session to the editor, but a dismissal is logged at
  // debug level, returns false and records no completion event.
  if (!outcome || !outcome->saved) {
    const bool restored = restore_capture_editing(state, id);
    if (!outcome) {
      core::log::error(kCaptureModule)
          .kv("target", "capture")
          .kv("action", "export")
          .kv("status", "error")
          .kv("session_id", id)
          .kv("document_restored", restored)
          .kv("detail", outcome.error());
      record_capture_completed(app, settings::TrialOutcome::failure, started);
      return fail(outcome.error());
    }
    core::log::debug(kCaptureModule)
        .kv("target", "capture")
        .kv("action", "export")
        .kv("status", "cancelled")
        .kv("session_id", id)
        .kv("document_restored", restored);
    return false;
  }

  bool cleaned = false;
  // The image is already written at this point, so a session that can no longer be taken is logged
  // and the command still returns true, with session_cleaned false in the log.
  if (auto taken = take_capture_session(state, id, true)) {
    // The monitor is copied out here because the session that owns the list is moved into the
    // teardown below. Without an editor label or a matching monitor there is no toast.
    std::optional<CaptureMonitor> monitor;
    if (taken->session.editor_label)
      if (const auto* found = find_monitor_by_label(taken->session.monitors, *taken->session.editor_label))
        monitor = *found;
    teardown_capture(app, std::move(taken->session));
    cleaned = true;
    // A failed toast is logged, not returned: the export itself has succeeded, and the
    // tearing_down mark below still has to be cleared.
    if (monitor)
      if (auto published = publish_capture_result(app, id, action, *monitor); !published)
        core::log::error(kCaptureModule)
            .kv("target", "capture")
            .kv("action", "result_toast")
            .kv("status", "error")
            .kv("detail", published.error());
    taken->tearing_down.clear();
  } else {
    core::log::error(kCaptureModule)
        .kv("target", "capture")
        .kv("action", "export_cleanup")
        .kv("status", "error")
        .kv("session_id", id)
        .kv("code", "session_not_owned");
  }
  core::log::info(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "export")
      .kv("status", "success")
      .kv("session_id", id)
      .kv("output", export_action_name(action))
      .kv("output_width", outcome->width)
      .kv("output_height", outcome->height)
      .kv("encoded_bytes", outcome->bytes)
      .kv("session_cleaned", cleaned);
  record_capture_completed(app, settings::TrialOutcome::success, started);
  return true;
}

Status publish_capture_result(shell::AppContext& app, const std::string& session_id, ExportAction action,
                              const CaptureMonitor& monitor) {
  auto& windows = *app.platform().windows;
  if (!windows.has_window(kCaptureResultLabel)) return fail("capture_result_window_not_found");
  const auto place = capture_result_placement(monitor);
  // Hidden first, so that a toast still showing from an earlier export is not seen changing size
  // and jumping to another monitor.
  TRY(windows.hide(kCaptureResultLabel));
  TRY(windows.set_inner_size(kCaptureResultLabel, {place.width, place.height}));
  TRY(windows.set_outer_position(kCaptureResultLabel, {place.x, place.y}));
  TRY(windows.set_click_through(kCaptureResultLabel, true));
  auto result = app.find<CaptureResultState>();
  if (!result) return fail("capture_result_state_poisoned");
  auto guard = TRY(result->fields.lock());
  // A new revision makes the pending hide timer of the previous toast give up, as it compares its
  // own number with this one.
  guard->revision += 1;
  guard->saved = action == ExportAction::save;
  // Emitted under the lock: the order of the events is the order of the revisions.
  TRY(app.events().emit_checked(kResultEvent, json{{"revision", guard->revision}, {"saved", *guard->saved}}));
  core::log::debug(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "result_publish")
      .kv("status", "success")
      .kv("session_id", session_id)
      .kv("revision", guard->revision);
  return ok();
}

Status capture_result_ready(shell::AppContext& app, std::uint64_t revision) {
  auto result = app.find<CaptureResultState>();
  if (!result) return fail("capture_result_state_poisoned");
  auto guard = TRY(result->fields.lock());
  // An outdated or repeated call is no error, it just shows nothing. Say revision 4 was shown and
  // then hidden: the state is now revision 5 without a saved value, so a late 4 fails the first
  // test and a 5 the second.
  if (revision != guard->revision || !guard->saved) return ok();
  TRY(disable_window_transitions(app, kCaptureResultLabel));
  // Shown while the lock is held, so no publish or hide can change the revision between the check
  // and the showing.
  if (auto shown = app.platform().windows->show_passive(kCaptureResultLabel); !shown)
    return fail("capture_result_show_failed", shown.error().text());
  core::log::debug(kCaptureModule)
      .kv("target", "capture")
      .kv("action", "result_show")
      .kv("status", "success")
      .kv("revision", revision);
  hide_capture_result_later(app, revision);
  return ok();
}

Result<json> get_capture_result(shell::AppContext& app) {
  auto result = app.find<CaptureResultState>();
  if (!result) return fail("capture_result_state_poisoned");
  auto guard = TRY(result->fields.lock());
  // The same two fields as the event carries, but saved is null while there is no result: before
  // the first export and after the toast was hidden.
  return json{{"revision", guard->revision}, {"saved", guard->saved ? json(*guard->saved) : json(nullptr)}};
}

void hide_capture_result_later(shell::AppContext& app, std::uint64_t revision) {
  shell::AppContext* context = &app;
  // The 1.5 s count from the showing, however late the thread starts.
  const auto deadline = app.clock().now() + kResultToastShown;
  // The task runs on after this function returns, hence the pointer and the copied values; the app
  // context has to outlive it.
  app.spawn_blocking([context, revision, deadline] {
    auto* runtime = context->runtime();
    // Without a runtime the empty stop token never asks for a stop. A sleep that reports failure
    // ends the task with the toast left as it is.
    if (!context->clock().sleep_until(deadline, runtime ? runtime->stop_token() : std::stop_token{})) return;
    auto result = context->find<CaptureResultState>();
    if (!result) return;
    auto guard = result->fields.lock();
    // Two ready calls for one revision start two of these tasks: the first to run advances the
    // revision, and the second then stops here.
    if (!guard || (*guard)->revision != revision || !(*guard)->saved) return;
    if (auto hidden = context->platform().windows->hide(kCaptureResultLabel); !hidden)
      core::log::error(kCaptureModule)
          .kv("target", "capture")
          .kv("action", "result_hide")
          .kv("status", "error")
          .kv("detail", hidden.error());
    (*guard)->revision += 1;
    (*guard)->saved.reset();
    core::log::debug(kCaptureModule)
        .kv("target", "capture")
        .kv("action", "result_hide")
        .kv("status", "success")
        .kv("revision", revision);
  });
}

core::Status register_capture_export_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  // The param entries at the end supply the lambda's parameters in the same order, so both lists
  // must change together.
  TRY(registry.add(
      "export_capture",
      [](shell::Caller caller, shell::Request request, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<CaptureState> state) -> Result<json> {
        return json(TRY(export_capture(app, *state, caller.label, request)));
      },
      param::window(), param::request(), param::app(), param::state<CaptureState>()));
  TRY(registry.add(
      "capture_result_ready",
      [](std::uint64_t revision, std::reference_wrapper<shell::AppContext> app) {
        return capture_result_ready(app, revision);
      },
      param::arg<std::uint64_t>("revision"), param::app()));
  TRY(registry.add(
      "get_capture_result",
      [](std::reference_wrapper<shell::AppContext> app) { return get_capture_result(app); }, param::app()));
  return ok();
}

}  // namespace tavolet::capture
