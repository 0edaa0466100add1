// What a diagnostic can read of a window by its native handle from any thread, without the UI thread (which
// may be the one that hangs): visibility, minimised state, screen rectangle, window region and display
// affinity. Queries that fail leave their values at zero.
#pragma once

#include <cstdint>

#include "platform/geometry.h"

namespace tavolet::platform {

struct WindowEdges {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const WindowEdges&) const = default;
};

// 0: an error or no region, 1: an empty region, 2: one rectangle, 3: several.
enum class RegionKind : std::uint8_t { none = 0, empty = 1, simple = 2, complex = 3 };

struct WindowProbeReport {
  bool visible = false;
  bool minimized = false;
  WindowEdges rect;
  RegionKind region = RegionKind::none;
  WindowEdges region_box;  // zero without a region
  std::uint32_t affinity = 0;
  bool operator==(const WindowProbeReport&) const = default;
};

class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  virtual WindowProbeReport probe(NativeWindow window) const = 0;
};

}  // namespace tavolet::platform
