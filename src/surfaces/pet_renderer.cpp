/*
 * Reloads window pages whose renderer has failed and brings a lost pet back on screen. Reload
 * requests come from the page itself, from the web view host's failure reports and from a manual
 * recovery, and each must get a grant from take_grant before the reload. The pet's three paths
 * share one list of grants, while every other window has a list of its own under its label. A
 * pending activation of the application is also handled here: it may recover the pet first, and it
 * then presents the workbench.
 */
#include "surfaces/pet_renderer.h"

#include "core/log.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/startup_state.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::surfaces {
namespace {

using core::fail;
using core::Status;

constexpr std::string_view kRendererModule = "pet_renderer";

Status reload_pet_renderer(shell::AppContext& app) {
  return app.platform().windows->reload(kPetLabel);
}

// Without registered neighbours the pet counts as not busy.
bool busy(shell::AppContext& app) {
  auto neighbours = app.find<PetSurfaceNeighbours>();
  return neighbours && neighbours->busy();
}

// The web view host's reasons as the kind and reason numbers of the log record: kind 1 is an exited
// renderer, 2 an unresponsive one; anything else is only logged.
struct FailureKind {
  int kind;
  int reason;
};
FailureKind failure_kind(std::string_view reason) {
  if (reason == "crashed") return {1, 0};
  if (reason == "exceeded_memory") return {1, 1};
  if (reason == "terminated") return {1, 2};
  if (reason == "unresponsive") return {2, 0};
  return {0, 0};
}

// One limit for every reload: at most kRecoveryLimit grants within kRecoveryWindow, the grant recorded.
bool take_grant(std::deque<core::MonoTime>& granted, core::MonoTime now) {
  // Grants are appended in order, so the oldest is at the front and the loop can stop at the first
  // one still inside the window.
  while (!granted.empty()) {
    // An entry later than now cannot be ordered and stays inside the window.
    const auto age = now - granted.front();
    if (age < kRecoveryWindow) break;
    granted.pop_front();
  }
  if (granted.size() >= kRecoveryLimit) return false;
  // Only a granted request is recorded. Refused ones do not lengthen the wait.
  granted.push_back(now);
  return true;
}

}  // namespace

// Spends the grant before the caller reloads, so a reload that then fails still counts towards the
// limit.
Status request_pet_renderer_recovery(PetRendererState& state, const core::Clock& clock,
                                     std::string_view reason) {
  {
    auto guard = TRY(state.granted.lock());
    if (!take_grant(*guard, clock.now())) {
      // The lock is released before the log record is written.
      guard.unlock();
      core::log::error(kRendererModule)
          .kv("target", "pet_renderer")
          .kv("action", "recover")
          .kv("status", "rate_limited")
          .kv("reason", reason);
      return fail("pet_renderer_recovery_limited");
    }
  }
  core::log::warn(kRendererModule)
      .kv("target", "pet_renderer")
      .kv("action", "recover")
      .kv("status", "requested")
      .kv("reason", reason);
  return core::ok();
}

Status recover_pet_renderer(shell::AppContext& app, PetRendererState& state, std::string_view reason) {
  // Checked before the grant is taken, so an unknown reason does not use up one of the reloads.
  if (reason != "renderer_script_failed" && reason != "surface_initialization_failed")
    return fail("pet_renderer_reason_invalid");
  TRY(request_pet_renderer_recovery(state, app.clock(), reason));
  if (!reload_pet_renderer(app)) return fail("pet_renderer_reload_failed");
  return core::ok();
}

namespace {

// At most kRecoveryLimit reloads of one window's page within kRecoveryWindow: a page that ends its process as
// it loads is not started again and again.
bool grant_window_reload(PetRendererState& state, const core::Clock& clock, std::string_view label) {
  auto locked = state.windows_granted.lock();
  // A lock that cannot be taken counts as a refusal.
  if (!locked) return false;
  auto& windows = **locked;
  // The first failure of a window creates its empty list, so one window's reloads do not use up
  // another's.
  auto found = windows.find(label);
  if (found == windows.end()) found = windows.emplace(std::string(label), std::deque<core::MonoTime>{}).first;
  return take_grant(found->second, clock.now());
}

void reload_window_renderer(shell::AppContext& app, std::string_view label, std::string_view reason) {
  // Windows other than the pet are reloaded only after their renderer has exited. An unresponsive
  // one is left as it is and not logged here.
  if (failure_kind(reason).kind != 1) return;
  auto state = app.find<PetRendererState>();
  if (!state) return;
  const char* status = "success";
  if (!grant_window_reload(*state, app.clock(), label))
    status = "rate_limited";
  else if (!app.platform().windows->reload(label))
    status = "failed";
  core::log::warn(kRendererModule)
      .kv("target", "window_renderer")
      .kv("action", "reload")
      .kv("status", status)
      .kv("label", label)
      .kv("reason", reason);
}

}  // namespace

