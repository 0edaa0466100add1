// The application side of the updater: UpdateState with the configuration and the pass's bookkeeping, one
// check pass (run_update_check) with its events, the background task (a pass at once, then 30 s after
// the end of each), the decision when an offer becomes required and its enforcement, the busy check, and
// the status that the settings page reads.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/guarded.h"
#include "updater/update_check.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::core {
struct BuiltinSettings;
}

namespace tavolet::updater {

inline constexpr std::string_view kCheckedEvent = "updater://checked";
inline constexpr std::string_view kNoticeEvent = "updater://notice";
inline constexpr std::string_view kRequiredEvent = "updater://required";
inline constexpr std::string_view kReleasedEvent = "updater://released";
inline constexpr std::chrono::seconds kPassInterval{30};

struct UpdateRuntime {
  std::optional<UpdateOffer> pending;
  std::optional<ReleaseRecord> pending_release;
  bool checking = false;
  bool checked = false;
  std::optional<UpdateEnforcement> required;
};

struct UpdateState {
  std::optional<UpdaterConfig> config;
  UpdateCheckEnvironment environment;
  core::Guarded<UpdateRuntime> runtime{"update_state_lock_failed"};
  // Background passes that have ended with the next one scheduled (what a watcher of the task can wait for).
  std::atomic<std::uint64_t> task_passes{0};
};

// The busy check's probes, in the order they are asked. Each answers none (no work), a busy code, or the
// code of a probe that could not look. The subsystems set their own at start-up; one not set answers none
// (its subsystem is not built into this program).
struct UpdateBusyProbes {
  using Probe = std::function<std::optional<std::string>()>;
  Probe conversion;         // "update_conversion_active"
  Probe capture;            // "update_capture_active"
  Probe recording_session;  // "update_recording_active" or "meeting_state_lock_failed"
  Probe transcription;      // "update_recording_active" or the runtime's lock code
  Probe voice;              // "update_voice_active" or "voice_state_lock_failed"
  Probe quick_ai;           // "update_ai_active" or "quick_ai_state_lock_failed"
};

// The layered-check answers of a pass.
using UpdatePassAnswer = std::variant<NoUpdate, UpdateOffer>;

// Set-up: validates the built-in settings; the record of the outcome is logged by the start-up step.
shell::UpdaterSettings updater_settings_from(const core::BuiltinSettings& settings);
core::Result<UpdaterConfig> load_updater_config(const core::BuiltinSettings& settings);

bool update_in_progress(const shell::AppContext& app);
core::Status authorize_update_caller(std::string_view label);

// One check pass.
core::Result<std::optional<UpdateOffer>> run_update_check(shell::AppContext& app, bool full_check);
std::optional<std::string> find_active_work(shell::AppContext& app);

nlohmann::ordered_json serialize_update_status(bool available, bool checked, std::string_view current_version,
                                               const std::optional<UpdateOffer>& pending, bool enforced);
core::Result<nlohmann::ordered_json> get_update_status(UpdateState& state);

// The background task's memory between passes.
struct UpdateTaskState {
  bool first_pass = true;
  bool startup = true;
  bool restart_latched = false;
  std::optional<std::string> last_notice_version;
};
// One pass of the background task with its decisions.
void run_update_task_pass(shell::AppContext& app, UpdateTaskState& task);
// Spawns the background task when the updater is configured: the first pass at once, each later one 30 s
// after the previous ended; every pass on the blocking pool. The runtime's shutdown ends it.
void start_update_task(shell::AppContext& app);

// The probes of the subsystems built into this program (capture, voice input, quick AI), and
// update_in_progress given to the workbench's and the pet's neighbours.
void install_update_probes(shell::AppContext& app);
void connect_update_neighbours(shell::AppContext& app);

core::Status register_updater_commands(shell::CommandRegistry& registry);
// UpdateState at its place, the probes, the neighbours' update_in_progress, and the task at the end.
void add_updater_startup_steps(shell::StartupHooks& hooks, UpdateCheckEnvironment environment,
                               std::optional<std::filesystem::path> health_file);

}  // namespace tavolet::updater
