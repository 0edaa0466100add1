/*
 * Runs application start-up as one fixed table of steps, in table order, on the calling thread.
 * Each step is either done here or handed to the hook registered for it, and its table row decides
 * whether a failure stops start-up, is logged or is passed over. Steps share a StartupScope:
 * folders, the database path, the ledger time and the updater configuration are put there for the
 * hooks that run later. Hooks are therefore registered, chained and completed with the platform
 * defaults before setup_application is called.
 */
#include "shell/startup.h"

#include <chrono>

#include <cstdlib>
#include <system_error>

#include "core/file_ops.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "shell/startup_state.h"

namespace tavolet::shell {

using platform::kPetLabel;

// A clock set before 1970 gives a negative value, which the cast would turn into a huge unsigned
// time; it is refused instead.
core::Result<std::uint64_t> now_unix_ms(const core::Clock& clock) {
  const std::int64_t ms = clock.now_unix_ms();
  if (ms < 0) return core::fail("system_time_failed", "second time provided was later than self");
  return static_cast<std::uint64_t>(ms);
}

namespace {

using enum StartupStep;
using enum OnFailure;

// The row order is the execution order, so a step may use only what rows above it have put in the
// scope: the roaming folder is resolved before it is created, and the ledger time is read before
// the ledger step. For kAbortWithPrefix the text goes before the step's error; for kLog a final
// colon asks for the error to be appended. With kIgnore or kAbortUnchanged the text is not used.
constexpr StartupStepSpec kSteps[] = {
    {kAutostartPlugin, "autostart_plugin", kAbortUnchanged, ""},
    {kUpdaterPlugin, "updater_plugin", kAbortUnchanged, ""},
    {kUpdateState, "update_state", kIgnore, ""},
    {kGlobalShortcutPlugin, "global_shortcut_plugin", kAbortUnchanged, ""},
    {kRoamingFolder, "roaming_folder", kAbortUnchanged, ""},
    {kWindowIcon, "window_icon", kLog, "target:window_icon;action:apply;code:"},
    {kCreateRoamingFolder, "create_roaming_folder", kAbortUnchanged, ""},
    {kToolStore, "tool_store", kAbortWithPrefix, "tool_state_init_failed:"},
    {kSettingsStore, "settings_store", kAbortWithPrefix, "settings_state_init_failed:"},
    {kPetStartupGeometry, "pet_startup_geometry", kIgnore, ""},
    {kTrialLedgerClock, "trial_ledger_clock", kAbortWithPrefix, "trial_ledger_clock_failed:"},
    {kTrialLedger, "trial_ledger", kAbortWithPrefix, "trial_ledger_init_failed:"},
    {kLocalTranslation, "local_translation", kAbortWithPrefix, "local_translation_init_failed:"},
    {kLocalOcr, "local_ocr", kAbortWithText, "local_ocr_init_failed"},
    {kProviderSettings, "provider_settings", kAbortWithPrefix, "provider_settings_init_failed:"},
    {kClientAccount, "client_account", kAbortWithPrefix, "client_account_init_failed:"},
    {kNavigation, "navigation", kAbortWithPrefix, "navigation_state_init_failed:"},
    {kVoiceStore, "voice_store", kAbortWithPrefix, "voice_store_init_failed:"},
    {kMeetingRecording, "meeting_recording", kAbortWithPrefix, "meeting_recording_init_failed:"},
    {kLlmGateway, "llm_gateway", kAbortWithPrefix, "llm_gateway_init_failed:"},
    {kRegisterToolState, "register_tool_state", kIgnore, ""},
    {kLocalFolder, "local_folder", kAbortUnchanged, ""},
    {kToolIconState, "tool_icon_state", kIgnore, ""},
    {kRegisterSettingsState, "register_settings_state", kIgnore, ""},
    {kWorkbenchStates, "workbench_states", kIgnore, ""},
    {kRegisterTrialLedger, "register_trial_ledger", kIgnore, ""},
    {kRegisterLocalModels, "register_local_models", kIgnore, ""},
    {kRegisterProviderSettings, "register_provider_settings", kIgnore, ""},
    {kRegisterClientAccount, "register_client_account", kIgnore, ""},
    {kAccountHeartbeat, "account_heartbeat", kIgnore, ""},
    {kAnnouncementState, "announcement_state", kIgnore, ""},
    {kConversionState, "conversion_state", kIgnore, ""},
    {kConversionGestureState, "conversion_gesture_state", kAbortUnchanged, ""},
    {kRegisterNavigation, "register_navigation", kIgnore, ""},
    {kRegisterVoiceStore, "register_voice_store", kIgnore, ""},
    {kRegisterMeetingRecording, "register_meeting_recording", kIgnore, ""},
    {kPendingAudioDropState, "pending_audio_drop_state", kIgnore, ""},
    {kVoiceAudioState, "voice_audio_state", kIgnore, ""},
    {kVoiceSessionStates, "voice_session_states", kIgnore, ""},
    {kRegisterLlmGateway, "register_llm_gateway", kIgnore, ""},
    {kQuickAi, "quick_ai", kAbortWithPrefix, "quick_ai_history_init_failed:"},
    {kCaptureState, "capture_state", kIgnore, ""},
    {kPetSurfaceState, "pet_surface_state", kIgnore, ""},
    {kPetFrameGuard, "pet_frame_guard", kAbortWithPrefix, "pet_canvas_init_failed:"},
    {kCaptureWindowStates, "capture_window_states", kIgnore, ""},
    {kHealthState, "health_state", kAbortWithPrefix, "health_init_failed:"},
    {kHealthTimer, "health_timer", kIgnore, ""},
    {kRightAltTrigger, "right_alt_trigger", kAbortWithPrefix, "right_alt_shortcut_init_failed:"},
    {kLocalModelPreparation, "local_model_preparation", kLog,
     "target:local_ocr;action:startup_prepare;code:local_ocr_worker_unavailable"},
    {kStartupShortcuts, "startup_shortcuts", kIgnore, ""},
    {kMarkReady, "mark_ready", kIgnore, ""},
    {kConversionGestureTracker, "conversion_gesture_tracker", kIgnore, ""},
    {kShowPet, "show_pet", kLog, "target:pet_window;action:startup_show;status:error;detail:"},
    {kActivationTask, "activation_task", kIgnore, ""},
    {kLivenessWatchdog, "liveness_watchdog", kIgnore, ""},
    {kSetupSuccessRecord, "setup_success_record", kIgnore, ""},
    {kCapturePrewarm, "capture_prewarm", kIgnore, ""},
    {kConfirmUpdateHealth, "confirm_update_health", kIgnore, ""},
    {kUpdateTask, "update_task", kIgnore, ""},
};

// Lives for a single run. It keeps a reference to the hooks, not a copy, so they must outlive the
// run.
class Setup {
 public:
  Setup(AppContext& app, std::span<const std::string> arguments, const StartupHooks& hooks)
      : scope_{app, arguments}, hooks_(hooks) {}

