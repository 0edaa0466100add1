// Menus, the single-instance guard, start with the session, the opener and the clipboard, in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake/fake_failures.h"
#include "platform/shell_services.h"

namespace tavolet::platform::fake {

// Stands in for the session's shell services by keeping their state in memory and letting the test
// play the user or another program. Operations that can fail ask their FakeFailures first, before
// taking a lock, so a planned failure is recorded but leaves the state as it was. Callbacks given
// by the code under test or by the test are copied out under the lock and called after it is
// released, so they may call back into the same fake. Single instances meet through a shared
// registry; the other fakes stand alone.
class FakePopupMenus final : public PopupMenus {
 public:
  struct Shown {
    std::string label;
    PhysicalPoint position;
    std::vector<MenuItem> items;
  };
  core::Status popup(std::string_view label, PhysicalPoint position,
                     std::span<const MenuItem> items) override {
    TRY(failures_.call("popup", label));
    std::lock_guard lock(mutex_);
    // The label and items are copied because the view and the span belong to the caller and may be
    // gone when the test looks.
    shown_.push_back({std::string(label), position, {items.begin(), items.end()}});
    return core::ok();
  }
  void set_handler(Handler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void set_dark(bool dark) override {
    std::lock_guard lock(mutex_);
    dark_ = dark;
  }
  std::optional<bool> dark() const {
    std::lock_guard lock(mutex_);
    return dark_;
  }
  // The user picks an item of the last menu shown; false when no such enabled item was shown.
  bool choose(std::string_view item_id) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (shown_.empty()) return false;
      const auto& items = shown_.back().items;
      auto it = std::find_if(items.begin(), items.end(), [&](const MenuItem& i) { return i.id == item_id; });
      if (it == items.end() || !it->enabled) return false;
      // The menu stays in shown_ after a choice, so the same item can be picked again. With no
      // handler set, the pick still counts and choose() answers true.
      handler = handler_;
    }
    if (handler) handler(item_id);
    return true;
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  FakeFailures& failures() { return failures_; }

 private:
  // Empty until set_dark() is first called, so a test can tell "never set" from "set to light".
  std::optional<bool> dark_;
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  Handler handler_;
  FakeFailures failures_;
};

// Instances that share one FakeInstanceRegistry behave as processes of one user session.
class FakeInstanceRegistry {
 public:
  // Guards `first` for all instances in the session; they have no lock of their own for it.
  std::mutex mutex;
  SingleInstance::SecondLaunch first;  // the running instance's receiver, if any
};

// The first to acquire leaves its receiver in the registry and later ones call it with their
// arguments. Built without a registry, an instance gets a session of its own and meets no other.
class FakeSingleInstance final : public SingleInstance {
 public:
  explicit FakeSingleInstance(
      std::shared_ptr<FakeInstanceRegistry> session = std::make_shared<FakeInstanceRegistry>())
      : session_(std::move(session)) {}
  core::Result<Role> acquire(std::span<const std::string> arguments, std::string_view working_folder,
                             SecondLaunch on_second_launch) override {
    TRY(failures_.call("acquire"));
    SecondLaunch running;
    {
      std::lock_guard lock(session_->mutex);
      // An empty receiver means that nobody runs, so a caller must pass a callable one: an empty
      // one would leave the place looking free to the next instance.
      if (!session_->first) {
        session_->first = std::move(on_second_launch);
        holds_ = true;
        return Role::kFirst;
      }
      running = session_->first;
    }
    // Runs on the caller's thread and outside the registry's lock, so the receiver may call
    // release() or acquire(). It has returned by the time the second instance learns that it
    // handed over.
    running({arguments.begin(), arguments.end()}, std::string(working_folder));
    return Role::kHandedOver;
  }
  void release() override {
    std::lock_guard lock(session_->mutex);
    // Only the holder clears the place; an instance that handed over, or one that releases twice,
    // must not remove the receiver of the one still running.
    if (holds_) session_->first = nullptr;
    holds_ = false;
  }
  FakeFailures& failures() { return failures_; }

 private:
  std::shared_ptr<FakeInstanceRegistry> session_;
  bool holds_ = false;
  FakeFailures failures_;
};

class FakeAutostart final : public Autostart {
 public:
  core::Status configure(std::span<const std::string> launch_arguments) override {
    TRY(failures_.call("configure"));
    std::lock_guard lock(mutex_);
    arguments_.assign(launch_arguments.begin(), launch_arguments.end());
    return core::ok();
  }
  core::Result<bool> is_enabled() const override {
    TRY(failures_.call("is_enabled"));
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  core::Status set_enabled(bool enabled) override {
    // The wanted value is part of the record, as "set_enabled true", and is there even when the
    // call then fails.
    TRY(failures_.call("set_enabled", enabled ? "true" : "false"));
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    return core::ok();
  }
  std::vector<std::string> launch_arguments() const {
    std::lock_guard lock(mutex_);
    return arguments_;
  }
  FakeFailures& failures() { return failures_; }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::vector<std::string> arguments_;
  // Mutable because is_enabled() is const, yet records its call and can use up a one-time failure.
  mutable FakeFailures failures_;
};

class FakeOpener final : public Opener {
 public:
  core::Status open_url(std::string_view url) override { return failures_.call("open_url", url); }
  core::Status open_path(std::string_view path) override { return failures_.call("open_path", path); }
  core::Status reveal_path(std::string_view path) override { return failures_.call("reveal_path", path); }
  // "open_url https://..." and so on, in order.
  std::vector<std::string> opened() const { return failures_.calls(); }
  FakeFailures& failures() { return failures_; }

