// Quick AI's save dialog over the desktop's: the export's request becomes one file-type filter and a proposed
// name in a dialog on the UI thread.
#pragma once

#include <memory>

#include "ai/quick_ai_export.h"
#include "platform/save_file_dialog.h"
#include "platform/ui_thread.h"

namespace tavolet::ai {

// A dialog that cannot be shown answers "quick_ai_export_failed"; a dismissed one answers nothing.
SaveDialog make_quick_ai_save_dialog(std::shared_ptr<platform::UiThread> ui,
                                     std::shared_ptr<platform::SaveFileDialog> dialog);

}  // namespace tavolet::ai
