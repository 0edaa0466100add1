// The UI thread: window work is posted to it; where a reply is needed it comes back within a bound. Work
// asked for from the UI thread itself runs in place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/one_shot.h"

namespace tavolet::platform {

class UiThread {
 public:
  virtual ~UiThread() = default;
  virtual bool is_ui_thread() const = 0;
  // Queues fn on the UI thread; fails when the event loop is gone.
  virtual core::Status post(std::function<void()> fn) = 0;
  // Ends the event loop; the process then exits with the code.
  virtual void exit(int code) = 0;
};

inline constexpr std::chrono::milliseconds kUiReplyBound{3000};

// Runs fn on the UI thread and waits for its answer: in place when already there; dispatch_failed_code when
// it cannot be posted, timeout_code when no answer comes within the bound (or the work was dropped).
template <class T>
core::Result<T> run_on_ui(UiThread& ui, std::function<core::Result<T>()> fn, std::string dispatch_failed_code,
                          std::string timeout_code, std::chrono::milliseconds bound = kUiReplyBound,
                          const core::Clock& clock = core::system_clock()) {
  if (ui.is_ui_thread()) return fn();
  // Only the waiting side reads the channel's clock and it waits here, so the clock need not be owned.
  auto [reply, answer] = core::make_one_shot<core::Result<T>>(
      std::shared_ptr<const core::Clock>(std::shared_ptr<const core::Clock>(), &clock));
  // post takes a copyable function; the one reply is shared by its copies and abandoned with the last.
  auto posted = ui.post([reply = std::make_shared<core::Reply<core::Result<T>>>(std::move(reply)),
                         fn = std::move(fn)] { reply->send(fn()); });
  if (!posted) return core::fail(std::move(dispatch_failed_code));
  auto result = answer.wait_for(bound);
  if (!result) return core::fail(std::move(timeout_code));
  return std::move(*result);
}

}  // namespace tavolet::platform
