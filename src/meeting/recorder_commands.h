// The recorder commands of the recorder page: devices, system-audio availability, status, start, pause,
// resume and stop. All of them run on the blocking pool, since each may wait on the session lock that a
// stop holds while the writer finishes, syncs, saves and scans.
#pragma once

#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::meeting {

core::Status register_recorder_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::meeting
