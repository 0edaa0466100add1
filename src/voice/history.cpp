/*
 * Runs deletion and export for the history panel on top of the store functions. Deleting and
 * clearing go through run_gated, which hands the store call to the session gate when there is one.
 * An export claims the shared flag, checks its arguments, loads the text, asks for a path, fits
 * the extension to the format and writes the file. The text is loaded before the dialog opens, so
 * a missing entry or missing polished text is reported without asking the user for a path.
 */
#include "voice/history.h"

#include <utility>

#include "core/durable_write.h"
#include "core/log.h"

namespace tavolet::voice {

using core::fail;
using core::Result;

std::atomic<bool> voice_history_export_active{false};

namespace {

// Folds only A to Z; the bytes of other characters must match exactly. The size check has to come
// first because the loop indexes b by the length of a.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Clears the flag on every way out of the export that claimed it.
struct ExportClaim {
  ~ExportClaim() { voice_history_export_active.store(false); }
};

Result<std::int64_t> run_gated(VoiceSessionGate* gate, const std::function<Result<std::int64_t>()>& work) {
  if (!gate) return work();
  return gate->run_without_session(work);
}

}  // namespace

std::string voice_history_export_file_name(std::int64_t id, std::string_view version,
                                           std::string_view format) {
  return "语音输入-" + std::to_string(id) + "-" + std::string(version) + "." + std::string(format);
}

Result<std::filesystem::path> voice_history_export_target(const std::filesystem::path& chosen,
                                                          std::string_view format) {
  if (chosen.empty() || !chosen.has_filename()) return fail("voice_history_export_path_invalid");
  const std::string extension = chosen.extension().string();
  // With format "md", both "note" and "note." become "note.md": path::extension() yields "." for a
  // trailing dot, and that dot is reused instead of adding a second one.
  if (extension.empty() || extension == ".") {
    std::filesystem::path target = chosen;
    if (extension == ".")
      target = chosen.parent_path() / (chosen.filename().string() + std::string(format));
    else
      target += "." + std::string(format);
    return target;
  }
  // substr(1) drops the dot, so "note.MD" passes for "md" and keeps the user's spelling, while
  // "note.pdf" is refused.
  if (!equals_ignoring_ascii_case(std::string_view(extension).substr(1), format))
    return fail("voice_history_export_path_invalid");
  return chosen;
}

Result<bool> export_voice_history_file(VoiceStore& store, std::string_view window_label, std::int64_t id,
                                       std::string_view version, std::string_view format,
                                       const VoiceSaveDialog& dialog) {
  // exchange tests and sets in one step, so two callers cannot both see false. The claim object
  // must come after this check: built earlier, its destructor would clear the flag of the export
  // already running.
  if (voice_history_export_active.exchange(true)) return fail("voice_history_export_busy");
  ExportClaim claim;
  if ((version != "polished" && version != "raw") || (format != "md" && format != "txt"))
    return fail("voice_history_export_invalid");
  auto detail = TRY(read_voice_history_detail(store, id));
  std::string content;
  if (version == "raw") {
    content = std::move(detail.raw_text);
  } else {
    if (!detail.polished_text) return fail("voice_history_polished_missing");
    content = std::move(*detail.polished_text);
  }
  if (!dialog) return fail("voice_history_export_failed");
  platform::SaveFileRequest request;
  request.parent_label = std::string(window_label);
  request.default_name = voice_history_export_file_name(id, version, format);
  request.filters.push_back({std::string(kVoiceHistoryExportFilter), {std::string(format)}});
  auto chosen = TRY(dialog(request));
  // Dismissing the dialog is an ordinary false, while an answer without a path is an error.
  if (!chosen) return false;
  if (!chosen->path) return fail("voice_history_export_path_invalid");
  const auto target = TRY(voice_history_export_target(*chosen->path, format));
  TRY(core::write_text_export(content, target));
  return true;
}

Result<std::int64_t> delete_voice_history(VoiceStore& store, VoiceSessionGate* gate,
                                          const std::vector<std::int64_t>& ids) {
  // A failure from the store, such as an empty id list, is logged as rejected just like a refusal
  // by the gate, and is returned unchanged.
  auto deleted = run_gated(gate, [&] { return delete_voice_history_entries(store, ids); });
  if (!deleted)
    core::log::warn(kVoiceHistoryModule)
        .kv("target", "voice_history")
        .kv("action", "delete")
        .kv("status", "rejected");
  return deleted;
}

Result<std::int64_t> clear_voice_history(VoiceStore& store, VoiceSessionGate* gate) {
  auto deleted = TRY(run_gated(gate, [&] { return clear_voice_history_entries(store); }));
  core::log::info(kVoiceModule)
      .kv("target", "voice_history")
      .kv("action", "clear")
      .kv("status", "success")
      .kv("deleted_count", deleted);
  return deleted;
}

}  // namespace tavolet::voice
