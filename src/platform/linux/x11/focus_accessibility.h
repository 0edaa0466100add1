// The focused control of a process as the accessibility bus (AT-SPI) reports it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavolet::platform::x11 {

struct FocusedAccessible {
  std::uint32_t process_id = 0;
  std::vector<std::int32_t> id;  // the bytes of the accessible's bus name and object path
  bool is_password = false;
};

// What the bus says of a process: its focused control; that the process is on the bus but no focused
// control was found (none has the focus, the walk was cut short, a call failed); that the process is not
// on the bus at all (no bus, or no application of that process on it); or that the bus is there but did
// not answer in time, so nothing can be said of the process.
struct AccessibleFocus {
  enum class Kind { not_on_bus, unknown, focused, failed };
  Kind kind = Kind::not_on_bus;
  FocusedAccessible control;
};

// The accessibility queries run on a thread of their own, with a main context and a bus connection of
// their own: every query is a synchronous round trip to another program, and our own windows are on the
// same bus, answered by the UI thread. No caller shares libatspi's connection with GTK's bridge in this
// process. `focused` may be called from any thread but the UI thread; it waits at most `answer_bound`.
class AccessibilityWorker {
 public:
  struct Bounds {
    std::chrono::milliseconds call{500};     // one round trip
    std::chrono::milliseconds walk{1500};    // one question, from the bus address to the answer
    std::chrono::milliseconds answer{2000};  // what the caller waits for
  };
  AccessibilityWorker();
  explicit AccessibilityWorker(Bounds bounds);
  ~AccessibilityWorker();
  AccessibilityWorker(const AccessibilityWorker&) = delete;
  AccessibilityWorker& operator=(const AccessibilityWorker&) = delete;

  AccessibleFocus focused(std::uint32_t process_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolet::platform::x11
