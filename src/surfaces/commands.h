// The pet's commands: its surface and motions, its renderer recovery, and its appearance settings; and the
// start-up steps that give the pet its saved size, its place and its canvas margin.
#pragma once

#include "core/error.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::surfaces {

core::Status register_surfaces_commands(shell::CommandRegistry& registry);

// The pet's start-up size and position, PetRendererState and PetSurfaceState at their places in the set-up
// step, and the frame guard that gives the window its margin. Steps already in the hooks are kept.
void add_surfaces_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::surfaces
