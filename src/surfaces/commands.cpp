/*
 * Registers the pet's commands and supplies the surfaces' part of start-up. Each command pairs a
 * handler with parameter descriptors listed in the handler's own parameter order. The appearance
 * setters check the name first, then change the window or the store, and put the earlier value
 * back when a later step fails. At start-up the same size routine is used through the pet hooks,
 * and the chained steps create the surface state before the frame guard is installed.
 */
#include "surfaces/commands.h"

#include <algorithm>
#include <cstddef>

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
namespace param = shell::param;

// Lets a string literal serve as a template argument, which a plain literal cannot. Each text thus
// gives its own log_unauthorized function, with nothing to capture. The array has to stay public
// for the type to be allowed as a template parameter.
template <std::size_t N>
struct Record {
  char text[N];
  // N counts the terminating zero, so the copy can still be read as a C string.
  constexpr Record(const char (&record)[N]) { std::copy_n(record, N, text); }
};

// The record the appearance commands write when the window check refuses their caller.
template <Record record>
void log_unauthorized(std::string_view) {
  core::log::error().text(record.text);
}

// The first add that fails ends the registration with its error, and the commands after it are not
// added. A handler's parameters and the descriptors behind it must change together, in the same
// order.
core::Status register_surface_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_pet_surface",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<PetSurfaceState> state) -> Result<json> {
        return build_pet_surface_snapshot(app, *state);
      },
      param::app(), param::state<PetSurfaceState>()));
  TRY(registry.add(
      "advance_pet_surface_transition",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<PetSurfaceState> state,
         std::uint64_t revision, std::string phase) -> Result<json> {
        return advance_pet_surface_transition(app, *state, revision, phase);
      },
      param::app(), param::state<PetSurfaceState>(), param::arg<std::uint64_t>("revision"),
      param::arg<std::string>("phase")));
  TRY(registry.add(
      "reveal_pet",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<PetSurfaceState> state) -> Result<json> {
        return reveal_pet(app, *state);
      },
      param::app(), param::state<PetSurfaceState>()));
  TRY(registry.add(
      "set_pet_hover_menu",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<PetSurfaceState> state, bool open,
         std::optional<bool> animate) -> Result<json> {
        // A page that leaves out "animate" gets the change without animation.
        return set_pet_hover_menu(app, *state, open, animate.value_or(false));
      },
      param::app(), param::state<PetSurfaceState>(), param::arg<bool>("open"), param::opt<bool>("animate")));
  TRY(registry.add(
      "recover_pet_renderer",
      [](std::reference_wrapper<AppContext> app, std::shared_ptr<PetRendererState> state,
         std::string reason) -> core::Status { return recover_pet_renderer(app, *state, reason); },
      param::app(), param::state<PetRendererState>(), param::arg<std::string>("reason")));
  return core::ok();
}

