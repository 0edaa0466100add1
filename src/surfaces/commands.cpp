#include "surfaces/commands.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "shell/command_registry.h"
#include "shell/event_sink.h"
#include "shell/startup.h"
#include "surfaces/pet_renderer.h"
#include "surfaces/pet_surface.h"

namespace tavolet::surfaces {
namespace {

using core::fail;
using core::Result;
using nlohmann::json;
using settings::SettingsState;
using shell::AppContext;
using shell::Caller;
namespace param = shell::param;

constexpr std::string_view kWorkbench = "launcher";

void log_root(core::log::Level level, std::string_view message) {
  core::log::write(level, core::log::Target(), message);
}

core::Status register_surface_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_pet_surface",
      [](std::reference_wrapper<AppContext> app, Caller caller,
         std::shared_ptr<PetSurfaceState> state) -> Result<json> {
        if (!caller.is(kPetLabel)) return fail("pet_window_required");
        return build_pet_surface_snapshot(app, *state);
      },
      param::app(), param::window(), param::state<PetSurfaceState>()));
  TRY(registry.add(
      "advance_pet_surface_transition",
      [](std::reference_wrapper<AppContext> app, Caller caller, std::shared_ptr<PetSurfaceState> state,
         std::uint64_t revision, std::string phase) -> Result<json> {
        return advance_pet_surface_transition(app, *state, caller.label, revision, phase);
      },
      param::app(), param::window(), param::state<PetSurfaceState>(), param::arg<std::uint64_t>("revision"),
      param::arg<std::string>("phase")));
  TRY(registry.add(
      "reveal_pet",
      [](std::reference_wrapper<AppContext> app, Caller caller, std::shared_ptr<PetSurfaceState> state)
          -> Result<json> { return reveal_pet(app, *state, caller.label); },
      param::app(), param::window(), param::state<PetSurfaceState>()));
  TRY(registry.add(
      "set_pet_hover_menu",
      [](std::reference_wrapper<AppContext> app, Caller caller, std::shared_ptr<PetSurfaceState> state,
         bool open, std::optional<bool> animate) -> Result<json> {
        return set_pet_hover_menu(app, *state, caller.label, open, animate.value_or(false));
      },
      param::app(), param::window(), param::state<PetSurfaceState>(), param::arg<bool>("open"),
      param::opt<bool>("animate")));
  TRY(registry.add(
      "recover_pet_renderer",
      [](std::reference_wrapper<AppContext> app, Caller caller, std::shared_ptr<PetRendererState> state,
         std::string reason) -> core::Status {
        return recover_pet_renderer(app, *state, caller.label, reason);
      },
      param::app(), param::window(), param::state<PetRendererState>(), param::arg<std::string>("reason")));
  return core::ok();
}

