// The shell's routing of native events: window events by label, the pet's context menu and the presses of
// the global shortcuts; the two openers they share with the commands (the workbench toggle and quick AI);
// and the application commands of the pet and the workbench. They live beside the surfaces because they
// drive the pet, the workbench and the settings' shortcuts together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/desktop_input.h"
#include "platform/windows.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
}  // namespace tavolet::shell

namespace tavolet::surfaces {

struct CachedPrivacyPolicy {
  std::uint64_t version = 0;
  std::string body;
};

// What the routing needs of subsystems that may not be built yet; start-up manages one. An unset function
// stands for the subsystem's absence, which the routing answers as the absence makes it (logged, nothing
// done).
struct RoutingNeighbours {
  // Starts a capture session with the default options; answers when it has started.
  std::function<core::Status()> start_capture_session;
  // A pinned image's window ("pin-...") is gone: its image is forgotten.
  std::function<void(std::string_view label)> pin_window_destroyed;
  std::function<core::Status()> toggle_voice_input_session;
  // True when a running scrolling capture was flagged to cancel.
  std::function<core::Result<bool>()> request_scroll_capture_cancel;
  std::function<void()> hide_scroll_control;
  std::function<void()> close_health_reminder;
  // The launcher draft of quick AI: stores the text and answers its id; discards it only if it still has it.
  std::function<core::Result<std::uint64_t>(std::string text)> store_quick_ai_launcher_draft;
  std::function<core::Status(std::uint64_t id)> discard_quick_ai_launcher_draft;
  // nullopt when no policy is cached.
  std::function<core::Result<std::optional<CachedPrivacyPolicy>>()> load_cached_privacy_policy;
};

enum class PetMenuAction { Hide, OpenQuickAi };
inline constexpr std::string_view kPetMenuQuickAi = "pet_quick_ai";
inline constexpr std::string_view kPetMenuHide = "pet_hide";

// Answers whether a close request is prevented (the window stays).
bool handle_window_event(shell::AppContext& app, const platform::WindowEvent& event);
void handle_pet_menu_event(shell::AppContext& app, std::string_view item_id);
void handle_global_shortcut(shell::AppContext& app, std::string_view accelerator,
                            platform::ShortcutState state);
// Hands the window events, the menu clicks and the shortcut presses of the platform to the handlers above.
void install_routing(shell::AppContext& app);
// Before the context goes: the windows destroyed at the end of the program report to nobody.
void uninstall_routing(shell::AppContext& app);

core::Status toggle_launcher_window(shell::AppContext& app);
core::Status open_quick_ai_surface(shell::AppContext& app);
void run_capture_shortcut(shell::AppContext& app);

// The pet's double-click interval for the desktop's double-click time: 0 gives 500, else 200 .. 900.
std::uint32_t pet_double_click_interval_ms(std::chrono::milliseconds desktop_time);
// The context menu's estimated width at a scale factor: ceil(max(s, 1) x 144), saturated; not a number: 0.
std::int32_t pet_menu_width(double scale_factor);
// Where the menu goes relative to the figure's left edge: right of it when it fits on the monitor, else left.
std::int32_t pet_menu_relative_x(std::int32_t figure_x, std::uint32_t figure_width,
                                 std::int64_t monitor_right, std::int32_t menu_width);

// Hides the workbench, then the pet window; refused while a required update is enforced.
core::Status hide_pet(shell::AppContext& app);

core::Status register_app_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::surfaces
