// An in-memory window system: windows by label with their bounds, visibility, focus, shape and z-order
// flags, monitors that the test lays out, and window events that the test delivers.
#pragma once

#include <map>
#include <mutex>

#include "platform/fake/fake_failures.h"
#include "platform/windows.h"

namespace tavolet::platform::fake {

struct FakeWindow {
  WindowSpec spec;
  PhysicalRect outer;
  PhysicalRect inner;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = true;
  bool skip_taskbar = true;
  bool focusable = true;
  bool activated_on_last_show = false;
  std::optional<std::vector<PhysicalRect>> shape;
  bool click_through = false;
  std::vector<std::uint8_t> icon;
  std::shared_ptr<const WindowBackdrop> backdrop;  // dropped by a hide
  double scale_factor = 1.0;
  int reloads = 0;
  NativeWindow handle = 0;
};

class FakeWindowHost final : public WindowHost {
 public:
  FakeWindowHost();

  core::Status create_window(const WindowSpec& spec) override;
  core::Status destroy_window(std::string_view label) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> labels() const override;

  core::Status show(std::string_view label) override;
  core::Status hide(std::string_view label) override;
  core::Status focus(std::string_view label) override;
  core::Status show_passive(std::string_view label) override;
  core::Status hide_passive(std::string_view label) override;
  core::Result<bool> is_visible(std::string_view label) const override;
  core::Result<bool> is_focused(std::string_view label) const override;

  core::Result<PhysicalRect> outer_bounds(std::string_view label) const override;
  core::Result<PhysicalRect> inner_bounds(std::string_view label) const override;
  core::Status set_outer_position(std::string_view label, PhysicalPoint position) override;
  core::Status set_inner_size(std::string_view label, PhysicalSize size) override;
  core::Result<double> scale_factor(std::string_view label) const override;

  core::Result<bool> is_minimized(std::string_view label) const override;
  core::Result<bool> is_maximized(std::string_view label) const override;
  core::Status minimize(std::string_view label) override;
  core::Status unminimize(std::string_view label) override;
  core::Status maximize(std::string_view label) override;
  core::Status unmaximize(std::string_view label) override;

  core::Status set_always_on_top(std::string_view label, bool on_top) override;
  core::Status set_skip_taskbar(std::string_view label, bool skip) override;
  core::Status set_focusable(std::string_view label, bool focusable) override;
  core::Status set_shape(std::string_view label, std::optional<std::vector<PhysicalRect>> shape) override;
  core::Status set_click_through(std::string_view label, bool through) override;
  core::Status set_backdrop(std::string_view label, const BackdropSource& picture) override;
  core::Status set_icon(std::string_view label, std::span<const std::uint8_t> rgba, std::uint32_t width,
                        std::uint32_t height) override;
  core::Result<NativeWindow> native_handle(std::string_view label) const override;

  core::Result<Monitor> current_monitor(std::string_view label) const override;
  core::Result<Monitor> primary_monitor() const override;
  core::Result<std::vector<Monitor>> monitors() const override;
  core::Result<std::optional<Monitor>> monitor_at(PhysicalPoint point) const override;

  core::Status reload(std::string_view label) override;
  void set_event_handler(WindowEventHandler handler) override;

  // Test side.
  // The first monitor is the primary one. A window's monitor is the one holding its centre, else the primary.
  void set_monitors(std::vector<Monitor> monitors);
  // Delivers an event as the window system would, applying moves, sizes, focus and scale to the window first;
  // answers whether the handler kept a closing window open (a close that is not prevented destroys it).
  bool deliver(WindowEvent event);
  // A copy of the window's state; nullopt when there is none.
  std::optional<FakeWindow> window(std::string_view label) const;
  // Makes native_handle() answer nothing for the window, as a window without a native window does.
  void drop_native_handle(std::string_view label);
  FakeFailures& failures() { return failures_; }
  std::vector<std::string> calls() const { return failures_.calls(); }

 private:
  core::Result<FakeWindow*> find(std::string_view label);
  core::Result<const FakeWindow*> find(std::string_view label) const;
  core::Status change(std::string_view operation, std::string_view label,
                      const std::function<void(FakeWindow&)>& fn);
  Monitor monitor_of(const FakeWindow& window) const;

  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  WindowEventHandler handler_;
  NativeWindow next_handle_ = 0x1000;
  mutable FakeFailures failures_;
};

}  // namespace tavolet::platform::fake
