// The settings commands of the workbench: appearance and capture settings, the shortcut bindings with their
// recording, and the local usage summary.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

#include "settings/single_key_shortcut.h"
#include "settings/trial_ledger.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::settings {

// What these commands need of neighbouring subsystems; start-up manages one. The global shortcuts come
// from the application's platform.
struct SettingsDesktop {
  // Whether the workbench window exists, has the keyboard focus and shows the settings page:
  // "settings_focus_required", "settings_page_required", the page read's code or the shell's text.
  std::function<core::Status()> check_settings_focus;
  // Puts a text on the clipboard: "clipboard_busy" or "clipboard_write_failed". Blocks while it retries.
  // When unset, the platform's clipboard is written once.
  std::function<core::Status(const std::string&)> write_clipboard_text;
};

core::Status register_settings_commands(shell::CommandRegistry& registry);
struct WorkbenchAppearance;
// The native menus and every window's page follow the appearance's theme ("system" leaves the menus to the
// desktop, and each page to the desktop's light or dark preference).
void apply_theme(shell::AppContext& app, const WorkbenchAppearance& appearance);

// The operations other subsystems call with the application handle; each looks up the managed states and
// the platform's global shortcuts.
// Appends a usage record; a ledger that is not managed is logged, never reported.
void record_trial_event(const shell::AppContext& app, TrialEventKind kind, TrialOutcome outcome,
                        std::uint64_t duration_ms);
// Ends a recording (the workbench calls it whenever it leaves the settings page, hides or loses the focus).
core::Status resume_shortcut_recording(shell::AppContext& app);
// Starts the right-Alt trigger on the platform's keyboard observer with the process's flags; start-up
// manages the answer. The settings state must be managed first. toggle_voice answers nullopt while voice
// input is not managed.
core::Result<std::shared_ptr<RightAltShortcutState>> start_right_alt_trigger(
    shell::AppContext& app, std::function<std::optional<core::Status>()> toggle_voice);
// Registers every binding once at start-up, after the right-Alt trigger is managed.
void register_startup_shortcuts(shell::AppContext& app);

// This subsystem's steps of the set-up: the settings store and the usage ledger opened from the database
// path, their states and the workbench's SettingsDesktop managed, the right-Alt trigger started and managed,
// and the shortcuts registered. `toggle_voice` answers nullopt while voice input is not managed.
void add_settings_startup_steps(
    shell::StartupHooks& hooks,
    std::function<std::optional<core::Status>(shell::AppContext&)> toggle_voice = {});

}  // namespace tavolet::settings
