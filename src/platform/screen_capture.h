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
  // Visible top-level windows of other programs that have a class, topmost first;
  // "window_enumeration_failed".
  virtual core::Result<std::vector<ScreenWindow>> list_windows() = 0;
  // Waits until what was drawn or hidden so far has reached the screen.
  virtual core::Status flush() = 0;
};

}  // namespace tavolet::platform
