// Programs' windows and program starts held in memory: tests set the windows, whether activation is
// granted, and read what was activated, flagged and started.
#pragma once

#include <mutex>
#include <vector>

#include "platform/program_windows.h"

namespace tavolet::platform::fake {

class FakeProgramWindows final : public ProgramWindows {
 public:
  core::Result<std::vector<ProgramWindow>> list() override {
    std::lock_guard lock(mutex_);
    if (!readable) return core::fail("program_windows_unreadable");
    return windows;
  }
  bool activate(std::uint64_t window) override {
    std::lock_guard lock(mutex_);
    activated.push_back(window);
    return grant_activation;
  }
  void demand_attention(std::uint64_t window) override {
    std::lock_guard lock(mutex_);
    flagged.push_back(window);
  }

  std::mutex mutex_;
  std::vector<ProgramWindow> windows;
  bool readable = true;
  bool grant_activation = true;
  std::vector<std::uint64_t> activated;
  std::vector<std::uint64_t> flagged;
};

class FakeProgramStarter final : public ProgramStarter {
 public:
  core::Result<std::int64_t> start(const std::string& path) override {
    std::lock_guard lock(mutex_);
    started.push_back(path);
    if (!succeed) return core::fail("app_launch_failed");
    return next_pid++;
  }
  std::mutex mutex_;
  std::vector<std::string> started;
  bool succeed = true;
  std::int64_t next_pid = 4000;
};

}  // namespace tavolet::platform::fake
