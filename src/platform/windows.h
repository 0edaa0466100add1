// The application's windows, by label: each holds one web view of the same label showing the embedded front
// end. Sizes and positions are physical pixels unless a name says logical.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mapped_allocator.h"
#include "platform/geometry.h"

namespace tavolet::platform {

// One entry of the window table. Every window is created hidden, undecorated, always on top, out of the
// taskbar and without shadow; the owner places it before showing it.
struct WindowSpec {
  std::string label = {};
  std::string title = {};
  std::uint32_t logical_width = 0;
  std::uint32_t logical_height = 0;
  std::optional<PhysicalSize> logical_min_size = std::nullopt;  // in logical pixels despite the type's name
  bool resizable = false;
  bool focused_at_creation = false;
  bool focusable = true;
  bool transparent = false;
  // A transparent window whose page paints every pixel (the capture overlay over its frozen frame). Where no
  // compositing manager runs its alpha shows nothing (black) and only makes every paint of it a blend by the
  // display server, so there it takes no alpha channel and a black background, which looks the same.
  bool opaque_without_compositor = false;
  // Content that moves over transparent pixels (the pet's figure). Drawn without a compositor, a view lays
  // each change over the last and would keep traces of what moved; such a window is painted afresh once its
  // content settles.
  bool animated = false;
  std::string page = "index.html";
  // Run in the window's main frame before the page's own scripts, on every load (empty: none).
  std::string init_script = {};
  // Files dragged onto the view go to the web view host's file-drop handler, never to the page, and the view
  // never navigates to one (the pet takes audio files this way).
  bool takes_file_drops = false;
  // On every workspace of the desktop, as the pet is and the small windows placed beside it: a switch of
  // workspace never leaves them behind. Any other window opens on the workspace in use when it is shown.
  bool every_workspace = false;
};

enum class WindowEventKind {
  kMoved,
  kResized,
  kCloseRequested,
  kDestroyed,
  kFocused,
  kUnfocused,
  kScaleFactorChanged
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::kMoved;
  std::string label = {};
  PhysicalPoint position = {};  // kMoved
  PhysicalSize size = {};       // kResized
  double scale_factor = 1.0;    // kScaleFactorChanged
};

// A picture the window shows wherever the display paints it before its page has: row by row, each pixel
// 0xFFRRGGBB in the machine's byte order. Megabytes held for a moment, given back as soon as they go.
struct WindowBackdrop {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t, core::MappedAllocator<std::uint32_t>> pixels;
};
using BackdropSource = std::function<std::shared_ptr<const WindowBackdrop>()>;

// What a handler answers for kCloseRequested: true keeps the window open.
using WindowEventHandler = std::function<bool(const WindowEvent&)>;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual core::Status create_window(const WindowSpec& spec) = 0;
  virtual core::Status destroy_window(std::string_view label) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;

  virtual core::Status show(std::string_view label) = 0;
  virtual core::Status hide(std::string_view label) = 0;
  virtual core::Status focus(std::string_view label) = 0;
  // Shown or hidden without activating any window, without a change of z-order, position or size.
  virtual core::Status show_passive(std::string_view label) = 0;
  virtual core::Status hide_passive(std::string_view label) = 0;
  virtual core::Result<bool> is_visible(std::string_view label) const = 0;
  virtual core::Result<bool> is_focused(std::string_view label) const = 0;

  virtual core::Result<PhysicalRect> outer_bounds(std::string_view label) const = 0;
  virtual core::Result<PhysicalRect> inner_bounds(std::string_view label) const = 0;
  virtual core::Status set_outer_position(std::string_view label, PhysicalPoint position) = 0;
  virtual core::Status set_inner_size(std::string_view label, PhysicalSize size) = 0;
  virtual core::Result<double> scale_factor(std::string_view label) const = 0;

  virtual core::Result<bool> is_minimized(std::string_view label) const = 0;
  virtual core::Result<bool> is_maximized(std::string_view label) const = 0;
  virtual core::Status minimize(std::string_view label) = 0;
  virtual core::Status unminimize(std::string_view label) = 0;
  virtual core::Status maximize(std::string_view label) = 0;
  virtual core::Status unmaximize(std::string_view label) = 0;

  virtual core::Status set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual core::Status set_skip_taskbar(std::string_view label, bool skip) = 0;
  virtual core::Status set_focusable(std::string_view label, bool focusable) = 0;
  // The window's input and paint shape as rectangles in window coordinates; nullopt restores the full window.
  virtual core::Status set_shape(std::string_view label, std::optional<std::vector<PhysicalRect>> shape) = 0;
  // Pointer events pass through the window to whatever lies below it (a toast that must not be in the way).
  virtual core::Status set_click_through(std::string_view label, bool through) = 0;
  // For the window's next show, until it is next hidden, the display fills any part of it shown before the
  // page has painted there with this picture, from the window's top-left corner (a capture overlay's dimmed
  // frozen frame: its first paint is then that frame, not the desktop it covers for the 50-110 ms the view
  // takes to put up the first frame of a window, nor the picture a window shown before kept from its last
  // showing). For a window that is shown now the picture is not even asked for. `picture` runs on the
  // calling thread; "window_backdrop_invalid" for an empty picture or one whose pixels do not fill its size.
  virtual core::Status set_backdrop(std::string_view label, const BackdropSource& picture) = 0;
  // A 64 x 64 RGBA image, row by row.
  virtual core::Status set_icon(std::string_view label, std::span<const std::uint8_t> rgba,
                                std::uint32_t width, std::uint32_t height) = 0;
  virtual core::Result<NativeWindow> native_handle(std::string_view label) const = 0;

  virtual core::Result<Monitor> current_monitor(std::string_view label) const = 0;
  virtual core::Result<Monitor> primary_monitor() const = 0;
  virtual core::Result<std::vector<Monitor>> monitors() const = 0;
  virtual core::Result<std::optional<Monitor>> monitor_at(PhysicalPoint point) const = 0;

  // Reloads the window's web view.
  virtual core::Status reload(std::string_view label) = 0;

  // One handler for the events of every window, called on the UI thread.
  virtual void set_event_handler(WindowEventHandler handler) = 0;
};

}  // namespace tavolet::platform
