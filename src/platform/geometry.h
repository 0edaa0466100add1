// Desktop geometry in physical pixels (the unit of the window system), and monitors.
#pragma once

#include <cstdint>
#include <string>

namespace tavolet::platform {

struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
  bool contains(PhysicalPoint p) const {
    return p.x >= x && p.y >= y && static_cast<std::int64_t>(p.x) < static_cast<std::int64_t>(x) + width &&
           static_cast<std::int64_t>(p.y) < static_cast<std::int64_t>(y) + height;
  }
};

struct Monitor {
  std::string name;
  PhysicalRect bounds;
  PhysicalRect work_area;  // the bounds less panels and docks
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// A native window handle as a plain number; 0 is none.
using NativeWindow = std::uint64_t;

}  // namespace tavolet::platform