// The pet's failure is logged whatever its reason, but only an exited or unresponsive renderer
// leads to a reload. A refused grant ends quietly here because request_pet_renderer_recovery has
// already logged it.
void handle_pet_renderer_failure(shell::AppContext& app, std::string_view label, std::string_view reason) {
  if (label != kPetLabel) return reload_window_renderer(app, label, reason);
  const auto kind = failure_kind(reason);
  core::log::error(kRendererModule)
      .kv("target", "pet_renderer")
      .kv("action", "process_failed")
      .kv("kind", kind.kind)
      .kv("reason", kind.reason)
      .kv("exit_code", 0);
  if (kind.kind != 1 && kind.kind != 2) return;
  auto state = app.find<PetRendererState>();
  if (!state) return;
  if (!request_pet_renderer_recovery(*state, app.clock(), "render_process_failed")) return;
  if (!reload_pet_renderer(app))
    core::log::error(kRendererModule)
        .kv("target", "pet_renderer")
        .kv("action", "reload")
        .kv("status", "failed");
}

// Puts the figure back inside a work area in normal mode, shows it above the other windows and
// reloads its page last. As the grant is asked for only after the window is in place, a
// rate-limited recovery returns an error but the pet is already visible.
Status recover_pet_manually(shell::AppContext& app) {
  if (busy(app)) return fail("pet_surface_busy");
  auto* windows = app.platform().windows.get();
  if (!windows->has_window(kPetLabel)) return fail("pet_window_not_found");
  auto surface = app.find<PetSurfaceState>();
  if (!surface) return fail("pet_surface_lock_failed");
  std::optional<PetRect> rect;
  {
    auto guard = TRY(surface->fields.lock());
    // For a docked pet this is the full figure from before the dock. The window's own bounds serve
    // only when it is empty.
    rect = guard->restore_rect;
  }
  if (!rect) rect = TRY(read_pet_bounds(app));
  auto current = windows->current_monitor(kPetLabel);
  auto primary = windows->primary_monitor();
  // A monitor that is not found may be replaced by the other one. Any other read error ends the
  // recovery, even if the other monitor could be read.
  const bool current_missing = !current && current.error().code() == "monitor_not_found";
  const bool primary_missing = !primary && primary.error().code() == "monitor_not_found";
  if ((!current && !current_missing) || (!primary && !primary_missing))
    return fail("pet_monitor_read_failed");
  if (!current && !primary) return fail("pet_monitor_missing");
  const platform::Monitor& monitor = current ? *current : *primary;
  // The pet ends up at least 64 logical pixels inside the area where there is room, which is 96
  // pixels at scale 1.5.
  const PetRect clamped =
      clamp_pet_rect_to_work_area(*rect, monitor.work_area, round_to_u32(64 * monitor.scale_factor));
  {
    // The new revision makes drag watches, watchdogs and page reports of the old one fall away. It
    // is set with the cleared motion before the window moves, so none of them can act on the new
    // place.
    auto guard = TRY(surface->fields.lock());
    guard->revision += 1;
    guard->restore_rect.reset();
    guard->mode = PetSurfaceMode::normal;
    guard->motion.reset();
    guard->motion_recorded_at.reset();
    guard->handle_position.reset();
  }
  TRY(apply_pet_surface_bounds(app, clamped.width, clamped.height, clamped.x, clamped.y));
  if (!windows->unminimize(kPetLabel) || !show_pet_surface_window(app))
    return fail("pet_recovery_show_failed");
  if (!windows->native_handle(kPetLabel)) return fail("pet_handle_read_failed");
  // Above every other window again, without taking the focus.
  if (!windows->set_always_on_top(kPetLabel, true)) return fail("pet_recovery_z_order_failed");
  core::log::warn("pet_surface")
      .kv("target", "pet_surface")
      .kv("action", "manual_recovery")
      .kv("status", "success");
  auto renderer = app.find<PetRendererState>();
  if (!renderer) return fail("pet_renderer_lock_failed");
  TRY(request_pet_renderer_recovery(*renderer, app.clock(), "manual_recovery"));
  // Tested again because the window may have closed since the first check.
  if (!windows->has_window(kPetLabel)) return fail("pet_window_not_found");
  if (!reload_pet_renderer(app)) return fail("pet_renderer_reload_failed");
  return core::ok();
}

// Handles a start request that was left in StartupState. A failed pet recovery is logged and does
// not keep the workbench from being presented.
void run_pending_activation(shell::AppContext& app) {
  auto startup = app.find<shell::StartupState>();
  if (!startup) return;
  const auto activation = startup->take_activation();
  if (!activation.requested) return;
  if (activation.recover_pet) {
    if (auto recovered = recover_pet_manually(app); !recovered)
      core::log::error(core::log::Target())
          .kv("target", "application")
          .kv("action", "recover_pet")
          .kv("code", recovered.error());
  }
  auto workbench = app.find<WorkbenchState>();
  // An update in progress decides the page: settings is shown even when a recovery was asked for.
  // Otherwise a recovery returns to the current page and a plain activation opens tools.
  const bool updating = update_in_progress(app);
  Status presented = core::ok();
  if (!workbench) {
    presented = fail("workbench_state_failed");
  } else if (activation.recover_pet && !updating) {
    // A second start after start-up brings back what the user last had open, without making it the new one.
    auto current = read_workbench_page(*workbench);
    presented = current ? present_workbench_page(app, current->second, false, true)
                        : Status(std::unexpected(current.error()));
  } else {
    presented =
        present_workbench_page(app, updating ? WorkbenchPage::settings : WorkbenchPage::tools, true, true);
  }
  if (!presented)
    core::log::error(core::log::Target())
        .kv("target", "application")
        .kv("action", "activate")
        .kv("status", "error")
        .kv("code", presented.error());
}

}  // namespace tavolet::surfaces
