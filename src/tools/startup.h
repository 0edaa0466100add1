// The launcher's part of start-up: its store opens first among the stores and is registered with the states.
#pragma once

namespace tavolet::shell {
struct StartupHooks;
}

namespace tavolet::tools {

void add_tools_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::tools
