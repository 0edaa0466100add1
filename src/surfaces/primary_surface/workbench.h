// The workbench: the window "launcher" that hosts every tool page, one page at a time. WorkbenchState holds
// the page natively so that the page, the shortcuts and the window events agree on it; every opener goes
// through present_workbench_page, which fits the window beside the pet, shows it and tells the page which
// page to show with a revision that lets the page drop late notices.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/guarded.h"
#include "platform/geometry.h"
#include "platform/window_labels.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::surfaces {

using platform::kWorkbenchLabel;
inline constexpr std::string_view kWorkbenchPageEvent = "workbench://page";
// {"section": "voice"}: after "open_settings" named a section, the settings page brings it into view.
inline constexpr std::string_view kWorkbenchSettingsSectionEvent = "workbench://settings-section";
inline constexpr std::string_view kWorkbenchHiddenEvent = "workbench://hidden";
inline constexpr std::string_view kPrimarySurfaceModule = "tavolet_lib::primary_surface";
// Left of the pet (or right of it), in physical pixels whatever the monitor's scale.
inline constexpr std::int32_t kWorkbenchPetGap = 12;

enum class WorkbenchPage : std::uint8_t {
  tools,
  quick_ai,
  recorder,
  settings,
  audio_import,
  voice_result,
  health,
  conversion
};

std::string_view workbench_page_text(WorkbenchPage page);      // "quick_ai"
std::string_view workbench_page_log_name(WorkbenchPage page);  // "QuickAi"
std::optional<WorkbenchPage> workbench_page_from_text(std::string_view text);

struct WorkbenchPageFields {
  WorkbenchPage page = WorkbenchPage::tools;
  std::uint64_t revision = 0;
};

struct WorkbenchState {
  core::Guarded<WorkbenchPageFields> fields{"workbench_state_failed"};
};

// {"page", "revision"} in this order.
nlohmann::json workbench_page_notice(std::uint64_t revision, WorkbenchPage page);

// What the workbench needs of subsystems that may not be built yet; start-up manages one. An unset function
// answers as the subsystem's absence makes it: no update enforced, no capture to end, no quick AI request.
struct WorkbenchNeighbours {
  std::function<bool()> update_in_progress;
  // A capture session is held: its overlays have the foreground, which is no click into another window.
  std::function<bool()> capture_active;
  // "capture_export_in_progress" while an export holds the capture.
  std::function<core::Status(std::string_view reason)> cancel_active_capture;
  std::function<void()> cancel_quick_ai_on_hide;
  std::function<void()> reset_quick_ai_session;
};

// True while a required update is enforced; false when no neighbours are managed.
bool update_in_progress(const shell::AppContext& app);
core::Status cancel_active_capture(shell::AppContext& app, std::string_view reason);

core::Result<std::pair<std::uint64_t, WorkbenchPage>> read_workbench_page(WorkbenchState& state);
core::Result<std::pair<std::uint64_t, WorkbenchPage>> store_workbench_page(WorkbenchState& state,
                                                                           WorkbenchPage page);

core::Status present_workbench_page(shell::AppContext& app, WorkbenchPage page, bool store_page,
                                    bool activate);
core::Status complete_workbench_page(shell::AppContext& app, WorkbenchPage page);
core::Status fit_workbench_to_pet(shell::AppContext& app, WorkbenchPage page);
core::Status notify_workbench_page(shell::AppContext& app, std::uint64_t revision, WorkbenchPage page);
// A named event with a null payload to the workbench only; names outside [A-Za-z0-9-/:_] are refused.
core::Status emit_to_workbench(shell::AppContext& app, std::string_view event);
core::Status activate_workbench_window(shell::AppContext& app);

// Where a hidden workbench opens: left of the pet with the gap and bottoms aligned, right of it when the
// left would cross the work area, then clamped into the work area. Pure, for the fit and its tests.
platform::PhysicalPoint hidden_workbench_position(const platform::PhysicalRect& work_area,
                                                  const platform::PhysicalRect& pet, std::uint32_t width,
                                                  std::uint32_t height);
// A visible workbench stays where it is, kept inside the work area.
platform::PhysicalPoint visible_workbench_position(const platform::PhysicalRect& work_area,
                                                   platform::PhysicalPoint position, std::uint32_t width,
                                                   std::uint32_t height);

// The hide operations.
core::Status hide_workbench(shell::AppContext& app);
core::Status close_workbench_window(shell::AppContext& app, std::string_view window_label);
core::Status minimize_workbench(shell::AppContext& app, std::string_view window_label);
core::Status toggle_workbench_maximize(shell::AppContext& app, std::string_view window_label);

// The check before a shortcut recording starts: the workbench exists and has the keyboard focus
// ("settings_focus_required", or the shell's text when the focus cannot be asked), then shows the settings
// page ("settings_page_required", or the page read's code). Installed as the settings' recording check.
core::Status check_settings_page_focus(shell::AppContext& app);
void install_settings_page_check(shell::AppContext& app);

// The workbench's page commands.
core::Status register_workbench_commands(shell::CommandRegistry& registry);
// WorkbenchState, WorkbenchForegroundState and the routing of native events at their place in the set-up
// step, and the liveness watchdog at its own. Steps already in the hooks are kept.
void add_workbench_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::surfaces
