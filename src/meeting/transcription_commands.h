// The recorder page's handle on transcription: the readiness check, the start path shared with the audio
// drop, the launch that hands a reserved job to the run, resume and cancel, and their commands.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.h"
#include "core/error.h"
#include "shell/app_context.h"

namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::meeting {

struct MeetingRecordingState;

struct TranscriptionAvailability {
  std::string engine_mode;
  bool available = false;
  bool busy = false;
  std::optional<std::string> reason;
};
// {engineMode, available, busy, reason}
nlohmann::ordered_json transcription_availability_json(const TranscriptionAvailability& availability);

core::Result<TranscriptionAvailability> read_transcription_availability(shell::AppContext& app,
                                                                        MeetingRecordingState& state);
core::Status start_transcription_job(shell::AppContext& app, std::shared_ptr<MeetingRecordingState> state,
                                     std::string_view record_id);
// Spawns the run with the reservation's token, attaches it (a refused attach aborts it: no event) and
// announces the job.
core::Status launch_transcription_job(shell::AppContext& app, std::shared_ptr<MeetingRecordingState> state,
                                      std::string_view record_id, std::filesystem::path audio,
                                      core::CancellationToken token, bool recognise);
core::Status resume_meeting_transcription(shell::AppContext& app,
                                          std::shared_ptr<MeetingRecordingState> state,
                                          std::string_view record_id);
core::Status cancel_meeting_transcription(MeetingRecordingState& state, std::string_view record_id);

// Planned one-minute segments of a duration: started minutes, 1 to 120.
std::uint32_t planned_segments(std::int64_t duration_ms);

core::Status register_transcription_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::meeting
