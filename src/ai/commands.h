// The AI subsystem's place in the program: its steps of the set-up sequence and its command bodies.
#pragma once

#include <memory>

#include "ai/llm_gateway.h"
#include "ai/provider_settings.h"
#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupScope;
}  // namespace tavolet::shell

namespace tavolet::ai {

// The store step: opens the provider settings on the scope's database (endpoints from the built-in
// settings) and keeps the state for registration.
core::Status open_provider_settings_state(shell::StartupScope& scope,
                                          std::shared_ptr<platform::CredentialProtection> credentials);
// The registration step: puts the provider settings built before under management.
core::Status register_provider_settings_state(shell::StartupScope& scope);
// The gateway step: builds both clients ("ai_gateway_init_failed") and keeps the gateway for registration.
core::Status open_llm_gateway(shell::StartupScope& scope, LlmGatewayOptions options = {});
// The registration step: puts the gateway built before under management.
core::Status register_llm_gateway(shell::StartupScope& scope);

// "get_ai_provider_settings", "save_ai_provider_settings", "clear_ai_provider_credential" and
// "test_ai_provider_connection".
core::Status register_ai_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::ai
