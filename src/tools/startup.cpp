#include "tools/startup.h"

#include "shell/startup.h"
#include "tools/tool_state.h"

namespace tavolet::tools {

void add_tools_startup_steps(shell::StartupHooks& hooks) {
  // The catalogue's move of the older launcher data reads these tables, so they exist before it opens.
  hooks.chain(shell::StartupStep::kToolStore, [](shell::StartupScope& scope) -> core::Status {
    auto state = TRY(open_launcher_store(scope.database_path));
    scope.pending.put<ToolState>(std::move(state));
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kRegisterToolState, [](shell::StartupScope& scope) -> core::Status {
    if (auto state = scope.pending.take<ToolState>()) scope.app.manage<ToolState>(std::move(state));
    return core::ok();
  });
}

}  // namespace tavolet::tools
