/*
 * Keeps the start-up flags behind one mutex, so readiness, activation requests and their taking
 * each see a consistent set; a request made before mark_ready() waits for the first
 * take_activation() after it.
 */
#include "shell/startup_state.h"

#include <algorithm>

namespace tavolet::shell {

bool launched_from_autostart(std::span<const std::string> arguments) {
  return std::ranges::find(arguments, std::string_view("--from-autostart")) != arguments.end();
}

StartupState::StartupState(std::span<const std::string> arguments) {
  flags_.activation_requested = !launched_from_autostart(arguments);
}

bool StartupState::ready() {
  std::lock_guard lock(mutex_);
  return flags_.ready;
}

void StartupState::mark_ready() {
  std::lock_guard lock(mutex_);
  flags_.ready = true;
}

void StartupState::request_activation() {
  std::lock_guard lock(mutex_);
  flags_.activation_requested = true;
  // Before ready this is false, so an early request brings no pet recovery.
  flags_.recover_pet_on_activation = flags_.ready;
}

StartupState::Activation StartupState::take_activation() {
  std::lock_guard lock(mutex_);
  // Leaves without clearing, so an early request stays pending.
  if (!flags_.ready) return {};
  Activation taken{flags_.activation_requested, flags_.recover_pet_on_activation};
  flags_.activation_requested = false;
  flags_.recover_pet_on_activation = false;
  return taken;
}

StartupFlags StartupState::snapshot() {
  std::lock_guard lock(mutex_);
  return flags_;
}

}  // namespace tavolet::shell
