// The workbench behaves like a popup of the pet: once the user has activated it, a click into any other
// window hides it 140 ms later, unless the foreground came back to the workbench (or to a window it owns)
// meanwhile. A generation counter settles the race between a pending dismissal and newer foreground changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/guarded.h"
#include "platform/geometry.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::surfaces {

inline constexpr std::chrono::milliseconds kOutsideDismissDelay{140};
// Owner chains longer than this count as outside.
inline constexpr int kOwnerChainLimit = 32;

struct WorkbenchForegroundFields {
  std::uint64_t generation = 0;
  platform::NativeWindow last_foreground = 0;
  bool armed = false;
  // The foreground was the workbench's own at the last event.
  bool workbench_active = false;
  // One of the program's small windows (the reminder card, a pin, the scroll control...) holding the
  // foreground, and whether the workbench was active when it took it: when that window closes, the window
  // manager hands the foreground to some other window, which is no click of the user's elsewhere.
  platform::NativeWindow own_window = 0;
  std::string own_window_label;
  bool return_to_workbench = false;
};

struct WorkbenchForegroundState {
  core::Guarded<WorkbenchForegroundFields> fields{"workbench_foreground_state_failed"};
};

// Whether the foreground watcher has been started for the workbench; emptied when the window is destroyed.
struct WorkbenchForegroundHook {
  core::Guarded<bool> installed{"workbench_foreground_state_failed"};
};

// On the UI thread, for every present: keeps the workbench off the taskbar and starts the foreground watcher
// once. "workbench_handle_failed", "workbench_foreground_state_failed", "workbench_foreground_hook_failed",
// "workbench_style_not_applied".
core::Status apply_workbench_window_style(shell::AppContext& app);
// The workbench window was destroyed: the watcher stops; the next present starts it again.
void release_workbench_foreground_hook(shell::AppContext& app);

void note_workbench_foreground(shell::AppContext& app, bool armed);
bool foreground_belongs_to_workbench(shell::AppContext& app);
bool claim_outside_dismiss(shell::AppContext& app, std::uint64_t generation);
// The watcher's callback, on the UI thread.
void on_workbench_foreground_event(shell::AppContext& app);
// Waits out the delay off the UI thread, then posts the dismissal.
void outside_dismiss_task(shell::AppContext& app, std::uint64_t generation);
void dismiss_workbench_outside(shell::AppContext& app, std::uint64_t generation);

}  // namespace tavolet::surfaces
