/*
 * Keeps the voice settings in a SQLite database and converts them between three forms: the
 * VoiceSettings struct, the table row and a JSON object. One table per mode type maps each enum
 * value to the word used in the row and in JSON, and to the name used in logs, so both directions
 * of a conversion agree. Opening the store creates the tables; after that, reads and saves take
 * the store's connection lock. Saving checks the retention limits, writes the single row and then
 * reads it back for the caller. SQLite exceptions are caught here and returned as errors.
 */
#include "voice/voice_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "settings/connection.h"

namespace tavolet::voice {

using core::fail;
using core::Result;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Runs at each open, so every statement must be harmless when its table exists. For the same
// reason a column added here does not reach a database that already has the table; that needs a
// separate ALTER TABLE. The CHECK on singleton_id limits voice_settings to one row, which the
// upsert below relies on for its conflict.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS voice_settings ("
    "singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1), "
    "engine_mode TEXT NOT NULL, output_mode TEXT NOT NULL, polishing_mode TEXT NOT NULL, "
    "context_enabled INTEGER NOT NULL, selected_text_editing_enabled INTEGER NOT NULL, "
    "keep_success_audio INTEGER NOT NULL, retention_days INTEGER NOT NULL, "
    "retention_max_bytes INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS voice_provider_profiles ("
    "profile_id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id TEXT NOT NULL, endpoint TEXT NOT NULL, "
    "model TEXT NOT NULL, credential_configured INTEGER NOT NULL, encrypted_credential BLOB, "
    "updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS voice_model_installations ("
    "model_id TEXT PRIMARY KEY, version TEXT NOT NULL, sha256 TEXT NOT NULL, bytes INTEGER NOT NULL, "
    "install_path TEXT NOT NULL, status TEXT NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS voice_app_rules ("
    "app_fingerprint TEXT PRIMARY KEY, profile_id INTEGER, output_mode TEXT NOT NULL, "
    "polishing_mode TEXT NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS voice_hotwords ("
    "hotword_id INTEGER PRIMARY KEY AUTOINCREMENT, word TEXT NOT NULL, language TEXT NOT NULL, "
    "enabled INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS voice_history ("
    "history_id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, "
    "raw_transcript TEXT NOT NULL, polished_transcript TEXT, engine_id TEXT NOT NULL, "
    "model_id TEXT NOT NULL, audio_file_id TEXT, outcome TEXT, duration_ms INTEGER, error_code TEXT, "
    "created_at INTEGER NOT NULL, finished_at INTEGER)";

// In each row the first string is the word stored in the database and sent in JSON, and the second
// is the name written to the log. Changing a first string makes rows already saved with the old
// word unreadable.
constexpr std::array<std::pair<VoiceEngineMode, std::pair<std::string_view, std::string_view>>, 4> kEngines{{
    {VoiceEngineMode::Account, {"account", "Account"}},
    {VoiceEngineMode::Local, {"local", "Local"}},
    {VoiceEngineMode::Cloud, {"cloud", "Cloud"}},
    {VoiceEngineMode::SelfHosted, {"self_hosted", "SelfHosted"}},
}};
constexpr std::array<std::pair<VoiceOutputMode, std::pair<std::string_view, std::string_view>>, 2> kOutputs{{
    {VoiceOutputMode::Direct, {"direct", "Direct"}},
    {VoiceOutputMode::Preview, {"preview", "Preview"}},
}};
constexpr std::array<std::pair<VoicePolishingMode, std::pair<std::string_view, std::string_view>>, 5>
    kPolishings{{
        {VoicePolishingMode::Faithful, {"faithful", "Faithful"}},
        {VoicePolishingMode::Organize, {"organize", "Organize"}},
        {VoicePolishingMode::Concise, {"concise", "Concise"}},
        {VoicePolishingMode::Translate, {"translate", "Translate"}},
        {VoicePolishingMode::Custom, {"custom", "Custom"}},
    }};

// A value absent from the table gets the first row's names instead of an error, so a new enum
// value needs its row here too. Without one, a new polishing mode would be saved as "faithful".
// The views point at string literals and stay valid after the call.
template <class Table, class E>
std::pair<std::string_view, std::string_view> names_of(const Table& table, E value) {
  for (const auto& [mode, names] : table)
    if (mode == value) return names;
  return table.front().second;
}
// E comes first because it appears only in the result and callers must name it, while Table is
// deduced. The comparison is exact: "local" is found, but "Local" gives no value.
template <class E, class Table>
std::optional<E> parse_word(const Table& table, std::string_view word) {
  for (const auto& [mode, names] : table)
    if (names.first == word) return mode;
  return std::nullopt;
}

// query_voice_settings reads these columns by position, 0 for engine_mode to 7 for
// retention_max_bytes, so a change of order must be made in both places.
constexpr const char* kReadSettings =
    "SELECT engine_mode, output_mode, polishing_mode, context_enabled, selected_text_editing_enabled, "
    "keep_success_audio, retention_days, retention_max_bytes FROM voice_settings WHERE singleton_id = 1";

// The first save inserts row 1; each later one conflicts on singleton_id and updates that row in
// place. `excluded` is the row the INSERT tried to add, so the values are bound only once.
constexpr const char* kUpsertSettings =
    "INSERT INTO voice_settings (singleton_id, engine_mode, output_mode, polishing_mode, context_enabled, "
    "selected_text_editing_enabled, keep_success_audio, retention_days, retention_max_bytes, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(singleton_id) DO UPDATE SET "
    "engine_mode = excluded.engine_mode, output_mode = excluded.output_mode, "
    "polishing_mode = excluded.polishing_mode, context_enabled = excluded.context_enabled, "
    "selected_text_editing_enabled = excluded.selected_text_editing_enabled, "
    "keep_success_audio = excluded.keep_success_audio, retention_days = excluded.retention_days, "
    "retention_max_bytes = excluded.retention_max_bytes, updated_at = excluded.updated_at";

// The integer of a column, refusing other storage types as the wrapper would refuse a conversion.
Result<std::int64_t> integer_column(const SQLite::Statement& row, int index) {
  const auto column = row.getColumn(index);
  // SQLite lets an INTEGER column hold text, and getInt64 would turn a word such as 'abc' into 0
  // without an error. Checking the storage type first reports such a row, and a NULL as well,
  // instead of reading it as a valid zero.
  if (!column.isInteger())
    return fail("Invalid column type: column " + std::to_string(index) + " is not an integer");
  return column.getInt64();
}
// NULL, numbers and blobs are refused, so the mode parsers see only real text.
Result<std::string> text_column(const SQLite::Statement& row, int index) {
  const auto column = row.getColumn(index);
  if (!column.isText())
    return fail("Invalid column type: column " + std::to_string(index) + " is not a text");
  return column.getString();
}

}  // namespace

