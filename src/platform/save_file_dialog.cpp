#include "platform/save_file_dialog.h"

#include <utility>

#include "core/one_shot.h"

namespace tavolet::platform {
namespace {

// Posts `open` to the UI thread and waits for the answer it hands to its callback.
template <class Request, class Open>
core::Result<std::optional<SaveFileChoice>> show_dialog(UiThread& ui, std::shared_ptr<SaveFileDialog> dialog,
                                                        Request request, Open open, std::string_view failed,
                                                        std::string_view on_ui_thread) {
  using Answer = std::optional<SaveFileChoice>;
  if (ui.is_ui_thread()) return core::fail(std::string(on_ui_thread));
  if (!dialog) return core::fail(std::string(failed));
  auto [reply, answer] = core::make_one_shot<Answer>();
  // The reply is shared by the posted work and the dialog's answer; when both are gone unsent, the wait ends.
  auto posted = ui.post([shared = std::make_shared<core::Reply<Answer>>(std::move(reply)), dialog = std::move(dialog),
                         request = std::move(request), open]() mutable {
    auto sent = std::move(shared);
    core::ignore_error(open(*dialog, request, [sent](Answer chosen) { sent->send(std::move(chosen)); }),
                       "a dialog that cannot open drops the reply, which fails the wait");
  });
  if (!posted) return core::fail(std::string(failed));
  return TRY_OR(answer.wait(), std::string(failed));
}

}  // namespace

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

core::Result<std::optional<OpenFileChoice>> show_open_file_dialog(UiThread& ui, std::shared_ptr<FileDialog> dialog,
                                                                  OpenFileRequest request) {
  return show_dialog(
      ui, std::move(dialog), std::move(request),
      [](FileDialog& d, const OpenFileRequest& r, OpenFileAnswer a) { return d.open_file_dialog(r, std::move(a)); },
      kOpenFileDialogFailed, kOpenFileDialogOnUiThread);
}

}  // namespace tavolet::platform
