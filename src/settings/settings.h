// The settings store: the singleton preference rows of "launcher.sqlite3", the shortcut bindings in memory,
// and the recording list. SettingsState keeps three fields, each behind its own lock; where several are
// needed they are taken in the order recording_suspended, bindings, connection.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/guarded.h"
#include "platform/desktop_input.h"

namespace tavolet::settings {

enum class PetSizePreset { small, standard, large };
enum class PetClickMode { double_click, quick_single };
enum class PetSkin { porcelain, xiaoya };

std::string_view pet_size_preset_name(PetSizePreset preset);
std::string_view pet_click_mode_name(PetClickMode mode);
std::string_view pet_skin_name(PetSkin skin);
// Stored names compare byte for byte: "Standard" is no preset.
std::optional<PetSizePreset> pet_size_preset_from_name(std::string_view name);
std::optional<PetClickMode> pet_click_mode_from_name(std::string_view name);
std::optional<PetSkin> pet_skin_from_name(std::string_view name);

struct WorkbenchAppearance {
  std::string theme = "light";
  std::uint8_t opacity = 100;
  std::uint16_t scale = 100;
  std::string corner_style = "soft";
  bool reduce_motion = false;
  bool operator==(const WorkbenchAppearance&) const = default;
};

struct CaptureSettings {
  bool keep_windows_visible = true;
  bool operator==(const CaptureSettings&) const = default;
};

// Strict reading, from the page and from the database alike: every key required, no other or repeated key,
// integers that fit their width, nothing but white space after the value. The error is "invalid" with the
// reader's detail.
core::Result<WorkbenchAppearance> parse_workbench_appearance(std::string_view text);
core::Result<CaptureSettings> parse_capture_settings(std::string_view text);
// Compact JSON text with the keys in their fixed order ("appearance_encode_failed",
// "capture_settings_encode_failed").
core::Result<std::string> encode_workbench_appearance(const WorkbenchAppearance& appearance);
core::Result<std::string> encode_capture_settings(const CaptureSettings& settings);
// Strict conversion for command arguments; throws on a value the strict reader refuses.
void from_json(const nlohmann::json& value, WorkbenchAppearance& appearance);
void from_json(const nlohmann::json& value, CaptureSettings& settings);
nlohmann::json workbench_appearance_json(const WorkbenchAppearance& appearance);
nlohmann::json capture_settings_json(const CaptureSettings& settings);

enum class ShortcutAction { capture, voice_input_toggle, launcher, quick_ai };
enum class ShortcutRegistrationStatus { unavailable, registered, conflict };

struct ShortcutBinding {
  std::string accelerator;  // always in normal form
  ShortcutRegistrationStatus status = ShortcutRegistrationStatus::unavailable;
  bool operator==(const ShortcutBinding&) const = default;
};

using ShortcutBindings = std::map<ShortcutAction, ShortcutBinding>;

struct SettingsState {
  SettingsState(std::unique_ptr<SQLite::Database> db, ShortcutBindings initial);

  // The actions whose registrations a recording has released, in action order; empty when none runs.
  core::Guarded<std::vector<ShortcutAction>> recording_suspended;
  core::Guarded<ShortcutBindings> bindings;
  core::Guarded<std::unique_ptr<SQLite::Database>> connection;
};

// Opens the store's own connection, creates its tables, retires "translation_settings" and loads the
// shortcut bindings with the status "unavailable" (the service, when given, checks stored accelerators).
core::Result<std::shared_ptr<SettingsState>> open_settings_store(
    const std::filesystem::path& path, platform::GlobalShortcuts* service = nullptr);

core::Result<PetSizePreset> load_pet_size_preset(SettingsState& state);
core::Status save_pet_size_preset(SettingsState& state, PetSizePreset preset);
core::Result<PetClickMode> load_pet_click_mode(SettingsState& state);
core::Status save_pet_click_mode(SettingsState& state, PetClickMode mode);
core::Result<PetSkin> load_pet_skin(SettingsState& state);
core::Status save_pet_skin(SettingsState& state, PetSkin skin);

core::Result<CaptureSettings> load_capture_settings(SettingsState& state);
core::Status store_capture_settings(SettingsState& state, const CaptureSettings& settings);
core::Result<WorkbenchAppearance> load_workbench_appearance(SettingsState& state);
core::Status validate_workbench_appearance(const WorkbenchAppearance& appearance);
core::Status store_workbench_appearance(SettingsState& state, const WorkbenchAppearance& appearance);

}  // namespace tavolet::settings
