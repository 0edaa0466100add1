/*
 * Opens the catalogue store in one start-up step and leaves it among the scope's pending values,
 * from which a second step hands it to the application.
 */
#include "navigation/startup.h"

#include "navigation/store.h"
#include "shell/startup.h"

namespace tavolet::navigation {

void add_navigation_startup_steps(shell::StartupHooks& hooks) {
  hooks.chain(shell::StartupStep::kNavigation, [](shell::StartupScope& scope) -> core::Status {
    auto state = TRY(open_navigation_store(scope.database_path));
    scope.pending.put<NavigationState>(std::move(state));
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kRegisterNavigation, [](shell::StartupScope& scope) -> core::Status {
    // With nothing pending, nothing is registered and the step still succeeds.
    if (auto state = scope.pending.take<NavigationState>())
      scope.app.manage<NavigationState>(std::move(state));
    return core::ok();
  });
}

}  // namespace tavolet::navigation
