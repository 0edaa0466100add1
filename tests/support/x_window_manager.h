// A window manager of a test's own, for a session started without one, that takes each step of placing a
// new window only when the test says so: it carries out configure requests as asked and holds a window's
// map request until told to map it. A test thereby puts a program's UI loop between the steps, as a window
// manager starved of the processor on a loaded machine does. Xlib stays out of this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/x_input.h"

struct _XDisplay;

namespace tavolet::test_support::x {

class ScriptedWindowManager {
 public:
  explicit ScriptedWindowManager(const std::string& display);
  ~ScriptedWindowManager();  // hands the root back: later windows are placed by nobody again
  ScriptedWindowManager(const ScriptedWindowManager&) = delete;
  ScriptedWindowManager& operator=(const ScriptedWindowManager&) = delete;

  // False when the display did not open or another client already manages its windows.
  bool ok() const { return x_ != nullptr; }
  // Carries out every configure request that came, and maps every window that asked to be mapped except
  // `held`; answers whether `held` has asked.
  bool serve(std::uint64_t held);
  // The window manager's own placement of a window, which stays as it is (mapped or not).
  void move(std::uint64_t window, Point to);
  void map(std::uint64_t window);
  // Where the window stands on the root window now.
  Point origin(std::uint64_t window) const;

 private:
  _XDisplay* x_ = nullptr;
  std::vector<std::uint64_t> map_requests_;
};

}  // namespace tavolet::test_support::x
