/*
 * Turns the image being edited into a window of its own and looks after that window until it is
 * gone. pin_capture claims the capture session, stores the PNG in PinState under the window's
 * label, creates and places the window, starts a watcher, and tears the session down last, so that
 * earlier failures can still return it to the editor. The page then fetches its bytes with
 * get_pinned_image and reports through pinned_image_ready, which makes the window visible.
 * PinState, behind its lock, is what these steps share: a missing entry means the pin is closed,
 * and an entry not ready at the deadline makes watch_pin_ready destroy the window.
 */
#include "capture/pins.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "capture/export.h"
#include "capture/windowing.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::capture {

using core::fail;
using core::ok;
using core::Result;
using core::Status;
using nlohmann::json;

namespace {

constexpr std::string_view kInvalidSession = "invalid_capture_session";

std::uint32_t round_u32(double value) {
  // The negated test also sends NaN to 0, and the upper limit below is checked before the cast,
  // since an out-of-range conversion is undefined.
  if (!(value > 0)) return 0;
  const double rounded = std::round(value);
  return rounded >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(rounded);
}

std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Destroys the window and forgets its image: the destruction event does the same on the desktop, and
// forgetting twice is harmless.
Status destroy_pin_window(shell::AppContext& app, std::string_view label) {
  auto destroyed = app.platform().windows->destroy_window(label);
  // Runs whether or not the destruction worked, so the image is released either way; the caller
  // still gets the window's own result.
  if (auto pins = app.find<PinState>()) forget_pin(*pins, label);
  return destroyed;
}

// The label comes from the session id, so a session can have one pin at a time. The test and the
// insertion share one lock, which keeps two simultaneous calls from both passing the test.
Status insert_pin(PinState& pins, const std::string& label, PngBytes png) {
  auto guard = TRY(pins.pins.lock());
  if (guard->contains(label)) return fail("pin_already_exists");
  guard->emplace(label, PinnedImage{std::move(png), false});
  return ok();
}

Status create_pin_window(shell::AppContext& app, const std::string& label, const PinPlacement& place) {
  platform::WindowSpec spec;
  spec.label = label;
  spec.title = std::string(kPinTitle);
  // The placement is in physical pixels but these fields are logical, so on a scaled monitor this
  // size is provisional; pin_capture sets the physical size and position right after the creation.
  spec.logical_width = std::max<std::uint32_t>(place.width, 1);
  spec.logical_height = std::max<std::uint32_t>(place.height, 1);
  spec.logical_min_size = platform::PhysicalSize{120, 80};
  spec.resizable = true;
  spec.focusable = true;
  spec.transparent = true;
  spec.page = "index.html";
  return app.platform().windows->create_window(spec);
}

}  // namespace

// Example: a 3000 x 1000 image on a 1920 x 1080 monitor at (0, 0) has a box of 1152 x 648. The
// factors are 0.384 and 0.648, the smaller wins, and the window becomes 1152 x 384 at (384, 348).
PinPlacement pin_window_placement(std::uint32_t image_width, std::uint32_t image_height,
                                  const platform::PhysicalRect& monitor) {
  // A zero dimension counts as 1, which keeps the divisions below defined.
  const double bw = std::max<std::uint32_t>(image_width, 1);
  const double bh = std::max<std::uint32_t>(image_height, 1);
  const double W = monitor.width, H = monitor.height;
  double scale = std::min(std::max(0.6 * W, 160.0) / bw, std::max(0.6 * H, 120.0) / bh);
  // Small images are never enlarged to fill the box.
  scale = std::min(scale, 1.0);
  PinPlacement out;
  // The minimum applies to each side separately, so a very flat image loses its proportions: 4000
  // x 10 on a 1920 x 1080 monitor scales to 1152 x 3 and gets a window of 1152 x 60.
  out.width = std::max<std::uint32_t>(round_u32(bw * scale), 80);
  out.height = std::max<std::uint32_t>(round_u32(bh * scale), 60);
  // Signed 64-bit differences cut off at 0: a window larger than the monitor gets no offset, where
  // an unsigned subtraction would wrap to a huge one.
  const std::int64_t dx = std::max<std::int64_t>(std::int64_t(monitor.width) - out.width, 0);
  const std::int64_t dy = std::max<std::int64_t>(std::int64_t(monitor.height) - out.height, 0);
  out.x = clamp_i32(std::int64_t(monitor.x) + dx / 2);
  out.y = clamp_i32(std::int64_t(monitor.y) + dy / 2);
  return out;
}

// A broken lock and an unknown label both give false, so callers can use it freely on a pin that
// may be gone already.
bool forget_pin(PinState& pins, std::string_view label) {
  auto guard = pins.pins.lock();
  if (!guard) return false;
  auto it = (*guard)->find(label);
  if (it == (*guard)->end()) return false;
  (*guard)->erase(it);
  return true;
}

