// The scrolling capture's commands ("capture_scrolling_region" from the editor, "cancel_scrolling_capture"
// and "get_scrolling_capture_progress" from the control window), its state at start-up, and the stop paths
// the shell routes to it (Escape while a run is active, a close request of the control window).
#include <nlohmann/json.hpp>

#include "capture/commands.h"
#include "capture/scrolling_capture.h"
#include "shell/command_registry.h"
#include "shell/startup.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::capture {

namespace param = shell::param;

core::Status register_scrolling_capture_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "capture_scrolling_region",
      [](shell::Caller caller, std::string id, PhysicalRect crop,
         std::reference_wrapper<shell::AppContext> app) {
        return capture_scrolling_region(app, caller.label, id, crop);
      },
      param::window(), param::arg<std::string>("sessionId"), param::arg<PhysicalRect>("crop"), param::app()));
  TRY(registry.add(
      "cancel_scrolling_capture",
      [](std::optional<std::string> operation_id, std::reference_wrapper<shell::AppContext> app) {
        return cancel_scrolling_capture(app, operation_id);
      },
      param::opt<std::string>("operationId"), param::app()));
  TRY(registry.add(
      "get_scrolling_capture_progress",
      [](std::reference_wrapper<shell::AppContext> app) { return get_scrolling_capture_progress(app); },
      param::app()));
  return core::ok();
}

void add_scrolling_capture_startup_steps(shell::StartupHooks& hooks) {
  hooks.chain(shell::StartupStep::kCaptureWindowStates, [](shell::StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    app.emplace<ScrollingCaptureState>();
    if (auto routing = app.find<surfaces::RoutingNeighbours>()) {
      routing->request_scroll_capture_cancel = [&app]() -> core::Result<bool> {
        auto state = app.find<ScrollingCaptureState>();
        if (!state) return false;
        return request_scroll_capture_cancel(*state);
      };
      routing->hide_scroll_control = [&app] {
        hide_scroll_control_window(app);
        emit_scroll_capture_progress(app);
      };
    }
    return core::ok();
  });
}

}  // namespace tavolet::capture
