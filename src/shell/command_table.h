// The application's 225 commands: name, owning subsystem, how the dispatcher runs each, and the window check
// its caller must pass. The bodies are registered by their subsystems; the windows that may call each are
// fixed by the permission sets.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tavolet::shell {

enum class CommandMode {
  kInPlace,  // runs to completion on the UI thread inside the dispatcher
  kSpawned,  // moved into a task on the runtime's blocking pool; the dispatcher returns at once
  kInline,   // resolved and performed by the dispatcher itself, on the UI thread
};

// A command's window check: the labels (patterns, see label_matches) its caller must have, and the code that
// refuses any other caller. It is the one window check of the command: the registry makes it after the
// arguments and managed states are resolved and before the body runs, and bodies never repeat it.
struct WindowCheck {
  std::string_view code;
  std::span<const std::string_view> accepted;
  // The pin window must also hold an image; the pin windows' owner checks that part in its body.
  bool requires_pinned_image = false;
  // The body makes the check itself, through check_caller_label, because its subsystem places an earlier
  // refusal of its own before it; the registry then leaves it to the body.
  bool made_by_body = false;
};

struct CommandSpec {
  std::string_view name;
  int subsystem;  // 1 to 15
  CommandMode mode;
  const WindowCheck* window_check = nullptr;  // null: the permission sets alone bind it to windows
};

// The most body a page may send with a command, and the command's own answer to a larger one (empty: the
// shell's invalid-arguments answer). The host stops reading a body as soon as it passes the bound, so a page
// cannot make the program hold more than that. JSON commands take kMaxJsonBodyBytes unless a larger bound is
// listed in command_table.cpp; a command whose arguments may be larger (long texts, images) must be listed
// there with its bound and size code.
struct BodyBound {
  std::size_t max_bytes;
  std::string_view code;
};
inline constexpr std::size_t kMaxJsonBodyBytes = std::size_t{1} << 20;
BodyBound body_bound(std::string_view command);

std::span<const CommandSpec> command_table();
// Exact, case-sensitive match; null when the name is not a command of the application.
const CommandSpec* find_command(std::string_view name);

}  // namespace tavolet::shell
