#include "platform/save_file_dialog.h"

#include <utility>

#include "core/one_shot.h"

namespace tavolet::platform {

core::Result<std::optional<SaveFileChoice>> show_save_file_dialog(UiThread& ui,
                                                                  std::shared_ptr<SaveFileDialog> dialog,
                                                                  SaveFileRequest request) {
  using Answer = std::optional<SaveFileChoice>;
  if (ui.is_ui_thread()) return core::fail(std::string(kSaveDialogOnUiThread));
  if (!dialog) return core::fail(std::string(kSaveDialogFailed));
  auto [reply, answer] = core::make_one_shot<Answer>();
  // The reply is shared by the posted work and the dialog's answer; when both are gone unsent, the wait ends.
  auto posted = ui.post([shared = std::make_shared<core::Reply<Answer>>(std::move(reply)), dialog = std::move(dialog), request = std::move(request)]() mutable {
    auto sent = std::move(shared);
    core::ignore_error(
        dialog->open_save_dialog(request, [sent](Answer chosen) { sent->send(std::move(chosen)); }),
        "a dialog that cannot open drops the reply, which fails the wait");
  });
  if (!posted) return core::fail(std::string(kSaveDialogFailed));
  return TRY_OR(answer.wait(), std::string(kSaveDialogFailed));
}

}  // namespace tavolet::platform
