// A file dialog in memory, both forms: it records what it was asked and answers at once with the planned choice.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fake/fake_failures.h"
#include "platform/save_file_dialog.h"

namespace tavolet::platform::fake {

class FakeSaveFileDialog final : public SaveFileDialog {
 public:
  // With a UI thread, opening the dialog anywhere else fails with "not_on_ui_thread", as GTK would misbehave.
  explicit FakeSaveFileDialog(std::shared_ptr<UiThread> ui = nullptr) : ui_(std::move(ui)) {}

  core::Status open_save_dialog(const SaveFileRequest& request, SaveFileAnswer answer) override {
    if (ui_ && !ui_->is_ui_thread()) return core::fail("not_on_ui_thread");
    TRY(failures_.call("open_save_dialog", request.parent_label));
    std::optional<SaveFileChoice> chosen;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (drop_answers_) return core::ok();
      chosen = planned_;
    }
    answer(std::move(chosen));
    return core::ok();
  }

  core::Status open_file_dialog(const OpenFileRequest& request, OpenFileAnswer answer) override {
    if (ui_ && !ui_->is_ui_thread()) return core::fail("not_on_ui_thread");
    TRY(failures_.call("open_file_dialog", request.parent_label));
    std::optional<OpenFileChoice> chosen;
    {
      std::lock_guard lock(mutex_);
      open_requests_.push_back(request);
      if (drop_answers_) return core::ok();
      chosen = planned_open_;
    }
    answer(std::move(chosen));
    return core::ok();
  }

  // What the user answers the open form from now on: a file, or nothing (dismissed, the default).
  void answer_open_with(std::optional<OpenFileChoice> choice) {
    std::lock_guard lock(mutex_);
    planned_open_ = std::move(choice);
  }
  std::vector<OpenFileRequest> open_requests() const {
    std::lock_guard lock(mutex_);
    return open_requests_;
  }

  // What the user answers from now on: a choice, or nothing (dismissed, the default).
  void answer_with(std::optional<SaveFileChoice> choice) {
    std::lock_guard lock(mutex_);
    planned_ = std::move(choice);
  }
  // The dialog opens but its answer is dropped undelivered, as when the loop ends under it.
  void drop_answers(bool drop) {
    std::lock_guard lock(mutex_);
    drop_answers_ = drop;
  }
  std::vector<SaveFileRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  FakeFailures& failures() { return failures_; }

 private:
  std::shared_ptr<UiThread> ui_;
  mutable std::mutex mutex_;
  std::optional<SaveFileChoice> planned_;
  bool drop_answers_ = false;
  std::vector<SaveFileRequest> requests_;
  std::optional<OpenFileChoice> planned_open_;
  std::vector<OpenFileRequest> open_requests_;
  FakeFailures failures_;
};

}  // namespace tavolet::platform::fake
