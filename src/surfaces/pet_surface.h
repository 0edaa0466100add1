// The pet window: a frameless window larger than the figure by a canvas margin on every side, shaped so that
// only the figure, the dock handle or the hover menu area shows and takes the pointer. PetSurfaceState says
// where the figure is, which mode it is in and which motion runs; every change the page must see is
// published as a snapshot on "pet-surface://changed". The motions (dock after a drag, reveal, hover menu)
// are decided here and animated by the page, which acknowledges each phase; a watchdog ends a motion the
// page never acknowledges. All native geometry is physical pixels of the virtual screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"
#include "platform/geometry.h"
#include "platform/window_labels.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::surfaces {

using platform::kPetLabel;
inline constexpr std::string_view kPetSurfaceChanged = "pet-surface://changed";

struct PetRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PetRect&) const = default;
};

struct PetPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PetPoint&) const = default;
};

struct PetGeometry {
  std::uint32_t pet_width = 0;
  std::uint32_t pet_height = 0;
  std::uint32_t canvas_margin = 0;
  bool operator==(const PetGeometry&) const = default;
};

enum class PetSurfaceMode { normal, docked, menu };
enum class PetSide { left, right };
enum class PetMotionKind { dock, reveal, menu_open, menu_close };
enum class PetMotionPhase { prepare, animate };

std::string_view pet_surface_mode_name(PetSurfaceMode mode);
std::string_view pet_side_name(PetSide side);
std::string_view pet_motion_kind_name(PetMotionKind kind);
std::string_view pet_motion_phase_name(PetMotionPhase phase);

// start: the window before the motion; canvas: during it; target: after it; pet: the figure the motion is
// about; handle: the dock handle. All screen rectangles.
struct PetMotion {
  PetMotionKind kind = PetMotionKind::dock;
  PetMotionPhase phase = PetMotionPhase::prepare;
  PetRect start;
  PetRect canvas;
  PetRect target;
  PetRect pet;
  PetRect handle;
  std::uint32_t duration_ms = 0;
  bool operator==(const PetMotion&) const = default;
};

// What a starter hands to start_pet_motion; always in phase prepare.
using PetMotionRequest = PetMotion;

struct PetSurfaceFields {
  std::optional<PetGeometry> geometry;
  std::uint64_t revision = 0;
  PetSurfaceMode mode = PetSurfaceMode::normal;
  PetSide side = PetSide::left;
  std::optional<PetMotion> motion;
  std::optional<core::MonoTime> motion_recorded_at;
  // Where the figure goes back to: its bounds when it docked or opened the hover menu.
  std::optional<PetRect> restore_rect;
  // The dock handle's place relative to the window's top-left corner.
  std::optional<PetPoint> handle_position;
  // The window position as the pet surface itself last set it; a Moved event elsewhere is the user's drag.
  std::optional<PetPoint> last_native_position;
  bool below = false;
  bool operator==(const PetSurfaceFields&) const = default;
};

struct PetSurfaceState {
  core::Guarded<PetSurfaceFields> fields{"pet_surface_lock_failed"};
};

// What the pet surface needs of subsystems that are not built yet; start-up manages one. An unset function
// answers false.
struct PetSurfaceNeighbours {
  std::function<bool()> update_in_progress;
  std::function<bool()> capture_active;
  bool busy() const {
    return (update_in_progress && update_in_progress()) || (capture_active && capture_active());
  }
};

// Constants of the motions.
inline constexpr std::uint32_t kCanvasMarginLogical = 120;
inline constexpr std::uint32_t kDockDurationMs = 260;
inline constexpr std::uint32_t kRevealDurationMs = 280;
inline constexpr std::uint32_t kMenuOpenDurationMs = 300;
inline constexpr std::uint32_t kMenuCloseDurationMs = 200;
inline constexpr std::chrono::milliseconds kMotionWatchdogDelay{1200};
inline constexpr std::chrono::milliseconds kDragWatchInterval{400};
inline constexpr int kDragWatchChecks = 80;

// Rounding half away from zero into the unsigned 32-bit range; not a number gives 0.
std::uint32_t round_to_u32(double value);
// The same into the signed 32-bit range.
std::int32_t round_to_i32(double value);
// The canvas margin at a scale factor: round(120 x s).
std::uint32_t canvas_margin_for_scale(double scale);

