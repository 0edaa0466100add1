// The capture subsystem's commands and start-up steps: "start_capture" from the pet and the workbench, the
// overlay pages' "get_capture_overlay_context", "get_capture_snapshot" (the frame's PNG as a raw answer),
// "capture_overlay_ready", "complete_capture" and "cancel_capture", and the pooled pages'
// "capture_pool_initialized" and "capture_pool_reset". Adding a command also means: its line in
// shell/command_table.cpp, its permission set in shell/permission_sets.cpp, its arguments in
// tests/app/command_windows_test.cpp and its call in web/src/capture/api.ts.
#pragma once

#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::capture {

core::Status register_capture_commands(shell::CommandRegistry& registry);

// CaptureState at its step (and the busy probe, the start and the cancel handed to the surfaces),
// CapturePoolState and CaptureResultState at theirs, and the pre-warm after start-up.
void add_capture_startup_steps(shell::StartupHooks& hooks);

// The scrolling capture's three commands, and its state with the stop paths of the shell (both also
// reached through the two above).
core::Status register_scrolling_capture_commands(shell::CommandRegistry& registry);
void add_scrolling_capture_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::capture
