// Other programs' windows as the launcher sees them, and the start of a program: the top-level windows the
// window manager lists with the process behind each, bringing one to the front, and starting a program of
// its own session with nothing of ours inherited.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavolet::platform {

struct ProgramWindow {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;          // 0: the window names no process
  std::string executable;         // the process's program file; empty when it cannot be read
  std::int64_t session = -1;      // the process's session id; -1 when unknown
  std::int32_t restored_width = 0;
  std::int32_t restored_height = 0;
  bool tool_or_owned = false;     // a dialog, utility or tool window, or one transient for another
  bool visible = false;           // mapped and not hidden (minimised windows are not visible)
  bool minimized = false;
  bool foreground = false;        // the active window
  bool operator==(const ProgramWindow&) const = default;
};

class ProgramWindows {
 public:
  virtual ~ProgramWindows() = default;
  // Every managed top-level window, in the window manager's order; an error when the list cannot be read.
  virtual core::Result<std::vector<ProgramWindow>> list() = 0;
  // Restores a minimised window and asks for it to be active; true once it is, false when it stayed
  // inactive after a bounded wait.
  virtual bool activate(std::uint64_t window) = 0;
  // Marks the window as asking for the user's attention.
  virtual void demand_attention(std::uint64_t window) = 0;
};

class ProgramStarter {
 public:
  virtual ~ProgramStarter() = default;
  // Starts the program without arguments in a session of its own; answers its process id (which is also
  // its session id), or "app_launch_failed".
  virtual core::Result<std::int64_t> start(const std::string& path) = 0;
};

// A desktop whose windows cannot be read: every launch starts the program.
class UnavailableProgramWindows final : public ProgramWindows {
 public:
  core::Result<std::vector<ProgramWindow>> list() override { return core::fail("program_windows_unavailable"); }
  bool activate(std::uint64_t) override { return false; }
  void demand_attention(std::uint64_t) override {}
};

}  // namespace tavolet::platform