core::Status register_appearance_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_pet_size_setting",
      [](Caller caller, std::shared_ptr<SettingsState> state) -> Result<json> {
        if (!caller.is(kWorkbench)) return fail("settings_window_required");
        return std::string(settings::pet_size_preset_name(TRY(settings::load_pet_size_preset(*state))));
      },
      param::window(), param::state<SettingsState>()));
  TRY(registry.add(
      "get_pet_skin_setting",
      [](Caller caller, std::shared_ptr<SettingsState> state) -> Result<json> {
        if (!caller.is(kPetLabel) && !caller.is(kWorkbench)) {
          log_root(core::log::Level::error, "target:pet_skin;action:get;status:unauthorized");
          return fail("pet_or_settings_window_required");
        }
        return std::string(settings::pet_skin_name(TRY(settings::load_pet_skin(*state))));
      },
      param::window(), param::state<SettingsState>()));
  TRY(registry.add(
      "get_pet_click_mode_setting",
      [](Caller caller, std::shared_ptr<SettingsState> state) -> Result<json> {
        if (!caller.is(kPetLabel) && !caller.is(kWorkbench)) {
          log_root(core::log::Level::error, "target:pet_click_mode;action:get;status:unauthorized");
          return fail("pet_or_settings_window_required");
        }
        return std::string(settings::pet_click_mode_name(TRY(settings::load_pet_click_mode(*state))));
      },
      param::window(), param::state<SettingsState>()));
  TRY(registry.add(
      "set_pet_size_setting",
      [](std::reference_wrapper<AppContext> app_ref, Caller caller, std::shared_ptr<SettingsState> state,
         std::string preset_name) -> Result<json> {
        AppContext& app = app_ref;
        if (!caller.is(kWorkbench)) return fail("settings_window_required");
        const auto preset = settings::pet_size_preset_from_name(preset_name);
        if (!preset) return fail("pet_size_invalid");
        if (!app.platform().windows->has_window(kPetLabel)) return fail("pet_window_not_found");
        TRY(relayout_pet_surface(app));
        auto old = apply_startup_pet_size(app, preset_name);
        if (!old) {
          log_root(core::log::Level::error,
                   "target:pet_size;action:apply;status:error;code:" + old.error().text());
          return fail(old.error());
        }
        if (auto saved = settings::save_pet_size_preset(*state, *preset); !saved) {
          if (!apply_pet_surface_bounds(app, old->width, old->height, old->x, old->y))
            log_root(core::log::Level::error,
                     "target:pet_size;action:rollback;status:error;code:window_restore_failed");
          log_root(core::log::Level::error,
                   "target:pet_size;action:save;status:error;code:" + saved.error().text());
          return fail(saved.error());
        }
        log_root(core::log::Level::info, "target:pet_size;action:save;status:success;preset:" + preset_name);
        return preset_name;
      },
      param::app(), param::window(), param::state<SettingsState>(), param::arg<std::string>("preset")));
  TRY(registry.add(
      "set_pet_skin_setting",
      [](std::reference_wrapper<AppContext> app_ref, Caller caller, std::shared_ptr<SettingsState> state,
         std::string skin_id) -> Result<json> {
        AppContext& app = app_ref;
        if (!caller.is(kWorkbench)) {
          log_root(core::log::Level::error, "target:pet_skin;action:set;status:unauthorized");
          return fail("settings_window_required");
        }
        const auto skin = settings::pet_skin_from_name(skin_id);
        if (!skin) {
          log_root(core::log::Level::error, "target:pet_skin;action:set;status:invalid_input");
          return fail("pet_skin_invalid");
        }
        const auto previous = TRY(settings::load_pet_skin(*state));
        if (auto saved = settings::save_pet_skin(*state, *skin); !saved) {
          log_root(core::log::Level::error,
                   "target:pet_skin;action:save;status:error;code:" + saved.error().text());
          return fail(saved.error());
        }
        if (app.events().emit_checked("pet-skin-changed", json(skin_id))) {
          log_root(core::log::Level::info, "target:pet_skin;action:save;status:success;skin:" + skin_id);
          return skin_id;
        }
        log_root(core::log::Level::error, "target:pet_skin;action:notify;status:error");
        if (auto restored = settings::save_pet_skin(*state, previous); !restored) {
          log_root(core::log::Level::error,
                   "target:pet_skin;action:rollback;status:error;code:" + restored.error().text());
          return fail(restored.error());
        }
        return fail("pet_skin_notify_failed");
      },
      param::app(), param::window(), param::state<SettingsState>(), param::arg<std::string>("skinId")));
  TRY(registry.add(
      "set_pet_click_mode_setting",
      [](std::reference_wrapper<AppContext> app_ref, Caller caller, std::shared_ptr<SettingsState> state,
         std::string mode_name) -> Result<json> {
        AppContext& app = app_ref;
        if (!caller.is(kWorkbench)) {
          log_root(core::log::Level::error, "target:pet_click_mode;action:set;status:unauthorized");
          return fail("settings_window_required");
        }
        const auto mode = settings::pet_click_mode_from_name(mode_name);
        if (!mode) return fail("pet_click_mode_invalid");
        const auto previous = TRY(settings::load_pet_click_mode(*state));
        TRY(settings::save_pet_click_mode(*state, *mode));
        auto sent = app.events().emit_to_checked(kPetLabel, "pet-click-mode-changed", json(mode_name));
        if (sent) {
          log_root(core::log::Level::info,
                   "target:pet_click_mode;action:save;status:success;mode:" + mode_name);
          return mode_name;
        }
        log_root(core::log::Level::error,
                 "target:pet_click_mode;action:notify;status:error;detail:" + sent.error().text());
        TRY(settings::save_pet_click_mode(*state, previous));
        return fail("pet_click_mode_notify_failed");
      },
      param::app(), param::window(), param::state<SettingsState>(), param::arg<std::string>("mode")));
  return core::ok();
}

// The settings store is still waiting for its registration when the start-up size step runs.
std::shared_ptr<SettingsState> startup_settings(shell::StartupScope& scope) {
  if (auto pending = scope.pending.take<SettingsState>()) {
    scope.pending.put(pending);
    return pending;
  }
  return scope.app.find<SettingsState>();
}

// Runs the step already present (another subsystem's part of a shared step) before ours.
void chain_step(shell::StartupHooks& hooks, shell::StartupStep step, shell::StartupHook ours) {
  auto& slot = hooks.steps[step];
  if (!slot) {
    slot = std::move(ours);
    return;
  }
  slot = [first = std::move(slot), ours = std::move(ours)](shell::StartupScope& scope) -> core::Status {
    TRY(first(scope));
    return ours(scope);
  };
}

}  // namespace

core::Status register_surfaces_commands(shell::CommandRegistry& registry) {
  TRY(register_surface_commands(registry));
  TRY(register_appearance_commands(registry));
  return core::ok();
}

void add_surfaces_startup_steps(shell::StartupHooks& hooks) {
  auto& pet = hooks.pet;
  if (!pet.load_pet_size_preset)
    pet.load_pet_size_preset = [](shell::StartupScope& scope) -> Result<std::string> {
      auto state = startup_settings(scope);
      if (!state) return fail(shell::state_not_managed_message("settings", "load_pet_size_preset"));
      return std::string(settings::pet_size_preset_name(TRY(settings::load_pet_size_preset(*state))));
    };
  if (!pet.apply_startup_pet_size)
    pet.apply_startup_pet_size = [](shell::StartupScope& scope, const std::string& preset) -> core::Status {
      TRY(apply_startup_pet_size(scope.app, preset));
      return core::ok();
    };
  if (!pet.apply_startup_pet_position)
    pet.apply_startup_pet_position = [](shell::StartupScope& scope) {
      return apply_startup_pet_position(scope.app);
    };
  chain_step(hooks, shell::StartupStep::kPetSurfaceState, [](shell::StartupScope& scope) -> core::Status {
    // The renderer's state belongs before the set-up step; it is made here when the program did not.
    if (!scope.app.has<PetRendererState>()) scope.app.emplace<PetRendererState>();
    scope.app.emplace<PetSurfaceState>();
    return core::ok();
  });
  chain_step(hooks, shell::StartupStep::kPetFrameGuard,
             [](shell::StartupScope& scope) { return install_pet_frame_guard(scope.app); });
}

}  // namespace tavolet::surfaces
