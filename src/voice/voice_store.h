// The voice store: the one connection of voice input to "launcher.sqlite3", behind one lock, on which every
// voice table is created, read and written; and the voice settings record with its three enumerations, the
// defaults that hold until the first save, and the page's JSON form of it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/guarded.h"

namespace SQLite {
class Database;
}

namespace tavolet::voice {

inline constexpr std::string_view kVoiceModule = "tavolet_lib::voice";
inline constexpr std::string_view kVoiceStoreLockFailed = "voice_store_lock_failed";

// One connection, one lock. A lock broken by a holder that failed abnormally stays broken: every later
// operation answers "voice_store_lock_failed".
struct VoiceStore {
  explicit VoiceStore(std::unique_ptr<SQLite::Database> db);
  ~VoiceStore();
  VoiceStore(const VoiceStore&) = delete;
  VoiceStore& operator=(const VoiceStore&) = delete;

  core::Guarded<std::unique_ptr<SQLite::Database>> connection;
  // The folder of the kept recordings ("voice-audio" beside the database); empty: no recordings are kept
  // anywhere this store knows of, so pruning removes rows only.
  std::filesystem::path audio_folder;
};

// Opens (creating when absent) the database and runs the schema batch; the error is the SQLite text.
core::Result<std::shared_ptr<VoiceStore>> open_voice_store(const std::filesystem::path& path);

enum class VoiceEngineMode { Account, Local, Cloud, SelfHosted };
enum class VoiceOutputMode { Direct, Preview };
enum class VoicePolishingMode { Faithful, Organize, Concise, Translate, Custom };

// Stored / JSON words ("account", "self_hosted", ...), matched exactly.
std::string_view voice_engine_mode_word(VoiceEngineMode mode);
std::string_view voice_output_mode_word(VoiceOutputMode mode);
std::string_view voice_polishing_mode_word(VoicePolishingMode mode);
std::optional<VoiceEngineMode> parse_voice_engine_mode(std::string_view word);
std::optional<VoiceOutputMode> parse_voice_output_mode(std::string_view word);
std::optional<VoicePolishingMode> parse_voice_polishing_mode(std::string_view word);
// Variant names, used only in log lines ("SelfHosted", "Preview", "Organize").
std::string_view voice_engine_mode_name(VoiceEngineMode mode);
std::string_view voice_output_mode_name(VoiceOutputMode mode);
std::string_view voice_polishing_mode_name(VoicePolishingMode mode);

inline constexpr std::uint32_t kDefaultRetentionDays = 7;
inline constexpr std::uint64_t kDefaultRetentionMaxBytes = 536870912;

struct VoiceSettings {
  VoiceEngineMode engine_mode = VoiceEngineMode::Local;
  VoiceOutputMode output_mode = VoiceOutputMode::Direct;
  VoicePolishingMode polishing_mode = VoicePolishingMode::Organize;
  bool context_enabled = false;
  bool selected_text_editing_enabled = false;
  bool keep_success_audio = false;
  std::uint32_t retention_days = kDefaultRetentionDays;
  std::uint64_t retention_max_bytes = kDefaultRetentionMaxBytes;
  bool operator==(const VoiceSettings&) const = default;
};

// The page's object, members in order: engineMode, outputMode, polishingMode, contextEnabled,
// selectedTextEditingEnabled, keepSuccessAudio, retentionDays, retentionMaxBytes.
nlohmann::ordered_json voice_settings_view(const VoiceSettings& settings);
// Writes "engineMode" into an object (also used by the meeting recorder's availability answer).
void write_engine_mode_field(nlohmann::ordered_json& object, VoiceEngineMode mode);
// The page's object as the "settings" argument: all eight members required, other members ignored; the
// error is the reason the argument is invalid.
std::expected<VoiceSettings, std::string> decode_voice_settings_view(const nlohmann::json& value);

// Takes and releases the store lock itself; the defaults while no row exists.
core::Result<VoiceSettings> read_voice_settings(VoiceStore& store);
// The same on a connection whose lock the caller holds.
core::Result<VoiceSettings> query_voice_settings(SQLite::Database& db);

// Validates and upserts the single row, logs the save and answers the settings read back.
core::Result<VoiceSettings> save_voice_settings(VoiceStore& store, const VoiceSettings& settings,
                                                std::int64_t now_ms);

}  // namespace tavolet::voice
