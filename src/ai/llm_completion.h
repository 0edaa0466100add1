// A language-model answer for features that want text rather than a chat: stream_llm_completion hands each
// piece to a sink within the waits and the answer limit; complete_llm_text collects the pieces into one
// text under a limit of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_provider.h"
#include "ai/llm_gateway.h"
#include "core/cancellation.h"
#include "core/error.h"

namespace tavolet::ai {

inline constexpr std::chrono::seconds kFirstEventWait{30};
inline constexpr std::chrono::seconds kNextEventWait{45};

struct LlmCompletionOptions {
  std::uint32_t max_output_tokens = 1024;
  // Characters (scalar values) of all pieces together; one more ends the request.
  std::uint64_t max_answer_characters = 20000;
  std::optional<std::string> reasoning_effort = std::nullopt;
  // A plain answer: "thinking" disabled for deepseek, the "voice_polishing" task for the makers' service.
  bool disable_thinking = false;
};

using LlmPieceSink = std::function<void(std::string_view piece)>;

// Runs on the calling thread; the sink is called there, between waits, and may cancel the token.
std::expected<void, AiErrorKind> stream_llm_completion(
    const LlmGateway& gateway, const ResolvedAiProvider& provider, const LlmRequest& request,
    const LlmCompletionOptions& options, const core::CancellationToken& token, const LlmPieceSink& sink);

// The collected text (untrimmed), or the code of an AiErrorKind. An answer longer than collect_limit
// characters is "ai_output_limit_reached" and is abandoned at once.
core::Result<std::string> complete_llm_text(const LlmGateway& gateway, const ResolvedAiProvider& provider,
                                            const LlmRequest& request, const LlmCompletionOptions& options,
                                            const core::CancellationToken& token,
                                            std::uint64_t collect_limit);

}  // namespace tavolet::ai
