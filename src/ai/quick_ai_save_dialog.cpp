#include "ai/quick_ai_save_dialog.h"

#include <utility>

namespace tavolet::ai {

SaveDialog make_quick_ai_save_dialog(std::shared_ptr<platform::UiThread> ui,
                                     std::shared_ptr<platform::SaveFileDialog> dialog) {
  return [ui = std::move(ui), dialog = std::move(dialog)](
             const SaveDialogRequest& request) -> core::Result<std::optional<SaveDialogChoice>> {
    if (!ui || !dialog) return core::fail("quick_ai_export_failed");
    platform::SaveFileRequest asked;
    asked.parent_label = request.parent_label;
    // Without a title of ours the desktop names the dialog after the executable ("tavolet").
    asked.title = "导出会话 - Tavolet";
    asked.default_name = request.proposed_name;
    asked.filters.push_back({request.filter_name, request.extensions});
    // The page knows one code for a dialog that never answered; the platform's reason is not its concern.
    auto chosen =
        TRY_OR(platform::show_save_file_dialog(*ui, dialog, std::move(asked)), "quick_ai_export_failed");
    if (!chosen) return std::nullopt;
    return SaveDialogChoice{std::move(chosen->path)};
  };
}

}  // namespace tavolet::ai
