// Meeting recording's commands and start-up steps.
#pragma once

#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::meeting {

core::Status register_meeting_commands(shell::CommandRegistry& registry);
// Opens MeetingRecordingState between the voice store and the pending audio drop (recovering what an
// interrupted recording left and emptying the temporary transcription folder) and registers it.
void add_meeting_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::meeting