void forget_destroyed_pin(shell::AppContext& app, std::string_view label) {
  auto pins = app.find<PinState>();
  // False is normal here when close_pinned_image or destroy_pin_window removed the entry before
  // the event arrived.
  const bool removed = pins && forget_pin(*pins, label);
  core::log::debug(kPinModule)
      .kv("target", "pin")
      .kv("action", "destroy_cleanup")
      .kv("status", "success")
      .kv("label", label)
      .kv("removed", removed);
}

Result<bool> pin_capture(shell::AppContext& app, CaptureState& state, std::string_view caller,
                         const shell::Request& request) {
  const auto id = TRY(capture_session_header(request));
  const auto* raw = request.raw();
  if (!raw || raw->empty() || raw->size() > kMaxCapturePngBytes) return fail("invalid_pin_png");
  // The pin outlives the request, so it gets its own copy of the bytes, shared and constant from
  // here on.
  auto png = std::make_shared<const std::vector<std::uint8_t>>(*raw);
  // Read before the session is claimed, so that a failure here can return directly with nothing to
  // restore.
  const auto view = TRY(read_overlay_view(state, caller));
  const platform::PhysicalRect monitor{view.monitor.x, view.monitor.y, view.monitor.width,
                                       view.monitor.height};
  const auto [max_width, max_height] = TRY(begin_capture_export(state, id, caller));
  const std::string label = std::string(kPinLabelPrefix) + id;

  // Failures between claiming the session and taking it go through this helper; a plain TRY there
  // would leave the editor without its session.
  auto failed = [&](const core::Error& error) -> Result<bool> {
    // The session returns to the editor when it is still there; a gone one has nothing to restore.
    static_cast<void>(restore_capture_editing(state, id));
    core::log::error(kPinModule)
        .kv("target", "pin")
        .kv("action", "create")
        .kv("status", "error")
        .kv("session_id", id)
        .kv("detail", error);
    return fail(error);
  };

  // Only the size is kept of the decoded image.
  auto size = [&]() -> Result<std::pair<std::uint32_t, std::uint32_t>> {
    // TRY inside this lambda returns from the lambda and not from pin_capture, so a decoding error
    // still reaches the restoring helper, as does an exception.
    try {
      auto decoded = TRY(decode_capture_png(*png, max_width, max_height));
      return std::pair{decoded.width, decoded.height};
    } catch (const std::exception& error) {
      return fail("pin_validation_failed", error.what());
    }
  }();
  if (!size) return failed(size.error());
  const auto [w, h] = *size;
  const auto place = pin_window_placement(w, h, monitor);

  auto pins = app.find<PinState>();
  if (!pins) return failed(core::Error("pin_state_poisoned"));
  // Stored before the window exists, because its page may ask for the image as soon as it loads
  // and would otherwise get "invalid_pin_window". When the label is taken, the entry belongs to an
  // earlier pin and is left alone.
  if (auto inserted = insert_pin(*pins, label, png); !inserted) return failed(inserted.error());
  if (auto created = create_pin_window(app, label, place); !created) {
    // There is no window to destroy yet, so dropping the entry is enough.
    forget_pin(*pins, label);
    return failed(created.error());
  }
  auto& windows = *app.platform().windows;
  auto placed = [&]() -> Status {
    TRY(windows.set_inner_size(label, {place.width, place.height}));
    TRY(windows.set_outer_position(label, {place.x, place.y}));
    return ok();
  }();
  if (!placed) {
    core::ignore_error(destroy_pin_window(app, label), "the pin failed already");
    return failed(placed.error());
  }
  {
    shell::AppContext* context = &app;
    // Counted from now, not from the moment the thread starts. If the pin is destroyed further
    // down, the watcher finds no entry at the deadline and does nothing.
    const auto deadline = app.clock().now() + kPinReadyTimeout;
    app.spawn_blocking([context, label, deadline] { watch_pin_ready(*context, label, deadline); });
  }
  // Taken once the pin's window stands. If the session is gone by now, the finished pin is
  // withdrawn again, so the command does not fail and leave a window behind.
  auto taken = take_capture_session(state, id, true);
  if (!taken) {
    core::ignore_error(destroy_pin_window(app, label), "the capture ended meanwhile");
    static_cast<void>(restore_capture_editing(state, id));
    return fail(std::string(kInvalidSession));
  }
  teardown_capture(app, std::move(taken->session));
  taken->tearing_down.clear();
  core::log::info(kPinModule)
      .kv("target", "pin")
      .kv("action", "create")
      .kv("status", "success")
      .kv("session_id", id)
      .kv("width", w)
      .kv("height", h);
  return true;
}

