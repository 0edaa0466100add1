/*
 * Keeps the settings in SQLite tables of one row each and converts them between enums or structs
 * and stored text. open_settings_store creates the tables, loads the shortcut bindings and hands
 * the connection to a SettingsState, which the load and save functions then share under its lock.
 * A load answers a default when no row exists or the stored value is not usable, but passes on
 * lock and read failures. Workbench appearance is validated both before it is written and after it
 * is read. The JSON readers and writers here serve the stored text as well as command arguments
 * and answers.
 */
#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/json.h"

#include "settings/connection.h"
#include "settings/log_target.h"
#include "settings/shortcuts.h"

namespace tavolet::settings {
namespace {

using core::fail;
using core::ok;
using core::Result;
using core::Status;

// Finds a name by exact, case-sensitive comparison and casts its index to the enum, so each name
// array must list its entries in the order of the enumerators, counted from zero. An unknown name
// answers nullopt.
template <class E, std::size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// Index and enumerator value must agree, since these arrays are read in both directions. The names
// are also what the database holds, so renaming one makes rows already saved under the old name
// fall back to the default.
constexpr std::array<std::string_view, 3> kPresetNames{"small", "standard", "large"};
constexpr std::array<std::string_view, 2> kClickModeNames{"double_click", "quick_single"};
constexpr std::array<std::string_view, 2> kSkinNames{"porcelain", "xiaoya"};

// Reads the one column of row 1. No row answers nullopt; a failing statement answers read_failed.
Result<std::optional<std::string>> read_row_text(SettingsState& state, const char* sql,
                                                 const char* lock_failed, const char* read_failed) {
  // The guard is declared outside the try block, so the statement is finalised before the lock is
  // released. The connection has no mutex of its own and depends on this. The caller's lock_failed
  // replaces the lock's own code.
  auto connection = TRY_OR(state.connection.lock(), lock_failed);
  try {
    SQLite::Statement query(**connection, sql);
    if (!query.executeStep()) return std::optional<std::string>();
    return std::optional<std::string>(query.getColumn(0).getString());
  } catch (const std::exception&) {
    return fail(read_failed);
  }
}

// Runs an upsert with the value as its single parameter. The lock covers preparing, binding and
// executing, as in read_row_text.
Status write_row_text(SettingsState& state, const char* sql, std::string_view value, const char* lock_failed,
                      const char* write_failed) {
  auto connection = TRY_OR(state.connection.lock(), lock_failed);
  try {
    SQLite::Statement upsert(**connection, sql);
    // SQLiteCpp copies a bound std::string, so the temporary may end with this line.
    upsert.bind(1, std::string(value));
    upsert.exec();
    return ok();
  } catch (const std::exception&) {
    return fail(write_failed);
  }
}

}  // namespace

// The lookup has no bounds check: a new enumerator needs its name added at the same index. The
// same holds for the two functions below.
std::string_view pet_size_preset_name(PetSizePreset preset) {
  return kPresetNames[static_cast<int>(preset)];
}
std::string_view pet_click_mode_name(PetClickMode mode) {
  return kClickModeNames[static_cast<int>(mode)];
}
std::string_view pet_skin_name(PetSkin skin) {
  return kSkinNames[static_cast<int>(skin)];
}
std::optional<PetSizePreset> pet_size_preset_from_name(std::string_view name) {
  return from_name<PetSizePreset>(kPresetNames, name);
}
std::optional<PetClickMode> pet_click_mode_from_name(std::string_view name) {
  return from_name<PetClickMode>(kClickModeNames, name);
}
std::optional<PetSkin> pet_skin_from_name(std::string_view name) {
  return from_name<PetSkin>(kSkinNames, name);
}

namespace {

// Keys in their fixed order: the stored text keeps it.
nlohmann::ordered_json ordered_appearance(const WorkbenchAppearance& appearance) {
  nlohmann::ordered_json out;
  out["theme"] = appearance.theme;
  out["opacity"] = appearance.opacity;
  out["scale"] = appearance.scale;
  out["cornerStyle"] = appearance.corner_style;
  out["reduceMotion"] = appearance.reduce_motion;
  return out;
}

nlohmann::ordered_json ordered_capture_settings(const CaptureSettings& settings) {
  nlohmann::ordered_json out;
  out["keepWindowsVisible"] = settings.keep_windows_visible;
  return out;
}

// Checks that each field is present and has its type, and stops at the first that fails. Ranges
// and allowed words are left to validate_workbench_appearance, so an opacity of 10 is not refused
// by this function itself.
Result<WorkbenchAppearance> read_appearance(const nlohmann::json& value) {
  auto record = TRY(core::JsonRecord::open(value, "invalid"));
  WorkbenchAppearance appearance;
  appearance.theme = TRY(record.get<std::string>("theme"));
  appearance.opacity = TRY(record.get<std::uint8_t>("opacity"));
  appearance.scale = TRY(record.get<std::uint16_t>("scale"));
  appearance.corner_style = TRY(record.get<std::string>("cornerStyle"));
  appearance.reduce_motion = TRY(record.get<bool>("reduceMotion"));
  // Must come after the last get, when every expected key has been read.
  TRY(record.finish());
  return appearance;
}

// The single field is a boolean, so a successful read needs no further validation.
Result<CaptureSettings> read_capture_settings(const nlohmann::json& value) {
  auto record = TRY(core::JsonRecord::open(value, "invalid"));
  CaptureSettings settings;
  settings.keep_windows_visible = TRY(record.get<bool>("keepWindowsVisible"));
  TRY(record.finish());
  return settings;
}

}  // namespace

// The loads and the from_json hooks replace the code "invalid" with their own code or message.
Result<WorkbenchAppearance> parse_workbench_appearance(std::string_view text) {
  return read_appearance(TRY(core::parse_strict_json(text, "invalid")));
}
Result<CaptureSettings> parse_capture_settings(std::string_view text) {
  return read_capture_settings(TRY(core::parse_strict_json(text, "invalid")));
}

// The hook that nlohmann::json calls for conversions. It returns void, so an exception is its way
// to report failure; the target is assigned only after a full read and stays unchanged otherwise.
// Ranges are not checked here.
void from_json(const nlohmann::json& value, WorkbenchAppearance& appearance) {
  auto read = read_appearance(value);
  if (!read) throw std::invalid_argument("invalid WorkbenchAppearance");
  appearance = std::move(*read);
}
void from_json(const nlohmann::json& value, CaptureSettings& settings) {
  auto read = read_capture_settings(value);
  if (!read) throw std::invalid_argument("invalid CaptureSettings");
  settings = *read;
}

// Converting to plain json sorts the keys, so the answer runs from cornerStyle to theme; only the
// encode functions below keep the fixed order.
nlohmann::json workbench_appearance_json(const WorkbenchAppearance& appearance) {
  return nlohmann::json(ordered_appearance(appearance));
}
nlohmann::json capture_settings_json(const CaptureSettings& settings) {
  return nlohmann::json(ordered_capture_settings(settings));
}
Result<std::string> encode_workbench_appearance(const WorkbenchAppearance& appearance) {
  return core::write_json(ordered_appearance(appearance), "appearance_encode_failed");
}
Result<std::string> encode_capture_settings(const CaptureSettings& settings) {
  return core::write_json(ordered_capture_settings(settings), "capture_settings_encode_failed");
}

// Takes over the connection and the loaded bindings. The first text of each member is its lock's
// error code; recording_suspended and bindings share one, and the connection has another.
SettingsState::SettingsState(std::unique_ptr<SQLite::Database> db, ShortcutBindings initial)
    : recording_suspended("shortcut_state_lock_failed"),
      bindings("shortcut_state_lock_failed", std::move(initial)),
      connection("settings_store_lock_failed", std::move(db)) {}

// Opens the database, creates what is missing and builds the shared state. A failure at any step
// returns early, and the unique_ptr then closes the connection.
Result<std::shared_ptr<SettingsState>> open_settings_store(const std::filesystem::path& path,
                                                           platform::GlobalShortcuts* service) {
  auto db = TRY(open_store_connection(path));
  // Each table with the error its failure answers; an empty code stands for the SQLite text itself.
  struct Step {
    const char* sql;
    const char* code;
  };
  // The steps run in order on every start, so each must be harmless when repeated, hence IF NOT
  // EXISTS and IF EXISTS. The check singleton_id = 1 limits a settings table to one row, which the
  // upserts below rely on.
  static constexpr Step kSteps[] = {
      {"CREATE TABLE IF NOT EXISTS shortcut_bindings (action_id TEXT PRIMARY KEY, accelerator TEXT NOT NULL, "
       "updated_at INTEGER NOT NULL)",
       ""},
      {"CREATE TABLE IF NOT EXISTS pet_size_setting (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = "
       "1), "
       "preset TEXT NOT NULL)",
       ""},
      {"CREATE TABLE IF NOT EXISTS pet_click_mode_setting (singleton_id INTEGER PRIMARY KEY CHECK "
       "(singleton_id "
       "= 1), mode TEXT NOT NULL)",
       ""},
      {"CREATE TABLE IF NOT EXISTS pet_skin_setting (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = "
       "1), "
       "skin_id TEXT NOT NULL)",
       "pet_skin_init_failed"},
      {"CREATE TABLE IF NOT EXISTS workbench_appearance (singleton_id INTEGER PRIMARY KEY CHECK "
       "(singleton_id = "
       "1), value TEXT NOT NULL)",
       ""},
      {"CREATE TABLE IF NOT EXISTS capture_settings (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = "
       "1), "
       "value TEXT NOT NULL)",
       ""},
      {"CREATE TABLE IF NOT EXISTS local_ocr_preference (singleton_id INTEGER PRIMARY KEY CHECK "
       "(singleton_id = "
       "1), paused INTEGER NOT NULL CHECK (paused IN (0, 1)))",
       "local_ocr_preference_init_failed"},
      // The retired table of an earlier version; nothing reads it any more.
      {"DROP TABLE IF EXISTS translation_settings;", ""},
  };
  for (const auto& step : kSteps) {
    try {
      db->exec(step.sql);
    } catch (const std::exception& error) {
      // A table with a code of its own hides the SQLite text behind it; the others report that
      // text directly.
      if (*step.code) return fail(step.code);
      return std::unexpected(sqlite_error(error));
    }
  }
  ShortcutBindings bindings;
  // Gives every listed action a binding. One binding that cannot be loaded fails the whole open.
  // All start as unavailable because nothing has been registered with the desktop yet.
  for (auto action : kShortcutActions) {
    auto accelerator = TRY(load_shortcut_binding(*db, action, service));
    bindings.emplace(action,
                     ShortcutBinding{std::move(accelerator), ShortcutRegistrationStatus::unavailable});
  }
  // The connection moves into the state only now, since loading the bindings above still needed it
  // directly, without a lock.
  return std::make_shared<SettingsState>(std::move(db), std::move(bindings));
}

// No row is the normal first run and answers standard silently. A name outside the list also
// answers standard but is logged, and the row is left as it is until the next save.
Result<PetSizePreset> load_pet_size_preset(SettingsState& state) {
  auto stored = TRY(read_row_text(state, "SELECT preset FROM pet_size_setting WHERE singleton_id = 1",
                                  "pet_size_lock_failed", "pet_size_read_failed"));
  if (!stored) return PetSizePreset::standard;
  if (auto preset = pet_size_preset_from_name(*stored)) return *preset;
  core::log::error(kSettingsModule)
      .kv("target", "pet_size")
      .kv("action", "load")
      .kv("status", "error")
      .kv("code", "invalid_saved_preset")
      .kv("fallback", "standard");
  return PetSizePreset::standard;
}

// The first save inserts row 1; later saves conflict on singleton_id and update that row, so there
// is no need to ask whether one exists.
Status save_pet_size_preset(SettingsState& state, PetSizePreset preset) {
  return write_row_text(state,
                        "INSERT INTO pet_size_setting(singleton_id, preset) VALUES (1, ?1) "
                        "ON CONFLICT(singleton_id) DO UPDATE SET preset = excluded.preset",
                        pet_size_preset_name(preset), "pet_size_lock_failed", "pet_size_write_failed");
}

// Follows load_pet_size_preset, with quick_single for both a missing row and an unknown name. That
// is the second entry of the name array, not the one with value zero.
Result<PetClickMode> load_pet_click_mode(SettingsState& state) {
  auto stored = TRY(read_row_text(state, "SELECT mode FROM pet_click_mode_setting WHERE singleton_id = 1",
                                  "pet_click_mode_lock_failed", "pet_click_mode_read_failed"));
  if (!stored) return PetClickMode::quick_single;
  if (auto mode = pet_click_mode_from_name(*stored)) return *mode;
  core::log::error(kSettingsModule)
      .kv("target", "pet_click_mode")
      .kv("action", "load")
      .kv("status", "error")
      .kv("code", "invalid_saved_mode")
      .kv("fallback", "quick_single");
  return PetClickMode::quick_single;
}

// Stores the name and not the enum number, so the row is read back by name.
Status save_pet_click_mode(SettingsState& state, PetClickMode mode) {
  return write_row_text(state,
                        "INSERT INTO pet_click_mode_setting(singleton_id, mode) VALUES (1, ?1) "
                        "ON CONFLICT(singleton_id) DO UPDATE SET mode = excluded.mode",
                        pet_click_mode_name(mode), "pet_click_mode_lock_failed",
                        "pet_click_mode_write_failed");
}

// A missing row and an unknown name both reach the debug record at the end, so an unusable value
// leaves two records: the error and then the default.
Result<PetSkin> load_pet_skin(SettingsState& state) {
  auto stored = TRY(read_row_text(state, "SELECT skin_id FROM pet_skin_setting WHERE singleton_id = 1",
                                  "pet_skin_lock_failed", "pet_skin_read_failed"));
  if (stored) {
    if (auto skin = pet_skin_from_name(*stored)) return *skin;
    core::log::error(kSettingsModule)
        .kv("target", "pet_skin")
        .kv("action", "load")
        .kv("status", "error")
        .kv("code", "invalid_saved_value")
        .kv("fallback", "xiaoya");
  }
  core::log::debug(kSettingsModule).kv("target", "pet_skin").kv("action", "load").kv("status", "default");
  return PetSkin::xiaoya;
}

Status save_pet_skin(SettingsState& state, PetSkin skin) {
  return write_row_text(state,
                        "INSERT INTO pet_skin_setting(singleton_id, skin_id) VALUES (1, ?1) "
                        "ON CONFLICT(singleton_id) DO UPDATE SET skin_id = excluded.skin_id",
                        pet_skin_name(skin), "pet_skin_lock_failed", "pet_skin_write_failed");
}

// Text that does not parse is treated like a missing row after an error record, so the caller
// always gets usable settings unless the lock or the read fails.
Result<CaptureSettings> load_capture_settings(SettingsState& state) {
  auto stored = TRY(read_row_text(state, "SELECT value FROM capture_settings WHERE singleton_id = 1",
                                  "capture_settings_lock_failed", "capture_settings_read_failed"));
  if (stored) {
    if (auto settings = parse_capture_settings(*stored)) return *settings;
    core::log::error(kSettingsModule)
        .kv("target", "capture_settings")
        .kv("action", "load")
        .kv("status", "error")
        .kv("code", "invalid_saved_value")
        .kv("fallback", "default");
  }
  core::log::debug(kSettingsModule)
      .kv("target", "capture_settings")
      .kv("action", "load")
      .kv("status", "default");
  return CaptureSettings{};
}

// Encoding comes first, so a failure there returns before the lock is taken and the old row
// remains.
Status store_capture_settings(SettingsState& state, const CaptureSettings& settings) {
  const auto text = TRY(encode_capture_settings(settings));
  return write_row_text(state,
                        "INSERT INTO capture_settings(singleton_id, value) VALUES (1, ?1) "
                        "ON CONFLICT(singleton_id) DO UPDATE SET value = excluded.value",
                        text, "capture_settings_lock_failed", "capture_settings_write_failed");
}

Result<WorkbenchAppearance> load_workbench_appearance(SettingsState& state) {
  auto stored = TRY(read_row_text(state, "SELECT value FROM workbench_appearance WHERE singleton_id = 1",
                                  "appearance_lock_failed", "appearance_read_failed"));
  if (stored) {
    auto appearance = parse_workbench_appearance(*stored);
    // Parsing alone is not enough: a stored scale of 112 is a valid number, but 112 % 5 is 2, so
    // validation refuses it and the defaults are used. The whole appearance falls back, not just
    // the bad field.
    if (appearance && validate_workbench_appearance(*appearance)) return *appearance;
    core::log::error(kSettingsModule)
        .kv("target", "appearance")
        .kv("action", "load")
        .kv("status", "error")
        .kv("code", "invalid_saved_value")
        .kv("fallback", "default");
  }
  core::log::debug(kSettingsModule).kv("target", "appearance").kv("action", "load").kv("status", "default");
  return WorkbenchAppearance{};
}

// Every refusal answers the same code, so the caller cannot tell which field was wrong. Loading
// applies these rules too, so narrowing them turns rows saved earlier into defaults.
Status validate_workbench_appearance(const WorkbenchAppearance& appearance) {
  const auto& theme = appearance.theme;
  const auto& corner = appearance.corner_style;
  if (theme != "dark" && theme != "system" && theme != "light") return fail("appearance_invalid");
  // Both ends are allowed: 50 and 100 pass, 49 and 101 do not.
  if (appearance.opacity < 50 || appearance.opacity > 100) return fail("appearance_invalid");
  // Steps of five from 75 to 150, both included: 110 passes, 112 does not.
  if (appearance.scale < 75 || appearance.scale > 150 || appearance.scale % 5 != 0)
    return fail("appearance_invalid");
  if (corner != "soft" && corner != "large" && corner != "medium") return fail("appearance_invalid");
  return ok();
}

// Validates before encoding and writing, so a refused appearance never replaces the stored row.
Status store_workbench_appearance(SettingsState& state, const WorkbenchAppearance& appearance) {
  TRY(validate_workbench_appearance(appearance));
  const auto text = TRY(encode_workbench_appearance(appearance));
  TRY(write_row_text(state,
                     "INSERT INTO workbench_appearance(singleton_id, value) VALUES (1, ?1) "
                     "ON CONFLICT(singleton_id) DO UPDATE SET value = excluded.value",
                     text, "appearance_lock_failed", "appearance_write_failed"));
  // Reached only after the row is written; callers need to log just the failures.
  core::log::info(kSettingsModule).kv("target", "appearance").kv("action", "save").kv("status", "success");
  return ok();
}

}  // namespace tavolet::settings
