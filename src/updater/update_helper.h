// The update helper: the program's own copy in a staging folder, started with "--pet-apply-update" and the
// job's path. It checks the job and its own identity, waits for the application to end, applies the staged
// files through the update engine, starts the new version with the health-marker variable, and keeps it
// (it confirmed and stayed alive) or rolls the installation back. No window, no log, no instance guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace tavolet::updater {

inline constexpr std::chrono::seconds kParentWait{30};
inline constexpr std::chrono::milliseconds kParentPoll{200};
inline constexpr std::chrono::seconds kHealthWait{90};
inline constexpr std::chrono::milliseconds kHealthPoll{300};
inline constexpr int kWatchPolls = 24;
inline constexpr std::chrono::milliseconds kWatchPoll{250};

// A program the helper started; it runs on after the helper ends.
class StartedProgram {
 public:
  virtual ~StartedProgram() = default;
  virtual std::uint32_t pid() const = 0;
  // Whether it has ended; an error when that cannot be asked.
  virtual core::Result<bool> has_ended() = 0;
};

// What the helper uses of the system; tests give a fake clock and fake processes.
struct HelperSystem {
  std::filesystem::path executable;
  std::string built_version;
  std::string public_key;
  std::function<bool(std::uint32_t pid)> is_process_running;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the install root's program with no arguments: "update_restart_failed".
  std::function<core::Result<std::unique_ptr<StartedProgram>>(const std::filesystem::path& install_root,
                                                               const std::optional<std::filesystem::path>& health)>
      restart;
};

// This process: /proc/self/exe, the built version and key, kill(2)/proc for the parent, posix_spawn.
HelperSystem real_helper_system(std::string public_key);

// The application counts as ended when kill(pid, 0) answers ESRCH or EPERM, or it is a zombie.
bool is_process_running(std::uint32_t pid);
core::Result<std::unique_ptr<StartedProgram>> restart_application(
    const std::filesystem::path& install_root, const std::optional<std::filesystem::path>& health_file);

// Start-up, before any window: every "backup-" folder of the state root whose journal is unfinished is
// restored with the engine's recovery and renamed "rolled-back-...", unless a helper holds the state root's
// lock (it is applying or watching). Answers whether the program's own file was put back (the caller then
// runs the restored one).
core::Result<bool> recover_interrupted_updates(const std::filesystem::path& state_root,
                                               const std::filesystem::path& install_root,
                                               const std::filesystem::path& component_root);

core::Status run_update_helper(std::span<const std::string> arguments, const HelperSystem& system);

}  // namespace tavolet::updater
