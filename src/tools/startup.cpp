#include "tools/startup.h"

#include "desktop_programs/tool_state.h"
#include "shell/startup.h"

namespace tavolet::tools {

void add_tools_startup_steps(shell::StartupHooks& hooks) {
  // The catalogue's move of the older launcher data reads these tables, so they exist before it opens.
  hooks.chain(shell::StartupStep::kToolStore, [](shell::StartupScope& scope) -> core::Status {
    auto state = TRY(desktop_programs::open_launcher_store(scope.database_path));
    scope.pending.put<desktop_programs::ToolState>(std::move(state));
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kRegisterToolState, [](shell::StartupScope& scope) -> core::Status {
    if (auto state = scope.pending.take<desktop_programs::ToolState>())
      scope.app.manage<desktop_programs::ToolState>(std::move(state));
    return core::ok();
  });
}

}  // namespace tavolet::tools
