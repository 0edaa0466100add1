// The desktop's open-file dialog in multi-select mode. The dialog itself lives on the UI thread;
// show_open_files_dialog is the blocking form for work on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/ui_thread.h"

namespace tavolet::platform {

struct OpenFilesRequest {
  std::string parent_label;  // the window the dialog belongs to; none when empty or unknown
  std::string title;
};

// One chosen entry: a local path, or a location of another kind (path empty).
struct ChosenFile {
  std::optional<std::filesystem::path> path;
};

// The chosen entries in the dialog's order; nothing when the user cancelled.
using OpenFilesAnswer = std::function<void(std::optional<std::vector<ChosenFile>>)>;

class OpenFilesDialog {
 public:
  virtual ~OpenFilesDialog() = default;
  // UI thread only. Opens the dialog and returns at once; `answer` runs later on the UI thread, at most once.
  // A failure means no dialog was opened and `answer` is dropped unrun.
  virtual core::Status open_files_dialog(const OpenFilesRequest& request, OpenFilesAnswer answer) = 0;
};

inline constexpr std::string_view kOpenDialogFailed = "open_dialog_failed";

// Shows the dialog on the UI thread and waits without a bound for the answer; "open_dialog_failed" when it
// cannot be posted or opened, when the loop ends before an answer, or when called on the UI thread.
core::Result<std::optional<std::vector<ChosenFile>>> show_open_files_dialog(UiThread& ui,
                                                                           std::shared_ptr<OpenFilesDialog> dialog,
                                                                           OpenFilesRequest request);

}  // namespace tavolet::platform
