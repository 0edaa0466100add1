/*
 * Models a window system as a map of window states by label plus a list of monitors, both guarded
 * by mutex_. Most calls first ask failures_ whether they should fail, then lock, look the window
 * up and read or alter its fields; the simple setters share that path through change(). Events go
 * the other way: deliver() updates the state, then calls the registered handler without the lock.
 * The monitor list is never empty, which the uses of its first entry as the primary monitor depend
 * on.
 */
#include "platform/fake/fake_windows.h"

#include <algorithm>
#include <cmath>

namespace tavolet::platform::fake {

FakeWindowHost::FakeWindowHost() {
  // One monitor from the start, so front() is valid before a test lays out its own; the work area
  // is 40 pixels shorter than the bounds.
  monitors_.push_back(Monitor{"fake-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0});
}

// The caller must hold mutex_, since this does not lock. The pointer goes into the map, whose
// entries stay in place when others come or go, so it holds until this window is erased or the
// lock is released.
core::Result<FakeWindow*> FakeWindowHost::find(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return core::fail("window_not_found", std::string(label));
  return &it->second;
}

core::Result<const FakeWindow*> FakeWindowHost::find(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return core::fail("window_not_found", std::string(label));
  return &it->second;
}

// Runs `fn` under the lock, so `fn` may touch windows_ directly but must not call a public method
// that locks again. It runs at most once, and not at all when the call fails.
core::Status FakeWindowHost::change(std::string_view operation, std::string_view label,
                                    const std::function<void(FakeWindow&)>& fn) {
  // Comes before the lookup, so a failure set by the test wins over "window_not_found".
  TRY(failures_.call(operation, label));
  std::lock_guard lock(mutex_);
  auto* window = TRY(find(label));
  fn(*window);
  return core::ok();
}

core::Status FakeWindowHost::create_window(const WindowSpec& spec) {
  TRY(failures_.call("create_window", spec.label));
  std::lock_guard lock(mutex_);
  // A taken label fails and leaves the existing window as it was.
  if (windows_.contains(spec.label)) return core::fail("window_label_taken", spec.label);
  FakeWindow window;
  window.spec = spec;
  window.scale_factor = monitors_.front().scale_factor;
  // Logical sizes become physical ones at the primary monitor's scale, rounded to the nearest
  // pixel: 333 at 1.25 is 416.25 and becomes 416.
  auto width = static_cast<std::uint32_t>(std::lround(spec.logical_width * window.scale_factor));
  auto height = static_cast<std::uint32_t>(std::lround(spec.logical_height * window.scale_factor));
  // A new window has no frame, so both rectangles are equal, and it starts at the origin, hidden
  // and unfocused.
  window.outer = window.inner = PhysicalRect{0, 0, width, height};
  window.focusable = spec.focusable;
  // Handles count up and are not used again after a window is destroyed; 0 stays free to mean
  // none.
  window.handle = next_handle_++;
  windows_.emplace(spec.label, std::move(window));
  return core::ok();
}

core::Status FakeWindowHost::destroy_window(std::string_view label) {
  TRY(failures_.call("destroy_window", label));
  std::lock_guard lock(mutex_);
  // Leaves early for an unknown label, as erasing the end iterator below would be undefined.
  TRY(find(label));
  windows_.erase(windows_.find(label));
  return core::ok();
}

bool FakeWindowHost::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> FakeWindowHost::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The map keeps its keys sorted, so labels come out in alphabetical order, not in order of
  // creation.
  for (const auto& [label, window] : windows_) out.push_back(label);
  return out;
}

core::Status FakeWindowHost::show(std::string_view label) {
  return change("show", label, [&](FakeWindow& w) {
    w.visible = true;
    // A window that cannot take focus is shown without activation, and the window focused before
    // keeps its focus.
    w.activated_on_last_show = w.focusable;
    if (w.focusable) {
      // The loop clears this window too, so its own flag has to be set afterwards; together they
      // keep at most one window focused.
      for (auto& [other_label, other] : windows_) other.focused = false;
      w.focused = true;
    }
  });
}

core::Status FakeWindowHost::hide(std::string_view label) {
  return change("hide", label, [](FakeWindow& w) {
    w.visible = false;
    // Focus passes to no other window; after this none may be focused until a show, focus or event
    // sets one.
    w.focused = false;
    w.backdrop = nullptr;
  });
}

core::Status FakeWindowHost::focus(std::string_view label) {
  return change("focus", label, [&](FakeWindow& w) {
    // Still a success: the request is accepted and no window's focus changes.
    if (!w.focusable) return;
    for (auto& [other_label, other] : windows_) other.focused = false;
    w.focused = true;
  });
}

core::Status FakeWindowHost::show_passive(std::string_view label) {
  // Unlike show(), touches no focus flag, even for a focusable window.
  return change("show_passive", label, [](FakeWindow& w) {
    w.visible = true;
    w.activated_on_last_show = false;
  });
}

core::Status FakeWindowHost::hide_passive(std::string_view label) {
  // Same effect as hide(), but under its own operation name, so a test can tell the two apart or
  // fail just one.
  return change("hide_passive", label, [](FakeWindow& w) {
    w.visible = false;
    w.focused = false;
    w.backdrop = nullptr;
  });
}

core::Result<bool> FakeWindowHost::is_visible(std::string_view label) const {
  TRY(failures_.call("is_visible", label));
  std::lock_guard lock(mutex_);
  return TRY(find(label))->visible;
}

core::Result<bool> FakeWindowHost::is_focused(std::string_view label) const {
  TRY(failures_.call("is_focused", label));
  std::lock_guard lock(mutex_);
  return TRY(find(label))->focused;
}

core::Result<PhysicalRect> FakeWindowHost::outer_bounds(std::string_view label) const {
  TRY(failures_.call("outer_bounds", label));
  std::lock_guard lock(mutex_);
  return TRY(find(label))->outer;
}

core::Result<PhysicalRect> FakeWindowHost::inner_bounds(std::string_view label) const {
  TRY(failures_.call("inner_bounds", label));
  std::lock_guard lock(mutex_);
  return TRY(find(label))->inner;
}

core::Status FakeWindowHost::set_outer_position(std::string_view label, PhysicalPoint position) {
  return change("set_outer_position", label, [&](FakeWindow& w) {
    // The inner area moves by the same distance as the outer one, so the frame offset is kept.
    // This must precede the new outer position: with outer x 100 and inner x 108, a move to 50
    // adds -50 and gives 58.
    w.inner.x += position.x - w.outer.x;
    w.inner.y += position.y - w.outer.y;
    w.outer.x = position.x;
    w.outer.y = position.y;
  });
}

core::Status FakeWindowHost::set_inner_size(std::string_view label, PhysicalSize size) {
  return change("set_inner_size", label, [&](FakeWindow& w) {
    // Keeps the frame's thickness, which needs the old inner size, so the outer size is worked out
    // first: outer 816 and inner 800 resized to 1000 give 816 - 800 + 1000 = 1016.
    w.outer.width = w.outer.width - w.inner.width + size.width;
    w.outer.height = w.outer.height - w.inner.height + size.height;
    w.inner.width = size.width;
    w.inner.height = size.height;
  });
}

core::Result<double> FakeWindowHost::scale_factor(std::string_view label) const {
  TRY(failures_.call("scale_factor", label));
  std::lock_guard lock(mutex_);
  return TRY(find(label))->scale_factor;
}

core::Result<bool> FakeWindowHost::is_minimized(std::string_view label) const {
  TRY(failures_.call("is_minimized", label));
  std::lock_guard lock(mutex_);
  return TRY(find(label))->minimized;
}

core::Result<bool> FakeWindowHost::is_maximized(std::string_view label) const {
  TRY(failures_.call("is_maximized", label));
  std::lock_guard lock(mutex_);
  return TRY(find(label))->maximized;
}

core::Status FakeWindowHost::minimize(std::string_view label) {
  return change("minimize", label, [](FakeWindow& w) {
    w.minimized = true;
    w.focused = false;
  });
}
core::Status FakeWindowHost::unminimize(std::string_view label) {
  return change("unminimize", label, [](FakeWindow& w) { w.minimized = false; });
}
core::Status FakeWindowHost::maximize(std::string_view label) {
  return change("maximize", label, [](FakeWindow& w) { w.maximized = true; });
}
core::Status FakeWindowHost::unmaximize(std::string_view label) {
  return change("unmaximize", label, [](FakeWindow& w) { w.maximized = false; });
}

core::Status FakeWindowHost::set_always_on_top(std::string_view label, bool on_top) {
  return change("set_always_on_top", label, [&](FakeWindow& w) { w.always_on_top = on_top; });
}
core::Status FakeWindowHost::set_skip_taskbar(std::string_view label, bool skip) {
  return change("set_skip_taskbar", label, [&](FakeWindow& w) { w.skip_taskbar = skip; });
}
core::Status FakeWindowHost::set_focusable(std::string_view label, bool focusable) {
  // Decides what later show() and focus() calls do; the present focus stays as it is.
  return change("set_focusable", label, [&](FakeWindow& w) { w.focusable = focusable; });
}
core::Status FakeWindowHost::set_click_through(std::string_view label, bool through) {
  return change("set_click_through", label, [&](FakeWindow& w) { w.click_through = through; });
}

core::Status FakeWindowHost::set_shape(std::string_view label,
                                       std::optional<std::vector<PhysicalRect>> shape) {
  // Moving out of the captured argument is fine because change() calls the function no more than
  // once.
  return change("set_shape", label, [&](FakeWindow& w) { w.shape = std::move(shape); });
}
core::Status FakeWindowHost::set_backdrop(std::string_view label, const BackdropSource& picture) {
  TRY(failures_.call("set_backdrop", label));
  {
    std::lock_guard lock(mutex_);
    const auto* window = TRY(find(label));
    // A visible window keeps the backdrop it has, and the picture is not even asked for.
    if (window->visible) return core::ok();
  }
  // Called without the lock, so the source may take its time or call back into the host.
  auto made = picture ? picture() : nullptr;
  // There must be exactly one pixel entry per position, so 4 by 3 needs 12. Widening before the
  // multiplication keeps large sizes from wrapping in 32 bits.
  if (!made || made->width == 0 || made->height == 0 ||
      made->pixels.size() != std::size_t(made->width) * made->height)
    return core::fail("window_backdrop_invalid");
  std::lock_guard lock(mutex_);
  // Looked up again because the window may have been destroyed while the lock was free; the
  // earlier pointer must not be reused.
  auto* window = TRY(find(label));
  window->backdrop = std::move(made);
  return core::ok();
}

core::Status FakeWindowHost::set_icon(std::string_view label, std::span<const std::uint8_t> rgba,
                                      std::uint32_t width, std::uint32_t height) {
  // Four bytes per pixel, so 16 by 16 needs 1024. A mismatch returns before change(), hence before
  // failures_ is asked and whether or not the window exists.
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return core::fail("window_icon_size_mismatch");
  return change("set_icon", label, [&](FakeWindow& w) { w.icon.assign(rgba.begin(), rgba.end()); });
}

core::Result<NativeWindow> FakeWindowHost::native_handle(std::string_view label) const {
  TRY(failures_.call("native_handle", label));
  std::lock_guard lock(mutex_);
  auto handle = TRY(find(label))->handle;
  // A window whose handle was dropped fails differently from a missing one, so callers can tell
  // the two cases apart.
  if (handle == 0) return core::fail("native_handle_unavailable", std::string(label));
  return handle;
}

void FakeWindowHost::drop_native_handle(std::string_view label) {
  std::lock_guard lock(mutex_);
  // An unknown label is silently ignored.
  if (auto window = find(label)) (*window)->handle = 0;
}

Monitor FakeWindowHost::monitor_of(const FakeWindow& window) const {
  // Halving before the cast keeps the value within a signed 32-bit integer. A window at x 1800 and
  // 400 wide has its centre at 2000, so it belongs to a monitor starting at 1920 although its left
  // edge lies before that.
  PhysicalPoint centre{window.outer.x + static_cast<std::int32_t>(window.outer.width / 2),
                       window.outer.y + static_cast<std::int32_t>(window.outer.height / 2)};
  // Where monitors overlap, the first in the list wins. The caller holds mutex_.
  for (const auto& monitor : monitors_)
    if (monitor.bounds.contains(centre)) return monitor;
  return monitors_.front();
}

core::Result<Monitor> FakeWindowHost::current_monitor(std::string_view label) const {
  TRY(failures_.call("current_monitor", label));
  std::lock_guard lock(mutex_);
  return monitor_of(*TRY(find(label)));
}

core::Result<Monitor> FakeWindowHost::primary_monitor() const {
  TRY(failures_.call("primary_monitor"));
  std::lock_guard lock(mutex_);
  return monitors_.front();
}

core::Result<std::vector<Monitor>> FakeWindowHost::monitors() const {
  TRY(failures_.call("monitors"));
  std::lock_guard lock(mutex_);
  return monitors_;
}

core::Result<std::optional<Monitor>> FakeWindowHost::monitor_at(PhysicalPoint point) const {
  TRY(failures_.call("monitor_at"));
  std::lock_guard lock(mutex_);
  for (const auto& monitor : monitors_)
    if (monitor.bounds.contains(point)) return std::optional<Monitor>(monitor);
  // A point outside all monitors is a success with an empty value, not a failure. Right and bottom
  // edges are outside: on the default monitor x 1919 is in and 1920 is not.
  return std::optional<Monitor>();
}

core::Status FakeWindowHost::reload(std::string_view label) {
  return change("reload", label, [](FakeWindow& w) { ++w.reloads; });
}

void FakeWindowHost::set_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeWindowHost::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  // An empty list is ignored to keep a primary monitor in place. Existing windows keep their
  // bounds and scale factor; only an event or a setter changes those.
  if (!monitors.empty()) monitors_ = std::move(monitors);
}

bool FakeWindowHost::deliver(WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto window = find(event.label);
    // An event for an unknown label changes no state but still reaches the handler below.
    if (window) {
      FakeWindow& w = **window;
      switch (event.kind) {
        case WindowEventKind::kMoved:
          w.outer.x = event.position.x;
          w.outer.y = event.position.y;
          break;
        case WindowEventKind::kResized:
          w.inner.width = event.size.width;
          w.inner.height = event.size.height;
          break;
        case WindowEventKind::kFocused:
          // Other windows lose focus here without an unfocus event of their own; a test that wants
          // the handler to see one delivers it separately.
          for (auto& [label, other] : windows_) other.focused = false;
          w.focused = true;
          break;
        case WindowEventKind::kUnfocused:
          w.focused = false;
          break;
        case WindowEventKind::kScaleFactorChanged:
          w.scale_factor = event.scale_factor;
          break;
        // Other kinds, a close request among them, alter nothing before the handler has been
        // asked.
        default:
          break;
      }
    }
    handler = handler_;
  }
  // The handler runs unlocked, as it may call back into the host.
  bool prevented = handler ? handler(event) : false;
  if (event.kind == WindowEventKind::kCloseRequested && !prevented) {
    std::lock_guard lock(mutex_);
    // Searches afresh because the handler may already have destroyed the window. Without a handler
    // nothing prevents the close, so the window goes.
    if (auto it = windows_.find(event.label); it != windows_.end()) windows_.erase(it);
  }
  return prevented;
}

// Reads past failures_, so a test can inspect a window even while it makes the host's calls fail.
// The backdrop in the copy is shared with the host, the rest is its own.
std::optional<FakeWindow> FakeWindowHost::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavolet::platform::fake
