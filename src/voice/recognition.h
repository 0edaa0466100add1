// The recognition job and the voice preview: the finished recording of a session is transcribed, recorded
// in the history, polished, and then pasted into the application that has the focus or kept as the
// preview that the workbench's voice result page shows until the user pastes, copies, retries or closes it.
// Adding a command also means: its row in shell/command_table.cpp, its name in the permission sets, its
// arguments in tests/app/command_windows_test.cpp and its call in web/src/voice/api.ts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/guarded.h"
#include "voice/session.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::voice {

inline constexpr std::string_view kVoicePreviewReadyEvent = "voice://preview-ready";
// The longest text copy_voice_result puts on the clipboard, in UTF-8 bytes.
inline constexpr std::size_t kVoiceCopyLimit = 1'048'576;

struct VoiceRecognitionJob {
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  core::CancellationToken cancellation;
};

struct VoicePreview {
  std::string text;
  std::optional<std::string> error_code;
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  std::int64_t history_id = 0;  // never sent to the page
  // What the result page shows of its making: the transcript when polishing changed it, and the engine.
  std::optional<std::string> raw_text;
  std::string engine;
};
// {sessionId, generation, text, errorCode, rawText, engine}
nlohmann::json voice_preview_json(const VoicePreview& preview);

// The running job and the pending preview, each behind a lock of its own; never both held at once.
struct VoiceRecognitionState {
  core::Guarded<std::optional<VoiceRecognitionJob>> job{"voice_recognition_state_lock_failed"};
  core::Guarded<std::optional<VoicePreview>> preview{"voice_preview_state_lock_failed"};
};

// Job slot: a new job cancels and replaces whatever ran; cancel leaves the job in place; release takes out
// the token's job ("voice_recognition_stale" when another one is there, or none).
core::Result<core::CancellationToken> register_recognition_job(VoiceRecognitionState& state,
                                                               VoiceSessionToken token);
core::Status cancel_recognition_job(VoiceRecognitionState& state, VoiceSessionToken token);
core::Status release_recognition_job(VoiceRecognitionState& state, VoiceSessionToken token);

// Preview slot.
core::Result<VoicePreview> snapshot_voice_preview(VoiceRecognitionState& state);
struct VoicePreviewSource {
  std::optional<std::string> raw_text;
  std::string engine;
};
core::Result<VoicePreview> set_voice_preview(VoiceRecognitionState& state, VoiceSessionToken token,
                                             std::string text, std::optional<std::string> error_code,
                                             std::int64_t history_id, VoicePreviewSource source = {});
core::Result<VoicePreview> update_voice_preview(VoiceRecognitionState& state, VoiceSessionToken token,
                                                std::string text, std::optional<std::string> error_code);
core::Status clear_voice_preview(VoiceRecognitionState& state, VoiceSessionToken token);

// What the voice flow needs of the workbench: its voice result page brought forward without taking the
// focus, and taken back to the tools page. Start-up manages one over the workbench surface.
struct VoiceWorkbench {
  std::function<core::Status()> present_voice_result;
  std::function<core::Status()> complete_voice_result;
};

// The whole job for the token; answers the session's status afterwards, or an error code.
core::Result<VoiceStatusPayload> run_voice_recognition(shell::AppContext& app, VoiceSessionToken token);
// Writes the (edited) preview text into the control focused now.
core::Result<VoiceStatusPayload> inject_voice_preview_text(shell::AppContext& app, VoiceSessionToken token,
                                                           std::string text);

// The updater's busy check: "update_voice_active" while a dictation session exists (any phase), the
// snapshot's error text when it cannot be read, nothing when installation may go on.
// Whether the saved engine on this machine has a route (the resolution a recognition makes; the account's
// engine is left to the recognition): it reads the store, so call it from the blocking pool.
core::Status check_voice_engine_ready(shell::AppContext& app);

std::optional<std::string> voice_installation_deferral(shell::AppContext& app);

core::Status register_recognition_commands(shell::CommandRegistry& registry);
// What the dictation toggle and its cancel need of the job and the preview (VoiceDictationNeighbours).
void connect_recognition_to_dictation(shell::AppContext& app,
                                      std::shared_ptr<VoiceRecognitionState> recognition);
// Manages VoiceRecognitionState, the workbench bridge and the dictation toggle's use of the preview.
void add_recognition_startup_steps(shell::StartupHooks& hooks);

}  // namespace tavolet::voice
