/*
 * Keeps at most one dictation session in a guarded slot and lets callers change it through short
 * locked steps, nearly all of which first compare the caller's token with the slot. Beginning a
 * session overwrites the slot, which turns every earlier token stale. Finishing or cancelling
 * empties it, so a later snapshot reads idle, whereas a failed session stays there with its code
 * and can go back to recognizing. Changing the state sends nothing to the pages: a caller follows
 * up with publish_voice_status, which takes a snapshot and emits it.
 */
#include "voice/session.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "shell/event_sink.h"

namespace tavolet::voice {

using core::Result;
using core::Status;

namespace {

struct PhaseNames {
  std::string_view json;
  std::string_view log;
};
// Indexed by the numeric value of VoicePhase, from idle at 0 to failed at 10. The lookups check no
// range, so a phase added to the enum needs its row at the same position.
constexpr PhaseNames kPhaseNames[] = {
    {"idle", "Idle"},
    {"preparing", "Preparing"},
    {"recording", "Recording"},
    {"recognizing", "Recognizing"},
    {"polishing", "Polishing"},
    {"previewing", "Previewing"},
    {"injecting", "Injecting"},
    {"completed", "Completed"},
    {"cancelling", "Cancelling"},
    {"cancelled", "Cancelled"},
    {"failed", "Failed"},
};

// False for an empty slot too, so callers may dereference the session once this has answered true.
bool is_current(const std::optional<VoiceSession>& session, VoiceSessionToken token) {
  return session && session->session_id == token.session_id && session->generation == token.generation;
}

// The table binds advance_voice_phase alone; failing, resetting and ending set the phase directly.
// A step to the same phase is refused, and idle, completed, cancelling and cancelled have no way
// out. The steps from failed and previewing to recognizing let a recording be recognised again
// under the same token.
bool transition_allowed(VoicePhase from, VoicePhase to) {
  using P = VoicePhase;
  switch (from) {
    case P::preparing:
      return to == P::recording;
    case P::recording:
    case P::failed:
      return to == P::recognizing;
    case P::recognizing:
      return to == P::polishing || to == P::previewing || to == P::injecting;
    case P::polishing:
      return to == P::previewing || to == P::injecting || to == P::cancelled || to == P::failed;
    case P::previewing:
      return to == P::recognizing || to == P::injecting;
    case P::injecting:
      return to == P::previewing || to == P::completed;
    default:
      return false;
  }
}

// Takes the current session out with its last phase, for the finish and cancel lines.
Status end_session(VoiceInputState& state, VoiceSessionToken token, VoicePhase last, std::string_view action,
                   bool absent_is_fine) {
  auto session = TRY(state.session.lock());
  // Cancel accepts an empty slot as done, while finish falls through to the stale error. A
  // different session in the slot is stale for both.
  if (!*session && absent_is_fine) return core::ok();
  if (!is_current(*session, token)) return core::fail("voice_session_stale");
  (*session)->phase = last;
  // Moved out after the last phase is set, so that the log line can show that phase and the ids
  // once the slot is empty and the lock released.
  auto ended = std::move(**session);
  session->reset();
  session.unlock();
  core::log::info(kVoiceSessionModule)
      .kv("target", "voice_session")
      .kv("action", action)
      .kv("status", "success")
      .kv("session_id", ended.session_id)
      .kv("generation", ended.generation)
      .kv("phase", voice_phase_log_name(ended.phase));
  return core::ok();
}

}  // namespace

std::string_view voice_phase_json_name(VoicePhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)].json;
}
std::string_view voice_phase_log_name(VoicePhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)].log;
}

std::string_view voice_stop_decision_name(VoiceStopDecision decision) {
  switch (decision) {
    case VoiceStopDecision::WaitForRecorder:
      return "WaitForRecorder";
    case VoiceStopDecision::BeginRecognition:
      return "BeginRecognition";
    case VoiceStopDecision::AlreadyRequested:
      return "AlreadyRequested";
  }
  return "AlreadyRequested";
}