VoiceStore::VoiceStore(std::unique_ptr<SQLite::Database> db)
    : connection(std::string(kVoiceStoreLockFailed), std::move(db)) {}
VoiceStore::~VoiceStore() = default;

// Returns the opening error as it is. If the schema fails, the local owner closes the connection
// on the way out, and the next open creates whatever tables are still absent. The store is shared,
// so its holders use one connection and one lock.
Result<std::shared_ptr<VoiceStore>> open_voice_store(const std::filesystem::path& path) {
  auto db = TRY(settings::open_store_connection(path));
  try {
    db->exec(kSchema);
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
  return std::make_shared<VoiceStore>(std::move(db));
}

std::string_view voice_engine_mode_word(VoiceEngineMode mode) {
  return names_of(kEngines, mode).first;
}
std::string_view voice_output_mode_word(VoiceOutputMode mode) {
  return names_of(kOutputs, mode).first;
}
std::string_view voice_polishing_mode_word(VoicePolishingMode mode) {
  return names_of(kPolishings, mode).first;
}
std::string_view voice_engine_mode_name(VoiceEngineMode mode) {
  return names_of(kEngines, mode).second;
}
std::string_view voice_output_mode_name(VoiceOutputMode mode) {
  return names_of(kOutputs, mode).second;
}
std::string_view voice_polishing_mode_name(VoicePolishingMode mode) {
  return names_of(kPolishings, mode).second;
}
std::optional<VoiceEngineMode> parse_voice_engine_mode(std::string_view word) {
  return parse_word<VoiceEngineMode>(kEngines, word);
}
std::optional<VoiceOutputMode> parse_voice_output_mode(std::string_view word) {
  return parse_word<VoiceOutputMode>(kOutputs, word);
}
std::optional<VoicePolishingMode> parse_voice_polishing_mode(std::string_view word) {
  return parse_word<VoicePolishingMode>(kPolishings, word);
}

void write_engine_mode_field(ordered_json& object, VoiceEngineMode mode) {
  object["engineMode"] = voice_engine_mode_word(mode);
}

// Uses the same keys and words that decode_voice_settings_view accepts, so a view can be sent back
// unchanged. ordered_json keeps the members in the order they are added here.
ordered_json voice_settings_view(const VoiceSettings& settings) {
  ordered_json view = ordered_json::object();
  write_engine_mode_field(view, settings.engine_mode);
  view["outputMode"] = voice_output_mode_word(settings.output_mode);
  view["polishingMode"] = voice_polishing_mode_word(settings.polishing_mode);
  view["contextEnabled"] = settings.context_enabled;
  view["selectedTextEditingEnabled"] = settings.selected_text_editing_enabled;
  view["keepSuccessAudio"] = settings.keep_success_audio;
  view["retentionDays"] = settings.retention_days;
  view["retentionMaxBytes"] = settings.retention_max_bytes;
  return view;
}

// Checks the members in a fixed order and returns the first problem as text, so only one error is
// reported at a time. All eight members are required, and unknown ones are ignored. A null member
// counts as a wrong type, not as absent. Zero retention values pass here and are refused by
// save_voice_settings.
std::expected<VoiceSettings, std::string> decode_voice_settings_view(const json& value) {
  using Failure = std::unexpected<std::string>;
  if (!value.is_object()) return Failure("invalid type: expected a voice settings object");
  auto member = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  auto word = [&](const char* key) -> std::expected<std::string, std::string> {
    const json* v = member(key);
    if (!v) return Failure(std::string("missing field `") + key + "`");
    if (!v->is_string()) return Failure(std::string("invalid type for `") + key + "`, expected a string");
    return v->get<std::string>();
  };
  auto flag = [&](const char* key) -> std::expected<bool, std::string> {
    const json* v = member(key);
    if (!v) return Failure(std::string("missing field `") + key + "`");
    if (!v->is_boolean()) return Failure(std::string("invalid type for `") + key + "`, expected a boolean");
    return v->get<bool>();
  };
  // The parser stores a non-negative integer as unsigned, but a value built in C++ from a signed
  // int is held as signed; the second test accepts those when they are not negative. It excludes
  // unsigned values explicitly because is_number_integer is true for them too. With the 32-bit
  // limit, 4294967295 passes, while 4294967296, -1 and 30.0 fail.
  auto unsigned_value = [&](const char* key, std::uint64_t max) -> std::expected<std::uint64_t, std::string> {
    const json* v = member(key);
    if (!v) return Failure(std::string("missing field `") + key + "`");
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= max) return v->get<std::uint64_t>();
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v->get<std::int64_t>()) <= max)
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return Failure(std::string("invalid value for `") + key + "`, expected an integer in range");
  };

  VoiceSettings settings;
  auto engine = word("engineMode");
  if (!engine) return Failure(engine.error());
  auto engine_mode = parse_voice_engine_mode(*engine);
  if (!engine_mode)
    return Failure("unknown variant `" + *engine +
                   "`, expected one of `account`, `local`, `cloud`, `self_hosted`");
  settings.engine_mode = *engine_mode;
  auto output = word("outputMode");
  if (!output) return Failure(output.error());
  auto output_mode = parse_voice_output_mode(*output);
  if (!output_mode) return Failure("unknown variant `" + *output + "`, expected one of `direct`, `preview`");
  settings.output_mode = *output_mode;
  auto polishing = word("polishingMode");
  if (!polishing) return Failure(polishing.error());
  auto polishing_mode = parse_voice_polishing_mode(*polishing);
  if (!polishing_mode)
    return Failure("unknown variant `" + *polishing +
                   "`, expected one of `faithful`, `organize`, `concise`, `translate`, `custom`");
  settings.polishing_mode = *polishing_mode;
  // Each pair holds a pointer to its member, so writing through `target` changes `settings`
  // although the pair itself is a copy.
  for (auto [key, target] : {std::pair{"contextEnabled", &settings.context_enabled},
                             std::pair{"selectedTextEditingEnabled", &settings.selected_text_editing_enabled},
                             std::pair{"keepSuccessAudio", &settings.keep_success_audio}}) {
    auto v = flag(key);
    if (!v) return Failure(v.error());
    *target = *v;
  }
  auto days = unsigned_value("retentionDays", std::numeric_limits<std::uint32_t>::max());
  if (!days) return Failure(days.error());
  settings.retention_days = static_cast<std::uint32_t>(*days);
  auto bytes = unsigned_value("retentionMaxBytes", std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return Failure(bytes.error());
  settings.retention_max_bytes = *bytes;
  return settings;
}

