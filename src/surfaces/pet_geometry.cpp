// The pet surface's pure geometry: names, rounding, the canvas margin, the window region, docking and
// reveal positions, and the snapshot the page receives.
#include "surfaces/pet_surface.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "shell/event_sink.h"
#include "surfaces/pet_surface_internal.h"

namespace tavolet::surfaces {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;
using namespace pet_internal;

// These names go to the page in the snapshot. The return after the switch covers a value outside
// the enumeration.
std::string_view pet_surface_mode_name(PetSurfaceMode mode) {
  switch (mode) {
    case PetSurfaceMode::normal:
      return "normal";
    case PetSurfaceMode::docked:
      return "docked";
    case PetSurfaceMode::menu:
      return "menu";
  }
  return "normal";
}

std::string_view pet_side_name(PetSide side) {
  return side == PetSide::right ? "right" : "left";
}

std::string_view pet_motion_kind_name(PetMotionKind kind) {
  switch (kind) {
    case PetMotionKind::dock:
      return "dock";
    case PetMotionKind::reveal:
      return "reveal";
    case PetMotionKind::menu_open:
      return "menu-open";
    case PetMotionKind::menu_close:
      return "menu-close";
  }
  return "dock";
}

std::string_view pet_motion_phase_name(PetMotionPhase phase) {
  return phase == PetMotionPhase::animate ? "animate" : "prepare";
}

// Converting a double outside the target's range is undefined in C++, so NaN and negative values
// become 0 and large ones the maximum before the cast. Halves round away from zero: 2.5 gives 3.
std::uint32_t round_to_u32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= 0) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// The signed counterpart: NaN gives 0, both ends saturate, and -2.5 gives -3.
std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(kI32Min)) return static_cast<std::int32_t>(kI32Min);
  if (rounded >= static_cast<double>(kI32Max)) return static_cast<std::int32_t>(kI32Max);
  return static_cast<std::int32_t>(rounded);
}

std::uint32_t canvas_margin_for_scale(double scale) {
  return round_to_u32(scale * kCanvasMarginLogical);
}

// Lists the visible parts of the window in physical pixels from the window's own corner. The list
// is empty in two cases: no geometry is set, or a reveal is being prepared.
std::vector<platform::PhysicalRect> pet_window_region(const PetSurfaceFields& fields) {
  if (!fields.geometry) return {};
  const std::int64_t m = fields.geometry->canvas_margin;
  const std::int64_t w = fields.geometry->pet_width, h = fields.geometry->pet_height;
  auto rect = [](std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom) {
    return platform::PhysicalRect{sat_i32(left), sat_i32(top), sat_u32(right - left), sat_u32(bottom - top)};
  };
  const auto figure = rect(m, m, m + w, m + h);
  // The scale is recovered from the margin, 120 being its logical size here. A margin of 180 means
  // scale 1.5 and a handle of 48 by 84, the size dock_pet_after_drag gets from the monitor's
  // scale.
  const std::int64_t hw = std::max<std::int32_t>(round_to_i32(static_cast<double>(m) / 120.0 * 32), 0);
  const std::int64_t hh = std::max<std::int32_t>(round_to_i32(static_cast<double>(m) / 120.0 * 56), 0);
  const std::int64_t hx = fields.handle_position ? fields.handle_position->x : m;
  const std::int64_t hy = fields.handle_position ? fields.handle_position->y : m;
  const auto handle = rect(hx, hy, hx + hw, hy + hh);
  const auto& motion = fields.motion;
  // Reveal is tested before the mode, because the mode stays docked until the motion finishes and
  // the handle would otherwise show while the window jumps.
  if (motion && motion->kind == PetMotionKind::reveal)
    return motion->phase == PetMotionPhase::prepare ? std::vector<platform::PhysicalRect>{}
                                                    : std::vector<platform::PhysicalRect>{figure};
  if (fields.mode == PetSurfaceMode::menu) {
    // The menu region is the figure plus one margin on the menu's side. With margin 120 and width
    // 200 it spans 120 to 440 on the right, or 0 to 320 on the left, and both contain the figure
    // at 120 to 320.
    const std::int64_t gx = fields.side == PetSide::right ? m : 0, gy = fields.below ? m : 0;
    return {rect(gx, gy, gx + w + m, gy + h + m)};
  }
  // A docked pet at rest shows only its handle. While a motion runs, figure and handle must both
  // be visible, since one slides into the other's place.
  if (fields.mode == PetSurfaceMode::docked && !motion) return {handle};
  if (motion && fields.handle_position) return {figure, handle};
  return {figure};
}

