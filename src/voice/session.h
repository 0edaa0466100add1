// The one dictation session: its identity, phase, stop request and last failure, and the status the pages
// receive on "voice://status". Every voice step proves with a token that it still acts for the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/guarded.h"
#include "voice/session_gate.h"
#include "voice/target.h"
#include "voice/voice_store.h"

namespace tavolet::shell {
class EventSink;
}

namespace tavolet::voice {

inline constexpr std::string_view kVoiceStatusEvent = "voice://status";

inline constexpr std::string_view kVoiceSessionModule = "tavolet_lib::voice::session";

enum class VoicePhase : std::uint8_t {
  idle = 0,
  preparing = 1,
  recording = 2,
  recognizing = 3,
  polishing = 4,
  previewing = 5,
  injecting = 6,
  completed = 7,
  cancelling = 8,
  cancelled = 9,
  failed = 10,
};
std::string_view voice_phase_json_name(VoicePhase phase);
std::string_view voice_phase_log_name(VoicePhase phase);

struct VoiceSessionToken {
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  bool operator==(const VoiceSessionToken&) const = default;
};
// {"sessionId": n, "generation": n} or [sessionId, generation].
std::expected<VoiceSessionToken, std::string> decode_voice_session_token(const nlohmann::json& value);

struct VoiceStatusPayload {
  std::optional<std::uint64_t> session_id;
  std::optional<std::uint64_t> generation;
  VoicePhase phase = VoicePhase::idle;
  bool stop_requested = false;
  std::optional<std::string> error_code;
  bool operator==(const VoiceStatusPayload&) const = default;
};
nlohmann::json voice_status_json(const VoiceStatusPayload& payload);

enum class VoiceStopDecision { WaitForRecorder, BeginRecognition, AlreadyRequested };
std::string_view voice_stop_decision_name(VoiceStopDecision decision);

struct VoiceSession {
  VoiceTarget target;
  // The target still being asked of the desktop when the session began: the question may wait on other
  // programs, and a session begins on the UI thread, which never waits for them. Settled once; `target`
  // is used while it is not valid.
  std::shared_future<VoiceTarget> pending_target;
  std::optional<std::string> error_code;
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  bool stop_requested = false;
  VoicePhase phase = VoicePhase::preparing;
};

class VoiceInputState final : public VoiceSessionGate {
 public:
  std::atomic<std::uint64_t> next_session_id{1};
  std::atomic<std::uint64_t> next_generation{1};
  core::Guarded<std::optional<VoiceSession>> session{"voice_state_lock_failed"};

  core::Result<std::int64_t> run_without_session(
      const std::function<core::Result<std::int64_t>()>& work) override;
};

core::Result<VoiceStatusPayload> snapshot_voice_session(VoiceInputState& state);
core::Result<VoiceSessionToken> begin_voice_session(VoiceInputState& state, VoiceTarget target);
core::Result<VoiceSessionToken> begin_voice_session(VoiceInputState& state,
                                                    std::shared_future<VoiceTarget> pending_target);
// How long a reader waits for a target still being asked; then the session has the empty target.
inline constexpr std::chrono::milliseconds kPendingTargetBound{3000};
core::Status advance_voice_phase(VoiceInputState& state, VoiceSessionToken token, VoicePhase target);
core::Result<VoiceStopDecision> request_voice_stop(VoiceInputState& state, std::uint64_t session_id);
core::Status check_voice_session(VoiceInputState& state, VoiceSessionToken token);
core::Status fail_voice_session(VoiceInputState& state, VoiceSessionToken token, std::string code);
core::Status finish_voice_session(VoiceInputState& state, VoiceSessionToken token);
// A kept result that the shortcut could not write where the user pointed: the previewing session carries the
// code so that the dictation bar can say why; answers whether it did (the session is still that result's).
core::Result<bool> note_voice_preview_problem(VoiceInputState& state, VoiceSessionToken token, std::string code);
// A recognition that ended without a result the session waits on (nothing was heard): the recognizing
// session carries the code, or none again once a new recognition of it runs; answers whether it did.
core::Result<bool> note_voice_recognition_problem(VoiceInputState& state, VoiceSessionToken token,
                                                  std::optional<std::string> code);
// Whether the session is still previewing that result with that code (the bar that says it may go).
core::Result<bool> voice_preview_problem_stands(VoiceInputState& state, VoiceSessionToken token,
                                                std::string_view code);
// Fails the session with the code only while it is still preparing or recording; answers whether it did.
// A failure found beside a recording (no engine to recognise it) must not overwrite what came after it.
core::Result<bool> fail_voice_session_while_recording(VoiceInputState& state, VoiceSessionToken token,
                                                      std::string code);
// Succeeds without doing anything when no session exists.
core::Status cancel_voice_session(VoiceInputState& state, VoiceSessionToken token);
// Waits (within kPendingTargetBound) for a target still being asked: call it from the blocking pool.
core::Result<VoiceTarget> voice_session_target(VoiceInputState& state, VoiceSessionToken token);
// The page could not start (or gave up) the microphone: a preparing or recording session goes back to
// preparing, without stop request or error, so that the page may start it again.
core::Status reset_voice_audio_start(VoiceInputState& state, VoiceSessionToken token);

core::Status emit_voice_status(shell::EventSink& events, const VoiceStatusPayload& payload);
core::Result<VoiceStatusPayload> publish_voice_status(VoiceInputState& state, shell::EventSink& events);

}  // namespace tavolet::voice
