/*
 * Carries the account state from the store step to management through the scope's pending slot, so
 * the open step has to run before the registration step.
 */
#include "account/commands.h"

#include "platform/platform.h"
#include "shell/command_registry.h"
#include "shell/startup.h"

namespace tavolet::account {

core::Status open_client_account_state(shell::StartupScope& scope, ClientAccountOptions options) {
  if (!options.credentials) options.credentials = scope.app.platform().credentials;
  auto state = TRY(init_client_account_state(scope.database_path, std::move(options)));
  scope.pending.put<ClientAccountState>(std::move(state));
  return core::ok();
}

core::Status register_client_account_state(shell::StartupScope& scope) {
  // An empty slot is no error: nothing is put under management and the step still succeeds.
  if (auto state = scope.pending.take<ClientAccountState>())
    scope.app.manage<ClientAccountState>(std::move(state));
  return core::ok();
}

core::Status register_account_commands(shell::CommandRegistry& registry) {
  return register_sign_in_commands(registry);
}

}  // namespace tavolet::account