// Places the figure the inset away from the docked edge and keeps its height where it was, as far
// as the area allows. For an area 1920 wide from 0, width 200 and inset 64, the left side gives 64
// and the right 1720 - 64 = 1656.
PetPoint revealed_pet_position(const PetRect& r, const platform::PhysicalRect& a, PetSide side,
                               std::uint32_t inset) {
  const std::int64_t spare = std::max<std::int64_t>(static_cast<std::int64_t>(a.width) - r.width, 0);
  const std::int64_t candidate = side == PetSide::left ? sat_i32(static_cast<std::int64_t>(a.x) + inset)
                                                       : a.x + std::max<std::int64_t>(spare - inset, 0);
  // With less spare room than the inset the figure stops at the far edge: 40 spare pixels give 40
  // on the left side and 0 on the right. A figure wider than the area starts at the area's left
  // edge.
  const std::int64_t x = std::clamp<std::int64_t>(candidate, a.x, a.x + spare);
  const std::int64_t y_room = std::max<std::int64_t>(static_cast<std::int64_t>(a.height) - r.height, 0);
  const std::int64_t y = std::clamp<std::int64_t>(r.y, a.y, a.y + y_room);
  return {sat_i32(x), sat_i32(y)};
}

// Moves the rectangle but never resizes it, each axis on its own. With extent 1920, size 200 and
// inset 64 the position may run from 64 to 1656, so 1800 becomes 1656.
PetRect clamp_pet_rect_to_work_area(const PetRect& r, const platform::PhysicalRect& a, std::uint32_t inset) {
  auto axis = [inset](std::int64_t pos, std::int64_t size, std::int64_t origin, std::int64_t extent) {
    // The inset shrinks to half the free room when space is short: extent 300 and size 200 leave
    // 50, which centres the figure. A figure larger than the area gets inset 0 and is aligned to
    // the area's origin.
    const std::int64_t i = std::min<std::int64_t>(std::max<std::int64_t>(extent - size, 0) / 2, inset);
    const std::int64_t low = std::min<std::int64_t>(origin + i, kI32Max);
    const std::int64_t high =
        low + std::max<std::int64_t>(std::max<std::int64_t>(extent - 2 * i, 0) - size, 0);
    return sat_i32(pos < low ? low : std::min(pos, high));
  };
  return {axis(r.x, r.width, a.x, a.width), axis(r.y, r.height, a.y, a.height), r.width, r.height};
}

// Chooses the monitor that shows most of the figure, then makes sure the figure lies inside that
// monitor's work area. Only an empty monitor list gives no result.
std::optional<PetRect> pet_rect_on_visible_monitor(const PetRect& figure,
                                                   const std::vector<platform::Monitor>& monitors,
                                                   std::size_t primary) {
  if (monitors.empty()) return std::nullopt;
  auto overlap = [&figure](const platform::PhysicalRect& m) {
    const std::int64_t w = std::min(right_of(figure), static_cast<std::int64_t>(m.x) + m.width) -
                           std::max<std::int64_t>(figure.x, m.x);
    const std::int64_t h = std::min(bottom_of(figure), static_cast<std::int64_t>(m.y) + m.height) -
                           std::max<std::int64_t>(figure.y, m.y);
    // Both sides must be positive: for a monitor that is apart in both directions, two negative
    // lengths would multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
  };
  // The primary monitor serves when none overlaps the figure, and the first one when the primary
  // index is out of range. On equal areas the earlier monitor is kept.
  const platform::Monitor* chosen = &monitors[primary < monitors.size() ? primary : 0];
  std::int64_t best = 0;
  for (const auto& monitor : monitors)
    if (const std::int64_t area = overlap(monitor.bounds); area > best) {
      best = area;
      chosen = &monitor;
    }
  const auto& a = chosen->work_area;
  // Overlap was measured on the full bounds, but the fit is tested on the work area, so a figure
  // reaching outside the work area is moved as well.
  const bool whole = figure.x >= a.x && figure.y >= a.y &&
                     right_of(figure) <= static_cast<std::int64_t>(a.x) + a.width &&
                     bottom_of(figure) <= static_cast<std::int64_t>(a.y) + a.height;
  if (whole) return figure;
  return clamp_pet_rect_to_work_area(figure, a, 0);
}

