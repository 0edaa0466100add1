// Hotwords: the user's own vocabulary, passed to a speech provider as a recognition hint (never used to
// replace text). The word rule, the limit of 100, the case-blind duplicate rule, the batch import, the
// list view with its support word, and the selection of the words one request carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "voice/voice_store.h"

namespace tavolet::voice {

inline constexpr std::string_view kHotwordStoreModule = "tavolet_lib::voice::store::hotword_store";
inline constexpr std::size_t kMaxHotwords = 100;
inline constexpr std::size_t kMaxHotwordBatch = 100;
inline constexpr std::size_t kMaxHotwordRawBytes = 512;
inline constexpr std::size_t kMaxHotwordCharacters = 32;
inline constexpr std::size_t kMaxPromptWords = 32;
inline constexpr std::size_t kMaxPromptBytes = 1024;
inline constexpr std::size_t kMaxPromptCandidates = 100;

struct VoiceHotword {
  std::int64_t id = 0;
  std::string word;
  bool enabled = false;
  bool operator==(const VoiceHotword&) const = default;
};

// At most 512 raw bytes, no control character, white-space runs joined by one space and trimmed, then 1
// to 32 characters. "voice_hotword_invalid".
core::Result<std::string> normalize_hotword(std::string_view text);
// The duplicate rule's key: the full Unicode lower-case mapping.
std::string hotword_key(std::string_view normalised);

// The words one request carries, in the given order: of the first 100 entries the valid ones, case-blind
// distinct, at most 32 and 1024 bytes counting 2 for each separator. Providers join them with ", ".
std::vector<std::string> build_hotword_prompt_words(const std::vector<std::string>& words);

// Every row in hotword_id order; "voice_hotword_limit" past 100 rows, "voice_hotword_read_failed".
core::Result<std::vector<VoiceHotword>> query_voice_hotwords(SQLite::Database& db);
// The same, taking the store lock.
core::Result<std::vector<VoiceHotword>> read_voice_hotwords(VoiceStore& store);

// Inserts (no id) or updates (an id) one hotword; answers its id.
core::Result<std::int64_t> save_voice_hotword(VoiceStore& store, std::optional<std::int64_t> id,
                                              std::string_view word, bool enabled, std::int64_t now_ms);

struct HotwordImport {
  std::size_t imported = 0;
  std::size_t skipped = 0;
};
core::Result<HotwordImport> import_hotword_batch(VoiceStore& store, const std::vector<std::string>& words,
                                                 bool enabled, std::int64_t now_ms);

core::Status delete_voice_hotword(VoiceStore& store, std::int64_t id);

// {"items", "support", "enabledCount", "hintCount"}.
core::Result<nlohmann::ordered_json> list_voice_hotwords(VoiceStore& store);

}  // namespace tavolet::voice
