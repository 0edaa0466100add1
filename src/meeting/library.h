// The recordings library behind the recorder page: the list and the search with each recording's
// transcription state, rename, recover, delete, play and reveal, and the JSON record the page receives.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "meeting/meeting_recording_state.h"
#include "platform/shell_services.h"

namespace tavolet::meeting {

inline constexpr std::size_t kListLimit = 50;
inline constexpr std::size_t kSearchLimit = 100;
inline constexpr std::size_t kMaxQueryChars = 200;

using RecordWithStatus = std::pair<MeetingRecord, std::optional<TranscriptionStatusView>>;

// {id, title, status, durationMs, bytes, createdAtMs, fileExt, transcription}.
nlohmann::ordered_json meeting_record_view(const MeetingRecord& record,
                                           const std::optional<TranscriptionStatusView>& status);
nlohmann::ordered_json write_meeting_record_views(const std::vector<RecordWithStatus>& records);
core::Result<std::vector<RecordWithStatus>> attach_transcription_status(TranscriptionStore& store,
                                                                        std::vector<MeetingRecord> records);

core::Result<nlohmann::ordered_json> list_meeting_recordings(MeetingRecordingState& state);
// {records, truncated}.
core::Result<nlohmann::ordered_json> search_recording_records(MeetingRecordingState& state,
                                                              std::string_view query);
core::Status rename_meeting_recording(MeetingRecordingState& state, std::string_view id,
                                      std::string_view title);
core::Status recover_meeting_recording(MeetingRecordingState& state, std::string_view id);
// Waits for the command lock and for a stopped job: call it off the UI thread.
core::Status delete_meeting_recording(MeetingRecordingState& state, std::string_view id);
core::Status play_meeting_recording(MeetingRecordingState& state, platform::Opener& opener,
                                    std::string_view id);
core::Status show_meeting_recording_in_folder(MeetingRecordingState& state, platform::Opener& opener,
                                              std::string_view id);

}  // namespace tavolet::meeting