core::Status register_appearance_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_pet_size_setting",
      [](std::shared_ptr<SettingsState> state) -> Result<json> {
        // The inner TRY leaves the handler with the store's error, so a name is answered only for
        // a preset that was loaded.
        return std::string(settings::pet_size_preset_name(TRY(settings::load_pet_size_preset(*state))));
      },
      param::state<SettingsState>()));
  // The braces pair the name with the function that records a refused caller. The two size
  // commands pass a bare name and so bring no such record.
  TRY(registry.add(
      {"get_pet_skin_setting", log_unauthorized<"target:pet_skin;action:get;status:unauthorized">},
      [](std::shared_ptr<SettingsState> state) -> Result<json> {
        return std::string(settings::pet_skin_name(TRY(settings::load_pet_skin(*state))));
      },
      param::state<SettingsState>()));
  TRY(registry.add(
      {"get_pet_click_mode_setting",
       log_unauthorized<"target:pet_click_mode;action:get;status:unauthorized">},
      [](std::shared_ptr<SettingsState> state) -> Result<json> {
        return std::string(settings::pet_click_mode_name(TRY(settings::load_pet_click_mode(*state))));
      },
      param::state<SettingsState>()));
  TRY(registry.add(
      "set_pet_size_setting",
      [](std::reference_wrapper<AppContext> app_ref, std::shared_ptr<SettingsState> state,
         std::string preset_name) -> Result<json> {
        AppContext& app = app_ref;
        // The name and the window are checked before anything is changed, so these two refusals
        // need no rollback.
        const auto preset = settings::pet_size_preset_from_name(preset_name);
        if (!preset) return fail("pet_size_invalid");
        if (!app.platform().windows->has_window(kPetLabel)) return fail("pet_window_not_found");
        TRY(relayout_pet_surface(app));
        // The window is resized before the preset is saved, so a size that cannot be applied is
        // never stored. The answer holds the bounds from before the change, which the rollback
        // below needs.
        auto old = apply_startup_pet_size(app, preset_name);
        if (!old) {
          core::log::error()
              .kv("target", "pet_size")
              .kv("action", "apply")
              .kv("status", "error")
              .kv("code", old.error());
          return fail(old.error());
        }
        // The window already has the new size here. When the save fails it goes back to the old
        // width, height and position, so that window and store agree again. A failed restore is
        // only logged; the caller gets the save's error in both cases.
        if (auto saved = settings::save_pet_size_preset(*state, *preset); !saved) {
          if (!apply_pet_surface_bounds(app, old->width, old->height, old->x, old->y))
            core::log::error()
                .kv("target", "pet_size")
                .kv("action", "rollback")
                .kv("status", "error")
                .kv("code", "window_restore_failed");
          core::log::error()
              .kv("target", "pet_size")
              .kv("action", "save")
              .kv("status", "error")
              .kv("code", saved.error());
          return fail(saved.error());
        }
        core::log::info()
            .kv("target", "pet_size")
            .kv("action", "save")
            .kv("status", "success")
            .kv("preset", preset_name);
        return preset_name;
      },
      param::app(), param::state<SettingsState>(), param::arg<std::string>("preset")));
  TRY(registry.add(
      {"set_pet_skin_setting", log_unauthorized<"target:pet_skin;action:set;status:unauthorized">},
      [](std::reference_wrapper<AppContext> app_ref, std::shared_ptr<SettingsState> state,
         std::string skin_id) -> Result<json> {
        AppContext& app = app_ref;
        const auto skin = settings::pet_skin_from_name(skin_id);
        if (!skin) {
          core::log::error().kv("target", "pet_skin").kv("action", "set").kv("status", "invalid_input");
          return fail("pet_skin_invalid");
        }
        // Read before the save overwrites it, since the rollback needs it. If this load fails, the
        // command ends with the store unchanged.
        const auto previous = TRY(settings::load_pet_skin(*state));
        if (auto saved = settings::save_pet_skin(*state, *skin); !saved) {
          core::log::error()
              .kv("target", "pet_skin")
              .kv("action", "save")
              .kv("status", "error")
              .kv("code", saved.error());
          return fail(saved.error());
        }
        // The command succeeds only when the change could also be announced. This event goes out
        // without a label, unlike the click mode's, which is sent to the pet window alone.
        if (app.events().emit_checked("pet-skin-changed", json(skin_id))) {
          core::log::info()
              .kv("target", "pet_skin")
              .kv("action", "save")
              .kv("status", "success")
              .kv("skin", skin_id);
          return skin_id;
        }
        core::log::error().kv("target", "pet_skin").kv("action", "notify").kv("status", "error");
        // Going from skin A to skin B with a failed event: B was saved, A is saved again, and the
        // caller gets "pet_skin_notify_failed". If saving A fails too, that save's error is
        // answered instead.
        if (auto restored = settings::save_pet_skin(*state, previous); !restored) {
          core::log::error()
              .kv("target", "pet_skin")
              .kv("action", "rollback")
              .kv("status", "error")
              .kv("code", restored.error());
          return fail(restored.error());
        }
        return fail("pet_skin_notify_failed");
      },
      param::app(), param::state<SettingsState>(), param::arg<std::string>("skinId")));
  TRY(registry.add(
      {"set_pet_click_mode_setting",
       log_unauthorized<"target:pet_click_mode;action:set;status:unauthorized">},
      [](std::reference_wrapper<AppContext> app_ref, std::shared_ptr<SettingsState> state,
         std::string mode_name) -> Result<json> {
        AppContext& app = app_ref;
        const auto mode = settings::pet_click_mode_from_name(mode_name);
        if (!mode) return fail("pet_click_mode_invalid");
        // Loaded before the save for the same reason as the skin: it is the value to return to
        // when the pet window cannot be told.
        const auto previous = TRY(settings::load_pet_click_mode(*state));
        // A failed save goes straight to the caller; unlike the skin command, this one writes no
        // record of it.
        TRY(settings::save_pet_click_mode(*state, *mode));
        // The pet window has to accept the event, so with that window gone the mode is not kept.
        auto sent = app.events().emit_to_checked(kPetLabel, "pet-click-mode-changed", json(mode_name));
        if (sent) {
          core::log::info()
              .kv("target", "pet_click_mode")
              .kv("action", "save")
              .kv("status", "success")
              .kv("mode", mode_name);
          return mode_name;
        }
        core::log::error()
            .kv("target", "pet_click_mode")
            .kv("action", "notify")
            .kv("status", "error")
            .kv("detail", sent.error());
        // If this save fails, its error replaces the notify code below.
        TRY(settings::save_pet_click_mode(*state, previous));
        return fail("pet_click_mode_notify_failed");
      },
      param::app(), param::state<SettingsState>(), param::arg<std::string>("mode")));
  return core::ok();
}

