/*
 * Fits, shows, completes and hides the workbench window, and keeps its current page with a
 * revision in WorkbenchState. A present first runs checks that can refuse it, then does its window
 * work in one visit to the UI thread, and only afterwards stores or reads the page and notifies
 * it, so a failed show leaves the stored page as it was. The page lock is held only for the read
 * or write itself, not across UI waits or events. Showing and minimising also update the
 * foreground state that popup.cpp uses to decide on an outside dismissal.
 */
#include "surfaces/primary_surface/workbench.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/platform.h"
#include "settings/commands.h"
#include "settings/settings.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/popup.h"
#include "surfaces/primary_surface/window_ops.h"

namespace tavolet::surfaces {
namespace {

using core::fail;
using core::ok;
using core::Result;
using core::Status;
using platform::PhysicalPoint;
using platform::PhysicalRect;
using platform::PhysicalSize;

// text is what page notices carry and what workbench_page_from_text accepts; log_name appears only
// in log lines.
struct PageName {
  WorkbenchPage page;
  std::string_view text;
  std::string_view log_name;
};
// The rows must follow the order of WorkbenchPage, because the name lookups index this table by
// the enum's numeric value. A new page needs its row at the same position, and the array size must
// grow with it.
constexpr std::array<PageName, 8> kPages{{
    {WorkbenchPage::tools, "tools", "Tools"},
    {WorkbenchPage::quick_ai, "quick_ai", "QuickAi"},
    {WorkbenchPage::recorder, "recorder", "Recorder"},
    {WorkbenchPage::settings, "settings", "Settings"},
    {WorkbenchPage::audio_import, "audio_import", "AudioImport"},
    {WorkbenchPage::voice_result, "voice_result", "VoiceResult"},
    {WorkbenchPage::health, "health", "Health"},
    {WorkbenchPage::conversion, "conversion", "Conversion"},
}};

// With crossed bounds std::clamp would be undefined, while this stays usable: for value 50, low
// 100 and high 80, the min gives 50 and the max then gives 100.
std::int64_t clamp64(std::int64_t value, std::int64_t low, std::int64_t high) {
  // The lower bound wins when the bounds cross.
  return std::max(low, std::min(value, high));
}

// Saturates at the 32-bit limits, so a coordinate computed in 64 bits cannot wrap to the opposite
// side.
std::int32_t to_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// Without managed settings there is nothing to resume, which counts as success; otherwise a
// failure stops the caller before it touches the window.
Status resume_recording_if_managed(shell::AppContext& app) {
  if (!app.has<settings::SettingsState>()) return ok();
  return settings::resume_shortcut_recording(app);
}

// Must run on the UI thread; fit_workbench_to_pet and show_on_ui see to that. The page has no
// influence on the geometry and is only logged.
Status fit_on_ui(shell::AppContext& app, WorkbenchPage page) {
  auto& windows = window_host(app);
  const std::string_view wb = kWorkbenchLabel;
  if (!windows.has_window(kPetLabel)) return fail("pet_window_missing");
  if (!windows.has_window(wb)) return fail("workbench_window_missing");
  // A maximised or minimised window keeps its geometry. Answering ok rather than an error lets a
  // present go on to show it.
  if (TRY(windows.is_maximized(wb))) return ok();
  if (TRY(windows.is_minimized(wb))) return ok();
  // Visibility picks both the monitor and the placement rule: a visible window stays on its own
  // monitor, a hidden one opens on the pet's.
  const bool visible = TRY(is_window_visible_passive(app, wb));
  const PhysicalRect work =
      TRY_OR(windows.current_monitor(visible ? wb : kPetLabel), "pet_monitor_missing").work_area;
  const PhysicalRect inner = TRY(windows.inner_bounds(wb));
  const PhysicalRect outer = TRY(windows.outer_bounds(wb));

  // The outer size only ever shrinks to the work area. For outer 1000x900, inner 984x860 and a
  // work area of 1920x800, the target is 1000x800, the frame takes 16x40, and the inner size
  // becomes 984x760.
  const std::uint32_t tw = std::min(outer.width, work.width);
  const std::uint32_t th = std::min(outer.height, work.height);
  // The host sets the inner size, so the frame has to come off the outer target. The floor of 0
  // covers an inner size reported larger than the outer, and the floor of 1 below keeps the
  // unsigned result from wrapping or reaching zero.
  const std::int64_t fw = std::max<std::int64_t>(0, std::int64_t{outer.width} - inner.width);
  const std::int64_t fh = std::max<std::int64_t>(0, std::int64_t{outer.height} - inner.height);
  const auto nw = static_cast<std::uint32_t>(std::max<std::int64_t>(1, std::int64_t{tw} - fw));
  const auto nh = static_cast<std::uint32_t>(std::max<std::int64_t>(1, std::int64_t{th} - fh));

  // The pet's geometry is read even for a visible workbench, which does not use it, so a failed
  // read ends the fit in both cases.
  const PetRect pet = TRY(read_pet_geometry(app));
  const PhysicalPoint target =
      visible ? visible_workbench_position(work, {outer.x, outer.y}, tw, th)
              : hidden_workbench_position(work, {pet.x, pet.y, pet.width, pet.height}, tw, th);

  // The bounds are read afresh before each change, so a window already in place gets no call.
  const PhysicalRect now_outer = TRY(windows.outer_bounds(wb));
  if (PhysicalPoint{now_outer.x, now_outer.y} != target) {
    if (auto set = windows.set_outer_position(wb, target); !set)
      return fail("workbench_position_failed", set.error().text());
  }
  // Read after the move, so the comparison uses the size the window has now and not the one
  // measured before it.
  const PhysicalRect now_inner = TRY(windows.inner_bounds(wb));
  if (PhysicalSize{now_inner.width, now_inner.height} != PhysicalSize{nw, nh}) {
    if (auto set = windows.set_inner_size(wb, {nw, nh}); !set)
      return fail("workbench_size_failed", set.error().text());
  }
  // Compares with the first measurements, so the info line appears only when the fit found
  // something to correct; the debug line below follows every completed fit.
  if (PhysicalSize{inner.width, inner.height} != PhysicalSize{nw, nh} ||
      PhysicalPoint{outer.x, outer.y} != target) {
    core::log::info(kPrimarySurfaceModule)
        .kv("target", "workbench")
        .kv("action", "fit_work_area")
        .kv("old_height", inner.height)
        .kv("height", nh)
        .kv("work_height", work.height)
        .kv("visible", visible);
  }
  core::log::debug(kPrimarySurfaceModule)
      .kv("target", "workbench")
      .kv("action", "layout")
      .kv("page", workbench_page_log_name(page))
      .kv("width", nw)
      .kv("height", nh)
      .kv("x", target.x)
      .kv("y", target.y);
  return ok();
}

// Steps 4 to 11 of a present: everything that touches the window, in one visit to the UI thread.
Status show_on_ui(shell::AppContext& app, WorkbenchPage page, bool activate) {
  auto& windows = window_host(app);
  if (!windows.has_window(kWorkbenchLabel)) return fail("workbench_window_missing");
  // Fitting comes before the show, so a hidden window appears at its final place and size, and a
  // failed fit leaves it hidden.
  TRY(fit_on_ui(app, page));
  if (!windows.set_skip_taskbar(kWorkbenchLabel, true)) return fail("workbench_taskbar_policy_failed");
  if (!windows.set_always_on_top(kWorkbenchLabel, true)) return fail("workbench_topmost_policy_failed");
  TRY(apply_workbench_window_style(app));
  // Must precede the show and the activation. It raises the generation, so a dismissal still
  // waiting from earlier can no longer claim, and records the present foreground window, so an
  // event that reports that same window is not taken for a click elsewhere. A present without
  // activation leaves the dismissal disarmed until the workbench gains the foreground.
  if (app.has<WorkbenchForegroundState>()) note_workbench_foreground(app, activate);
  TRY(show_window_passive(app, kWorkbenchLabel));
  // Already on the UI thread, so the nested dispatch runs in place and does not wait for itself.
  if (activate) TRY(activate_workbench_window(app));
  return ok();
}

}  // namespace

std::string_view workbench_page_text(WorkbenchPage page) {
  return kPages[static_cast<std::size_t>(page)].text;
}

std::string_view workbench_page_log_name(WorkbenchPage page) {
  return kPages[static_cast<std::size_t>(page)].log_name;
}

// The match is exact and case-sensitive: "quick_ai" finds its page, while the log name "QuickAi"
// gives nullopt.
std::optional<WorkbenchPage> workbench_page_from_text(std::string_view text) {
  for (const auto& entry : kPages)
    if (entry.text == text) return entry.page;
  return std::nullopt;
}

nlohmann::json workbench_page_notice(std::uint64_t revision, WorkbenchPage page) {
  nlohmann::ordered_json notice;
  notice["page"] = workbench_page_text(page);
  notice["revision"] = revision;
  // The round trip through text converts the ordered object to the plain json type that the event
  // call takes. Revision 3 on the settings page gives {"page":"settings","revision":3}.
  return nlohmann::json::parse(notice.dump());
}

bool update_in_progress(const shell::AppContext& app) {
  auto neighbours = app.find<WorkbenchNeighbours>();
  return neighbours && neighbours->update_in_progress && neighbours->update_in_progress();
}

Status cancel_active_capture(shell::AppContext& app, std::string_view reason) {
  auto neighbours = app.find<WorkbenchNeighbours>();
  if (!neighbours || !neighbours->cancel_active_capture) return ok();
  return neighbours->cancel_active_capture(reason);
}

// Page and revision are copied under one lock, so the pair belongs together even if another thread
// stores a page right after.
Result<std::pair<std::uint64_t, WorkbenchPage>> read_workbench_page(WorkbenchState& state) {
  auto fields = TRY(state.fields.lock());
  return std::pair{fields->revision, fields->page};
}

Result<std::pair<std::uint64_t, WorkbenchPage>> store_workbench_page(WorkbenchState& state,
                                                                     WorkbenchPage page) {
  auto fields = TRY(state.fields.lock());
  fields->page = page;
  // The revision rises even when the same page is stored again: from 4, storing settings twice
  // gives 5 and then 6, so the second notice still counts as newer.
  fields->revision += 1;
  return std::pair{fields->revision, fields->page};
}

// In a work area of 1920x1080 at the origin, with a pet of 120x120 at (1700, 900) and a window of
// 800x600, x is 1700 - 800 - 12 = 888 and y is 900 + 120 - 600 = 420. With the pet at x 300 the
// left side would give -512, so x becomes 300 + 120 + 12 = 432.
PhysicalPoint hidden_workbench_position(const PhysicalRect& work, const PhysicalRect& pet,
                                        std::uint32_t width, std::uint32_t height) {
  std::int64_t x0 = std::int64_t{pet.x} - width - kWorkbenchPetGap;
  if (x0 < work.x) x0 = std::int64_t{pet.x} + pet.width + kWorkbenchPetGap;
  const std::int64_t y0 = std::int64_t{pet.y} + pet.height - height;
  // The clamp has the last word and may push the window over the pet: in a work area only 1000
  // wide, the 432 above becomes 200. A window larger than the work area is pinned to its left or
  // top edge.
  const std::int64_t x =
      clamp64(x0, work.x, std::max<std::int64_t>(work.x, std::int64_t{work.x} + work.width - width));
  const std::int64_t y =
      clamp64(y0, work.y, std::max<std::int64_t>(work.y, std::int64_t{work.y} + work.height - height));
  return {to_i32(x), to_i32(y)};
}

PhysicalPoint visible_workbench_position(const PhysicalRect& work, PhysicalPoint position,
                                         std::uint32_t width, std::uint32_t height) {
  // For a width of 800 in a work area from 0 to 1920, a position of 1500 moves to 1120 and one of
  // -50 moves to 0. The inner max keeps the upper bound from dropping below the lower one.
  const std::int64_t x = clamp64(
      position.x, work.x, std::int64_t{work.x} + std::max<std::int64_t>(std::int64_t{work.width} - width, 0));
  const std::int64_t y =
      clamp64(position.y, work.y,
              std::int64_t{work.y} + std::max<std::int64_t>(std::int64_t{work.height} - height, 0));
  return {to_i32(x), to_i32(y)};
}

Status fit_workbench_to_pet(shell::AppContext& app, WorkbenchPage page) {
  return on_ui_thread(app, [&app, page] { return fit_on_ui(app, page); });
}

Status notify_workbench_page(shell::AppContext& app, std::uint64_t revision, WorkbenchPage page) {
  return app.events().emit_to_checked(kWorkbenchLabel, kWorkbenchPageEvent,
                                      workbench_page_notice(revision, page));
}

Status emit_to_workbench(shell::AppContext& app, std::string_view event) {
  // The empty name is tested separately, because all_of is true for an empty range.
  const bool valid = !event.empty() && std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
  if (!valid) return fail("event_name_invalid");
  return app.events().emit_to_checked(kWorkbenchLabel, event, nlohmann::json(nullptr));
}

// Success means the focus was requested, not that the workbench now has it. Only a missing window,
// a failed dispatch or a timeout is an error.
Status activate_workbench_window(shell::AppContext& app) {
  return on_ui_thread(
      app,
      [&app]() -> Status {
        auto& windows = window_host(app);
        auto handle = windows.native_handle(kWorkbenchLabel);
        if (!handle || *handle == 0) return fail("workbench_handle_failed");
        // Restored before the focus request; a failed query is treated as not minimised, and the
        // focus is still tried.
        if (auto minimized = windows.is_minimized(kWorkbenchLabel); minimized && *minimized)
          core::ignore_error(windows.unminimize(kWorkbenchLabel), "the focus request below decides");
        // As with a foreground request on any desktop, the window manager may refuse; that is not a failure.
        core::ignore_error(windows.focus(kWorkbenchLabel), "the window manager may refuse");
        return ok();
      },
      "workbench_activation_dispatch_failed", "workbench_activation_timeout");
}

Status present_workbench_page(shell::AppContext& app, WorkbenchPage page, bool store_page, bool activate) {
  // The settings page stays reachable while an update is enforced; other pages are refused before
  // anything changes.
  if (page != WorkbenchPage::settings && update_in_progress(app)) return fail("update_required");
  // A capture that cannot be ended, for instance during an export, stops the present here with its
  // own code and the window untouched.
  TRY(cancel_active_capture(app, "workbench"));
  // A shortcut recording belongs to the settings page, so presenting that page leaves a recording
  // as it is.
  if (page != WorkbenchPage::settings) TRY(resume_recording_if_managed(app));
  TRY(on_ui_thread(
      app, [&app, page, activate] { return show_on_ui(app, page, activate); },
      "workbench_style_dispatch_failed", "workbench_style_timeout", kPresentUiBound));
  auto state = app.find<WorkbenchState>();
  if (!state) return fail("workbench_state_failed");
  // With store_page false the notice repeats the stored page and its revision, which may differ
  // from the page argument used for the layout and the log.
  auto current = TRY(store_page ? store_workbench_page(*state, page) : read_workbench_page(*state));
  // The window is already shown and the page settled, so a lost notice is logged and the present
  // still succeeds.
  if (auto notified = notify_workbench_page(app, current.first, current.second); !notified) {
    core::log::error(kPrimarySurfaceModule)
        .kv("target", "workbench")
        .kv("action", "notify")
        .kv("status", "error")
        .kv("detail", notified.error());
  }
  core::log::info(kPrimarySurfaceModule)
      .kv("target", "workbench")
      .kv("action", "present")
      .kv("status", "success")
      .kv("page", workbench_page_log_name(page))
      .kv("revision", current.first);
  return ok();
}

// Returns to the tools page only if the given page is still the current one. When the recorder
// completes after the user has moved to settings, nothing changes and the answer is ok.
Status complete_workbench_page(shell::AppContext& app, WorkbenchPage page) {
  if (update_in_progress(app)) return fail("update_required");
  auto state = app.find<WorkbenchState>();
  if (!state) return fail("workbench_state_failed");
  std::uint64_t revision = 0;
  {
    // The comparison and the write share one lock, so a page stored by another thread in between
    // cannot be overwritten. The lock ends with the block, before the wait for the UI thread.
    auto fields = TRY(state->fields.lock());
    if (fields->page != page) return ok();
    fields->page = WorkbenchPage::tools;
    revision = ++fields->revision;
  }
  // The state already says tools, so from here a failed fit or notice is only logged, and a failed
  // fit does not hold back the notice.
  if (auto fitted = fit_workbench_to_pet(app, WorkbenchPage::tools); !fitted) {
    core::log::error(kPrimarySurfaceModule)
        .kv("target", "workbench")
        .kv("action", "complete_layout")
        .kv("status", "error")
        .kv("detail", fitted.error());
  }
  if (auto notified = notify_workbench_page(app, revision, WorkbenchPage::tools); !notified) {
    core::log::error(kPrimarySurfaceModule)
        .kv("target", "workbench")
        .kv("action", "complete_notify")
        .kv("status", "error")
        .kv("detail", notified.error());
  }
  core::log::info(kPrimarySurfaceModule)
      .kv("target", "workbench")
      .kv("action", "complete")
      .kv("status", "success")
      .kv("revision", revision);
  return ok();
}

Status hide_workbench(shell::AppContext& app) {
  TRY(resume_recording_if_managed(app));
  auto& windows = window_host(app);
  // The existence check makes hiding a missing workbench a success; hide_window_passive alone
  // would fail with "passive_window_handle_failed".
  const bool exists =
      TRY(on_ui_value(app, [&windows] { return Result<bool>(windows.has_window(kWorkbenchLabel)); }));
  if (exists) {
    TRY(on_ui_thread(app, [&app] { return hide_window_passive(app, kWorkbenchLabel); }));
    // Runs only after the hide succeeded, so a quick AI request is not cancelled while its window
    // is still showing.
    if (auto neighbours = app.find<WorkbenchNeighbours>(); neighbours && neighbours->cancel_quick_ai_on_hide)
      neighbours->cancel_quick_ai_on_hide();
    core::ignore_error(emit_to_workbench(app, kWorkbenchHiddenEvent),
                       "the window is hidden whether or not its page hears of it");
  }
  core::log::debug(kPrimarySurfaceModule)
      .kv("target", "primary_surface")
      .kv("action", "hide_others")
      .kv("status", "success")
      .kv("target_label", "");
  return ok();
}

namespace {

// Closing and minimising both end by hiding the window without moving focus, telling its page and logging
// which of the two it was.
Status hide_workbench_window(shell::AppContext& app, std::string_view window_label, std::string_view action) {
  // The label is copied into the closure, so the queued work does not depend on the caller's
  // string if the wait ends with a timeout.
  TRY(on_ui_thread(app,
                   [&app, label = std::string(window_label)] { return hide_window_passive(app, label); }));
  core::ignore_error(emit_to_workbench(app, kWorkbenchHiddenEvent),
                     "the window is hidden whether or not its page hears of it");
  core::log::info(kPrimarySurfaceModule)
      .kv("target", "workbench")
      .kv("action", action)
      .kv("status", "success");
  return ok();
}

}  // namespace

Status close_workbench_window(shell::AppContext& app, std::string_view window_label) {
  if (window_label != kWorkbenchLabel) return fail("workbench_window_required");
  // An enforced update keeps the window open, and the refusal comes before the recording is
  // touched.
  if (update_in_progress(app)) return fail("update_required");
  TRY(resume_recording_if_managed(app));
  return hide_workbench_window(app, window_label, "hide");
}

Status minimize_workbench(shell::AppContext& app, std::string_view window_label) {
  if (update_in_progress(app)) return fail("update_required");
  TRY(resume_recording_if_managed(app));
  // Disarms and raises the generation before the hide, so a dismissal already waiting cannot
  // claim. If the hide then fails, the workbench stays disarmed until it is next noted as armed,
  // by a foreground event or an activating present.
  if (app.has<WorkbenchForegroundState>()) note_workbench_foreground(app, false);
  return hide_workbench_window(app, window_label, "minimize");
}

// The query and the change share one visit to the UI thread, so no other UI work comes between
// them. fit_on_ui skips a maximised window, so later presents leave it maximised.
Status toggle_workbench_maximize(shell::AppContext& app, std::string_view window_label) {
  return on_ui_thread(app, [&app, label = std::string(window_label)]() -> Status {
    auto& windows = window_host(app);
    if (TRY(windows.is_maximized(label)))
      TRY(windows.unmaximize(label));
    else
      TRY(windows.maximize(label));
    core::log::info(kPrimarySurfaceModule)
        .kv("target", "workbench")
        .kv("action", "toggle_maximize")
        .kv("status", "success");
    return ok();
  });
}

}  // namespace tavolet::surfaces
