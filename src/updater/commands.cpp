// The updater's commands and its steps of the set-up.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ai/quick_ai_state.h"
#include "capture/capture_state.h"
#include "conversion/conversion_state.h"
#include "core/builtin_settings.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "core/version.h"
#include "meeting/meeting_recording_state.h"
#include "shell/command_registry.h"
#include "shell/startup.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/workbench.h"
#include "updater/update_files.h"
#include "updater/update_install.h"
#include "updater/updater.h"
#include "voice/recognition.h"

namespace tavolet::updater {
namespace {

using core::fail;
using core::Result;
using nlohmann::json;
namespace param = shell::param;

void log_update_caller_refused(std::string_view label) {
  // The registry's window check refused the caller; the updater's record says so.
  (void)authorize_update_caller(label);
}

// The progress channel when the page sent one: the caller's window is checked in the body before anything
// else, so a refused window is answered by that check, not by a missing argument.
struct OptionalProgress {
  using type = shell::ProgressChannel;
  std::expected<type, std::string> resolve(shell::ResolveScope& scope) const {
    const auto* args = scope.args();
    if (!args || !args->is_object() || !args->contains("onProgress")) return shell::ProgressChannel();
    return shell::param::Progress{"onProgress"}.resolve(scope);
  }
};

}  // namespace

void install_update_probes(shell::AppContext& app) {
  if (!app.has<UpdateBusyProbes>()) app.emplace<UpdateBusyProbes>();
  auto probes = app.find<UpdateBusyProbes>();
  probes->conversion = [&app]() -> std::optional<std::string> {
    auto conversion = app.find<conversion::ConversionState>();
    if (conversion && conversion->job && conversion::is_conversion_busy(*conversion->job))
      return "update_conversion_active";
    return std::nullopt;
  };
  probes->capture = [&app]() -> std::optional<std::string> {
    if (capture::is_capture_active(app)) return "update_capture_active";
    return std::nullopt;
  };
  probes->recording_session = [&app]() -> std::optional<std::string> {
    auto busy = meeting::recording_busy(app);
    if (!busy) return busy.error().text();
    if (*busy) return "update_recording_active";
    return std::nullopt;
  };
  probes->transcription = [&app]() -> std::optional<std::string> {
    auto busy = meeting::transcription_busy(app);
    if (!busy) return busy.error().text();
    if (*busy) return "update_recording_active";
    return std::nullopt;
  };
  probes->voice = [&app] { return voice::voice_installation_deferral(app); };
  probes->quick_ai = [&app]() -> std::optional<std::string> {
    auto quick = app.find<ai::QuickAiState>();
    if (!quick) return std::nullopt;
    auto active = ai::is_quick_ai_request_active(*quick);
    if (!active) return active.error().text();
    if (*active) return "update_ai_active";
    return std::nullopt;
  };
}

void connect_update_neighbours(shell::AppContext& app) {
  if (!app.has<surfaces::PetSurfaceNeighbours>()) app.emplace<surfaces::PetSurfaceNeighbours>();
  if (auto pet = app.find<surfaces::PetSurfaceNeighbours>())
    pet->update_in_progress = [&app] { return update_in_progress(app); };
  if (auto workbench = app.find<surfaces::WorkbenchNeighbours>())
    workbench->update_in_progress = [&app] { return update_in_progress(app); };
}

core::Status register_updater_commands(shell::CommandRegistry& registry) {
  // Inline on the UI thread: the lock and a copy only.
  TRY(registry.add(
      {"get_update_status", log_update_caller_refused},
      // The state is looked up in the body, so that the caller's window is checked before anything else.
      [](std::reference_wrapper<shell::AppContext> app) -> Result<json> {
        auto state = app.get().find<UpdateState>();
        if (!state)
          return json(serialize_update_status(false, false, core::kProductVersion, std::nullopt, false));
        return json(TRY(get_update_status(*state)));
      },
      param::app()));
  TRY(registry.add(
      {"check_for_update", log_update_caller_refused},
      [](std::reference_wrapper<shell::AppContext> app) -> Result<json> {
        shell::AppContext& context = app;
        auto* runtime = context.runtime();
        if (!runtime) return fail("update_check_failed");
        // The pass waits on the network: on the blocking pool, this task waiting for it.
        auto answer = runtime->spawn_blocking([&context] { return run_update_check(context, true); }).wait();
        if (!answer) return fail("update_check_failed");
        auto offer = TRY(std::move(*answer));
        if (!offer) return json(nullptr);
        return json(serialize_update_offer(*offer));
      },
      param::app()));
  TRY(registry.add(
      {"install_update", log_update_caller_refused},
      [](shell::Caller caller, shell::ProgressChannel channel,
         std::reference_wrapper<shell::AppContext> app) -> Result<json> {
        return install_update(app, caller.label, channel);
      },
      param::window(), OptionalProgress{}, param::app()));
  return core::ok();
}

void add_updater_startup_steps(shell::StartupHooks& hooks, UpdateCheckEnvironment environment,
                               std::optional<std::filesystem::path> health_file) {
  using shell::StartupScope;
  using enum shell::StartupStep;
  hooks.updater = updater_settings_from(*core::builtin_settings());
  hooks.chain(kUpdateState, [environment](StartupScope& scope) -> core::Status {
    auto state = std::make_shared<UpdateState>();
    state->config = scope.updater_config;
    state->environment = environment;
    state->environment.runtime = scope.app.runtime();
    scope.app.manage(state);
    scope.app.emplace<UpdateBusyProbes>();
    return core::ok();
  });
  // Once the surfaces, capture, voice and quick AI states exist: the busy probes this program has, and the
  // features that hold back while a required update is enforced.
  hooks.chain(kCaptureWindowStates, [](StartupScope& scope) -> core::Status {
    install_update_probes(scope.app);
    connect_update_neighbours(scope.app);
    return core::ok();
  });
  // The data folder and the conversion components' root, once the set-up has resolved the folder and before
  // the start-up gate lets the page ask for a check.
  hooks.chain(kConversionState, [](StartupScope& scope) -> core::Status {
    auto state = scope.app.find<UpdateState>();
    if (state && !scope.roaming_folder.empty()) {
      state->environment.data_folder = scope.roaming_folder;
      state->environment.component_root = scope.roaming_folder / "managed-tools";
    }
    return core::ok();
  });
  hooks.chain(kConfirmUpdateHealth, [health_file](StartupScope& scope) -> core::Status {
    std::optional<std::filesystem::path> data_folder;
    if (!scope.roaming_folder.empty()) data_folder = scope.roaming_folder;
    auto state = scope.app.find<UpdateState>();
    const std::string version = state ? state->environment.running_version : std::string();
    confirm_update_health(health_file, data_folder, version, static_cast<std::uint32_t>(::getpid()));
    return core::ok();
  });
  hooks.chain(kUpdateTask, [](StartupScope& scope) -> core::Status {
    start_update_task(scope.app);
    return core::ok();
  });
}

}  // namespace tavolet::updater
