// A launcher whose every step can fail: the start itself, or the confinement.
#pragma once

#include "platform/child_process.h"
#include "platform/fake/fake_failures.h"

namespace tavolet::platform::fake {

class FakeChildLauncher final : public ChildLauncher {
 public:
  // Without a real launcher behind it, every launch fails with "child_start_failed".
  explicit FakeChildLauncher(std::shared_ptr<ChildLauncher> real = nullptr) : real_(std::move(real)) {}
  core::Result<std::shared_ptr<ChildProcess>> launch(const ChildLaunch& launch) override {
    TRY(failures_.call("launch", launch.program.string()));
    if (!real_) return core::fail("child_start_failed");
    auto child = TRY(real_->launch(launch));
    if (auto confined = failures_.call("confine"); !confined) {
      child->end_group();
      child->wait();
      return std::unexpected(confined.error());
    }
    return child;
  }
  FakeFailures& failures() { return failures_; }

 private:
  std::shared_ptr<ChildLauncher> real_;
  FakeFailures failures_;
};

}  // namespace tavolet::platform::fake
