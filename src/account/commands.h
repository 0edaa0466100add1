// The account client's place in the program: its steps of the set-up sequence and its command bodies.
#pragma once

#include "account/client_account_state.h"
#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupScope;
}  // namespace tavolet::shell

namespace tavolet::account {

// The store step: builds the state from the database path of the scope and keeps it for registration. The
// credential protection defaults to the platform's.
core::Status open_client_account_state(shell::StartupScope& scope, ClientAccountOptions options);
// The registration step: puts the state built before under management.
core::Status register_client_account_state(shell::StartupScope& scope);

core::Status register_account_commands(shell::CommandRegistry& registry);
// Status, sign-in and sign-out, phone, passwords, profile, privacy policy and login preferences.
core::Status register_sign_in_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::account
