/*
 * Drives one streamed answer from request body to finished text. stream_llm_completion builds the
 * body, opens the stream and loops: it waits for an event, parses it, counts its characters and
 * passes the piece to the sink, until a completion, a failure, a time-out or a limit ends it.
 * complete_llm_text runs the same loop with a sink that gathers the text and cancels the request
 * once its own limit is passed.
 */
#include "ai/llm_completion.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/text.h"

namespace tavolet::ai {
namespace {

// Stops at the largest value instead of wrapping: with a one below the maximum and b = 5, the room
// left is 1, so the result is the maximum. A wrapped count would start again near zero and slip
// under the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

bool has_visible_character(std::string_view text) {
  return !core::trim_white_space(text).empty();
}

}  // namespace

std::expected<void, AiErrorKind> stream_llm_completion(
    const LlmGateway& gateway, const ResolvedAiProvider& provider, const LlmRequest& request,
    const LlmCompletionOptions& options, const core::CancellationToken& token, const LlmPieceSink& sink) {
  if (token.is_cancelled()) return std::unexpected(AiErrorKind::cancelled);
  auto body = build_llm_request_body(provider, request, options.max_output_tokens);
  if (!body) return std::unexpected(body.error());
  if (options.reasoning_effort) (*body)["reasoning_effort"] = *options.reasoning_effort;
  if (options.disable_thinking) {
    if (provider.kind == AiBackendKind::deepseek) (*body)["thinking"] = {{"type", "disabled"}};
    if (provider.kind == AiBackendKind::account) (*body)["task"] = "voice_polishing";
  }

  auto stream = LlmAnswerStream::open(gateway, build_llm_request(gateway, provider), *body, token);
  if (!stream) return std::unexpected(stream.error());

  const bool chat_mode = is_chat_mode(provider.kind);
  std::uint64_t characters = 0;
  bool visible = false;
  bool first = true;
  while (true) {
    // The wait is per event and starts anew after each one, skipped events included. The first
    // begins once the response head is there, as open has already waited for that.
    const auto wait = first ? std::chrono::duration_cast<core::MonoClock::duration>(kFirstEventWait)
                            : std::chrono::duration_cast<core::MonoClock::duration>(kNextEventWait);
    first = false;
    auto data = (*stream)->next(wait);
    if (!data) return std::unexpected(data.error());
    if (!*data) return std::unexpected(AiErrorKind::protocol);  // the body ended without a completion
    auto event = parse_llm_stream_event(**data, chat_mode);
    if (auto* failed = std::get_if<LlmFailed>(&event)) return std::unexpected(failed->kind);
    if (std::holds_alternative<LlmDone>(event)) {
      // The sink may have had white space by now; an answer of nothing else still counts as empty.
      if (!visible) return std::unexpected(AiErrorKind::empty_response);
      return {};
    }
    if (auto* piece = std::get_if<LlmPiece>(&event)) {
      characters = saturating_add(characters, core::scalar_count(piece->text));
      // Checked before the sink runs: with 19990 characters counted and a limit of 20000, a piece
      // of 15 makes 20005 and is not passed on at all.
      if (characters > options.max_answer_characters) return std::unexpected(AiErrorKind::output_limit);
      visible = visible || has_visible_character(piece->text);
      sink(piece->text);
    }
  }
}

core::Result<std::string> complete_llm_text(const LlmGateway& gateway, const ResolvedAiProvider& provider,
                                            const LlmRequest& request, const LlmCompletionOptions& options,
                                            const core::CancellationToken& token,
                                            std::uint64_t collect_limit) {
  // A token of this call's own, so that stopping an over-long answer does not cancel the caller's token,
  // which may stand for more work than this request.
  core::CancellationToken call;
  auto follow = token.on_cancel([call] { call.cancel(); });
  std::string text;
  std::uint64_t characters = 0;
  bool truncated = false;
  auto streamed =
      stream_llm_completion(gateway, provider, request, options, call, [&](std::string_view piece) {
        if (truncated) return;
        characters = saturating_add(characters, core::scalar_count(piece));
        if (characters <= collect_limit) {
          text.append(piece);
          return;
        }
        truncated = true;
        call.cancel();
      });
  // truncated has to be asked first: the sink's own cancel makes the stream report cancelled,
  // which would hide the real reason.
  if (truncated) return core::fail(std::string(ai_error_code(AiErrorKind::output_limit)));
  if (!streamed) return core::fail(std::string(ai_error_code(streamed.error())));
  if (core::trim_white_space(text).empty())
    return core::fail(std::string(ai_error_code(AiErrorKind::empty_response)));
  return text;
}

}  // namespace tavolet::ai
