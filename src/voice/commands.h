// Voice input's commands and start-up steps. This part holds the store and settings, the speech provider
// profiles, the hotwords and the history panel's commands.
// Adding a command also means: its row in shell/command_table.cpp, its name in the permission sets
// (shell/permission_sets.cpp), its arguments in tests/app/command_windows_test.cpp and its call in
// web/src/voice/api.ts.
#pragma once

#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::voice {

core::Status register_voice_commands(shell::CommandRegistry& registry);

// Opens the voice store at its place among the stores (a failure aborts start-up), manages it at its
// registration step, and prunes the history by the stored retention.
void add_voice_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::voice