std::expected<VoiceSessionToken, std::string> decode_voice_session_token(const nlohmann::json& value) {
  const auto number = [](const nlohmann::json& v) -> std::expected<std::uint64_t, std::string> {
    // A value parsed from text such as 5 is stored as unsigned, but one built from a C++ int is
    // stored as signed, so non-negative signed numbers are accepted too. -1 and 1.0 are refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
      return std::unexpected(std::string("invalid type: expected u64"));
    return v.get<std::uint64_t>();
  };
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(std::string("invalid length: expected 2 elements"));
    auto id = number(value[0]);
    if (!id) return std::unexpected(id.error());
    auto generation = number(value[1]);
    if (!generation) return std::unexpected(generation.error());
    return VoiceSessionToken{*id, *generation};
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a token"));
  // Both fields are looked up before either is converted: {"sessionId": "x"} reports the missing
  // `generation`, not the wrong type. Extra fields are ignored.
  auto id = value.find("sessionId");
  if (id == value.end()) return std::unexpected(std::string("missing field `sessionId`"));
  auto generation = value.find("generation");
  if (generation == value.end()) return std::unexpected(std::string("missing field `generation`"));
  auto id_value = number(*id);
  if (!id_value) return std::unexpected(id_value.error());
  auto generation_value = number(*generation);
  if (!generation_value) return std::unexpected(generation_value.error());
  return VoiceSessionToken{*id_value, *generation_value};
}

// Absent values are written as null rather than left out, so the five keys are there for every
// payload. With no session that means null ids, phase "idle", stopRequested false and a null
// errorCode.
nlohmann::json voice_status_json(const VoiceStatusPayload& payload) {
  nlohmann::ordered_json out;
  out["sessionId"] = payload.session_id ? nlohmann::ordered_json(*payload.session_id) : nullptr;
  out["generation"] = payload.generation ? nlohmann::ordered_json(*payload.generation) : nullptr;
  out["phase"] = voice_phase_json_name(payload.phase);
  out["stopRequested"] = payload.stop_requested;
  out["errorCode"] = payload.error_code ? nlohmann::ordered_json(*payload.error_code) : nullptr;
  return nlohmann::json::parse(out.dump());
}

// The work runs with the session lock held, so no session can begin until it returns; long work
// holds up the other steps here. A failed session still in the slot counts as busy.
Result<std::int64_t> VoiceInputState::run_without_session(const std::function<Result<std::int64_t>()>& work) {
  auto current = TRY(session.lock());
  if (*current) return core::fail("voice_history_busy");
  return work();
}

// The values are copied out under the lock, so the payload may already be behind the session when
// the caller reads it.
Result<VoiceStatusPayload> snapshot_voice_session(VoiceInputState& state) {
  auto session = TRY(state.session.lock());
  if (!*session) return VoiceStatusPayload{};
  const auto& s = **session;
  return VoiceStatusPayload{s.session_id, s.generation, s.phase, s.stop_requested, s.error_code};
}

// Overwrites whatever the slot holds, in any phase, and the old session's holders find out when
// their token is refused. With fresh counters the first token is {1, 1} and the next {2, 2}.
static Result<VoiceSessionToken> begin_session_with(VoiceInputState& state, VoiceTarget target,
                                                    std::shared_future<VoiceTarget> pending) {
  // The numbers are consumed before the lock, also when it turns out broken.
  const VoiceSessionToken token{state.next_session_id.fetch_add(1), state.next_generation.fetch_add(1)};
  auto session = TRY(state.session.lock());
  // Read before the assignment, which would hide it. The "replace" line further down carries the
  // new session's numbers, not those of the one it displaced.
  const bool replaced = session->has_value();
  *session = VoiceSession{.target = std::move(target),
                          .pending_target = std::move(pending),
                          .error_code = std::nullopt,
                          .session_id = token.session_id,
                          .generation = token.generation,
                          .stop_requested = false,
                          .phase = VoicePhase::preparing};
  session.unlock();
  if (replaced)
    core::log::info(kVoiceSessionModule)
        .kv("target", "voice_session")
        .kv("action", "replace")
        .kv("status", "cancelled_old")
        .kv("session_id", token.session_id)
        .kv("generation", token.generation);
  core::log::info(kVoiceSessionModule)
      .kv("target", "voice_session")
      .kv("action", "begin")
      .kv("status", "success")
      .kv("session_id", token.session_id)
      .kv("generation", token.generation);
  return token;
}