  // Stops at the first failure whose row aborts; later steps do not run, and earlier ones are not
  // undone. The timing record is written before the status is looked at, so a failed step has one
  // too.
  core::Status run() {
    for (const auto& spec : kSteps) {
      const auto began = std::chrono::steady_clock::now();
      auto status = perform(spec);
      // What each step costs start-up, for the one who looks at a slow start.
      core::log::debug("tavolet_lib")
          .kv("target", "startup")
          .kv("action", "step")
          .kv("step", spec.name)
          .kv("us", std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began)
                        .count());
      if (status) continue;
      switch (spec.on_failure) {
        // A tool store failing with the text "x" ends start-up with "tool_state_init_failed:x".
        // The next case drops the step's own error and gives just the row's text.
        case kAbortWithPrefix:
          return core::fail(std::string(spec.text) + status.error().text());
        case kAbortWithText:
          return core::fail(std::string(spec.text));
        case kAbortUnchanged:
          return core::fail(status.error());
        // The window icon row ends in a colon and gets the error text; the local model row already
        // carries its whole code and is logged as it stands. Either way the loop goes on.
        case kLog:
          log(LogLevel::kError, spec.log_module,
              spec.text.ends_with(':') ? std::string(spec.text) + status.error().text()
                                       : std::string(spec.text));
          break;
        case kIgnore:
          break;
      }
    }
    return core::ok();
  }

