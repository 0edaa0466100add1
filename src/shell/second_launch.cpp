/*
 * Records the activation request first and then reads one snapshot of the start-up flags, so a
 * request that comes before start-up is ready stays pending in StartupState instead of starting a
 * task.
 */
#include "shell/second_launch.h"

#include <cstdio>

#include "shell/startup_state.h"

namespace tavolet::shell {

bool handle_second_launch(AppContext& app, std::span<const std::string> arguments, const PostToUi& post,
                          const std::function<void()>& run_pending_activation) {
  auto startup = app.find<StartupState>();
  if (!startup) return false;
  if (!launched_from_autostart(arguments)) startup->request_activation();
  // From start with Windows this starts the task only when an earlier request is still pending.
  const StartupFlags flags = startup->snapshot();
  if (!(flags.ready && flags.activation_requested)) return false;
  start_activation_task(app, post, run_pending_activation);
  return true;
}

void start_activation_task(AppContext& app, const PostToUi& post, const std::function<void()>& run_pending_activation,
                           const std::function<void(std::string_view)>& log_error) {
  // Captures copies, since the task may run after the caller's references are gone.
  app.spawn([post, run_pending_activation, log_error] {
    // An empty `post` counts as a failed dispatch and is logged like one.
    if (post && post(run_pending_activation)) return;
    // The precision argument bounds the print, as a string_view promises no terminating null.
    const std::string_view record = "target:application;action:activate;status:dispatch_failed";
    if (log_error)
      log_error(record);
    else
      std::fprintf(stderr, "tavolet_lib %.*s\n", static_cast<int>(record.size()), record.data());
  });
}

}  // namespace tavolet::shell