// The default-made future is not valid, which tells voice_session_target to answer with the stored
// target at once.
Result<VoiceSessionToken> begin_voice_session(VoiceInputState& state, VoiceTarget target) {
  return begin_session_with(state, std::move(target), {});
}

// The empty target is a placeholder here; readers take the future's answer as long as it is valid.
Result<VoiceSessionToken> begin_voice_session(VoiceInputState& state, std::shared_future<VoiceTarget> pending) {
  return begin_session_with(state, empty_voice_target(), std::move(pending));
}

// A refused step leaves phase and error code as they were. An accepted one clears the code but
// keeps the stop request, so a stop made while recording is still set during recognizing.
Status advance_voice_phase(VoiceInputState& state, VoiceSessionToken token, VoicePhase target) {
  auto session = TRY(state.session.lock());
  if (!is_current(*session, token)) return core::fail("voice_session_stale");
  if (!transition_allowed((*session)->phase, target)) return core::fail("voice_transition_invalid");
  (*session)->phase = target;
  (*session)->error_code.reset();
  return core::ok();
}

Result<VoiceStopDecision> request_voice_stop(VoiceInputState& state, std::uint64_t session_id) {
  auto session = TRY(state.session.lock());
  if (!*session) return core::fail("voice_session_not_active");
  auto& s = **session;
  if (s.session_id != session_id) return core::fail("voice_session_stale");
  // Tested before the phase, so a repeated stop gets this answer even where a first one would be
  // refused: stopped while recording and now previewing gives AlreadyRequested, while previewing
  // without an earlier stop gives "voice_stop_not_allowed".
  if (s.stop_requested) return VoiceStopDecision::AlreadyRequested;
  switch (s.phase) {
    case VoicePhase::preparing:
    case VoicePhase::recording:
      s.stop_requested = true;
      return VoiceStopDecision::WaitForRecorder;
    case VoicePhase::recognizing:
    case VoicePhase::polishing:
      s.stop_requested = true;
      return VoiceStopDecision::BeginRecognition;
    default:
      return core::fail("voice_stop_not_allowed");
  }
}

// The answer holds for the moment of the lock; another session may replace this one right after.
// Steps that change the session therefore compare the token again themselves.
Status check_voice_session(VoiceInputState& state, VoiceSessionToken token) {
  auto session = TRY(state.session.lock());
  if (!is_current(*session, token)) return core::fail("voice_session_stale");
  return core::ok();
}

// Works from any phase of the current session, past the transition table, and leaves the stop
// request as it is.
Status fail_voice_session(VoiceInputState& state, VoiceSessionToken token, std::string code) {
  auto session = TRY(state.session.lock());
  if (!is_current(*session, token)) return core::fail("voice_session_stale");
  (*session)->phase = VoicePhase::failed;
  (*session)->error_code = std::move(code);
  return core::ok();
}

Result<bool> note_voice_preview_problem(VoiceInputState& state, VoiceSessionToken token, std::string code) {
  auto session = TRY(state.session.lock());
  // A stale token or another phase is an ordinary "no" here, not an error; an error means that the
  // lock failed. The phase itself does not change.
  if (!is_current(*session, token) || (*session)->phase != VoicePhase::previewing) return false;
  (*session)->error_code = std::move(code);
  return true;
}

Result<bool> note_voice_recognition_problem(VoiceInputState& state, VoiceSessionToken token,
                                            std::optional<std::string> code) {
  auto session = TRY(state.session.lock());
  if (!is_current(*session, token) || (*session)->phase != VoicePhase::recognizing) return false;
  (*session)->error_code = std::move(code);
  return true;
}

