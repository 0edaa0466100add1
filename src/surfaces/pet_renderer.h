// Keeping the pet page alive: reloads asked for by the page itself, by the web view when its renderer process
// exits or stops responding, and by a second start of the program, all through one rate limit (3 within
// 60 s). A second start also brings the workbench forward and, once start-up had finished, first puts the
// pet back on screen in its normal state.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::surfaces {

inline constexpr std::chrono::seconds kRecoveryWindow{60};
inline constexpr std::size_t kRecoveryLimit = 3;

struct PetRendererState {
  // The monotonic instants at which recoveries were granted, oldest first.
  core::Guarded<std::deque<core::MonoTime>> granted{"pet_renderer_lock_failed"};
  // The same for each other window's page, by label.
  core::Guarded<std::map<std::string, std::deque<core::MonoTime>, std::less<>>> windows_granted{
      "pet_renderer_lock_failed"};
};

// Grants and records a recovery, or answers "pet_renderer_recovery_limited" / "pet_renderer_lock_failed".
core::Status request_pet_renderer_recovery(PetRendererState& state, const core::Clock& clock,
                                           std::string_view reason);

// The command body: only the pet page's two reasons; reloads the pet's web view.
core::Status recover_pet_renderer(shell::AppContext& app, PetRendererState& state, std::string_view reason);

// A renderer failure reported by the web view host for a window. The pet's: an exited or unresponsive renderer
// is reloaded within the rate limit; every report is logged. Every window shares the pet's web process, so when
// it ends the other windows' pages end with it: each is loaded again within a limit of its own, instead of
// staying blank until the program is restarted.
void handle_pet_renderer_failure(shell::AppContext& app, std::string_view label, std::string_view reason);

// Puts the pet back inside its monitor's work area, normal and on top, then reloads its page.
core::Status recover_pet_manually(shell::AppContext& app);

// Serves a pending activation request on the UI thread; failures are logged only.
void run_pending_activation(shell::AppContext& app);

}  // namespace tavolet::surfaces
