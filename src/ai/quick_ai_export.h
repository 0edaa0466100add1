// Export of one stored conversation to a text or Markdown file that the user picks in a save dialog. One
// export at a time; the conversation is read and composed under the store lock, the dialog runs without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/quick_ai_state.h"

namespace tavolet::ai {

inline constexpr std::size_t kMaxExportTurns = 4096;
inline constexpr std::size_t kMaxExportBytes = 8388608;
inline constexpr std::size_t kMaxExportTitleBytes = 1024;
inline constexpr std::size_t kExportNameCharacters = 60;
inline constexpr std::string_view kExportFilterName = "会话文本";

struct SaveDialogRequest {
  std::string parent_label;
  std::string filter_name;
  std::vector<std::string> extensions;
  std::string proposed_name;
};
// What the user chose: a file-system path, or a location of another kind (path empty).
struct SaveDialogChoice {
  std::optional<std::filesystem::path> path;
};
// Blocks until the user answers; nothing when the dialog was dismissed, an error when it could not be shown.
using SaveDialog = std::function<core::Result<std::optional<SaveDialogChoice>>(const SaveDialogRequest&)>;

// The first 60 characters with control characters and <>:"/\|?* replaced by "_".
std::string sanitize_quick_ai_export_name(std::string_view title);
// "duRU-" + the sanitized name without trailing blanks and full stops + "." + format.
std::string quick_ai_export_file_name(std::string_view title, std::string_view format);

struct ExportTurn {
  std::string prompt;
  std::string answer;
  bool has_image = false;
};
// The document of the format ("md" or "txt"); "quick_ai_export_too_large" past 8 MiB.
core::Result<std::string> compose_quick_ai_export(std::string_view title,
                                                  const std::vector<ExportTurn>& turns,
                                                  std::string_view format);

// The chosen path with the format's extension: added when missing (or not Unicode), kept when it matches
// ignoring ASCII case, "quick_ai_export_path_invalid" otherwise.
core::Result<std::filesystem::path> quick_ai_export_target(const std::filesystem::path& chosen,
                                                           std::string_view format);

// True when saved, false when the dialog was dismissed. Blocking.
core::Result<bool> export_quick_ai_conversation_job(QuickAiState& state, std::string_view window_label,
                                                    std::int64_t id, std::string_view format,
                                                    const SaveDialog& dialog);

}  // namespace tavolet::ai
