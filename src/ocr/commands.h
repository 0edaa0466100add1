// The text recognition subsystem's commands and start-up steps: the capture editor's
// "recognize_capture_text" (raw PNG body, header "x-capture-session"), "read_capture_clipboard_text" and
// "copy_text_to_clipboard", and the workbench's "get_local_ocr_status", "install_local_ocr_models" and
// "remove_local_ocr_models". Adding a command also means: its line in shell/command_table.cpp, its
// permission set in shell/permission_sets.cpp, its arguments in tests/app/command_windows_test.cpp and its
// call in the page's api.ts (web/src/capture/ocr/api.ts, web/src/settings/ocr/api.ts).
#pragma once

#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::ocr {

core::Status register_ocr_commands(shell::CommandRegistry& registry);

// LocalOcrState at its step (a failure aborts start-up), registered with the local models, the capture
// teardown's cancel of a session's recognition, and the OCR part of the start-up preparation.
void add_ocr_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::ocr
