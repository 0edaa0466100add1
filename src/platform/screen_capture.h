// The screen as the capture sees it: the monitors with their physical geometry and scale, the pixels of a
// region of the virtual screen, the other programs' windows that a user may pick as a whole, and a flush that
// lets the compositor finish removing what was just hidden. Every operation blocks and may be called from
// any thread but the UI thread; none of them touches a window of the application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavolet::platform {

struct ScreenMonitor {
  // Stable for as long as the monitor layout stays; only its low 32 bits name the monitor to the pages.
  std::uint64_t handle = 0;
  std::int32_t x = 0;  // top-left corner in virtual-screen physical pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;  // physical pixels
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  bool operator==(const ScreenMonitor&) const = default;
};

// Rows top to bottom, each pixel R, G, B, A with A always 255.
struct ScreenImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The top-level window under a point of the virtual screen, as the scrolling capture drives it.
struct PointedWindow {
  std::uint64_t window = 0;
  std::uint32_t pid = 0;  // 0 when the window does not say
  bool own = false;       // one of this program's windows
  bool operator==(const PointedWindow&) const = default;
};

// One top-level window of another program. Each read can fail on its own (the window may go away while it
// is being read), which leaves its field empty.
struct ScreenWindow {
  std::optional<std::string> title;
  bool minimized = false;
  // The visible frame in virtual-screen physical pixels.
  std::optional<std::int32_t> x, y;
  std::optional<std::uint32_t> width, height;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // In the desktop's enumeration order; "monitor_enumeration_failed".
  virtual core::Result<std::vector<ScreenMonitor>> list_monitors() = 0;
  // The pixels of a rectangle of the virtual screen: the fast path, and the slower path the capture falls
  // back to when the fast one fails. Each answers a code of its own on failure.
  virtual core::Result<ScreenImage> grab_direct(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                std::uint32_t height) = 0;
  virtual core::Result<ScreenImage> grab_fallback(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                  std::uint32_t height) = 0;
  // Takes back the pixels of a grab that is done with, for a later grab to write into. Memory a process
  // touches for the first time costs a trap into the kernel a page (on a virtual machine about 12 µs, 24 ms
  // for one 1080p frame), which a reused buffer never pays. A backend that keeps nothing lets them go.
  virtual void recycle(std::vector<std::uint8_t> pixels) { (void)pixels; }
  // Builds ahead what grabs of frames of these sizes (in bytes, one a monitor) need, so that the first
  // capture after it costs what later ones do; what is kept between captures stays at that. A backend that
  // keeps nothing has nothing to build.
  virtual void prepare_grabs(const std::vector<std::size_t>& frame_bytes) { (void)frame_bytes; }
  // Visible top-level windows of other programs that have a class, topmost first;
  // "window_enumeration_failed".
  virtual core::Result<std::vector<ScreenWindow>> list_windows() = 0;
  // Waits until what was drawn or hidden so far has reached the screen.
  virtual core::Status flush() = 0;

  // Driving another program's scroll. The topmost visible top-level window (of any program, this one's
  // included) whose frame holds the point; nullopt when none does. "window_lookup_failed".
  virtual core::Result<std::optional<PointedWindow>> window_at(std::int32_t x, std::int32_t y) = 0;
  // Asks the window manager to bring the window forward; false when it could not be asked.
  virtual bool activate_window(std::uint64_t window) = 0;
  // Turns the wheel down by `notches` (up when negative) for whatever lies under the point, the pointer
  // put back where it was afterwards. "scroll_input_failed".
  virtual core::Status scroll_wheel(std::int32_t x, std::int32_t y, std::int32_t notches) = 0;
};

}  // namespace tavolet::platform