// Takes no lock, so the caller must hold the one that guards `db`, as read_voice_settings does. An
// empty table gives the default settings and writes nothing. Column types are checked before the
// words are parsed, so a row with both a wrong type and an unknown mode reports the type. Any bad
// column fails the whole read; no default takes its place.
Result<VoiceSettings> query_voice_settings(SQLite::Database& db) {
  try {
    SQLite::Statement row(db, kReadSettings);
    if (!row.executeStep()) return VoiceSettings{};
    const std::string engine = TRY(text_column(row, 0));
    const std::string output = TRY(text_column(row, 1));
    const std::string polishing = TRY(text_column(row, 2));
    const std::int64_t context = TRY(integer_column(row, 3));
    const std::int64_t editing = TRY(integer_column(row, 4));
    const std::int64_t keep = TRY(integer_column(row, 5));
    const std::int64_t days = TRY(integer_column(row, 6));
    // The range is tested while the value is still 64 bits wide, because the cast below would turn
    // 4294967297 into 1.
    if (days < 0 || days > std::numeric_limits<std::uint32_t>::max())
      return fail("Out of range: column 6 does not fit an unsigned 32-bit integer");
    const std::int64_t bytes = TRY(integer_column(row, 7));

    VoiceSettings settings;
    auto engine_mode = parse_voice_engine_mode(engine);
    if (!engine_mode) return fail("voice_engine_mode_invalid");
    auto output_mode = parse_voice_output_mode(output);
    if (!output_mode) return fail("voice_output_mode_invalid");
    auto polishing_mode = parse_voice_polishing_mode(polishing);
    if (!polishing_mode) return fail("voice_polishing_mode_invalid");
    if (bytes < 0) return fail("voice_retention_policy_invalid");
    settings.engine_mode = *engine_mode;
    settings.output_mode = *output_mode;
    settings.polishing_mode = *polishing_mode;
    // Any non-zero integer reads as true, though save_voice_settings writes only 0 and 1.
    settings.context_enabled = context != 0;
    settings.selected_text_editing_enabled = editing != 0;
    settings.keep_success_audio = keep != 0;
    settings.retention_days = static_cast<std::uint32_t>(days);
    settings.retention_max_bytes = static_cast<std::uint64_t>(bytes);
    return settings;
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
}

Result<VoiceSettings> read_voice_settings(VoiceStore& store) {
  auto db = TRY(store.connection.lock());
  return query_voice_settings(**db);
}

// Refuses zero limits before taking the lock, so such a call leaves the stored row untouched. The
// row is replaced as a whole: the caller must pass every setting, not just the changed ones.
Result<VoiceSettings> save_voice_settings(VoiceStore& store, const VoiceSettings& settings,
                                          std::int64_t now_ms) {
  if (settings.retention_days == 0 || settings.retention_max_bytes == 0)
    return fail("voice_retention_policy_invalid");
  {
    // The surrounding block ends this lock before the log line and before read_voice_settings,
    // which takes the same lock itself.
    auto db = TRY(store.connection.lock());
    // SQLite integers are signed 64-bit. A limit of 2^63 would become negative in the cast below,
    // and query_voice_settings would then refuse the row on every read. The largest value accepted
    // is 2^63 - 1.
    if (settings.retention_max_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("voice_retention_policy_invalid");
    try {
      SQLite::Statement upsert(**db, kUpsertSettings);
      // bind takes a std::string here and copies it, so the temporary may end with this statement
      // although exec runs later.
      upsert.bind(1, std::string(voice_engine_mode_word(settings.engine_mode)));
      upsert.bind(2, std::string(voice_output_mode_word(settings.output_mode)));
      upsert.bind(3, std::string(voice_polishing_mode_word(settings.polishing_mode)));
      upsert.bind(4, settings.context_enabled ? 1 : 0);
      upsert.bind(5, settings.selected_text_editing_enabled ? 1 : 0);
      upsert.bind(6, settings.keep_success_audio ? 1 : 0);
      upsert.bind(7, static_cast<std::int64_t>(settings.retention_days));
      upsert.bind(8, static_cast<std::int64_t>(settings.retention_max_bytes));
      upsert.bind(9, now_ms);
      upsert.exec();
    } catch (const std::exception& error) {
      return fail(settings::sqlite_error(error));
    }
  }
  // Reached only after the upsert succeeded, so "success" is not logged for a refused or failed
  // save.
  core::log::info(kVoiceModule)
      .kv("target", "voice_settings")
      .kv("action", "save")
      .kv("status", "success")
      .kv("engine", voice_engine_mode_name(settings.engine_mode))
      .kv("output", voice_output_mode_name(settings.output_mode))
      .kv("polishing", voice_polishing_mode_name(settings.polishing_mode));
  // Returns what the row now holds rather than echoing the argument. The lock was released in
  // between, so the result may already show a later save by another thread. An error from this
  // read does not undo the save.
  return read_voice_settings(store);
}

}  // namespace tavolet::voice
