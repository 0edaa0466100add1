// The voice history: one row of "voice_history" for every utterance the speech provider turned into text,
// inserted by the recognition job and completed when the result was pasted or previewed; bounded reads for
// the history panel; deletion; and pruning by the retention the user set (age and size), which removes
// the rows and the recordings they kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "voice/voice_store.h"

namespace tavolet::voice {

inline constexpr std::string_view kHistoryStoreModule = "tavolet_lib::voice::store::history_store";
inline constexpr std::int64_t kHistoryListLimit = 30;
inline constexpr std::size_t kHistorySearchLimit = 100;
inline constexpr std::size_t kMaxHistoryQueryCharacters = 128;
inline constexpr std::int64_t kMaxHistoryDetailBytes = 8388608;
inline constexpr std::size_t kMaxHistoryDeleteIds = 100;

enum class VoiceOutcome { completed, cancelled, failed };
std::string_view voice_outcome_word(VoiceOutcome outcome);
std::optional<VoiceOutcome> parse_voice_outcome(std::string_view word);

struct VoiceHistoryCompletion {
  std::optional<std::string> polished_transcript;
  std::optional<std::string> error_code;
  std::int64_t duration_ms = 0;
  VoiceOutcome outcome = VoiceOutcome::completed;
};

struct VoiceHistoryEntry {
  std::int64_t id = 0;
  std::string text;
  std::optional<VoiceOutcome> outcome;
  std::optional<std::int64_t> duration_ms;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> finished_at_ms;
};

struct VoiceHistorySearchItem {
  std::int64_t id = 0;
  std::string text;
  std::optional<VoiceOutcome> outcome;
  std::optional<std::string> error_code;
  bool has_polished = false;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> finished_at_ms;
};

struct VoiceHistorySearch {
  std::vector<VoiceHistorySearchItem> items;
  bool truncated = false;
};

struct VoiceHistoryDetail {
  std::int64_t id = 0;
  std::string raw_text;
  std::optional<std::string> polished_text;
  std::optional<std::string> error_code;
};

// JSON as the page receives them: {id, text, outcome, durationMs, createdAtMs, finishedAtMs};
// {id, text, outcome, errorCode, hasPolished, createdAtMs, finishedAtMs}; {items, truncated};
// {id, rawText, polishedText, errorCode}.
nlohmann::ordered_json voice_history_entry_json(const VoiceHistoryEntry& entry);
nlohmann::ordered_json voice_history_search_json(const VoiceHistorySearch& search);
nlohmann::ordered_json voice_history_detail_json(const VoiceHistoryDetail& detail);

// Inserts the row and then prunes the history by the stored retention (a pruning failure is logged, the
// insert stands). Answers the new history_id.
core::Result<std::int64_t> insert_voice_history_entry(VoiceStore& store, std::uint64_t session_id,
                                                      std::string_view raw_transcript,
                                                      std::string_view engine_id, std::string_view model_id,
                                                      std::optional<std::string> audio_file_name,
                                                      std::int64_t created_at_ms);
core::Status update_voice_history(VoiceStore& store, std::int64_t history_id,
                                  const VoiceHistoryCompletion& completion, std::int64_t finished_at_ms);
core::Result<std::vector<VoiceHistoryEntry>> list_voice_history_entries(VoiceStore& store);
core::Result<VoiceHistorySearch> search_voice_history_entries(VoiceStore& store, std::string_view query);
core::Result<VoiceHistoryDetail> read_voice_history_detail(VoiceStore& store, std::int64_t history_id);
core::Result<std::int64_t> delete_voice_history_entries(VoiceStore& store,
                                                        const std::vector<std::int64_t>& ids);
core::Result<std::int64_t> clear_voice_history_entries(VoiceStore& store);

struct VoiceHistoryPruning {
  std::int64_t rows = 0;   // rows deleted
  std::int64_t files = 0;  // kept recordings removed
  bool operator==(const VoiceHistoryPruning&) const = default;
};

// Removes the rows created more than retention_days before now, then, newest first, every row past the
// point where the rows' text bytes and kept recordings together exceed retention_max_bytes (the newest row
// always stays: it may belong to the utterance being completed), with the recordings of every removed row.
core::Result<VoiceHistoryPruning> prune_voice_history(VoiceStore& store, std::int64_t now_ms);
// The same on a connection whose lock the caller holds.
core::Result<VoiceHistoryPruning> prune_voice_history_locked(SQLite::Database& db,
                                                             const std::filesystem::path& audio_folder,
                                                             const VoiceSettings& settings,
                                                             std::int64_t now_ms);

// A recording's file in the folder, or nothing for a name that is not a plain ".wav" file name of that
// folder (a stored name can never reach outside it).
std::optional<std::filesystem::path> kept_audio_path(const std::filesystem::path& audio_folder,
                                                     std::string_view file_name);

}  // namespace tavolet::voice
