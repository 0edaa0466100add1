#include "shell/runtime_liveness.h"
#include "shell/startup.h"
#include "surfaces/primary_surface/popup.h"
#include "surfaces/primary_surface/workbench.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::surfaces {

void add_workbench_startup_steps(shell::StartupHooks& hooks) {
  hooks.chain(shell::StartupStep::kWorkbenchStates, [](shell::StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    app.emplace<WorkbenchState>();
    app.emplace<WorkbenchForegroundState>();
    app.emplace<WorkbenchForegroundHook>();
    // Neighbours that later subsystems fill in; until then their absence answers.
    app.emplace<WorkbenchNeighbours>();
    app.emplace<RoutingNeighbours>();
    install_routing(app);
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kLivenessWatchdog, [](shell::StartupScope& scope) -> core::Status {
    shell::start_runtime_liveness(scope.app);
    return core::ok();
  });
}

}  // namespace tavolet::surfaces
