// Starting a desktop program as the launcher does: posix_spawn in a session of its own, without arguments,
// its standard streams on /dev/null and none of our descriptors. Children are reaped at the next start and
// when the starter goes, as the system opener reaps its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/program_windows.h"

namespace tavolet::platform {

class PosixProgramStarter final : public ProgramStarter {
 public:
  ~PosixProgramStarter() override;
  core::Result<std::int64_t> start(const std::string& path) override;

 private:
  void reap();
  std::mutex mutex_;
  std::vector<pid_t> children_;
};

}  // namespace tavolet::platform
