// Meeting minutes: the raw transcript summarised by the language model in chunks of 18,000 characters (one
// request, or one per chunk and a merge), stored in the recording's minutes row. The generation is a job of
// the transcription runtime, so it excludes transcription runs and other generations, and is bounded by 360
// seconds on the clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.h"
#include "core/error.h"
#include "shell/app_context.h"

namespace tavolet::ai {
struct ResolvedAiProvider;
}
namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::meeting {

struct MeetingRecordingState;
struct TranscriptionStore;

inline constexpr std::size_t kMinutesChunkChars = 18'000;
inline constexpr std::size_t kMinutesInputMaxChars = 120'000;
inline constexpr std::size_t kMinutesAnswerMaxChars = 8'000;
inline constexpr std::chrono::seconds kMinutesDeadline{360};
extern const std::string_view kMinutesInstruction;

core::Result<std::vector<std::string>> split_minutes_input(std::string_view text);
// The prompts in the order they are sent, given the answers of the chunk requests for the merge.
std::string single_minutes_prompt(std::string_view input);
std::string chunk_minutes_prompt(std::size_t index, std::size_t count, std::string_view chunk);
std::string merge_minutes_prompt(std::string_view joined_answers);

core::Status mark_minutes_generating(TranscriptionStore& store, std::string_view record_id);
// Blocks its thread for the whole generation.
void run_meeting_minutes(shell::AppContext& app, std::string record_id, std::string input,
                         std::shared_ptr<const ai::ResolvedAiProvider> provider,
                         core::CancellationToken token);
core::Status generate_meeting_minutes(shell::AppContext& app, std::shared_ptr<MeetingRecordingState> state,
                                      std::string_view record_id);

core::Status register_minutes_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::meeting