// Turns physical pixels into the page's logical lengths by dividing by the scale, which must not
// be zero: 300 pixels at 1.5 give 200. The motion and layout keys are present in every snapshot,
// as null when there is nothing to tell.
json pet_surface_snapshot(const PetSurfaceFields& fields, double s, const PetRect& bounds) {
  // While restore_rect is set it holds the full figure, so its size is preferred to the bounds
  // passed in.
  const PetRect size = fields.restore_rect.value_or(bounds);
  json out = json::object();
  out["revision"] = fields.revision;
  out["mode"] = pet_surface_mode_name(fields.mode);
  out["side"] = pet_side_name(fields.side);
  out["petWidth"] = length(size.width / s);
  out["petHeight"] = length(size.height / s);
  out["below"] = fields.below;
  if (const auto& m = fields.motion) {
    // Both coordinates become double before the subtraction, since the difference of two 32-bit
    // values can overflow.
    auto offset = [s](std::int32_t a, std::int32_t b) {
      return length((static_cast<double>(a) - static_cast<double>(b)) / s);
    };
    json motion = json::object();
    motion["kind"] = pet_motion_kind_name(m->kind);
    motion["phase"] = pet_motion_phase_name(m->phase);
    motion["durationMs"] = m->duration_ms;
    motion["fromWidth"] = length(m->start.width / s);
    motion["fromHeight"] = length(m->start.height / s);
    motion["canvasWidth"] = length(m->canvas.width / s);
    motion["canvasHeight"] = length(m->canvas.height / s);
    motion["targetWidth"] = length(m->target.width / s);
    motion["targetHeight"] = length(m->target.height / s);
    motion["petStartX"] = offset(m->pet.x, m->start.x);
    motion["petStartY"] = offset(m->pet.y, m->start.y);
    motion["petCanvasX"] = offset(m->pet.x, m->canvas.x);
    motion["petCanvasY"] = offset(m->pet.y, m->canvas.y);
    motion["petTargetX"] = offset(m->pet.x, m->target.x);
    motion["petTargetY"] = offset(m->pet.y, m->target.y);
    motion["handleStartX"] = offset(m->handle.x, m->start.x);
    motion["handleStartY"] = offset(m->handle.y, m->start.y);
    motion["handleCanvasX"] = offset(m->handle.x, m->canvas.x);
    motion["handleCanvasY"] = offset(m->handle.y, m->canvas.y);
    motion["handleTargetX"] = offset(m->handle.x, m->target.x);
    motion["handleTargetY"] = offset(m->handle.y, m->target.y);
    // Distance between the centres of handle and figure. A figure at 100 with width 200 and a
    // handle at 0 with width 32 have centres 200 and 16: (32 - 200) * 0.5 + (0 - 100) = -184.
    auto slide = [s](double handle_size, double pet_size, double handle_pos, double pet_pos) {
      return length(((handle_size - pet_size) * 0.5 + (handle_pos - pet_pos)) / s);
    };
    motion["slideX"] = slide(m->handle.width, m->pet.width, m->handle.x, m->pet.x);
    motion["slideY"] = slide(m->handle.height, m->pet.height, m->handle.y, m->pet.y);
    out["motion"] = std::move(motion);
  } else {
    out["motion"] = nullptr;
  }
  if (fields.geometry) {
    const double margin = fields.geometry->canvas_margin / s;
    json layout = json::object();
    layout["petX"] = length(margin);
    layout["petY"] = length(margin);
    layout["handleX"] = length(fields.handle_position ? fields.handle_position->x / s : margin);
    layout["handleY"] = length(fields.handle_position ? fields.handle_position->y / s : margin);
    // The margin is already logical here, so a margin of 120 puts a left or upper menu at 0,
    // matching the region in pet_window_region.
    layout["menuX"] = length(fields.side == PetSide::right ? margin : margin - 120);
    layout["menuY"] = length(fields.below ? margin : margin - 120);
    out["layout"] = std::move(layout);
  } else {
    out["layout"] = nullptr;
  }
  return out;
}

}  // namespace tavolet::surfaces
