// Window steps the workbench shares with its neighbours: the passive show, hide and visibility query (shown
// or hidden without activating anything), and running window work on the UI thread from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/ui_thread.h"

namespace tavolet::platform {
class WindowHost;
}
namespace tavolet::shell {
class AppContext;
}

namespace tavolet::surfaces {

// A present visits the UI thread once for its window steps, which may wait for two replies.
inline constexpr std::chrono::milliseconds kPresentUiBound{2 * platform::kUiReplyBound};

platform::WindowHost& window_host(shell::AppContext& app);

// "passive_window_handle_failed" without a native window; "passive_window_show_failed" /
// "passive_window_hide_failed" when the window system refuses.
core::Status show_window_passive(shell::AppContext& app, std::string_view label);
core::Status hide_window_passive(shell::AppContext& app, std::string_view label);
core::Result<bool> is_window_visible_passive(shell::AppContext& app, std::string_view label);

// Runs fn on the UI thread and waits for it; in place when already there.
core::Status on_ui_thread(shell::AppContext& app, std::function<core::Status()> fn,
                          std::string dispatch_failed_code = "ui_dispatch_failed",
                          std::string timeout_code = "ui_reply_timeout",
                          std::chrono::milliseconds bound = platform::kUiReplyBound);
core::Result<bool> on_ui_value(shell::AppContext& app, std::function<core::Result<bool>()> fn);

}  // namespace tavolet::surfaces
