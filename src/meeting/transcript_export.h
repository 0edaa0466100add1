// One version of a transcript written to a Markdown or text file the user picks in the save dialog.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/app_context.h"

namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::meeting {

struct MeetingRecordingState;

inline constexpr std::uint64_t kExportMaxBytes = 8'388'608;

// "会议-<safe title>-<label>.<format>": the title's first 60 characters, file-name characters replaced by
// "_", trailing dots and spaces removed.
std::string proposed_export_name(std::string_view title, std::string_view label, std::string_view format);

// Written (true) or cancelled (false). Blocks on the save dialog: a blocking-pool task only.
core::Result<bool> run_transcript_export(shell::AppContext& app, MeetingRecordingState& state,
                                         std::string_view caller, std::string_view record_id,
                                         std::string_view version, std::string_view format);

core::Status register_transcript_export_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::meeting
