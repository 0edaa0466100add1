// The application's start-up: the set-up step that runs once on the UI thread when the event loop is ready,
// in a fixed order. Each subsystem supplies its own steps (open its store, register its states, start its
// tasks) as hooks; a step whose subsystem has not landed is simply absent. Which failures abort start-up and
// with which text, and which are only logged, is the table returned by startup_steps().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>

#include "core/clock.h"
#include "core/error.h"
#include "shell/app_context.h"
#include "shell/updater_config.h"

namespace tavolet::shell {

// Wall-clock milliseconds since 1970-01-01 UTC, truncated; before 1970 the answer is
// "system_time_failed:second time provided was later than self".
core::Result<std::uint64_t> now_unix_ms(const core::Clock& clock);

enum class LogLevel { kDebug, kInfo, kWarn, kError };
// A narrow logging seam for start-up records: module path ("tavolet_lib", "tavolet_lib::updater", ...) and
// the key:value message.
using LogSink = std::function<void(LogLevel, std::string_view module, std::string_view message)>;

// Stores built in the first order wait here until their registration in the second order.
class PendingStates {
 public:
  template <class T>
  void put(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  std::shared_ptr<T> take() {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    auto found = std::static_pointer_cast<T>(it->second);
    states_.erase(it);
    return found;
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// What every step sees.
struct StartupScope {
  AppContext& app;
  std::span<const std::string> arguments;
  std::filesystem::path roaming_folder = {};  // set before the stores open
  std::filesystem::path local_folder = {};    // set before ToolIconState
  std::filesystem::path database_path = {};   // roaming folder + "launcher.sqlite3"
  std::uint64_t ledger_time_ms = 0;           // the time handed to the usage ledger
  std::optional<UpdaterConfig> updater_config = std::nullopt;
  PendingStates pending = {};
};

using StartupHook = std::function<core::Status(StartupScope&)>;

// The steps of the set-up step, in their order of execution.
enum class StartupStep {
  kAutostartPlugin,
  kUpdaterPlugin,
  kUpdateState,
  kGlobalShortcutPlugin,
  kRoamingFolder,
  kWindowIcon,
  kCreateRoamingFolder,
  // Stores, first order.
  kToolStore,
  kSettingsStore,
  kPetStartupGeometry,
  kTrialLedgerClock,
  kTrialLedger,
  kLocalTranslation,
  kLocalOcr,
  kProviderSettings,
  kClientAccount,
  kNavigation,
  kVoiceStore,
  kMeetingRecording,
  kLlmGateway,
  // Managed states, second order.
  kRegisterToolState,
  kLocalFolder,
  kToolIconState,
  kRegisterSettingsState,
  kWorkbenchStates,  // WorkbenchState, WorkbenchForegroundState
  kRegisterTrialLedger,
  kRegisterLocalModels,  // LocalTranslationState, LocalOcrState
  kRegisterProviderSettings,
  kRegisterClientAccount,
  kAccountHeartbeat,
  kAnnouncementState,
  kConversionState,  // and the start of its format warm-up
  kConversionGestureState,
  kRegisterNavigation,
  kRegisterVoiceStore,
  kRegisterMeetingRecording,
  kPendingAudioDropState,
  kVoiceAudioState,
  kVoiceSessionStates,  // VoiceTargetState, VoiceInputState, VoiceRecognitionState
  kRegisterLlmGateway,
  kQuickAi,
  kCaptureState,
  kPetSurfaceState,
  kPetFrameGuard,
  kCaptureWindowStates,  // CapturePoolState, CaptureResultState, PinState, ScrollingCaptureState
  kHealthState,          // HealthState, then HealthReminderState
  kHealthTimer,
  kRightAltTrigger,
  // After every state.
  kLocalModelPreparation,
  kStartupShortcuts,
  kMarkReady,
  kConversionGestureTracker,
  kShowPet,
  kActivationTask,
  kLivenessWatchdog,
  kSetupSuccessRecord,
  kCapturePrewarm,
  kConfirmUpdateHealth,
  kUpdateTask,
};

enum class OnFailure {
  kAbortWithPrefix,  // the prefix followed directly by the step's error text
  kAbortWithText,    // a fixed text replaces the step's own
  kAbortUnchanged,   // the step's own text
  kLog,              // written as the record (prefix + code) and start-up goes on
  kIgnore,
};

struct StartupStepSpec {
  StartupStep step;
  std::string_view name;
  OnFailure on_failure;
  std::string_view text;  // the abort prefix, the fixed abort text, or the log record's prefix
  std::string_view log_module = "tavolet_lib";
};

std::span<const StartupStepSpec> startup_steps();
const StartupStepSpec& startup_step(StartupStep step);

// The pet's start-up size and position: three operations of the settings and surfaces subsystems whose
// failures the set-up step logs and passes over.
struct PetStartupHooks {
  std::function<bool(StartupScope&)> has_pet_window;
  std::function<core::Result<std::string>(StartupScope&)> load_pet_size_preset;  // answers the preset name
  std::function<core::Status(StartupScope&, const std::string& preset)> apply_startup_pet_size;
  std::function<core::Status(StartupScope&)> apply_startup_pet_position;
};

struct StartupHooks {
  std::map<StartupStep, StartupHook> steps;
  // Puts `ours` at the step, after whatever another subsystem already put there (several subsystems share
  // a step, each adding its part); the first failure ends the step.
  void chain(StartupStep step, StartupHook ours);
  PetStartupHooks pet;
  UpdaterSettings updater;
  LogSink log;  // empty: the core log facade
  // The per-user folders of the application identifier; defaults read the XDG variables.
  std::function<core::Result<std::filesystem::path>()> resolve_roaming_folder;
  std::function<core::Result<std::filesystem::path>()> resolve_local_folder;
};

// The steps the shell performs through the platform: start with the session configured with
// "--from-autostart", and the pet shown when its window exists. Steps already in `hooks` are kept.
void add_platform_steps(StartupHooks& hooks);

// Runs the set-up step once. Answers nothing, or the text with which start-up aborts.
core::Status setup_application(AppContext& app, std::span<const std::string> arguments,
                               const StartupHooks& hooks);

// The application-data folders under the XDG data home ($XDG_DATA_HOME, else $HOME/.local/share).
core::Result<std::filesystem::path> default_data_folder();

}  // namespace tavolet::shell
