// The catalogue's part of start-up: its store opens after the account state (and after the launcher's
// tables exist), moving the older launcher data once, and is registered with the states.
#pragma once

namespace tavolet::shell {
struct StartupHooks;
}

namespace tavolet::navigation {

void add_navigation_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::navigation