// Pure geometry.
// The region of the window for a state, as rectangles in window coordinates; empty: nothing visible.
std::vector<platform::PhysicalRect> pet_window_region(const PetSurfaceFields& fields);
PetPoint revealed_pet_position(const PetRect& r, const platform::PhysicalRect& work_area, PetSide side,
                               std::uint32_t inset);
PetRect clamp_pet_rect_to_work_area(const PetRect& r, const platform::PhysicalRect& work_area,
                                    std::uint32_t inset);
// Where a figure goes to be seen whole: left where it is when it lies wholly in the work area of the
// monitor it overlaps most, else moved into that work area; a figure on no monitor goes into the primary's
// (the first monitor). None without monitors.
std::optional<PetRect> pet_rect_on_visible_monitor(const PetRect& figure,
                                                   const std::vector<platform::Monitor>& monitors,
                                                   std::size_t primary);
// The figure brought back at rest and whole on a visible monitor: its own, else the primary.
core::Status place_pet_on_visible_monitor(shell::AppContext& app);
// The snapshot the page renders from, for the fields, the scale of the pet window and the figure's bounds
// (used when no restore rectangle is held).
nlohmann::json pet_surface_snapshot(const PetSurfaceFields& fields, double scale, const PetRect& bounds);

// Window reads and writes of the "pet" window.
core::Result<PetRect> read_pet_window_rect(shell::AppContext& app);
core::Result<PetRect> read_pet_bounds(shell::AppContext& app);
core::Result<PetRect> read_pet_geometry(shell::AppContext& app);
core::Status apply_pet_surface_bounds(shell::AppContext& app, std::uint32_t width, std::uint32_t height,
                                      std::int32_t x, std::int32_t y);
core::Status show_pet_surface_window(shell::AppContext& app);
core::Status set_pet_window_bounds(shell::AppContext& app, const PetRect& r);
core::Status apply_pet_window_region(shell::AppContext& app, PetSurfaceState& state);
core::Result<nlohmann::json> build_pet_surface_snapshot(shell::AppContext& app, PetSurfaceState& state);
core::Result<nlohmann::json> publish_pet_surface(shell::AppContext& app, PetSurfaceState& state);
core::Status install_pet_frame_guard(shell::AppContext& app);
core::Status ensure_pet_frame_guard(shell::AppContext& app);
core::Result<nlohmann::json> relayout_pet_surface(shell::AppContext& app);
core::Status apply_motion_window_rect(shell::AppContext& app, const PetRect& r, const PetRect& previous);

// Motions.
core::Result<nlohmann::json> start_pet_motion(shell::AppContext& app, PetSurfaceState& state,
                                              const PetMotionRequest& request);
core::Result<nlohmann::json> advance_pet_surface_transition(shell::AppContext& app, PetSurfaceState& state,
                                                            std::uint64_t revision, std::string_view phase);
core::Result<nlohmann::json> finish_pet_motion(shell::AppContext& app, PetSurfaceState& state,
                                               std::uint64_t revision);
void spawn_pet_motion_watchdog(shell::AppContext& app, std::uint64_t revision, PetMotionPhase phase);
void expire_pet_motion(shell::AppContext& app, std::uint64_t revision, PetMotionPhase phase);
// The drag detection, for every Moved event of the "pet" window while the state is managed.
void on_pet_window_moved(shell::AppContext& app);
void dock_pet_after_drag(shell::AppContext& app, std::uint64_t revision);
core::Result<nlohmann::json> reveal_pet(shell::AppContext& app, PetSurfaceState& state);
core::Result<nlohmann::json> set_pet_hover_menu(shell::AppContext& app, PetSurfaceState& state, bool open,
                                                bool animate);

// Start-up placement and size presets.
// The figure's side in physical pixels for a preset name on a monitor of the given scale.
std::uint32_t pet_preset_side(std::string_view preset, double scale);
// Gives the figure the preset's size, keeping its top-left corner on the monitor; answers the bounds in
// force before.
core::Result<PetRect> apply_startup_pet_size(shell::AppContext& app, std::string_view preset);
core::Status apply_startup_pet_position(shell::AppContext& app);

}  // namespace tavolet::surfaces