 private:
  // A step with no hook, or with an empty function as its hook, counts as done. A forgotten
  // registration therefore does not show up as a failure.
  core::Status hook(StartupStep step) {
    auto it = hooks_.steps.find(step);
    if (it == hooks_.steps.end() || !it->second) return core::ok();
    return it->second(scope_);
  }
  // Lets a step tell "nothing registered" from "ran and succeeded", which hook() answers alike, so
  // that no success record is logged for work nobody did.
  bool has_hook(StartupStep step) const {
    auto it = hooks_.steps.find(step);
    return it != hooks_.steps.end() && it->second;
  }
  // A log hook replaces the core log entirely. The array is indexed by the numeric value of
  // LogLevel, so its order must follow that enum's.
  void log(LogLevel level, std::string_view module, std::string_view message) const {
    if (hooks_.log) return hooks_.log(level, module, message);
    static constexpr core::log::Level kLevels[] = {core::log::Level::debug, core::log::Level::info,
                                                   core::log::Level::warn, core::log::Level::error};
    core::log::Line(kLevels[static_cast<int>(level)], core::log::Target(module)).text(message);
  }

  // Only the updater, window icon, prewarm and default cases look into `hooks_.steps`. A hook
  // registered for another step handled here, such as kMarkReady or kLocalFolder, is not called.
  core::Status perform(const StartupStepSpec& spec) {
    switch (spec.step) {
      case kUpdaterPlugin:
        return configure_updater();
      case kRoamingFolder: {
        auto resolve = hooks_.resolve_roaming_folder ? hooks_.resolve_roaming_folder : default_data_folder;
        scope_.roaming_folder = TRY(resolve());
        return core::ok();
      }
      case kWindowIcon: {
        if (!has_hook(kWindowIcon)) return core::ok();
        TRY(hook(kWindowIcon));
        log(LogLevel::kDebug, "tavolet_lib", "target:window_icon;action:apply;size:64x64");
        return core::ok();
      }
      case kCreateRoamingFolder: {
        // The user's transcripts, conversations and keys live here: for the user alone.
        if (auto error = core::make_private_folder(scope_.roaming_folder)) return core::fail(error.message());
        // Set only once the folder exists; a hook of an earlier step finds no path here.
        scope_.database_path = scope_.roaming_folder / "launcher.sqlite3";
        return core::ok();
      }
      case kPetStartupGeometry:
        restore_pet_geometry();
        return core::ok();
      case kTrialLedgerClock:
        scope_.ledger_time_ms = TRY(now_unix_ms(scope_.app.clock()));
        return core::ok();
      // Falls back to the same function as the roaming folder, so without resolver hooks both
      // folders are the same path.
      case kLocalFolder: {
        auto resolve = hooks_.resolve_local_folder ? hooks_.resolve_local_folder : default_data_folder;
        scope_.local_folder = TRY(resolve());
        return core::ok();
      }
      case kMarkReady:
        // From here on handle_second_launch may start the activation task itself; until then it
        // only leaves the request pending. Without a StartupState the step still succeeds.
        if (auto startup = scope_.app.find<StartupState>()) startup->mark_ready();
        return core::ok();
      case kSetupSuccessRecord:
        log(LogLevel::kInfo, "tavolet_lib", "target:application;action:setup;status:success");
        return core::ok();
      case kCapturePrewarm:
        if (!has_hook(kCapturePrewarm)) return core::ok();
        TRY(hook(kCapturePrewarm));
        log(LogLevel::kInfo, "tavolet_lib::windowing",
            "target:capture;action:startup_prewarm;status:scheduled");
        return core::ok();
      default:
        return hook(spec.step);
    }
  }

  // An unusable configuration is not a failure of the step: it is logged, the plugin hook is
  // skipped and start-up goes on without the updater. Only an error from the hook itself reaches
  // the kAbortUnchanged row.
  core::Status configure_updater() {
    constexpr std::string_view module = "tavolet_lib::updater";
    auto config = build_updater_config(hooks_.updater);
    if (!config) {
      log(LogLevel::kError, module,
          "target:updater;action:config;status:error;code:" + config.error().text());
      log(LogLevel::kInfo, module, "target:updater;action:config;status:unavailable");
      return core::ok();
    }
    log(LogLevel::kInfo, module, "target:updater;action:config;status:ready");
    // Stored before the hook runs, so the hook can read it from the scope.
    scope_.updater_config = std::move(*config);
    return hook(kUpdaterPlugin);
  }

