// The stored transcript as text for the user: the detail the recorder page shows, one version of it
// ("raw", "polished", "minutes") assembled with the recording's title, copied to the clipboard or handed to
// the quick AI chat, and the retry of a polishing that did not finish.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "meeting/transcription_store.h"
#include "shell/app_context.h"

namespace tavolet::ai {
class QuickAiState;
}
namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::meeting {

struct MeetingRecordingState;

inline constexpr std::string_view kMinutesModule = "tavolet_lib::meeting_recording::minutes";
inline constexpr std::string_view kMeetingTextReadyEvent = "quick-ai://meeting-text-ready";
inline constexpr std::size_t kHandoffMaxChars = 18'000;
inline constexpr std::size_t kHandoffTitleMaxChars = 120;
inline constexpr std::uint64_t kAssembleMaxBytes = 8'388'608;

struct MeetingMinutes {
  std::string phase;
  std::string text;
  std::optional<std::string> error_code;
};

struct TranscriptionDetail {
  TranscriptionStatusView job;
  std::string raw_text;
  std::string polished_text;
  MeetingMinutes minutes;
};
// {job, rawText, polishedText, minutes: {phase, text, errorCode}}
nlohmann::ordered_json transcription_detail_json(const TranscriptionDetail& detail);

core::Result<MeetingMinutes> read_meeting_minutes(TranscriptionStore& store, std::string_view record_id);
// (title, text) of one version.
core::Result<std::pair<std::string, std::string>> assemble_transcript_text(TranscriptionStore& store,
                                                                           std::string_view record_id,
                                                                           std::string_view version);
core::Result<std::optional<TranscriptionDetail>> load_transcription_detail(MeetingRecordingState& state,
                                                                           std::string_view record_id);
core::Status copy_transcript_text(const shell::AppContext& app, MeetingRecordingState& state,
                                  std::string_view record_id, std::string_view version);
core::Status send_meeting_text_to_ai(shell::AppContext& app, MeetingRecordingState& state,
                                     std::string_view record_id, std::string_view version);
// Removes the staged meeting text only while it is still the one of this hand-over.
void unstage_meeting_text(ai::QuickAiState& quick, std::uint64_t sequence);
core::Status retry_meeting_polishing(shell::AppContext& app, std::shared_ptr<MeetingRecordingState> state,
                                     std::string_view record_id);

core::Status register_transcript_text_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::meeting
