// The application's 225 commands: name, owning subsystem and how the dispatcher runs each. The bodies are
// registered by their subsystems; the windows that may call each are fixed by the permission sets.
#pragma once

#include <span>
#include <string_view>

namespace tavolet::shell {

enum class CommandMode {
  kInPlace,  // runs to completion on the UI thread inside the dispatcher
  kSpawned,  // moved into a task on the runtime's blocking pool; the dispatcher returns at once
  kInline,   // resolved and performed by the dispatcher itself, on the UI thread
};

struct CommandSpec {
  std::string_view name;
  int subsystem;  // 1 to 15
  CommandMode mode;
};

std::span<const CommandSpec> command_table();
// Exact, case-sensitive match; null when the name is not a command of the application.
const CommandSpec* find_command(std::string_view name);

}  // namespace tavolet::shell