Result<std::vector<std::uint8_t>> get_pinned_image(PinState& pins, std::string_view label) {
  PngBytes png;
  {
    auto guard = TRY(pins.pins.lock());
    auto it = guard->find(label);
    if (it == guard->end()) return fail("invalid_pin_window");
    // Only the shared pointer is copied under the lock; the bytes, up to 140 MB, are copied after
    // it is released. The pointer keeps them alive even if the pin is closed in between.
    png = it->second.png;
  }
  core::log::debug(kPinModule)
      .kv("target", "pin")
      .kv("action", "read")
      .kv("status", "success")
      .kv("label", label)
      .kv("bytes", png ? png->size() : 0);
  return png ? *png : std::vector<std::uint8_t>{};
}

Status pinned_image_ready(shell::AppContext& app, PinState& pins, std::string_view label) {
  {
    auto guard = TRY(pins.pins.lock());
    auto it = guard->find(label);
    if (it == guard->end()) return fail("invalid_pin_window");
    // Marked before the window is shown, so a watcher whose deadline falls during the calls below
    // leaves the pin alone. The lock ends with this block, and the window calls run without
    // holding up other pins.
    it->second.ready = true;
  }
  auto& windows = *app.platform().windows;
  if (auto shown = windows.show(label); !shown) return fail("pin_show_failed", shown.error().text());
  if (auto focused = windows.focus(label); !focused) return fail("pin_focus_failed", focused.error().text());
  core::log::info(kPinModule)
      .kv("target", "pin")
      .kv("action", "show")
      .kv("status", "success")
      .kv("label", label);
  return ok();
}

Status close_pinned_image(shell::AppContext& app, PinState& pins, std::string_view label) {
  // The image is dropped first and stays dropped even if the destruction fails. An unknown label
  // is not an error at this step; the window call decides the result.
  forget_pin(pins, label);
  core::log::info(kPinModule)
      .kv("target", "pin")
      .kv("action", "close")
      .kv("status", "requested")
      .kv("label", label);
  if (auto destroyed = app.platform().windows->destroy_window(label); !destroyed)
    return fail("pin_close_failed", destroyed.error().text());
  return ok();
}

void watch_pin_ready(shell::AppContext& app, std::string label, core::MonoTime deadline) {
  auto* runtime = app.runtime();
  // A sleep that reports failure ends the watch without touching the pin; without a runtime the
  // empty token never requests a stop.
  if (!app.clock().sleep_until(deadline, runtime ? runtime->stop_token() : std::stop_token{})) return;
  auto pins = app.find<PinState>();
  if (!pins) return;
  bool evict = false;
  std::string_view code;
  {
    auto guard = pins->pins.lock();
    if (!guard) {
      // With the lock broken the ready flag cannot be read, so the pin is treated like one that
      // never reported.
      evict = true;
      code = "pin_state_poisoned";
    } else if (auto it = (*guard)->find(label); it != (*guard)->end() && !it->second.ready) {
      evict = true;
      code = "not_ready";
    }
  }
  // A pin that was shown, or closed already, is no fault: only one still waiting for its page is.
  if (!evict) return;
  core::log::error(kPinModule)
      .kv("target", "pin")
      .kv("action", "ready_timeout")
      .kv("status", "error")
      .kv("label", label)
      .kv("code", code);
  // The lock was released with the block above, as it must be: destroy_pin_window calls
  // forget_pin, which takes the same lock.
  if (app.platform().windows->has_window(label))
    core::ignore_error(destroy_pin_window(app, label), "the window may have gone meanwhile");
}

// The pin commands take their label from the calling window and not from an argument, so a page
// reaches its own pin and cannot name another one.
core::Status register_pin_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  TRY(registry.add(
      "pin_capture",
      [](shell::Caller caller, shell::Request request, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<CaptureState> state) -> Result<json> {
        return json(TRY(pin_capture(app, *state, caller.label, request)));
      },
      param::window(), param::request(), param::app(), param::state<CaptureState>()));
  TRY(registry.add(
      "get_pinned_image",
      [](shell::Caller caller, std::shared_ptr<PinState> pins) -> Result<json> {
        // Raw bytes: the bridge sends a binary value as the answer's body.
        return json::binary(TRY(get_pinned_image(*pins, caller.label)));
      },
      param::window(), param::state<PinState>()));
  TRY(registry.add(
      "pinned_image_ready",
      [](shell::Caller caller, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<PinState> pins) { return pinned_image_ready(app, *pins, caller.label); },
      param::window(), param::app(), param::state<PinState>()));
  TRY(registry.add(
      "close_pinned_image",
      [](shell::Caller caller, std::reference_wrapper<shell::AppContext> app,
         std::shared_ptr<PinState> pins) { return close_pinned_image(app, *pins, caller.label); },
      param::window(), param::app(), param::state<PinState>()));
  return ok();
}

}  // namespace tavolet::capture
