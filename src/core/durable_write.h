// Durable replacement of a file: new content is written in full and flushed to the disk before one rename
// puts it in place, so a reader (or a restart after a crash) sees either the old file or the new one,
// never a part of either. Blocking file work: run it on the blocking pool.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/file_ops.h"

namespace tavolet::core {

// Writes an export chosen by the user (text or Markdown), byte for byte, through a temporary file
// ".tmp" + six random letters or digits in the target's folder. Answers "text_export_path_invalid" when
// the target has no parent folder and "text_export_write_failed" for every other failure; after a failure
// the target is as it was and no temporary file remains.
Status write_text_export(std::string_view content, const std::filesystem::path& target,
                         FileOps& ops = real_file_ops());

// Writes a JSON state file as compact JSON: through "<stem>.json.pending", keeping the replaced content in
// "<stem>.json.previous", creating the parent folder when missing. Answers "update_state_path_invalid",
// "update_state_write_failed" or "update_state_invalid" (the value cannot be serialised, e.g. text that is
// not UTF-8). A failed write never changes the target; a pending file it leaves is overwritten next time.
// Callers must not write one target from two threads at once (they would share the pending file).
Status write_json_state_file(const std::filesystem::path& target, const nlohmann::ordered_json& value,
                             FileOps& ops = real_file_ops());
Status write_json_state_file(const std::filesystem::path& target, const nlohmann::json& value,
                             FileOps& ops = real_file_ops());

// The siblings of a state file: the last extension replaced by "json.pending" / "json.previous"
// ("journal.json" -> "journal.json.pending", "state" -> "state.json.pending").
std::filesystem::path json_state_pending_path(const std::filesystem::path& target);
std::filesystem::path json_state_previous_path(const std::filesystem::path& target);

}  // namespace tavolet::core
