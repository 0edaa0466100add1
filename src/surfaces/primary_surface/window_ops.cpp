/*
 * Wraps the window host's passive calls so that a missing native window and a refusal come back as
 * fixed error codes, and wraps the blocking round trip to the UI thread for work that yields a
 * status or a bool. The passive functions do not change threads themselves; a caller such as
 * hide_workbench runs them inside on_ui_thread.
 */
#include "surfaces/primary_surface/window_ops.h"

#include "platform/platform.h"
#include "shell/app_context.h"

namespace tavolet::surfaces {

using core::fail;
using core::ok;
using core::Result;
using core::Status;

platform::WindowHost& window_host(shell::AppContext& app) {
  return *app.platform().windows;
}

namespace {
// A failed lookup and a handle of 0 count alike as no window, so callers see one code for both.
Status require_handle(platform::WindowHost& windows, std::string_view label) {
  auto handle = windows.native_handle(label);
  if (!handle || *handle == 0) return fail("passive_window_handle_failed");
  return ok();
}
}  // namespace

Status show_window_passive(shell::AppContext& app, std::string_view label) {
  auto& windows = window_host(app);
  TRY(require_handle(windows, label));
  if (!windows.show_passive(label)) return fail("passive_window_show_failed");
  return ok();
}

Status hide_window_passive(shell::AppContext& app, std::string_view label) {
  auto& windows = window_host(app);
  TRY(require_handle(windows, label));
  if (!windows.hide_passive(label)) return fail("passive_window_hide_failed");
  return ok();
}

Result<bool> is_window_visible_passive(shell::AppContext& app, std::string_view label) {
  auto& windows = window_host(app);
  TRY(require_handle(windows, label));
  // Unlike the show and the hide, an error of the query itself passes through with its own code.
  return windows.is_visible(label);
}

Status on_ui_thread(shell::AppContext& app, std::function<Status()> fn, std::string dispatch_failed_code,
                    std::string timeout_code, std::chrono::milliseconds bound) {
  // run_on_ui carries a value back, so a successful fn answers true, which is then dropped; an
  // error from fn arrives through the same answer as a failed dispatch or a timeout.
  auto answer = platform::run_on_ui<bool>(
      *app.platform().ui,
      [fn = std::move(fn)]() -> Result<bool> {
        TRY(fn());
        return true;
      },
      std::move(dispatch_failed_code), std::move(timeout_code), bound, app.clock());
  if (!answer) return fail(answer.error());
  return ok();
}

Result<bool> on_ui_value(shell::AppContext& app, std::function<Result<bool>()> fn) {
  return platform::run_on_ui<bool>(*app.platform().ui, std::move(fn), "ui_dispatch_failed",
                                   "ui_reply_timeout", platform::kUiReplyBound, app.clock());
}

}  // namespace tavolet::surfaces
