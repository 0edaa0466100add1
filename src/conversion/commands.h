// File conversion's commands and start-up steps. The workbench's conversion page reads the state with
// get_conversion_status, chooses files with select_conversion_files, starts and cancels runs with
// run_file_conversion and cancel_file_conversion, opens outputs with open_conversion_result and switches the
// drag gesture with get/set_conversion_gesture_setting.
// Adding a command also means: its line in shell/command_table.cpp, its permission set in
// shell/permission_sets.cpp, and its call in web/src/conversion/api.ts.
#pragma once

#include <memory>

#include "core/error.h"
#include "platform/child_process.h"
#include "platform/drag_to_convert.h"
#include "platform/open_files_dialog.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::conversion {

// The dialog the selection command shows (managed so that tests put a fake in its place).
struct ConversionFileDialog {
  std::shared_ptr<platform::OpenFilesDialog> dialog;
};

core::Status register_conversion_commands(shell::CommandRegistry& registry);

// The conversion state (with the launcher and the dialog given) and the gesture setting at their steps.
void add_conversion_startup_steps(shell::StartupHooks& hooks, std::shared_ptr<platform::OpenFilesDialog> dialog,
                                  std::shared_ptr<platform::ChildLauncher> launcher);

// The donut's desktop (the tracker's readings and the drop layer, either may be null when the desktop
// has none) and the tracker thread, once start-up is ready.
void add_conversion_donut_steps(shell::StartupHooks& hooks, std::shared_ptr<platform::GestureInput> input,
                                std::shared_ptr<platform::DropLayer> layer);
// Stops the tracker thread and detaches the layer's handler, before the states they use go away.
void stop_conversion_donut(shell::AppContext& app);

}  // namespace tavolet::conversion
