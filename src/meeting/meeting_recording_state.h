// MeetingRecordingState: the one managed state of meeting recording, built once at start-up. It owns the
// recordings store and folder, the temporary transcription folder, the recording session, the
// transcription store, the transcription runtime, the command lock of the transcription commands and the
// export flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/fifo_mutex.h"
#include "core/guarded.h"
#include "meeting/recording_store.h"
#include "meeting/transcription_runtime.h"
#include "meeting/transcription_store.h"
#include "shell/app_context.h"

namespace tavolet::meeting {

enum class RecordingPhase { Idle, Preparing, Recording, Paused, Finalizing };

class MeetingCaptureRun;

// What the library needs to know of a running capture: the recording it writes.
struct MeetingAudioCapture {
  std::string record_id;
  // The streams, the writer thread and the shared flags of the running capture.
  std::shared_ptr<MeetingCaptureRun> run{};
  std::uint64_t session_id = 0;
};

struct RecordingSession {
  std::optional<std::uint64_t> current_session_id;
  std::uint64_t next_session_id = 1;
  RecordingPhase phase = RecordingPhase::Idle;
  std::optional<MeetingAudioCapture> capture;
  std::optional<std::string> last_error_code;
  // The session that a capture failure ended, until the next begins: a stop for it that comes late still
  // hears why it ended rather than that it is unknown.
  std::optional<std::uint64_t> failed_session_id;
};

struct MeetingRecordingState {
  std::unique_ptr<RecordingStore> store;
  std::filesystem::path transcription_temp_dir;
  core::Guarded<RecordingSession> session{"meeting_runtime_lock_failed"};
  std::unique_ptr<TranscriptionStore> transcription_store;
  TranscriptionRuntime transcription_runtime;
  core::FifoMutex transcription_command_lock;
  std::atomic<bool> export_busy{false};
  // The free bytes of the recordings folder's volume; empty for the real query (tests put their own).
  std::function<core::Result<std::uint64_t>(const std::filesystem::path&)> free_disk_bytes;
  // Hands the wind-up of a capture that failed by itself (its session id) to work that may wait; set when
  // the state is registered. Empty: the next status poll or stop winds it up.
  std::function<void(std::uint64_t)> capture_failed_by_itself;
};

// The start-up construction, in its order; the first failure ends it with its code.
core::Result<std::shared_ptr<MeetingRecordingState>> open_meeting_recording_state(
    const std::filesystem::path& database, const std::filesystem::path& recordings_dir,
    std::shared_ptr<const core::Clock> clock);

// For the updater's busy check. Both answer false while meeting recording is not part of the program.
// A recording session exists (a broken session lock: "meeting_state_lock_failed").
core::Result<bool> recording_busy(const shell::AppContext& app);
// A transcription or minutes job holds the runtime (its lock code unchanged).
core::Result<bool> transcription_busy(const shell::AppContext& app);

}  // namespace tavolet::meeting
