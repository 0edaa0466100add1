// Global shortcut bindings: the four actions, the accelerator grammar and its normal form, registration with
// the global shortcut service (or the right-Alt trigger for "AltRight"), binding changes with their rollback,
// the start-up registration, and the recording mode that suspends the bindings while the user presses a new
// combination.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "platform/desktop_input.h"
#include "settings/settings.h"

namespace tavolet::settings {

class RightAltShortcutState;

inline constexpr std::array<ShortcutAction, 4> kShortcutActions{
    ShortcutAction::capture, ShortcutAction::voice_input_toggle, ShortcutAction::launcher,
    ShortcutAction::quick_ai};
inline constexpr std::string_view kAltRight = "AltRight";

std::string_view shortcut_action_id(ShortcutAction action);
std::string_view shortcut_action_label(ShortcutAction action);
std::string_view default_accelerator(ShortcutAction action);
// Byte for byte: "Capture" is no action.
std::optional<ShortcutAction> shortcut_action_from_id(std::string_view id);
std::string_view registration_status_name(ShortcutRegistrationStatus status);

struct ShortcutSettingView {
  ShortcutAction action;
  std::string accelerator;
  ShortcutRegistrationStatus registration_status;
  bool operator==(const ShortcutSettingView&) const = default;
};
// {actionId, label, accelerator, defaultAccelerator, registrationStatus}
nlohmann::json shortcut_view_json(const ShortcutSettingView& view);

// What registering an accelerator needs of the application: the desktop's service and the right-Alt trigger
// (null while it is not managed, which counts as a broken trigger).
struct ShortcutHost {
  platform::GlobalShortcuts& service;
  std::shared_ptr<RightAltShortcutState> right_alt;
};

// The normal form, or "shortcut_modifier_required", "shortcut_key_required", "shortcut_key_reserved",
// "shortcut_format_invalid". The service's parse is the last check (skipped without a service).
core::Result<std::string> normalize_accelerator(std::string_view text, platform::GlobalShortcuts* service);

// The accelerator in force for the action: its row in normal form, or the default when there is no row or
// the row no longer normalises (logged). "shortcut_storage_read_failed" when the table cannot be read.
core::Result<std::string> load_shortcut_binding(SQLite::Database& db, ShortcutAction action,
                                                platform::GlobalShortcuts* service = nullptr);

core::Result<ShortcutSettingView> read_shortcut_view(SettingsState& state, ShortcutAction action);
core::Result<std::vector<ShortcutSettingView>> list_shortcut_views(SettingsState& state);

core::Status register_shortcut_accelerator(ShortcutHost& host, std::string_view accelerator);
core::Status unregister_shortcut_accelerator(ShortcutHost& host, std::string_view accelerator);

core::Status save_shortcut_binding_row(SQLite::Database& db, platform::GlobalShortcuts* service,
                                       ShortcutAction action, std::string_view accelerator,
                                       std::int64_t updated_at);

core::Result<ShortcutSettingView> apply_shortcut_binding(SettingsState& state, ShortcutHost& host,
                                                         ShortcutAction action, std::string_view accelerator,
                                                         std::int64_t updated_at);

void register_startup_shortcuts(ShortcutHost& host, SettingsState& state);

// Recording mode. `check_workbench` answers whether the settings page of the workbench has the focus:
// "settings_focus_required", "settings_page_required" or the shell's text; it runs before anything is
// released.
core::Status begin_shortcut_recording(ShortcutHost& host, SettingsState& state,
                                      const std::function<core::Status()>& check_workbench);
core::Status resume_shortcut_recording(ShortcutHost& host, SettingsState& state);
// True while a recording has bindings suspended; a broken lock counts as recording.
bool is_shortcut_recording_suspended(SettingsState& state);

}  // namespace tavolet::settings
