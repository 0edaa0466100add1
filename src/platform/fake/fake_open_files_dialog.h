// An open-files dialog in memory: it records what it was asked and answers at once with the planned choice.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fake/fake_failures.h"
#include "platform/open_files_dialog.h"

namespace tavolet::platform::fake {

class FakeOpenFilesDialog final : public OpenFilesDialog {
 public:
  explicit FakeOpenFilesDialog(std::shared_ptr<UiThread> ui = nullptr) : ui_(std::move(ui)) {}

  core::Status open_files_dialog(const OpenFilesRequest& request, OpenFilesAnswer answer) override {
    if (ui_ && !ui_->is_ui_thread()) return core::fail("not_on_ui_thread");
    TRY(failures_.call("open_files_dialog", request.parent_label));
    std::optional<std::vector<ChosenFile>> chosen;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      chosen = planned_;
    }
    answer(std::move(chosen));
    return core::ok();
  }
  // What the user answers from now on: the chosen entries, or nothing (cancelled, the default).
  void answer_with(std::optional<std::vector<ChosenFile>> chosen) {
    std::lock_guard lock(mutex_);
    planned_ = std::move(chosen);
  }
  std::vector<OpenFilesRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  FakeFailures& failures() { return failures_; }

 private:
  std::shared_ptr<UiThread> ui_;
  mutable std::mutex mutex_;
  std::optional<std::vector<ChosenFile>> planned_;
  std::vector<OpenFilesRequest> requests_;
  FakeFailures failures_;
};

}  // namespace tavolet::platform::fake
