// What the desktop tells of the keyboard focus: the active top-level window, its process and program image,
// and the focused control inside it as the accessibility layer reports it. A question may wait on other
// programs for a second or two: ask it from the blocking pool, never from the UI thread or the timer
// thread; a backend keeps its own connections for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/geometry.h"

namespace tavolet::platform {

struct FocusedControl {
  NativeWindow window = 0;
  std::uint32_t process_id = 0;          // of the active window
  std::string image_path;                // full path of that process's program
  std::uint32_t control_process_id = 0;  // of the focused control
  std::vector<std::int32_t> control_id;  // stable identity of the focused control
  bool is_password = false;
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // Failures: "voice_target_not_available" (no active window or no process for it),
  // "voice_target_automation_failed" (the accessibility layer cannot be reached),
  // "voice_target_control_unknown" (no focused control can be read), "voice_target_process_failed" (the
  // program image cannot be read).
  virtual core::Result<FocusedControl> focused_control() const = 0;
};

}  // namespace tavolet::platform