Result<bool> voice_preview_problem_stands(VoiceInputState& state, VoiceSessionToken token,
                                          std::string_view code) {
  auto session = TRY(state.session.lock());
  // A session without a code compares unequal to any code, even an empty one.
  return is_current(*session, token) && (*session)->phase == VoicePhase::previewing &&
         (*session)->error_code == code;
}

Result<bool> fail_voice_session_while_recording(VoiceInputState& state, VoiceSessionToken token,
                                                std::string code) {
  auto session = TRY(state.session.lock());
  if (!is_current(*session, token)) return false;
  // Once recognizing has begun, a late failure is dropped with false and the newer phase and code
  // stay.
  if ((*session)->phase != VoicePhase::preparing && (*session)->phase != VoicePhase::recording) return false;
  (*session)->phase = VoicePhase::failed;
  (*session)->stop_requested = false;
  (*session)->error_code = std::move(code);
  return true;
}

// The phase is not checked: a current token ends its session as completed from wherever it stands.
Status finish_voice_session(VoiceInputState& state, VoiceSessionToken token) {
  return end_session(state, token, VoicePhase::completed, "finish", false);
}

Status cancel_voice_session(VoiceInputState& state, VoiceSessionToken token) {
  return end_session(state, token, VoicePhase::cancelled, "cancel", true);
}

Result<VoiceTarget> voice_session_target(VoiceInputState& state, VoiceSessionToken token) {
  auto session = TRY(state.session.lock());
  if (!is_current(*session, token)) return core::fail("voice_session_stale");
  // A copy of the shared future, so the wait below needs neither the lock nor the session: if that
  // is replaced meanwhile, the answer still belongs to this token's session. The answer is not
  // written back, so each reader asks the future again.
  auto pending = (*session)->pending_target;
  if (!pending.valid()) return (*session)->target;
  session.unlock();
  // Not under the lock: the question may still be on its way, and the commands on the UI thread take it.
  if (pending.wait_for(kPendingTargetBound) != std::future_status::ready) return empty_voice_target();
  // A promise dropped without a value makes get() throw future_error, which counts as no target.
  // An exception stored by the asking side is of another type and passes through to the caller.
  try {
    return pending.get();
  } catch (const std::future_error&) {
    return empty_voice_target();
  }
}

Status reset_voice_audio_start(VoiceInputState& state, VoiceSessionToken token) {
  auto session = TRY(state.session.lock());
  if (!is_current(*session, token)) return core::fail("voice_session_stale");
  auto& s = **session;
  // A session that is already past recording, or failed, is left untouched, and the caller still
  // gets success.
  if (s.phase != VoicePhase::preparing && s.phase != VoicePhase::recording) return core::ok();
  s.phase = VoicePhase::preparing;
  // Left set, it would make the next stop of the restarted recording answer AlreadyRequested. Ids
  // and target stay, so the page's token remains good.
  s.stop_requested = false;
  s.error_code.reset();
  session.unlock();
  core::log::info(kVoiceSessionModule)
      .kv("target", "voice_session")
      .kv("action", "reset_audio_start")
      .kv("status", "success")
      .kv("session_id", token.session_id)
      .kv("generation", token.generation);
  return core::ok();
}

Status emit_voice_status(shell::EventSink& events, const VoiceStatusPayload& payload) {
  return events.emit_checked(kVoiceStatusEvent, voice_status_json(payload));
}

// The snapshot has released the lock before the event goes out, so a slow sink does not hold up
// the session. When emitting fails, the session keeps its state, and the sink's text travels as
// the detail of the error.
Result<VoiceStatusPayload> publish_voice_status(VoiceInputState& state, shell::EventSink& events) {
  auto payload = TRY(snapshot_voice_session(state));
  if (auto emitted = emit_voice_status(events, payload); !emitted)
    return core::fail("voice_status_emit_failed", emitted.error().text());
  return payload;
}

}  // namespace tavolet::voice
