// The recorder commands of the recorder page: devices, system-audio availability, status, start, pause,
// resume and stop. All of them run on the blocking pool, since each may wait on the session lock that a
// stop holds while the writer finishes, syncs, saves and scans.
#pragma once

#include <memory>

#include "core/error.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
}  // namespace tavolet::shell

namespace tavolet::meeting {

struct MeetingRecordingState;

core::Status register_recorder_commands(shell::CommandRegistry& registry);

// A capture that fails by itself is wound up on the blocking pool at once, and the workbench is told by
// "meeting-recording-ended", so that no page has to poll for it while the workbench is closed.
void wind_up_failed_captures_natively(shell::AppContext& app, const std::shared_ptr<MeetingRecordingState>& state);

}  // namespace tavolet::meeting
