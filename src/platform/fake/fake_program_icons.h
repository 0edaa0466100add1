// Program icons as the test lays them out: an image or a failure per executable path, and a count of calls.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "platform/program_icons.h"

namespace tavolet::platform::fake {

class FakeProgramIcons final : public ProgramIcons {
 public:
  core::Result<ProgramIconImage> icon_of(const std::filesystem::path& executable, int size) override {
    std::function<void()> before;
    core::Result<ProgramIconImage> answer = core::fail(std::string(kProgramIconMissing));
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      last_size_ = size;
      before = before_answer_;
      if (auto it = icons_.find(executable); it != icons_.end()) answer = it->second;
    }
    if (before) before();  // may block or throw, as a stuck or broken backend would
    return answer;
  }
  void set(const std::filesystem::path& executable, core::Result<ProgramIconImage> icon) {
    std::lock_guard lock(mutex_);
    icons_.insert_or_assign(executable, std::move(icon));
  }
  void before_answer(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    before_answer_ = std::move(fn);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int last_size() const {
    std::lock_guard lock(mutex_);
    return last_size_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, core::Result<ProgramIconImage>> icons_;
  std::function<void()> before_answer_;
  int calls_ = 0;
  int last_size_ = 0;
};

}  // namespace tavolet::platform::fake
