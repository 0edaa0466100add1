// The focused control of a process as the accessibility bus (AT-SPI) reports it.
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

// What the bus says of a process: its focused control; that the process is on the bus but no focused
// control was found (none has the focus, the walk was cut short, a call failed); or that the process is not
// on the bus at all (no bus, or no application of that process on it).
struct AccessibleFocus {
  enum class Kind { not_on_bus, unknown, focused };
  Kind kind = Kind::not_on_bus;
  FocusedAccessible control;
};

AccessibleFocus focused_accessible(std::uint32_t process_id);

}  // namespace tavolet::platform::x11
