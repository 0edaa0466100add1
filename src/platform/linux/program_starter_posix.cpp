/*
 * Spawns a program by path and remembers its pid, so that its exit status can be collected later
 * without blocking. A start first sweeps out children that have ended, then prepares the child's
 * descriptors, session and signals, spawns, and records the pid. The list of pids is shared
 * between starts and guarded by the mutex.
 */
#include "platform/linux/program_starter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tavolet::platform {

PosixProgramStarter::~PosixProgramStarter() { reap(); }

void PosixProgramStarter::reap() {
  std::lock_guard lock(mutex_);
  // waitpid gives 0 while a child still runs, so only those pids stay. A collected pid, or one
  // that yields an error (-1), must go, since the kernel may reuse the number.
  std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

core::Result<std::int64_t> PosixProgramStarter::start(const std::string& path) {
  reap();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return core::fail("app_launch_failed");
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return core::fail("app_launch_failed");
  }
  bool prepared = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
                  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF) == 0;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals outlive an exec; without this the program would start with the
  // launcher's.
  prepared = prepared && ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
             ::posix_spawnattr_setsigdefault(&attributes, &all) == 0;
  pid_t pid = 0;
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  // posix_spawn (not spawnp): the path is a file, never looked up on PATH; a failing exec shows as an error.
  const int rc = prepared ? ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) : -1;
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return core::fail("app_launch_failed");
  // Locked only now: reap() takes the same non-recursive mutex, so holding it from the top would
  // deadlock.
  std::lock_guard lock(mutex_);
  children_.push_back(pid);
  return static_cast<std::int64_t>(pid);
}

}  // namespace tavolet::platform
