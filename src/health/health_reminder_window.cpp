/*
 * Places the health reminder card beside the pet, and shows, hides and clears it. The layout
 * functions are pure rectangle arithmetic; health_reminder_ready runs them on the UI thread, sizes
 * and moves the window, and then shows it. The messages and their revision sit behind one lock,
 * and the ready and dismiss commands compare the caller's revision with the stored one, so a late
 * call about a replaced reminder has no effect on it. Dismissal and the system's close clear the
 * messages and raise the revision only after the hide has worked.
 */
#include "health/health_reminder_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "health/health_timer.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/window_ops.h"

namespace tavolet::health {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;

namespace {

// Turns a logical length into physical pixels, capped at the work area: 420 at scale 1.5 gives
// 630, or 600 if the limit is 600. A scale that is zero, negative or not finite gives 0.
std::uint32_t scaled_length(std::uint32_t logical, double scale, std::uint32_t limit) {
  const double scaled = std::round(static_cast<double>(logical) * scale);  // halves away from zero
  std::uint32_t length = 0;
  // The range is tested before the cast because converting a double that does not fit the integer
  // type is undefined behaviour.
  if (std::isfinite(scaled) && scaled > 0)
    length = scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                 ? std::numeric_limits<std::uint32_t>::max()
                 : static_cast<std::uint32_t>(scaled);
  return std::min(length, limit);
}

// std::clamp needs low <= high. When the upper bound falls below the lower one, the lower wins:
// low 0 and high -50 give 0.
std::int32_t clamp_coordinate(std::int64_t value, std::int64_t low, std::int64_t high) {
  return static_cast<std::int32_t>(std::clamp(value, low, std::max(low, high)));
}

// health_reminder_ready recognises this outcome by comparing the text, and answers null instead of
// passing it on as an error.
constexpr const char* kNoRoom = "no_room_beside_workbench";

// The workbench's frame while it is on screen (shown and not minimized).
std::optional<platform::PhysicalRect> shown_workbench_bounds(platform::WindowHost& windows) {
  if (!windows.has_window(platform::kWorkbenchLabel)) return std::nullopt;
  auto visible = windows.is_visible(platform::kWorkbenchLabel);
  auto minimized = windows.is_minimized(platform::kWorkbenchLabel);
  // A query that fails counts as "not on screen", so the card then keeps its plain place beside
  // the pet.
  if (!visible || !*visible || !minimized || *minimized) return std::nullopt;
  auto bounds = windows.outer_bounds(platform::kWorkbenchLabel);
  if (!bounds) return std::nullopt;
  return *bounds;
}

Status show_reminder_window(shell::AppContext& app) {
  return surfaces::on_ui_thread(app,
                                [&app] { return surfaces::show_window_passive(app, kHealthReminderLabel); });
}

}  // namespace

platform::PhysicalRect layout_health_reminder(double scale, const platform::PhysicalRect& work_area,
                                              const platform::PhysicalRect& pet) {
  const std::uint32_t width = scaled_length(kReminderLogicalWidth, scale, work_area.width);
  const std::uint32_t height = scaled_length(kReminderLogicalHeight, scale, work_area.height);
  // With scale 1 and the pet at (1500, 800), x is 1500 - 420 - 16 = 1064 and y is 800 - 360 + 80 =
  // 520. With the pet at x = 100 the result is -336, which the clamp moves to the work area's left
  // edge. The sums are 64-bit, so coordinates near the 32-bit limits do not wrap.
  const std::int64_t x = static_cast<std::int64_t>(pet.x) - width - kReminderGapPx;
  const std::int64_t y = static_cast<std::int64_t>(pet.y) - height + kReminderDropPx;
  return {
      clamp_coordinate(x, work_area.x, static_cast<std::int64_t>(work_area.x) + work_area.width - width),
      clamp_coordinate(y, work_area.y, static_cast<std::int64_t>(work_area.y) + work_area.height - height),
      width, height};
}

std::optional<platform::PhysicalRect> keep_clear_of_workbench(const platform::PhysicalRect& card,
                                                              const platform::PhysicalRect& work_area,
                                                              const platform::PhysicalRect& workbench) {
  const auto left = [](const platform::PhysicalRect& r) { return static_cast<std::int64_t>(r.x); };
  const auto right = [](const platform::PhysicalRect& r) { return static_cast<std::int64_t>(r.x) + r.width; };
  const auto top = [](const platform::PhysicalRect& r) { return static_cast<std::int64_t>(r.y); };
  const auto bottom = [](const platform::PhysicalRect& r) {
    return static_cast<std::int64_t>(r.y) + r.height;
  };
  // The comparisons are strict, so rectangles that only share an edge do not overlap.
  const bool overlaps = left(card) < right(workbench) && left(workbench) < right(card) &&
                        top(card) < bottom(workbench) && top(workbench) < bottom(card);
  if (!overlaps) return card;
  platform::PhysicalRect moved = card;
  // Only x changes; the height on screen stays. A workbench from 900 to 1900 puts a 420-wide card
  // at 900 - 420 - 16 = 464. One from 400 to 1400 would need -36, so in a work area from 0 to 1920
  // the card goes right, to 1416, and ends at 1836.
  const std::int64_t before = left(workbench) - card.width - kReminderGapPx;
  if (before >= left(work_area)) {
    moved.x = static_cast<std::int32_t>(before);
    return moved;
  }
  const std::int64_t after = right(workbench) + kReminderGapPx;
  if (after + card.width <= right(work_area)) {
    moved.x = static_cast<std::int32_t>(after);
    return moved;
  }
  return std::nullopt;
}

// Asked of the window host from the calling thread: the desktop's host answers these two without a hop
// to the UI thread, which the health timer would otherwise wake several times a second.
bool window_exists(shell::AppContext& app, std::string_view label) {
  return surfaces::window_host(app).has_window(label);
}

Result<bool> window_visibility(shell::AppContext& app, std::string_view label) {
  auto& windows = surfaces::window_host(app);
  // A missing window is an error rather than `false`, so callers can tell it from a hidden one.
  if (!windows.has_window(label)) return fail("window_missing");
  return windows.is_visible(label);
}

Status hide_reminder_window(shell::AppContext& app) {
  return surfaces::on_ui_thread(app,
                                [&app] { return surfaces::hide_window_passive(app, kHealthReminderLabel); });
}

Result<json> get_health_reminder(HealthReminderState& state) {
  auto guard = TRY(state.fields.lock());
  return health_reminder_notice(*guard);
}

// Answers null whether the card was shown or there was nothing to show: reminders not allowed, an
// old revision, no messages or no room. Errors are left for steps that failed.
Result<json> health_reminder_ready(shell::AppContext& app, HealthReminderState& state,
                                   std::uint64_t revision) {
  if (!health_reminder_allowed(app)) return json(nullptr);
  {
    // The inner block ends the guard before the work moves to the UI thread.
    auto guard = TRY(state.fields.lock());
    if (guard->revision != revision || guard->messages.empty()) return json(nullptr);
  }
  // The layout runs without the lock; the revision is checked again before the window is shown.
  auto placed = surfaces::on_ui_thread(app, [&app]() -> Status {
    auto& windows = surfaces::window_host(app);
    if (!windows.has_window(kPetLabel)) return fail("pet_window_missing");
    auto monitor = windows.current_monitor(kPetLabel);
    if (!monitor) return fail("pet_monitor_missing");
    const auto pet = TRY(surfaces::read_pet_geometry(app));
    // Scale and work area both come from the monitor the pet is on, so the card lands on that same
    // monitor.
    auto rect = layout_health_reminder(monitor->scale_factor, monitor->work_area,
                                       {pet.x, pet.y, pet.width, pet.height});
    // The workbench sits beside the pet too; the card never covers the form the user works in.
    if (auto workbench = shown_workbench_bounds(windows)) {
      auto clear = keep_clear_of_workbench(rect, monitor->work_area, *workbench);
      if (!clear) return fail(kNoRoom);
      rect = *clear;
    }
    if (!windows.set_inner_size(kHealthReminderLabel, {rect.width, rect.height}))
      return fail("health_reminder_layout_failed");
    if (!windows.set_outer_position(kHealthReminderLabel, {rect.x, rect.y}))
      return fail("health_reminder_layout_failed");
    return core::ok();
  });
  if (!placed && placed.error().text() == kNoRoom) return json(nullptr);  // pending until the workbench goes
  TRY(placed);
  auto guard = TRY(state.fields.lock());
  // The reminder may have been dismissed, replaced or switched off during the layout. The lock is
  // held through the show, so a dismissal cannot slip in between this check and the window
  // appearing.
  if (guard->revision == revision && !guard->messages.empty() && health_reminder_allowed(app)) {
    if (!show_reminder_window(app)) return fail("health_reminder_show_failed");
  }
  return json(nullptr);
}

// With the state at revision 5, dismissing 4 changes nothing and answers the current notice;
// dismissing 5 hides the card, clears it and moves to 6.
Result<json> dismiss_health_reminder(shell::AppContext& app, HealthReminderState& state,
                                     std::uint64_t revision) {
  auto guard = TRY(state.fields.lock());
  if (guard->revision == revision) {
    // Hidden first: if that fails, messages and revision stay as they were and the same dismissal
    // can be tried again.
    if (!hide_reminder_window(app)) return fail("health_reminder_hide_failed");
    guard->messages.clear();
    ++guard->revision;
  }
  return health_reminder_notice(*guard);
}

// Takes no revision, since the close applies to whatever the card holds now. It has no caller to
// report to, so a step that fails just ends it with the messages kept.
void hide_health_reminder_on_close(shell::AppContext& app) {
  auto state = app.find<HealthReminderState>();
  if (!state) return;
  auto guard = state->fields.lock();
  if (!guard) return;
  if (!window_exists(app, kHealthReminderLabel)) return;
  if (!hide_reminder_window(app)) return;
  (*guard)->messages.clear();
  // Makes a ready or dismiss call still carrying the old revision do nothing.
  ++(*guard)->revision;
}

}  // namespace tavolet::health
