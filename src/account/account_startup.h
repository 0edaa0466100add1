// The account client's steps of the set-up sequence: the state built with the other stores, registered in
// the managed-state order, and the heartbeat started right after it.
#pragma once

#include "account/client_account_state.h"

namespace tavolet::shell {
struct StartupHooks;
}

namespace tavolet::account {

// Credentials missing from the options come from the platform, else the Linux protection under the
// roaming folder. Steps already present in the hooks are kept.
void add_account_startup_steps(shell::StartupHooks& hooks, ClientAccountOptions options = {});

}  // namespace tavolet::account
