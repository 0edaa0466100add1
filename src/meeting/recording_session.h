// The recording session behind the recorder page: at most one meeting recording at a time, its phase,
// session id, elapsed time and the code of its last failure, and the operations of the recorder commands.
// Every operation holds the session lock for its whole run.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "meeting/meeting_audio_capture.h"
#include "meeting/meeting_recording_state.h"
#include "platform/audio_input.h"

namespace tavolet::meeting {

inline constexpr std::string_view kSessionModule = "tavolet_lib::meeting_recording::session";
// To the workbench when a capture that failed by itself was wound up; its payload is the session's view.
inline constexpr std::string_view kRecordingEndedEvent = "meeting-recording-ended";

std::string_view recording_phase_name(RecordingPhase phase);
std::string_view recording_title(RecordingSource source);
// "m-<start in ns since 1970, hex>-<session id, hex>".
std::string meeting_record_id(std::uint64_t start_unix_ns, std::uint64_t session_id);

nlohmann::ordered_json recording_session_view(const RecordingSession& session);

// What the session reads from outside: the audio input and the free-space query of the state.
CaptureEnvironment capture_environment(const MeetingRecordingState& state, platform::AudioInput& input);

core::Result<nlohmann::ordered_json> start_recording_session(MeetingRecordingState& state,
                                                             platform::AudioInput& input,
                                                             const std::string& source,
                                                             const std::optional<std::string>& device_id);
core::Result<nlohmann::ordered_json> pause_recording_session(MeetingRecordingState& state,
                                                             std::uint64_t session_id);
core::Result<nlohmann::ordered_json> resume_recording_session(MeetingRecordingState& state,
                                                              std::uint64_t session_id);
core::Result<nlohmann::ordered_json> recording_status(MeetingRecordingState& state);
// Winds up the capture of session `session_id` when it still runs and failed by itself, as the status poll
// does; the view of the session afterwards when it did, nothing when there was nothing to wind up.
core::Result<std::optional<nlohmann::ordered_json>> wind_up_failed_capture(MeetingRecordingState& state,
                                                                           std::uint64_t session_id);
// Ends the capture, saves the recording and goes back to idle. Work that throws answers
// "meeting_stop_task_failed" and ends the session as a failed stop does.
core::Result<nlohmann::ordered_json> stop_recording_session(MeetingRecordingState& state,
                                                            std::uint64_t session_id);
core::Status complete_recording_session(RecordingSession& session, std::uint64_t session_id);
core::Status save_recorded_meeting(MeetingRecordingState& state, const std::string& record_id,
                                   RecordingSource source, std::uint64_t duration_ms, std::uint64_t bytes);

core::Result<nlohmann::ordered_json> list_recording_input_devices(platform::AudioInput& input);
nlohmann::ordered_json get_recording_source_availability(platform::AudioInput& input);

}  // namespace tavolet::meeting
