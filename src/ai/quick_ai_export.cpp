/*
 * Turns one stored conversation into a document and writes it to the path the user picks. The job
 * claims the export flag, reads and composes under the store lock, releases the lock, asks for the
 * path, settles the extension and writes. The functions for the name, the document and the target
 * use only their arguments; the job alone touches the state. Nothing is written before the path
 * has been accepted, so a refusal or a dismissed dialog leaves no file behind.
 */
#include "ai/quick_ai_export.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "ai/markdown_text.h"
#include "core/durable_write.h"
#include "core/text.h"

namespace tavolet::ai {

namespace {

// Clears the export flag on every way out of the job.
struct ExportFlag {
  std::atomic<bool>& flag;
  // The release store pairs with the exchange at the start of the next export.
  ~ExportFlag() { flag.store(false, std::memory_order_release); }
};

// Folds only A to Z and ignores the locale; all other bytes must be equal. "TXT" matches "txt".
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string sanitize_quick_ai_export_name(std::string_view title) {
  const std::string_view head = core::truncate_scalars(title, kExportNameCharacters);
  std::string out;
  for (std::size_t i = 0; i < head.size(); ++i) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, pass the test
    // for values below 32 and turn Chinese text into underscores.
    const auto byte = static_cast<unsigned char>(head[i]);
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < head.size()) {
      // Both bytes become one "_" and the second is skipped; replacing only the first would leave
      // a stray byte and invalid UTF-8. C2 85 is replaced, while C2 A9 is an ordinary character
      // and stays.
      const auto next = static_cast<unsigned char>(head[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += '_';
        ++i;
        continue;
      }
    }
    if (byte < 32 || byte == 127 || std::string_view("<>:\"/\\|?*").find(head[i]) != std::string_view::npos)
      out += '_';
    else
      out += head[i];
  }
  return out;
}

// For example, "Plan. " as "md" gives "duRU-Plan.md" and "a/b?" gives "duRU-a_b_.md". A title of
// full stops alone leaves just the prefix, "duRU-.md".
std::string quick_ai_export_file_name(std::string_view title, std::string_view format) {
  std::string name = sanitize_quick_ai_export_name(title);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  return "duRU-" + name + "." + std::string(format);
}

core::Result<std::string> compose_quick_ai_export(std::string_view title,
                                                  const std::vector<ExportTurn>& turns,
                                                  std::string_view format) {
  // Any value other than "md" is composed as plain text; the job has refused other formats before
  // it calls this.
  const bool markdown = format == "md";
  const std::string prefix = markdown ? "## " : "";
  std::string document = (markdown ? "# " : "") + std::string(title) + "\n\n";
  for (const auto& turn : turns) {
    document += prefix + "用户\n";
    // The picture is not exported; this marker only shows where one was.
    if (turn.has_image) document += "[截图]\n";
    document += turn.prompt + "\n\n";
    document += prefix + "AI\n";
    document += (markdown ? turn.answer : markdown_to_plain_text(turn.answer)) + "\n\n";
    // Checked after each turn, so an oversized document stops growing early. The job's own sum
    // does not cover the headings and blank lines: in Markdown they add 20 bytes per turn, or
    // 81,920 bytes for 4096 turns.
    if (document.size() > kMaxExportBytes) return core::fail("quick_ai_export_too_large");
  }
  return document;
}

core::Result<std::filesystem::path> quick_ai_export_target(const std::filesystem::path& chosen,
                                                           std::string_view format) {
  std::filesystem::path target = chosen;
  const std::string extension = chosen.extension().string();  // ".txt" or empty
  // "notes" and "notes." both become "notes.md" for the format "md".
  if (extension.empty() || extension == "." || !core::is_valid_utf8(extension)) {
    target.replace_extension(std::string(format));
    return target;
  }
  // At least one byte follows the dot here, so substr(1) is not empty. For "md", "a.MD" is kept as
  // chosen, while "a.txt" and "v1.2" are refused.
  if (ascii_iequals(std::string_view(extension).substr(1), format)) return target;
  return core::fail("quick_ai_export_path_invalid");
}

core::Result<bool> export_quick_ai_conversation_job(QuickAiState& state, std::string_view window_label,
                                                    std::int64_t id, std::string_view format,
                                                    const SaveDialog& dialog) {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
  // only one sees false and goes on.
  if (state.export_running.exchange(true, std::memory_order_acq_rel))
    return core::fail("quick_ai_export_busy");
  // Must stand after the busy check: a refused call would otherwise clear the flag of the export
  // still running. It lives until the job returns, so the flag stays set while the dialog is open.
  ExportFlag clear{state.export_running};

  std::string document;
  std::string file_name;
  {
    auto store = TRY(state.store.lock());
    if (format != "md" && format != "txt") return core::fail("quick_ai_export_format_invalid");
    try {
      SQLite::Statement title_query(*store->db, "SELECT title FROM quick_ai_conversations WHERE id = ?1");
      title_query.bind(1, id);
      if (!title_query.executeStep()) return core::fail("quick_ai_conversation_not_found");
      const std::string title = title_query.getColumn(0).getString();

      // Measures before any message text is loaded. The cast to BLOB makes length count bytes
      // instead of characters: "用户" counts as 6, not 2. Without turns the sum is NULL, which
      // coalesce turns into 0.
      SQLite::Statement size_query(*store->db,
                                   "SELECT coalesce(sum(length(cast(prompt AS BLOB)) + length(cast(answer AS "
                                   "BLOB))), 0), count(*) FROM quick_ai_turns WHERE conversation_id = ?1");
      size_query.bind(1, id);
      if (!size_query.executeStep()) return core::fail("quick_ai_history_read_failed");
      const auto bytes = size_query.getColumn(0).getInt64();
      const auto count = size_query.getColumn(1).getInt64();
      if (count > static_cast<std::int64_t>(kMaxExportTurns) ||
          bytes > static_cast<std::int64_t>(kMaxExportBytes) || title.size() > kMaxExportTitleBytes)
        return core::fail("quick_ai_export_too_large");

      // Asks only whether a preview exists, so the image data is not read; the order by id fixes
      // the sequence of the turns.
      SQLite::Statement turns_query(
          *store->db,
          "SELECT prompt, answer, preview_png IS NOT NULL FROM quick_ai_turns WHERE "
          "conversation_id = ?1 ORDER BY id");
      turns_query.bind(1, id);
      std::vector<ExportTurn> turns;
      while (turns_query.executeStep()) {
        auto prompt = turns_query.getColumn(0);
        auto answer = turns_query.getColumn(1);
        auto image = turns_query.getColumn(2);
        if (!prompt.isText() || !answer.isText() || !image.isInteger())
          return core::fail("quick_ai_history_read_failed");
        turns.push_back({prompt.getString(), answer.getString(), image.getInt() != 0});
      }
      document = TRY(compose_quick_ai_export(title, turns, format));
      file_name = quick_ai_export_file_name(title, format);
    } catch (const std::exception&) {
      return core::fail("quick_ai_history_read_failed");
    }
  }

  // The store lock has ended with the block above, so a dialog left open does not hold up other
  // store work. Later changes to the conversation do not reach the document already composed.
  SaveDialogRequest request{
      std::string(window_label), std::string(kExportFilterName), {std::string(format)}, file_name};
  if (!dialog) return core::fail("quick_ai_export_failed");
  auto choice = TRY(dialog(request));
  // An empty choice means dismissed and is no error; a choice without a path is a location that
  // cannot be written as a file and is refused.
  if (!choice) return false;
  if (!choice->path) return core::fail("quick_ai_export_path_invalid");
  auto target = TRY(quick_ai_export_target(*choice->path, format));
  TRY(core::write_text_export(document, target));
  return true;
}

}  // namespace tavolet::ai
