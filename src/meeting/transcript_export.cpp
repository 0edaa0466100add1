/*
 * Turns one stored transcript version into a titled document and writes it where the user chooses.
 * The command handler calls run_transcript_export, which gets the text from
 * assemble_transcript_text, builds the whole output in memory, asks for a path and only then
 * writes. A busy flag in the shared meeting state lets one export run at a time, the open dialog
 * included. A cancelled dialog is the answer false, not an error.
 */
#include "meeting/transcript_export.h"

#include <nlohmann/json.hpp>

#include "ai/markdown_text.h"
#include "core/durable_write.h"
#include "core/log.h"
#include "core/text.h"
#include "meeting/meeting_recording_state.h"
#include "meeting/transcript_text.h"
#include "platform/platform.h"
#include "platform/save_file_dialog.h"
#include "shell/command_registry.h"

namespace tavolet::meeting {

using core::fail;
using core::Result;
using nlohmann::json;
namespace param = shell::param;
using AppRef = std::reference_wrapper<shell::AppContext>;
using StatePtr = std::shared_ptr<MeetingRecordingState>;

namespace {

// Takes decoded code points, so the controls U+0080 to U+009F, two bytes long in UTF-8, are caught
// as well as the ASCII ones.
bool replaced_in_name(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'<' || c == U'>' || c == U':' || c == U'"' ||
         c == U'/' || c == U'\\' || c == U'|' || c == U'?' || c == U'*';
}

std::string ascii_lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string proposed_export_name(std::string_view title, std::string_view label, std::string_view format) {
  const auto kept = core::truncate_scalars(title, 60);
  std::string safe;
  std::size_t i = 0;
  while (i < kept.size()) {
    const auto b = static_cast<unsigned char>(kept[i]);
    // The lead byte gives the sequence length, and 0x7F >> len drops its marker bits: 0xE4 gives 3
    // and the mask 0x0F. A byte that leads no sequence counts as one character, so the loop moves
    // forward on any input.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < kept.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(kept[i + k]) & 0x3F);
    if (replaced_in_name(cp))
      safe.push_back('_');
    else
      safe.append(kept.substr(i, len));
    i += len;
  }
  while (!safe.empty() && (safe.back() == '.' || safe.back() == ' ')) safe.pop_back();
  // A raw "md" export titled "a/b." has "a_b" here and becomes "会议-a_b-原文.md"; a title of dots
  // alone leaves nothing between the two hyphens.
  std::string name = "会议-";
  name.append(safe).append("-").append(label).append(".").append(format);
  return name;
}

Result<bool> run_transcript_export(shell::AppContext& app, MeetingRecordingState& state,
                                   std::string_view caller, std::string_view id, std::string_view version,
                                   std::string_view format) {
  // Release is built only after the exchange has won the flag, so a refused second call leaves the
  // first one's flag set. From then on every return or exception clears it.
  if (state.export_busy.exchange(true)) return fail("meeting_export_busy");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{state.export_busy};
  if (format != "md" && format != "txt") return fail("meeting_export_format_invalid");
  auto [title, text] = TRY(assemble_transcript_text(*state.transcription_store, id, version));
  const std::string label = version == "raw" ? "原文" : "整理稿";
  const std::string body = format == "txt" && (version == "polished" || version == "minutes")
                               ? ai::markdown_to_plain_text(text)
                               : text;
  std::string out = format == "md" ? "# " : "";
  out.append(title).append(" - ").append(label).append("\n\n").append(body).append("\n");
  // Checked on the finished bytes, heading included, and before the dialog, so nobody picks a path
  // for text that is then refused. Exactly 8,388,608 bytes still passes.
  if (out.size() > kExportMaxBytes) return fail("meeting_export_too_large");
  platform::SaveFileRequest request;
  request.parent_label = std::string(caller);
  // Named in the program's title form, as its other dialogs are: a screen reader says what it saves.
  request.title = "导出会议文字 - Tavolet";
  request.default_name = proposed_export_name(title, label, format);
  request.filters = {{"会议文字", {std::string(format)}}};
  auto chosen = TRY(platform::show_save_file_dialog(*app.platform().ui, app.platform().save_dialog, request));
  if (!chosen) return false;
  if (!chosen->path) return fail("meeting_export_path_invalid");
  auto path = *chosen->path;
  // The extension includes its dot, so a size of 1 or less means none, or a bare dot. For "md",
  // "notes" becomes "notes.md", "notes.MD" stays as typed, and "notes.txt" is refused rather than
  // renamed.
  const auto ext = path.extension().string();
  if (ext.size() <= 1 || !core::is_valid_utf8(ext)) {
    path.replace_extension(std::string(format));
  } else if (ascii_lower(ext.substr(1)) != format) {
    return fail("meeting_export_path_invalid");
  }
  TRY(core::write_text_export(out, path));
  return true;
}

core::Status register_transcript_export_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "export_meeting_transcription",
      [](std::string id, std::string version, std::string format, shell::Caller caller, AppRef app,
         StatePtr state) -> Result<json> {
        Result<bool> written = fail("meeting_export_failed");
        try {
          written = run_transcript_export(app, *state, caller.label, id, version, format);
        } catch (...) {
          // Exceptions become an ordinary error code here, so they are logged and answered like
          // any other failure.
          written = fail("meeting_export_failed");
        }
        if (!written) {
          core::log::error(kMeetingModule)
              .kv("target", "meeting_recording")
              .kv("action", "export")
              .kv("status", "failed");
          return std::unexpected(written.error());
        }
        core::log::info(kMeetingModule)
            .kv("target", "meeting_recording")
            .kv("action", "export")
            .kv("status", *written ? "saved" : "cancelled");
        return json(*written);
      },
      param::arg<std::string>("id"), param::arg<std::string>("version"), param::arg<std::string>("format"),
      param::window(), param::app(), param::state<MeetingRecordingState>());
}

}  // namespace tavolet::meeting
