// The audio drop: a file dropped on the pet is checked and kept as the one staged drop for 60 seconds,
// the workbench's audio-choice page offers to keep it or to transcribe it, and the choice imports it,
// shows the recorder page and tells the pet the outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/guarded.h"
#include "shell/app_context.h"

namespace tavolet::shell {
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::meeting {

struct MeetingRecordingState;

inline constexpr std::uint64_t kDropLifetimeMs = 60'000;
inline constexpr std::size_t kDropFileNameChars = 60;
inline constexpr std::string_view kDropFileNameFallback = "音频文件";

inline constexpr std::string_view kAudioDropStagedEvent = "meeting-audio-drop-staged";
inline constexpr std::string_view kRecordingImportedEvent = "meeting-recording-imported";
inline constexpr std::string_view kAudioDropResultEvent = "meeting-audio-drop-result";

struct PendingAudioDrop {
  std::filesystem::path source_path;  // canonical
  std::uint64_t id = 0;
  std::uint64_t expires_at_ms = 0;
};

struct PendingAudioDropFields {
  std::optional<PendingAudioDrop> pending;
  std::optional<std::uint64_t> active_import;
  std::uint64_t last_drop_id = 0;
};

struct PendingAudioDropState {
  core::Guarded<PendingAudioDropFields> fields{"meeting_drop_lock_failed"};
};

struct AudioDropView {
  std::uint64_t id = 0;
  std::string file_name;
};
// {id, fileName}
nlohmann::ordered_json audio_drop_view_json(const AudioDropView& view);
// The first 60 characters of the file name, "音频文件" when it is not valid Unicode.
std::string audio_drop_file_name(const std::filesystem::path& path);

// Blocking: the extension (wav, mp3, m4a), the canonical path, a regular file of 1 to 1,000,000,000 bytes.
core::Result<std::filesystem::path> check_dropped_audio_path(const std::filesystem::path& source);
core::Result<AudioDropView> stage_pending_drop(PendingAudioDropFields& fields,
                                               const std::filesystem::path& canonical, std::uint64_t now_ms);
core::Result<std::filesystem::path> claim_pending_drop(PendingAudioDropFields& fields, std::uint64_t id,
                                                       std::uint64_t now_ms);
core::Status notify_audio_drop_staged(shell::AppContext& app, std::uint64_t id);

// The command bodies (the registry has checked the caller's label).
core::Result<nlohmann::ordered_json> stage_audio_drop(shell::AppContext& app, PendingAudioDropState& state,
                                                      const std::string& source_path);
core::Result<nlohmann::ordered_json> get_audio_drop(shell::AppContext& app, PendingAudioDropState& state);
core::Status cancel_audio_drop(shell::AppContext& app, PendingAudioDropState& state, std::uint64_t id);
core::Result<nlohmann::ordered_json> choose_audio_drop(shell::AppContext& app, PendingAudioDropState& state,
                                                       std::shared_ptr<MeetingRecordingState> meeting,
                                                       std::uint64_t id, const std::string& action);

core::Status register_audio_drop_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::meeting
