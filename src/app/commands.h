// The application's command bodies: every subsystem's registration, in one list that the program and the
// command-by-window test share.
#pragma once

#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::app {

// Registers the bodies of every subsystem that has landed. A name registered twice is a fault of the build;
// the program stops its start-up on it. A new subsystem adds its register_<area>_commands here.
core::Status register_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::app
