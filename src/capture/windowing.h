// The capture session's flow through its windows: the start (hide the application's surfaces, freeze every
// monitor while binding one overlay per monitor), the overlay pages' protocol (context, snapshot, readiness;
// the last report shows every overlay), completing a selection (one overlay becomes the editor) and the one
// teardown every session ends in.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capture/capture_state.h"
#include "core/error.h"
#include "core/guarded.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::capture {

inline constexpr std::chrono::seconds kOverlayReadyTimeout{10};
inline constexpr std::chrono::seconds kOverlayContextTimeout{10};

// The result toast: the revision rises with every publication, every hide by the toast's timer and every
// capture start; saved is absent while nothing is shown, true after a save and false after a copy.
struct CaptureResultFields {
  std::uint64_t revision = 0;
  std::optional<bool> saved;
};
struct CaptureResultState {
  core::Guarded<CaptureResultFields> fields{"capture_result_state_poisoned"};
};

struct CaptureStartArgs {
  CaptureMode mode = CaptureMode::auto_;
  AfterCapture after = AfterCapture::edit;
};

core::Status start_capture_session(shell::AppContext& app, CaptureMode mode, AfterCapture after);
// The capture shortcut's task: starts with auto and edit and logs under the "capture_shortcut" target.
core::Status run_capture_shortcut_start(shell::AppContext& app);

// The pooled part of the start: reserves the warm windows for the session and records their labels.
// Answers whether the pool served the session.
core::Result<bool> bind_pooled_overlays(shell::AppContext& app, CaptureState& state, const std::string& id,
                                        std::vector<CaptureMonitor>& monitors);
core::Status ensure_capture_overlays(shell::AppContext& app, const std::string& id,
                                     std::vector<CaptureMonitor>& monitors, core::MonoTime started);

// The overlay protocol.
core::Result<OverlayView> wait_for_overlay_context(shell::AppContext& app, CaptureState& state,
                                                   std::string_view label, const std::string& id,
                                                   core::MonoClock::duration timeout);
// "get_capture_overlay_context": a pooled window names its session, a window made for one session asks
// without; waits while the session is prepared (at most 10 s, "capture_overlay_ready_timeout").
core::Result<OverlayView> get_capture_overlay_context(shell::AppContext& app, CaptureState& state,
                                                      std::string_view label,
                                                      const std::optional<std::string>& id);
// "get_capture_snapshot": the PNG file the overlay shows (its monitor's frozen frame while selecting, the
// editing capture's image in the editor), shared, not copied; "invalid_capture_session" in any other case.
core::Result<PngBytes> get_capture_snapshot(CaptureState& state, std::string_view label, const std::string& id);
core::Status capture_overlay_ready(shell::AppContext& app, CaptureState& state, std::string_view label,
                                   const std::string& id);
void watch_overlay_readiness(shell::AppContext& app, const std::string& id);

// Completing a selection.
core::Result<PhysicalRect> logical_to_physical_selection(const LogicalRect& rect, double scale,
                                                         std::uint32_t monitor_width,
                                                         std::uint32_t monitor_height);
core::Result<nlohmann::json> complete_capture(shell::AppContext& app, CaptureState& state,
                                              std::string_view label, const std::string& id,
                                              const std::string& monitor_id, const LogicalRect& rect,
                                              double device_pixel_ratio);
core::Status restore_editor_overlay(shell::AppContext& app, const std::string& id, const std::string& editor,
                                    const std::vector<std::string>& labels);

// Ending a session.
core::Result<OverlayView> require_overlay_session(CaptureState& state, std::string_view label,
                                                  const std::string& id);
core::Status cancel_capture(shell::AppContext& app, CaptureState& state, std::string_view label,
                            const std::string& id);
core::Status cancel_active_capture(shell::AppContext& app, std::string_view reason);
void teardown_capture(shell::AppContext& app, CaptureSession session);
core::Status reset_capture_session(shell::AppContext& app, const std::string& label, const std::string& id);

}  // namespace tavolet::capture
