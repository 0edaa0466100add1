// The announcements and community commands and their start-up step. The workbench's notices panel calls
// get_public_announcements, get_announcement_image and open_announcement_link; the account section calls
// the contact, message, feedback and deletion commands.
// Adding a command also means: its line in shell/command_table.cpp, its name in the workbench's permission
// set in shell/permission_sets.cpp, and its call in web/src/account/community-api.ts or
// web/src/workbench/announcements-api.ts.
#pragma once

#include "core/error.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::community {

core::Status register_community_commands(shell::CommandRegistry& registry);

// Registers AnnouncementState (with the program's image downloader) at its step and starts the clean-up
// of the catalogue rows of accounts deleted before.
void add_community_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::community