  // Returns no status: each failure is logged on the spot and start-up continues. Without a window
  // test, or when it says there is no pet window, nothing is touched.
  void restore_pet_geometry() {
    const auto& pet = hooks_.pet;
    if (!pet.has_pet_window || !pet.has_pet_window(scope_)) return;
    if (pet.load_pet_size_preset) {
      auto preset = pet.load_pet_size_preset(scope_);
      if (!preset) {
        log(LogLevel::kError, "tavolet_lib",
            "target:pet_size;action:startup_load;status:error;code:" + preset.error().text());
      } else if (pet.apply_startup_pet_size) {
        // The preset is applied only when it loaded; a failed load leaves the size alone.
        if (auto applied = pet.apply_startup_pet_size(scope_, *preset); !applied)
          log(LogLevel::kError, "tavolet_lib",
              "target:pet_size;action:startup_restore;status:error;code:" + applied.error().text());
        else
          log(LogLevel::kDebug, "tavolet_lib",
              "target:pet_size;action:startup_restore;status:success;preset:" + *preset);
      }
    }
    // Runs after the size and independently of it, so a failed size restore does not cost the
    // window its position.
    if (pet.apply_startup_pet_position) {
      if (auto placed = pet.apply_startup_pet_position(scope_); !placed)
        log(LogLevel::kError, "tavolet_lib",
            "target:pet_window;action:startup_position;status:error;code:" + placed.error().text());
    }
  }

  StartupScope scope_;
  const StartupHooks& hooks_;
};

}  // namespace

std::span<const StartupStepSpec> startup_steps() {
  return kSteps;
}

// The reference points into the static table and stays valid for the whole run of the program.
const StartupStepSpec& startup_step(StartupStep step) {
  for (const auto& spec : kSteps)
    if (spec.step == step) return spec;
  return kSteps[0];  // unreachable: every step is in the table
}

// Fills gaps only: try_emplace leaves an existing entry alone, even an empty function. A hook
// chained for kShowPet after this call runs behind the platform one, while one chained before it
// takes the slot and the platform's show is not added.
void add_platform_steps(StartupHooks& hooks) {
  hooks.steps.try_emplace(kAutostartPlugin, [](StartupScope& scope) -> core::Status {
    // An automatic start carries this flag, by which handle_second_launch tells it from a launch
    // by the user and makes no activation request.
    static const std::string kLaunchArguments[] = {"--from-autostart"};
    return scope.app.platform().autostart->configure(kLaunchArguments);
  });
  hooks.steps.try_emplace(kShowPet, [](StartupScope& scope) -> core::Status {
    auto& windows = *scope.app.platform().windows;
    // An absent pet window is a normal state, so it must not produce the error record of a failed
    // show.
    if (!windows.has_window(kPetLabel)) return core::ok();
    return windows.show(kPetLabel);
  });
  if (!hooks.pet.has_pet_window)
    hooks.pet.has_pet_window = [](StartupScope& scope) {
      return scope.app.platform().windows->has_window(kPetLabel);
    };
}

core::Status setup_application(AppContext& app, std::span<const std::string> arguments,
                               const StartupHooks& hooks) {
  return Setup(app, arguments, hooks).run();
}

// Only builds the path; creating the folder is a separate step. XDG_DATA_HOME counts only when
// absolute, as the XDG convention asks: "/srv/d" gives "/srv/d/" plus the application id, while
// "data" is ignored and HOME "/home/u" gives "/home/u/.local/share/" plus the id. Empty variables
// are treated as unset.
core::Result<std::filesystem::path> default_data_folder() {
  std::filesystem::path base;
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home && data_home[0] == '/') {
    base = data_home;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return core::fail("data_folder_unavailable", "neither XDG_DATA_HOME nor HOME is set");
  }
  return base / core::kApplicationId;
}

// Adds a hook behind those already registered for the step. Chaining a, b and c nests them as ((a,
// b), c), so they run in the order added, and the first failure skips the rest and becomes the
// step's result.
void StartupHooks::chain(StartupStep step, StartupHook ours) {
  auto& slot = steps[step];
  if (!slot) {
    slot = std::move(ours);
    return;
  }
  // The old function is moved into the closure before the closure is assigned to the slot, so the
  // slot can be reused without losing it.
  slot = [first = std::move(slot), ours = std::move(ours)](StartupScope& scope) -> core::Status {
    TRY(first(scope));
    return ours(scope);
  };
}

}  // namespace tavolet::shell
