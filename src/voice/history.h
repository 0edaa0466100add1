// The voice history panel's commands: list, search, detail, delete, clear and export of one entry's raw or
// polished text through the save dialog. Deletion is refused while a dictation session exists; one export
// runs at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/save_file_dialog.h"
#include "voice/history_store.h"
#include "voice/session_gate.h"

namespace tavolet::voice {

inline constexpr std::string_view kVoiceHistoryModule = "tavolet_lib::voice::history";
inline constexpr std::string_view kVoiceHistoryExportFilter = "语音文字";

// Set while one export (with its open save dialog) runs.
extern std::atomic<bool> voice_history_export_active;

// The save dialog as the export uses it: blocks until the user answers; nothing when dismissed.
using VoiceSaveDialog =
    std::function<core::Result<std::optional<platform::SaveFileChoice>>(const platform::SaveFileRequest&)>;

// "语音输入-<id>-<version>.<format>".
std::string voice_history_export_file_name(std::int64_t id, std::string_view version,
                                           std::string_view format);
// The chosen path with the format's extension: added when missing, kept when equal ignoring ASCII case,
// "voice_history_export_path_invalid" otherwise.
core::Result<std::filesystem::path> voice_history_export_target(const std::filesystem::path& chosen,
                                                                std::string_view format);

// True when written, false when the dialog was dismissed. Blocking: runs on the blocking pool.
core::Result<bool> export_voice_history_file(VoiceStore& store, std::string_view window_label,
                                             std::int64_t id, std::string_view version,
                                             std::string_view format, const VoiceSaveDialog& dialog);

// Runs the deletion under the session gate (none: directly), logging a refusal at warn level.
core::Result<std::int64_t> delete_voice_history(VoiceStore& store, VoiceSessionGate* gate,
                                                const std::vector<std::int64_t>& ids);
core::Result<std::int64_t> clear_voice_history(VoiceStore& store, VoiceSessionGate* gate);

}  // namespace tavolet::voice
