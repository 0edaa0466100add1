// The start-up flags: `ready` opens the command gate; the activation flags carry a pending request to bring
// the workbench forward (set by a launch or a second launch, taken by the activation task).
#pragma once

#include <span>
#include <string>

#include <mutex>

namespace tavolet::shell {

struct StartupFlags {
  bool ready = false;
  bool activation_requested = true;
  bool recover_pet_on_activation = false;
};

class StartupState {
 public:
  // activation_requested starts true unless some argument, the program path included, is "--from-autostart".
  explicit StartupState(std::span<const std::string> arguments = {});

  bool ready();
  void mark_ready();
  // A second launch that asks for activation: sets the request and remembers whether start-up had finished.
  void request_activation();
  // Takes the pending request once start-up is ready and clears both flags; nothing before ready.
  struct Activation {
    bool requested = false;
    bool recover_pet = false;
  };
  Activation take_activation();
  StartupFlags snapshot();

 private:
  // A plain mutex rather than a Guarded: this lock has no failure answer, every user reads and writes through
  // it, and it is held only for the flags themselves.
  std::mutex mutex_;
  StartupFlags flags_;
};

bool launched_from_autostart(std::span<const std::string> arguments);

}  // namespace tavolet::shell