 private:
  // The only state: its call log is what opened() returns, so attempts answered with a failure are
  // listed too.
  FakeFailures failures_;
};

// Keeps the text, its other representations and the image as separate state. Writing, saving or
// restoring text does not touch the image, and writing an image leaves the text alone.
class FakeClipboard final : public Clipboard {
 public:
  core::Status write_text(std::string_view text) override {
    TRY(failures_.call("write_text"));
    std::lock_guard lock(mutex_);
    text_ = std::string(text);
    others_.clear();
    complete_ = true;
    return core::ok();
  }
  core::Result<std::optional<std::string>> read_text() override {
    TRY(failures_.call("read_text"));
    std::lock_guard lock(mutex_);
    return text_;
  }
  core::Status write_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                           std::uint32_t height) override {
    TRY(failures_.call("write_image"));
    std::lock_guard lock(mutex_);
    // After hold_for(2), two writes fail and the third is stored. A write stopped by a planned
    // failure above does not use up one of them.
    if (busy_left_ > 0) {
      --busy_left_;
      return core::fail("clipboard_busy");
    }
    image_ = ClipboardImage{std::vector<std::uint8_t>(rgba.begin(), rgba.end()), width, height};
    return core::ok();
  }
  struct ClipboardImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::optional<ClipboardImage> image() const {
    std::lock_guard lock(mutex_);
    return image_;
  }
  // Another program holds the clipboard for the next n image writes.
  void hold_for(int writes) {
    std::lock_guard lock(mutex_);
    busy_left_ = writes;
  }
  // The text as "UTF8_STRING", then the other representations.
  core::Result<ClipboardContents> save_contents(std::size_t max_bytes) override {
    TRY(failures_.call("save_contents"));
    std::lock_guard lock(mutex_);
    if (!complete_) return core::fail("clipboard_contents_incomplete");
    ClipboardContents contents;
    if (text_) contents.representations.push_back({"UTF8_STRING", "UTF8_STRING", 8, *text_});
    for (const auto& r : others_) contents.representations.push_back(r);
    std::size_t total = 0;
    for (const auto& r : contents.representations) total += r.data.size();
    // All or nothing: with 5 bytes of text and 10 of another representation, a limit of 15 saves
    // both and 14 fails, so a caller never gets part of the contents.
    if (total > max_bytes) return core::fail("clipboard_contents_incomplete");
    return contents;
  }
  core::Status restore_contents(const ClipboardContents& contents) override {
    TRY(failures_.call("restore_contents"));
    std::lock_guard lock(mutex_);
    text_.reset();
    others_.clear();
    complete_ = true;
    for (const auto& r : contents.representations) {
      // Sorts the contents back the way save_contents() took them apart. Contents without this
      // target leave no text, and if it occurs twice the last one wins.
      if (r.target == "UTF8_STRING")
        text_ = r.data;
      else
        others_.push_back(r);
    }
    return core::ok();
  }
  // What another program put there (nullopt: no text).
  void set_text(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    others_.clear();
    complete_ = true;
  }
  // What another program put there besides (or instead of) a text: files, an image, rich text.
  void set_others(std::vector<ClipboardRepresentation> others) {
    std::lock_guard lock(mutex_);
    // Unlike set_text(), this keeps the text and the completeness flag, so a test that wants both
    // sets the text first.
    others_ = std::move(others);
  }
  // Content whose owner will not hand all of it over (a representation that fails to convert).
  void set_unsaveable(bool unsaveable) {
    std::lock_guard lock(mutex_);
    complete_ = !unsaveable;
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Another program asks for the text, as a paste does.
  std::optional<std::string> serve_text() {
    std::lock_guard lock(mutex_);
    // Counts the request even when there is no text to give.
    ++text_requests_;
    return text_;
  }
  std::optional<std::uint64_t> text_requests() const override {
    std::function<void(std::optional<std::string>)> reader;
    std::optional<std::string> served;
    std::optional<std::uint64_t> count;
    {
      std::lock_guard lock(mutex_);
      if (!counts_requests_) return std::nullopt;
      // Each look counts down while a reader waits. With looks = 2 and no earlier requests, the
      // first look answers 0; the second reaches zero, serves the text and answers 1. `looks` must
      // be at least 1, as the test is for exactly zero after the decrement.
      if (late_reader_ && --looks_left_ == 0) {
        // Taken out of the member so that it is served once only.
        reader = std::exchange(late_reader_, nullptr);
        served = text_;
        ++text_requests_;
      }
      count = text_requests_;
    }
    // The reader has the text before the caller sees the raised count. Requests it makes itself
    // show only at the next look, since `count` was taken earlier.
    if (reader) reader(std::move(served));
    return count;
  }
  // A target that asks for the text only when its request count has been looked at `looks` times.
  void serve_text_after_looks(int looks, std::function<void(std::optional<std::string>)> reader) {
    std::lock_guard lock(mutex_);
    looks_left_ = looks;
    late_reader_ = std::move(reader);
  }
  // A clipboard that cannot tell whether its text was asked for.
  void set_counts_requests(bool counts) {
    std::lock_guard lock(mutex_);
    counts_requests_ = counts;
  }
  std::vector<ClipboardRepresentation> others() const {
    std::lock_guard lock(mutex_);
    return others_;
  }
  FakeFailures& failures() { return failures_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<ClipboardImage> image_;
  int busy_left_ = 0;
  std::vector<ClipboardRepresentation> others_;
  bool complete_ = true;
  // Mutable, like the two late-reader members, because looking at the count through a const method
  // can itself serve the text.
  mutable std::uint64_t text_requests_ = 0;
  bool counts_requests_ = true;
  mutable int looks_left_ = 0;
  mutable std::function<void(std::optional<std::string>)> late_reader_;
  FakeFailures failures_;
};

}  // namespace tavolet::platform::fake
