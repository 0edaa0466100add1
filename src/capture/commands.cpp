/*
 * Binds the capture functions to command names and hangs the subsystem's set-up on the start-up
 * hooks. Each command pairs a lambda with param descriptors in the order of the lambda's
 * arguments; the named ones come from the request, the others supply the calling window, the app
 * or a shared state object. The lambdas stay thin and pass the caller's label on where the window
 * matters. The start-up steps create the state objects that the commands ask for and fill in the
 * callbacks through which the pet, the workbench and the routing reach capture.
 */
#include "capture/commands.h"

#include <nlohmann/json.hpp>

#include "capture/capture_pool.h"
#include "capture/capture_state.h"
#include "capture/export.h"
#include "capture/pins.h"
#include "capture/quick_ai_handover.h"
#include "capture/windowing.h"
#include "shell/command_registry.h"
#include "shell/startup.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/workbench.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::capture {

using core::Result;
using nlohmann::json;
namespace param = shell::param;

// The first failure ends the registration and is returned; nothing here removes the commands added
// before it.
core::Status register_capture_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "start_capture",
      [](std::optional<CaptureMode> mode, std::optional<AfterCapture> after,
         std::reference_wrapper<shell::AppContext> app) {
        // A missing mode means auto_ and a missing afterCapture means edit, the same defaults as
        // in CaptureSession. An unknown name is a different case: the enum's from_json throws for
        // it.
        return start_capture_session(app, mode.value_or(CaptureMode::auto_),
                                     after.value_or(AfterCapture::edit));
      },
      param::opt<CaptureMode>("mode"), param::opt<AfterCapture>("afterCapture"), param::app()));
  TRY(registry.add(
      "get_capture_overlay_context",
      [](shell::Caller caller, std::optional<std::string> id, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<CaptureState> state) -> Result<json> {
        // sessionId may be left out here, while the other commands below that take one require it.
        return json(overlay_context_json(TRY(get_capture_overlay_context(app, *state, caller.label, id))));
      },
      param::window(), param::opt<std::string>("sessionId"), param::app(), param::state<CaptureState>()));
  TRY(registry.add(
      "get_capture_snapshot",
      [](shell::Caller caller, std::string id, std::shared_ptr<CaptureState> state) -> Result<json> {
        const auto png = TRY(get_capture_snapshot(*state, caller.label, id));
        // Raw bytes, never JSON or Base64: the bridge sends a binary value as the answer's body.
        return json::binary(std::vector<std::uint8_t>(png->begin(), png->end()));
      },
      param::window(), param::arg<std::string>("sessionId"), param::state<CaptureState>()));
  TRY(registry.add(
      "capture_overlay_ready",
      [](shell::Caller caller, std::string id, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<CaptureState> state) {
        return capture_overlay_ready(app, *state, caller.label, id);
      },
      param::window(), param::arg<std::string>("sessionId"), param::app(), param::state<CaptureState>()));
  TRY(registry.add(
      "complete_capture",
      [](shell::Caller caller, std::string id, std::string monitor_id, LogicalRect rect, double ratio,
         std::reference_wrapper<shell::AppContext> app, std::shared_ptr<CaptureState> state) {
        // rect is in CSS pixels, so the page's pixel ratio has to travel with it: at a ratio of
        // 1.5, a width of 200 CSS pixels stands for 300 physical ones.
        return complete_capture(app, *state, caller.label, id, monitor_id, rect, ratio);
      },
      param::window(), param::arg<std::string>("sessionId"), param::arg<std::string>("monitorId"),
      param::arg<LogicalRect>("rect"), param::arg<double>("devicePixelRatio"), param::app(),
      param::state<CaptureState>()));
  TRY(registry.add(
      "cancel_capture",
      [](shell::Caller caller, std::string id, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<CaptureState> state) { return cancel_capture(app, *state, caller.label, id); },
      param::window(), param::arg<std::string>("sessionId"), param::app(), param::state<CaptureState>()));
  // The two pool commands work on CapturePoolState alone, without the session state or the app.
  // This one is matched by label and generation number, the reset by label and session id.
  TRY(registry.add(
      "capture_pool_initialized",
      [](shell::Caller caller, std::uint64_t generation, std::shared_ptr<CapturePoolState> pool) {
        return capture_pool_initialized(*pool, caller.label, generation);
      },
      param::window(), param::arg<std::uint64_t>("generation"), param::state<CapturePoolState>()));
  TRY(registry.add(
      "capture_pool_reset",
      [](shell::Caller caller, std::string id, std::shared_ptr<CapturePoolState> pool) {
        return capture_pool_reset(*pool, caller.label, id);
      },
      param::window(), param::arg<std::string>("sessionId"), param::state<CapturePoolState>()));
  // These groups belong to the same chain, so a failure in one leaves the later groups
  // unregistered.
  TRY(register_capture_export_commands(registry));
  TRY(register_pin_commands(registry));
  TRY(register_quick_ai_handover_commands(registry));
  TRY(register_scrolling_capture_commands(registry));
  return core::ok();
}

void add_capture_startup_steps(shell::StartupHooks& hooks) {
  using shell::StartupScope;
  using enum shell::StartupStep;
  hooks.chain(kCaptureState, [](StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    app.emplace<CaptureState>();
    // The surfaces ask for a running capture, start one from the shortcut and end one before they open.
    if (!app.has<surfaces::PetSurfaceNeighbours>()) app.emplace<surfaces::PetSurfaceNeighbours>();
    // The callback holds app by reference, so app must outlive the record that stores it.
    // CaptureState is looked up anew on each call.
    if (auto pet = app.find<surfaces::PetSurfaceNeighbours>())
      pet->capture_active = [&app] { return is_capture_active(app); };
    // Unlike the pet's record, this one and the routing's are not created here. If they are absent
    // when this step runs, their callbacks stay unset, so they must be put in place earlier.
    if (auto workbench = app.find<surfaces::WorkbenchNeighbours>()) {
      workbench->capture_active = [&app] { return is_capture_active(app); };
      workbench->cancel_active_capture = [&app](std::string_view reason) {
        return cancel_active_capture(app, reason);
      };
    }
    if (auto routing = app.find<surfaces::RoutingNeighbours>()) {
      // The shortcut has its own entry, separate from the start_capture_session call behind the
      // command.
      routing->start_capture_session = [&app] { return run_capture_shortcut_start(app); };
      routing->pin_window_destroyed = [&app](std::string_view label) { forget_destroyed_pin(app, label); };
    }
    return core::ok();
  });
  hooks.chain(kCaptureWindowStates, [](StartupScope& scope) -> core::Status {
    // The pool commands receive this object through param::state, so this step has to come before
    // a pooled page reports in.
    scope.app.emplace<CapturePoolState>();
    scope.app.emplace<CaptureResultState>();
    scope.app.emplace<PinState>();
    return core::ok();
  });
  add_scrolling_capture_startup_steps(hooks);
  hooks.chain(kCapturePrewarm, [](StartupScope& scope) -> core::Status {
    // The step returns ok whatever becomes of the pre-warm, so start-up does not fail over it.
    schedule_capture_prewarm(scope.app);
    return core::ok();
  });
}

}  // namespace tavolet::capture
