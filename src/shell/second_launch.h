// What the running instance does with a launch handed over by a second process: an activation request in
// StartupState, served by the activation task once start-up is ready.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "shell/app_context.h"

namespace tavolet::shell {

// Posts work to the UI thread; answers false when the loop has ended.
using PostToUi = std::function<bool(std::function<void()>)>;

// A second launch's arguments (program path first). A launch without "--from-autostart" asks for activation
// (remembering whether start-up had finished); the activation task starts when start-up is ready and a
// request is pending. Answers whether it started the task.
bool handle_second_launch(AppContext& app, std::span<const std::string> arguments, const PostToUi& post,
                          const std::function<void()>& run_pending_activation);

// Spawns the activation task: it yields to the runtime once, then posts `run_pending_activation` to the UI
// thread, logging "target:application;action:activate;status:dispatch_failed" through `log_error` when it cannot.
void start_activation_task(AppContext& app, const PostToUi& post, const std::function<void()>& run_pending_activation,
                           const std::function<void(std::string_view)>& log_error = {});

}  // namespace tavolet::shell
