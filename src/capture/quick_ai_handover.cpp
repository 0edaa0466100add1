/*
 * Turns the PNG body of an editor request into a staged quick AI attachment and swaps the editor
 * for the workbench. The command checks the body and begins the export on the session; hand_over
 * then validates and stages the image, brings up the workbench, ends the capture and asks for the
 * send, in that order. A failure inside hand_over comes back to one place, where editing is
 * restored and the attachment cleared. Once the send has been asked for, trouble with the
 * notification or the focus is only logged.
 */
#include "capture/quick_ai_handover.h"

#include <nlohmann/json.hpp>

#include "ai/quick_ai_image.h"
#include "ai/quick_ai_request.h"
#include "ai/quick_ai_state.h"
#include "capture/export.h"
#include "capture/step_log.h"
#include "capture/windowing.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "surfaces/primary_surface/window_ops.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::capture {

using core::fail;
using core::ok;
using core::Result;
using core::Status;
using nlohmann::json;
using platform::kWorkbenchLabel;

namespace {

// The workbench in the middle of the monitor it is on.
Status centre_on_monitor(platform::WindowHost& windows, std::string_view label) {
  const auto monitor = TRY(windows.current_monitor(label));
  const auto bounds = TRY(windows.outer_bounds(label));
  const auto& area = monitor.bounds;
  // Half the spare room goes on each side: a 1200x800 window on a 1920x1080 monitor that starts at
  // 1920, 0 has 720 and 280 to spare and lands at 2280, 140. A window larger than the monitor has
  // its spare room raised to 0, so its top left corner stays on the monitor's corner.
  const std::int64_t dx = std::max<std::int64_t>(std::int64_t(area.width) - bounds.width, 0);
  const std::int64_t dy = std::max<std::int64_t>(std::int64_t(area.height) - bounds.height, 0);
  return windows.set_outer_position(
      label, {static_cast<std::int32_t>(area.x + dx / 2), static_cast<std::int32_t>(area.y + dy / 2)});
}

struct Staged {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Steps 5 to 16 of the hand-over; every failure here runs the failure path of the caller.
Result<Staged> hand_over(shell::AppContext& app, CaptureState& state, const std::string& id,
                         const shell::RawBytes& body, std::uint32_t max_width, std::uint32_t max_height) {
  auto quick_ai = app.find<ai::QuickAiState>();
  if (!quick_ai) return fail("quick_ai_state_lock_failed");
  // A picture handed to a service that takes none would only come back refused, and stay staged in the
  // way of every later question: the editor stays open and says so instead.
  if (TRY(ai::quick_ai_refuses_image(app))) return fail("ai_image_unsupported");
  ai::PngBytes png(body.begin(), body.end());
  // An exception out of the validator becomes an ordinary error here; otherwise it would pass over
  // the caller's failure branch and leave the export begun.
  auto validated = [&]() -> Result<ai::ValidatedImage> {
    try {
      return ai::validate_quick_ai_image(std::move(png), max_width, max_height);
    } catch (const std::exception& error) {
      return fail("quick_ai_image_validation_failed", error.what());
    }
  }();
  if (!validated) return fail(validated.error());
  {
    // Reached only by an image that passed validation, so a refused one leaves this text as it
    // was. The inner block lets go of the lock before the same state is handed on.
    auto text = TRY_OR(quick_ai->meeting_text.lock(), "quick_ai_state_lock_failed");
    text->reset();
  }
  if (validated->png.size() > ai::kMaxStagedImageBytes) return fail("quick_ai_image_too_large");
  // The product is taken in 64 bits: 70000 x 70000 is 4,900,000,000, which 32 bits would wrap to a
  // much smaller number.
  if (validated->width == 0 || validated->height == 0 ||
      std::uint64_t(validated->width) * validated->height > ai::kMaxStagedImagePixels)
    return fail("quick_ai_image_too_many_pixels");
  TRY(ai::store_staged_image(*quick_ai, std::move(validated->png)));

  auto& windows = *app.platform().windows;
  if (!windows.has_window(kWorkbenchLabel)) return fail("quick_ai_window_not_found");
  if (auto centred = centre_on_monitor(windows, kWorkbenchLabel); !centred)
    return fail("quick_ai_window_position_failed", centred.error().text());
  if (auto shown = surfaces::show_window_passive(app, kWorkbenchLabel); !shown)
    return fail("quick_ai_window_show_failed", shown.error().text());
  if (auto restored = windows.unminimize(kWorkbenchLabel); !restored)
    return fail("quick_ai_window_restore_failed", restored.error().text());

  // The session is taken only once the workbench is up, so the earlier failures still have a
  // capture to go back to.
  auto taken = take_capture_session(state, id, true);
  if (!taken) return fail("invalid_capture_session");
  teardown_capture(app, std::move(taken->session));
  taken->tearing_down.clear();

  TRY(surfaces::present_workbench_page(app, surfaces::WorkbenchPage::quick_ai, true, true));
  // Ending the capture puts back the windows it hid; success is only told once the workbench is still there
  // for the user to see.
  const bool shown = TRY_OR(windows.is_visible(kWorkbenchLabel), "quick_ai_window_show_failed");
  if (!shown) return fail("quick_ai_window_show_failed");
  // Asked for last, so a workbench that did not come up never leads to a send.
  TRY(ai::request_capture_send(*quick_ai));
  // Only the PNG bytes were moved out above; the two sizes are still valid.
  return Staged{validated->width, validated->height};
}

}  // namespace

Result<bool> stage_capture_for_quick_ai(shell::AppContext& app, CaptureState& state, std::string_view label,
                                        const shell::Request& request) {
  const auto id = TRY(capture_session_header(request));
  const auto* raw = request.raw();
  if (!raw) return fail("invalid_export_png");
  // Measured on the raw body before the export begins, so an oversized one returns with nothing to
  // undo.
  if (raw->size() > ai::kMaxStagedImageBytes) return fail("quick_ai_image_too_large");
  const auto [max_width, max_height] = TRY(begin_capture_export(state, id, label));

  auto staged = hand_over(app, state, id, *raw, max_width, max_height);
  if (!staged) {
    static_cast<void>(restore_capture_editing(state, id));
    if (auto quick_ai = app.find<ai::QuickAiState>()) ai::clear_quick_ai_attachment(*quick_ai);
    step_log(core::log::error(kWindowingModule), "stage_quick_ai", "error")
        .kv("session_id", id)
        .kv("code", staged.error());
    return fail(staged.error());
  }
  // The image is staged and the send requested by now, so a failed notification or focus call does
  // not change the answer.
  if (auto sent = app.events().emit_checked(kCaptureSendReadyEvent, nullptr); !sent)
    step_log(core::log::error(kWindowingModule), "quick_ai_send_notify", "error").kv("detail", sent.error());
  if (auto focused = app.platform().windows->focus(kWorkbenchLabel); !focused)
    step_log(core::log::error(kWindowingModule), "quick_ai_focus", "error").kv("detail", focused.error());
  step_log(core::log::info(kWindowingModule), "stage_quick_ai", "success")
      .kv("session_id", id)
      .kv("width", staged->width)
      .kv("height", staged->height);
  return true;
}

core::Status register_quick_ai_handover_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  return registry.add(
      "stage_capture_for_quick_ai",
      [](shell::Caller caller, shell::Request request, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<CaptureState> state) -> Result<json> {
        // The label passed on is that of the calling window, not one named in the request's
        // arguments.
        return json(TRY(stage_capture_for_quick_ai(app, *state, caller.label, request)));
      },
      param::window(), param::request(), param::app(), param::state<CaptureState>());
}

}  // namespace tavolet::capture
