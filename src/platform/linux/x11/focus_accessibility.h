// The focused control of a process as the accessibility bus (AT-SPI) reports it. nullopt when no bus
// answers or no control of that process has the focus.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavolet::platform::x11 {

struct FocusedAccessible {
  std::uint32_t process_id = 0;
  std::vector<std::int32_t> id;  // the bytes of the accessible's bus name and object path
  bool is_password = false;
};

std::optional<FocusedAccessible> focused_accessible(std::uint32_t process_id);

}  // namespace tavolet::platform::x11
