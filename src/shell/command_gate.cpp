#include "shell/command_gate.h"

#include <memory>

#include "shell/command_table.h"
#include "shell/permission_sets.h"
#include "shell/startup_state.h"

namespace tavolet::shell {
namespace {

void answer(Invocation& invocation, Answer value) {
  if (invocation.responder) {
    auto responder = std::move(invocation.responder);
    invocation.responder = nullptr;
    responder(std::move(value));
  }
}

}  // namespace

bool startup_command_gate(AppContext& app, Invocation& invocation) {
  // StartupState is registered before any window exists; a context without it has not started.
  auto startup = app.find<StartupState>();
  if (!startup || !startup->ready()) {
    answer(invocation, std::unexpected(std::string("application_starting")));
    return true;
  }
  return dispatch_command(app, invocation);
}

bool dispatch_command(AppContext& app, Invocation& invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (!spec) return false;
  const CommandHandler* handler = app.commands().find(spec->name);
  if (!handler) return false;
  if (invocation.body_too_large) {
    const auto code = body_bound(spec->name).code;
    answer(invocation, std::unexpected(code.empty() ? invalid_args_message(invocation.command, "body",
                                                                           "larger than the command takes")
                                                    : std::string(code)));
    return true;
  }
  if (invocation.body_error) {
    answer(invocation,
           std::unexpected(invalid_args_message(invocation.command, "body", *invocation.body_error)));
    return true;
  }

  switch (spec->mode) {
    case CommandMode::kInPlace:
    case CommandMode::kInline:
      answer(invocation, (*handler)(app, invocation));
      return true;
    case CommandMode::kSpawned: {
      // The task owns the invocation; nothing of its outcome comes back here. Spawned bodies call services,
      // files and databases for seconds at a time, so they run on the blocking pool: on the fixed pool a
      // few of them would hold every worker and stall the timers and short tasks that share it.
      auto moved = std::make_shared<Invocation>(std::move(invocation));
      invocation.responder = nullptr;
      AppContext* context = &app;
      app.spawn_blocking([context, handler, moved] { answer(*moved, (*handler)(*context, *moved)); });
      return true;
    }
  }
  return false;
}

void handle_invocation(AppContext& app, Invocation invocation) {
  if (!command_admitted(invocation.command, invocation.window_label)) {
    answer(invocation, std::unexpected(not_allowed_message(invocation.command)));
    return;
  }
  if (!startup_command_gate(app, invocation))
    answer(invocation, std::unexpected(not_found_message(invocation.command)));
}

}  // namespace tavolet::shell