// The settings store is still waiting for its registration when the start-up size step runs.
std::shared_ptr<SettingsState> startup_settings(shell::StartupScope& scope) {
  // take() removes the entry, so it is put back at once; otherwise the later registration step
  // would find no settings store to register.
  if (auto pending = scope.pending.take<SettingsState>()) {
    scope.pending.put(pending);
    return pending;
  }
  // Nothing pending means that the store may already be registered, so the context is asked. The
  // result can be null, which the caller checks.
  return scope.app.find<SettingsState>();
}

}  // namespace

// Surface commands come first; if one of them fails to register, the appearance commands are not
// tried.
core::Status register_surfaces_commands(shell::CommandRegistry& registry) {
  TRY(register_surface_commands(registry));
  TRY(register_appearance_commands(registry));
  return core::ok();
}

// Call this while the hooks are being put together, before set-up runs with them. The pet
// operations fill only empty slots, so one supplied earlier is kept, while the two steps are
// chained behind whatever is already there.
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
      // The old bounds are dropped here: start-up saves nothing afterwards, so there is nothing to
      // roll back.
      TRY(apply_startup_pet_size(scope.app, preset));
      return core::ok();
    };
  if (!pet.apply_startup_pet_position)
    pet.apply_startup_pet_position = [](shell::StartupScope& scope) {
      return apply_startup_pet_position(scope.app);
    };
  hooks.chain(shell::StartupStep::kPetSurfaceState, [](shell::StartupScope& scope) -> core::Status {
    // The renderer's state belongs before the set-up step; it is made here when the program did not.
    if (!scope.app.has<PetRendererState>()) scope.app.emplace<PetRendererState>();
    // Made in this step because the frame guard's step comes later in the order, as do the steps
    // that show the pet.
    scope.app.emplace<PetSurfaceState>();
    return core::ok();
  });
  // The guard's own status is the result of this part, so a failed install ends the step.
  hooks.chain(shell::StartupStep::kPetFrameGuard,
             [](shell::StartupScope& scope) { return install_pet_frame_guard(scope.app); });
}

}  // namespace tavolet::surfaces
