// A quick AI question from the page to the streamed answer: "start_quick_ai" chooses the destination, takes
// the conversation context and the staged inputs and spawns the answer stream, which relays the pieces as
// "quick-ai://stream" events to the workbench and stores the finished turn. Also the cancel command and the
// status the page shows before the user types.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_provider.h"
#include "ai/llm_gateway.h"
#include "ai/quick_ai_state.h"
#include "core/error.h"

namespace tavolet::shell {
class AppContext;
class EventSink;
}  // namespace tavolet::shell

namespace tavolet::ai {

class ProviderSettingsState;

inline constexpr std::string_view kQuickAiStreamEvent = "quick-ai://stream";
inline constexpr std::size_t kMaxQuickAiInputCharacters = 2000;
inline constexpr std::uint32_t kQuickAiOutputTokens = 2048;
inline constexpr std::uint64_t kQuickAiAnswerCharacters = 10000;
inline constexpr std::size_t kTitleCharacters = 36;
inline constexpr std::string_view kScreenshotTitle = "截图问答";
inline constexpr std::string_view kMeetingSummaryPrompt = "请概括这份会议文字。";

// A guest session's chat destination with the day's allowance.
struct GuestAiEndpoint {
  ResolvedAiProvider provider;
  std::uint32_t daily_limit = 0;
  std::uint32_t remaining = 0;
};

// What quick AI needs of the account client: whether someone is signed in, the guest session and the
// signed-in account's route.
class QuickAiAccountAccess {
 public:
  virtual ~QuickAiAccountAccess() = default;
  virtual core::Result<bool> signed_in() = 0;
  virtual core::Result<GuestAiEndpoint> resolve_guest_ai_endpoint() = 0;
  virtual AccountAiRoute& account_route() = 0;
};

// Over the account client's identity. Until guest sessions and the account route are built, both answer
// "client_account_unconfigured".
std::shared_ptr<QuickAiAccountAccess> make_account_quick_ai_access(
    std::shared_ptr<account::ClientAccountState> account);

// Whether the service that would answer the next question is known to take no picture: a service of the
// user's own that is set up, by the image rule. The makers' service and a guest session name their model
// only when asked, so they are never refused beforehand.
core::Result<bool> quick_ai_refuses_image(shell::AppContext& app);

// The payload of kQuickAiStreamEvent: sessionId, sequence, kind, text, errorCode.
nlohmann::ordered_json quick_ai_stream_event(std::string_view session_id, std::uint64_t sequence,
                                             std::string_view kind, const std::optional<std::string>& text,
                                             const std::optional<std::string>& error_code);

// The conversation title from the first prompt: white space collapsed, at most 36 characters, "截图问答"
// when nothing is left.
std::string quick_ai_title_from_prompt(std::string_view prompt);

// The prompt as sent: the trimmed input, or with a meeting text the input (or the summary request) and the
// text's block.
std::string compose_quick_ai_prompt(std::string_view trimmed_input,
                                    const std::optional<AttachedMeetingText>& text);

struct QuickAiStreamJob {
  std::shared_ptr<QuickAiState> state;
  std::shared_ptr<const LlmGateway> gateway;
  shell::EventSink* events = nullptr;  // the application's sink, which outlives every task; null: dropped
  ResolvedAiProvider provider;
  std::string session_id;
  core::CancellationToken cancel;
  LlmRequest request;
  std::string stored_prompt;
  std::optional<AttachedMeetingText> meeting_text;
};

// Stores a complete answer as a turn of the selected conversation and titles a new conversation, when the
// session is still the active request (also when its cancellation came after the answer was complete).
// False when another request or a reset took its place; the error's text is the lock code or the database's.
core::Result<bool> commit_quick_ai_turn(QuickAiState& state, std::string_view session_id,
                                        const std::string& prompt, const std::string& answer);

// Runs one request to its final event, stores a completed turn and finishes the active request. Blocking.
void stream_quick_ai_answer(QuickAiStreamJob job);

// The body of "start_quick_ai" after the caller's label is known: answers the session id.
core::Result<std::string> start_quick_ai(shell::AppContext& app, std::string_view window_label,
                                         std::string_view input);
core::Status cancel_quick_ai(QuickAiState& state, std::string_view session_id);

// {"configured", "providerLabel", "credentialIssue", "serviceIssue"}
core::Result<nlohmann::ordered_json> get_quick_ai_status(ProviderSettingsState& settings,
                                                         QuickAiAccountAccess& access);

}  // namespace tavolet::ai
