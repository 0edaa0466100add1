// The settings page's check of the own provider: one tiny, non-streaming request whose response head
// decides success; the body is never read.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>

#include "ai/ai_provider.h"
#include "ai/llm_gateway.h"
#include "core/error.h"

namespace tavolet::ai {

inline constexpr std::chrono::milliseconds kConnectionTestTimeout{30'000};
inline constexpr const char* kConnectionTestPrompt = "Reply with OK.";

// The non-streaming body of the check for each kind of own provider.
nlohmann::json build_connection_test_body(const ResolvedAiProvider& provider);

// Sends the check and logs its start and outcome: nothing on a 2xx status, else the language-model code of
// the status or of the failed send.
core::Status run_provider_connection_test(const LlmGateway& gateway, const ResolvedAiProvider& provider,
                                          std::chrono::milliseconds timeout = kConnectionTestTimeout);

// The command's work after the window check: the own provider of the settings, then the check.
core::Status test_ai_provider_connection(const LlmGateway& gateway, ProviderSettingsState& settings);

}  // namespace tavolet::ai
