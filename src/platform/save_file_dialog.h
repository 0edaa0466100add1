// The desktop's file dialog: in its save form the user picks where a file goes, in its open form one existing
// file. The dialog itself lives on the UI thread; show_save_file_dialog and show_open_file_dialog are the
// blocking forms for work that runs elsewhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/ui_thread.h"

namespace tavolet::platform {

// One entry of the dialog's file-type list; extensions without the leading dot ("md").
struct FileTypeFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The user's folder the dialog opens in (the home folder when it does not exist).
enum class StartFolder { documents, pictures };

struct SaveFileRequest {
  std::string parent_label;  // the window the dialog belongs to; none when empty or unknown
  std::string title;         // empty: the desktop's own title for a save dialog
  std::string default_name;
  std::vector<FileTypeFilter> filters;
  StartFolder start_folder = StartFolder::documents;
};

// What the user chose: a file-system path, or a location of another kind (path empty).
struct SaveFileChoice {
  std::optional<std::filesystem::path> path;
};

// The open form: one existing file.
struct OpenFileRequest {
  std::string parent_label;  // the window the dialog belongs to; none when empty or unknown
  std::string title;         // empty: the desktop's own title for an open dialog
  // When not empty: the name of the one filter that shows programs, i.e. the files the user may run.
  std::string program_filter;
  std::vector<FileTypeFilter> filters;  // further filters by extension, after the program filter
};
using OpenFileChoice = SaveFileChoice;
using OpenFileAnswer = std::function<void(std::optional<OpenFileChoice>)>;

// The user's answer; nothing when the dialog was dismissed.
using SaveFileAnswer = std::function<void(std::optional<SaveFileChoice>)>;

class SaveFileDialog {
 public:
  virtual ~SaveFileDialog() = default;
  // UI thread only. Opens the dialog and returns at once; `answer` runs later on the UI thread, at most once.
  // A failure means no dialog was opened and `answer` is dropped unrun; so is an answer the ending loop
  // never delivers.
  virtual core::Status open_save_dialog(const SaveFileRequest& request, SaveFileAnswer answer) = 0;
  // The same, for the open form.
  virtual core::Status open_file_dialog(const OpenFileRequest& request, OpenFileAnswer answer) = 0;
};
// One dialog, two forms.
using FileDialog = SaveFileDialog;

inline constexpr std::string_view kSaveDialogFailed = "save_dialog_failed";
inline constexpr std::string_view kSaveDialogOnUiThread = "save_dialog_on_ui_thread";
inline constexpr std::string_view kOpenFileDialogFailed = "open_dialog_failed";
inline constexpr std::string_view kOpenFileDialogOnUiThread = "open_dialog_on_ui_thread";

// Shows the dialog on the UI thread and waits, without a bound, for the user's answer. Fails with
// "save_dialog_failed" when the dialog cannot be posted or opened or the loop ends before an answer, and
// with "save_dialog_on_ui_thread" when called on the UI thread, which must never wait for itself.
core::Result<std::optional<SaveFileChoice>> show_save_file_dialog(UiThread& ui,
                                                                  std::shared_ptr<SaveFileDialog> dialog,
                                                                  SaveFileRequest request);

// The open form's blocking call: the same waits and failures, with "open_dialog_failed" and
// "open_dialog_on_ui_thread".
core::Result<std::optional<OpenFileChoice>> show_open_file_dialog(UiThread& ui, std::shared_ptr<FileDialog> dialog,
                                                                  OpenFileRequest request);

}  // namespace tavolet::platform
