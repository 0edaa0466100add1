// The transcription store: the jobs, the recognised segments (raw and polished) and the minutes of the
// recordings, on their own connection to "launcher.sqlite3". It enforces the order and the limits of what
// is written, so that a run stopped at any point resumes exactly at the first segment that is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/guarded.h"
#include "voice/voice_store.h"

namespace SQLite {
class Database;
}

namespace tavolet::meeting {

inline constexpr std::string_view kTranscriptionStoreModule =
    "tavolet_lib::meeting_recording::transcription_store";
inline constexpr std::size_t kMaxSegmentChars = 200'000;
inline constexpr std::uint32_t kMaxPolishedSegments = 240;
inline constexpr std::uint32_t kMaxTotalSegments = 120;

enum class TranscriptionPhase {
  Recognizing,
  Polishing,
  Completed,
  Interrupted,
  Cancelled,
  Failed,
  PolishFailed
};
std::string_view transcription_phase_name(TranscriptionPhase phase);
std::optional<TranscriptionPhase> parse_transcription_phase(std::string_view name);

struct TranscriptionStatusView {
  std::string record_id;
  TranscriptionPhase phase = TranscriptionPhase::Recognizing;
  std::uint32_t completed_segments = 0;
  std::uint32_t polished_segments = 0;
  std::uint32_t total_segments = 0;
  std::optional<std::string> error_code;
  bool operator==(const TranscriptionStatusView&) const = default;
};
// {recordId, phase, completedSegments, polishedSegments, totalSegments, errorCode}, in that order.
nlohmann::ordered_json transcription_status_json(const TranscriptionStatusView& view);

struct TranscriptionStore {
  explicit TranscriptionStore(std::unique_ptr<SQLite::Database> db);
  ~TranscriptionStore();
  TranscriptionStore(const TranscriptionStore&) = delete;
  TranscriptionStore& operator=(const TranscriptionStore&) = delete;
  core::Guarded<std::unique_ptr<SQLite::Database>> connection;
};

// Opens the connection (busy time-out 3000 ms, foreign keys on), creates the tables, turns every job and
// minutes run that was alive at the last stop into "interrupted", and adds "polishing_mode" when missing.
core::Result<std::unique_ptr<TranscriptionStore>> open_transcription_store(
    const std::filesystem::path& database);

core::Status begin_transcription_job(TranscriptionStore& store, std::string_view record_id,
                                     std::uint32_t total);
core::Result<std::optional<TranscriptionStatusView>> load_transcription_status(TranscriptionStore& store,
                                                                               std::string_view record_id);
core::Status set_transcription_phase(TranscriptionStore& store, std::string_view record_id,
                                     TranscriptionPhase phase, std::optional<std::string_view> error_code);
// stage: "raw" or "polished".
core::Status store_segment_text(TranscriptionStore& store, std::string_view record_id, std::uint32_t index,
                                std::string_view stage, std::string_view text);
core::Status set_total_segments(TranscriptionStore& store, std::string_view record_id, std::uint32_t total);
core::Result<std::uint32_t> prepare_polishing(TranscriptionStore& store, std::string_view record_id,
                                              voice::VoicePolishingMode mode);
core::Result<std::vector<std::string>> read_raw_segment_texts(TranscriptionStore& store,
                                                              std::string_view record_id);
// (raw text joined by line feeds, polished pieces joined by nothing).
core::Result<std::pair<std::string, std::string>> read_transcription_texts(TranscriptionStore& store,
                                                                           std::string_view record_id);

}  // namespace tavolet::meeting
