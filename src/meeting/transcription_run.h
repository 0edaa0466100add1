// The transcription run: the task that turns one recording into raw segments through the voice settings'
// speech provider and then polishes the raw text in chunks through the voice polisher. Everything it makes
// is checkpointed in the transcription store as it goes; it reports only through the store and one
// "meeting-transcription-updated" event at its end.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.h"
#include "shell/app_context.h"

namespace tavolet::meeting {

struct MeetingRecordingState;

inline constexpr std::string_view kTranscriptionUpdatedEvent = "meeting-transcription-updated";
inline constexpr std::size_t kPolishChunkChars = 4000;
inline constexpr std::size_t kPolishAnswerMaxChars = 8000;

// Sends the event with the record id to the workbench only; a failed emit is ignored.
void emit_transcription_updated(shell::AppContext& app, std::string_view record_id);

// Blocks its thread (a blocking-pool task) for the whole run.
void run_transcription_job(shell::AppContext& app, std::shared_ptr<MeetingRecordingState> state,
                           std::string record_id, std::filesystem::path audio, core::CancellationToken token,
                           bool recognise);

struct PolishChunk {
  std::string text;
  bool line_break_before = false;
};
// Every raw text cut into chunks of at most 4000 characters, after a break character found searching back
// from character 4000 to 3201; a chunk that follows earlier text starts a new raw segment with a line break.
std::vector<PolishChunk> split_polish_chunks(const std::vector<std::string>& raw_texts);

void polish_transcription(shell::AppContext& app, MeetingRecordingState& state, std::string_view record_id,
                          const core::CancellationToken& token);

}  // namespace tavolet::meeting
