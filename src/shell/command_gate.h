// The path of every invocation from a page: the permission sets, the start-up gate, then the dispatcher,
// which runs the registered body in the command's mode and answers the page exactly once.
#pragma once

#include "shell/command_registry.h"

namespace tavolet::shell {

// Refuses every invocation with "application_starting" until StartupState is ready, else dispatches.
// Answers whether the invocation was handled.
bool startup_command_gate(AppContext& app, Invocation& invocation);

// Runs the command in its mode. Answers false, without answering the page, when the name is not a command of
// the table or its subsystem has not registered a body.
bool dispatch_command(AppContext& app, Invocation& invocation);

// What the shell does with an invocation from a page: refuses it before the gate when the permission sets do
// not admit it for the calling window ("Command X not allowed by ACL"), then the gate, then answers
// "Command X not found" for one the dispatcher did not handle.
void handle_invocation(AppContext& app, Invocation invocation);

}  // namespace tavolet::shell
