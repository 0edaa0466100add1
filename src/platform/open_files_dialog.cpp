/*
 * Turns the callback-style dialog into a blocking call: the request is posted to the UI thread
 * while the calling thread waits on a one-shot channel for the answer.
 */
#include "platform/open_files_dialog.h"

#include <utility>

#include "core/one_shot.h"

namespace tavolet::platform {

core::Result<std::optional<std::vector<ChosenFile>>> show_open_files_dialog(UiThread& ui,
                                                                           std::shared_ptr<OpenFilesDialog> dialog,
                                                                           OpenFilesRequest request) {
  using Answer = std::optional<std::vector<ChosenFile>>;
  // Waiting on the UI thread would block the very loop that has to run the posted work.
  if (ui.is_ui_thread() || !dialog) return core::fail(std::string(kOpenDialogFailed));
  auto [reply, answer] = core::make_one_shot<Answer>();
  // The reply is shared by the posted work and the dialog's answer; when both are gone unsent, the wait ends.
  auto posted = ui.post([shared = std::make_shared<core::Reply<Answer>>(std::move(reply)), dialog = std::move(dialog),
                         request = std::move(request)]() mutable {
    // Moving the reply out of the closure leaves the dialog's callback as its only other holder
    // once this body returns, however long the closure itself lives.
    auto sent = std::move(shared);
    core::ignore_error(dialog->open_files_dialog(request, [sent](Answer chosen) { sent->send(std::move(chosen)); }),
                       "a dialog that cannot open drops the reply, which fails the wait");
  });
  if (!posted) return core::fail(std::string(kOpenDialogFailed));
  // A cancelled dialog comes back as a success holding an empty optional, distinct from a failure.
  return TRY_OR(answer.wait(), std::string(kOpenDialogFailed));
}

}  // namespace tavolet::platform
