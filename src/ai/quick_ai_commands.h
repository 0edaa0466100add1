// Quick AI's place in the program: its set-up step and the bodies of the quick AI page's commands.
#pragma once

#include "ai/quick_ai_export.h"
#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupScope;
}  // namespace tavolet::shell

namespace tavolet::ai {

// The native save dialog of the desktop, managed by whoever owns the platform; without it an export
// answers "quick_ai_export_failed".
struct QuickAiSaveDialog {
  SaveDialog show;
};

// Opens the quick AI store on the scope's database and manages the state, and the account access over the
// account client unless one is managed already. Its error is the database's text.
core::Status open_quick_ai_state(shell::StartupScope& scope);

core::Status register_quick_ai_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::ai
