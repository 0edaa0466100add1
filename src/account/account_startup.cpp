/*
 * Ties the store, registration and heartbeat functions to their start-up steps; none of them runs
 * here.
 */
#include "account/account_startup.h"

#include "account/commands.h"
#include "account/heartbeat.h"
#include "platform/platform.h"
#include "shell/startup.h"

namespace tavolet::account {

void add_account_startup_steps(shell::StartupHooks& hooks, ClientAccountOptions options) {
  // The lambda owns a copy of the options, so it can run after this call has returned.
  hooks.steps.try_emplace(shell::StartupStep::kClientAccount, [options](shell::StartupScope& scope) {
    return open_client_account_state(scope, options);
  });
  hooks.steps.try_emplace(shell::StartupStep::kRegisterClientAccount, register_client_account_state);
  hooks.steps.try_emplace(shell::StartupStep::kAccountHeartbeat, start_account_heartbeat);
}

}  // namespace tavolet::account
