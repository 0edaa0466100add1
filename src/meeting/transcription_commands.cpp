/*
 * Starts, resumes and cancels transcription jobs, and exposes these actions as commands. Start and
 * resume reserve the runtime, record the job's phase in the store and then launch a background
 * task; cancel stops the runtime first and corrects the stored phase afterwards. All three hold
 * the same command lock, so they cannot interleave. Once a reservation is made, a failure to
 * record the job gives it back before the error is returned.
 */
#include "meeting/transcription_commands.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "account/guest.h"
#include "meeting/meeting_recording_state.h"
#include "meeting/minutes.h"
#include "meeting/task_gate.h"
#include "meeting/transcript_export.h"
#include "meeting/transcript_text.h"
#include "meeting/transcription_run.h"
#include "platform/platform.h"
#include "shell/command_registry.h"
#include "voice/recognition_route.h"
#include "voice/voice_store.h"

namespace tavolet::meeting {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;
namespace param = shell::param;
using AppRef = std::reference_wrapper<shell::AppContext>;
using StatePtr = std::shared_ptr<MeetingRecordingState>;

namespace {

// Two hours, the same limit the audio source applies to decoded frames.
constexpr std::int64_t kMaxDurationMs = 7'200'000;

// Accepts the same ids as the check in the audio code. Uppercase letters, dots and slashes are
// refused.
bool valid_record_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// The first failure of preparing a speech provider for the mode, or nothing.
std::optional<std::string> provider_reason(shell::AppContext& app, voice::VoiceStore& store,
                                           voice::VoiceEngineMode mode) {
  // The initial failure is only a starting value; both branches replace it or return.
  Result<voice::VoiceRecognitionRoute> route = fail("voice_provider_not_configured");
  // Account mode takes its route from the signed-in client's endpoint, the other modes from the
  // voice store and the platform's credentials.
  if (mode == voice::VoiceEngineMode::Account) {
    auto account = app.find<account::ClientAccountState>();
    if (!account) return std::string("client_account_not_configured");
    auto endpoint = account::resolve_account_asr_endpoint(*account);
    if (!endpoint) return endpoint.error().code();
    route = voice::account_recognition_route(std::move(*endpoint));
  } else {
    route = voice::resolve_voice_recognition_route(store, mode, *app.platform().credentials);
  }
  if (!route) return route.error().code();
  // The provider is built only to learn whether that works, and is dropped at once.
  auto provider = voice::build_speech_provider(std::move(*route));
  if (!provider) return provider.error().code;
  return std::nullopt;
}

}  // namespace

// The reason key is present even without a reason, as null, so readers see the same four keys in
// either case.
nlohmann::ordered_json transcription_availability_json(const TranscriptionAvailability& a) {
  nlohmann::ordered_json out;
  out["engineMode"] = a.engine_mode;
  out["available"] = a.available;
  out["busy"] = a.busy;
  out["reason"] = a.reason ? nlohmann::ordered_json(*a.reason) : nlohmann::ordered_json(nullptr);
  return out;
}

// Rounds up to started minutes: 60000 ms gives 1 and 60001 ms gives 2. Zero and negative durations
// still plan 1 segment, and 7200000 ms gives 120.
std::uint32_t planned_segments(std::int64_t duration_ms) {
  const auto ms = std::max<std::int64_t>(duration_ms, 0);
  const auto minutes = (ms + 59'999) / 60'000;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(minutes, 1, kMaxTotalSegments));
}

// Reports readiness without reserving anything. A provider problem is a normal result with a
// reason, while unreadable settings or runtime state fail the call. Availability does not take
// busy into account, so callers must look at both.
Result<TranscriptionAvailability> read_transcription_availability(shell::AppContext& app,
                                                                  MeetingRecordingState& state) {
  auto store = app.find<voice::VoiceStore>();
  if (!store) return fail("meeting_transcription_settings_failed");
  auto settings = voice::read_voice_settings(*store);
  if (!settings) return fail("meeting_transcription_settings_failed");
  TranscriptionAvailability out;
  out.busy = TRY(is_meeting_transcription_active(state.transcription_runtime));
  out.engine_mode = std::string(voice::voice_engine_mode_word(settings->engine_mode));
  out.reason = provider_reason(app, *store, settings->engine_mode);
  out.available = !out.reason;
  return out;
}

// Expects the runtime to be reserved for this record already. The task exists before it can be
// attached, so it waits at a gate until the attach result is known. The id is copied because the
// view may not outlive this call, and the state is kept alive by its shared pointer; the app is
// held as a plain pointer and must outlive the task.
Status launch_transcription_job(shell::AppContext& app, StatePtr state, std::string_view record_id,
                                std::filesystem::path audio, core::CancellationToken token, bool recognise) {
  auto* app_ptr = &app;
  auto gate = std::make_shared<TaskGate>();
  auto task = spawn_meeting_task(
      app, [app_ptr, state, id = std::string(record_id), audio = std::move(audio), token, recognise, gate] {
        if (gate->wait()) run_transcription_job(*app_ptr, state, id, audio, token, recognise);
      });
  const auto attached = attach_transcription_task(state->transcription_runtime, record_id, std::move(task));
  // Decide before returning on a failed attach, so the waiting task is released in both cases; a
  // refusal makes it leave without running the job.
  gate->decide(attached.has_value());
  TRY(attached);
  emit_transcription_updated(app, record_id);
  return core::ok();
}

// Validates the record, its file and the provider before changing any state. The reservation comes
// before the store write, so a refused reservation leaves the stored job as it was.
Status start_transcription_job(shell::AppContext& app, StatePtr state, std::string_view record_id) {
  auto held = state->transcription_command_lock.lock();
  if (!valid_record_id(record_id)) return fail("meeting_record_id_invalid");
  std::int64_t duration = 0;
  {
    // The inner block releases the database connection before the later calls that use the store.
    auto connection = TRY_OR(state->store->connection.lock(), "meeting_store_lock_failed");
    std::string status;
    // A database exception is reported the same way as a missing row.
    try {
      SQLite::Statement query(**connection, "SELECT status,duration_ms FROM meeting_recordings WHERE id=?1");
      query.bind(1, std::string(record_id));
      if (!query.executeStep()) return fail("meeting_record_not_found");
      status = query.getColumn(0).getString();
      duration = query.getColumn(1).getInt64();
    } catch (const std::exception&) {
      return fail("meeting_record_not_found");
    }
    if (status != "saved") return fail("meeting_record_not_saved");
    // A negative stored duration is treated as zero and plans one segment. Exactly two hours is
    // still accepted.
    if (duration < 0) duration = 0;
    if (duration > kMaxDurationMs) return fail("meeting_transcription_too_long");
  }
  auto audio = TRY(locate_recording_file(*state->store, record_id));
  auto ready = TRY(read_transcription_availability(app, *state));
  // Busy is tested first, so it wins over a provider reason when both apply.
  if (ready.busy) return fail("meeting_transcription_busy");
  if (ready.reason) return fail(*ready.reason);
  auto token = TRY(reserve_transcription_runtime(state->transcription_runtime, record_id));
  // Without handing the reservation back, the runtime would stay taken by a job that never
  // started. The result of the stop is ignored, since the store's error is the one to report.
  if (auto begun =
          begin_transcription_job(*state->transcription_store, record_id, planned_segments(duration));
      !begun) {
    (void)stop_transcription_runtime(state->transcription_runtime, record_id);
    return begun;
  }
  return launch_transcription_job(app, state, record_id, std::move(audio), std::move(token), true);
}

// Continues a stopped job from what the store already holds. The runtime is reserved before the
// status is read, so no other run can be reserved between the check and the phase change.
Status resume_meeting_transcription(shell::AppContext& app, StatePtr state, std::string_view record_id) {
  auto held = state->transcription_command_lock.lock();
  auto audio = TRY(locate_recording_file(*state->store, record_id));
  auto token = TRY(reserve_transcription_runtime(state->transcription_runtime, record_id));
  // Every failure from here until the launch must go through this helper, which frees the
  // reservation and passes the error on.
  auto release = [&](core::Error error) -> Status {
    (void)stop_transcription_runtime(state->transcription_runtime, record_id);
    return fail(std::move(error));
  };
  auto status = load_transcription_status(*state->transcription_store, record_id);
  if (!status) return release(status.error());
  if (!*status) return release(core::Error("meeting_transcription_not_found"));
  // Only a job that stopped short can be resumed; other phases are refused.
  const auto phase = (*status)->phase;
  if (phase != TranscriptionPhase::Interrupted && phase != TranscriptionPhase::Cancelled &&
      phase != TranscriptionPhase::Failed && phase != TranscriptionPhase::PolishFailed)
    return release(core::Error("meeting_transcription_resume_invalid"));
  // Decides which half of the work remains. With 12 of 30 segments done, recognition continues;
  // with 30 of 30, only polishing is left and the phase is set to match.
  const bool recognise = (*status)->completed_segments < (*status)->total_segments;
  if (auto set = set_transcription_phase(
          *state->transcription_store, record_id,
          recognise ? TranscriptionPhase::Recognizing : TranscriptionPhase::Polishing, std::nullopt);
      !set)
    return release(set.error());
  return launch_transcription_job(app, state, record_id, std::move(audio), std::move(token), recognise);
}

// Cancelling when nothing was stopped succeeds without touching the store, so repeating the call
// is harmless.
Status cancel_meeting_transcription(MeetingRecordingState& state, std::string_view record_id) {
  auto held = state.transcription_command_lock.lock();
  const bool stopped = TRY(stop_transcription_runtime(state.transcription_runtime, record_id));
  if (!stopped) return core::ok();
  auto status = load_transcription_status(*state.transcription_store, record_id);
  // The run has already been told to stop, so a missing or unreadable status does not turn the
  // cancel into a failure.
  if (!status || !*status) return core::ok();
  // A job that reached another phase in the meantime keeps it; only the two working phases become
  // cancelled.
  if ((*status)->phase == TranscriptionPhase::Recognizing ||
      (*status)->phase == TranscriptionPhase::Polishing)
    TRY(set_transcription_phase(*state.transcription_store, record_id, TranscriptionPhase::Cancelled,
                                "meeting_transcription_cancelled"));
  return core::ok();
}

// Stops at the first command that cannot be added and returns that error; commands added before it
// are not removed here.
Status register_transcription_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_meeting_transcription_availability",
      [](AppRef app, StatePtr state) -> Result<json> {
        auto ready = TRY(read_transcription_availability(app, *state));
        // The handler returns plain json, so the ordered object is converted through its text. The
        // key order is not kept, which does not matter to readers that look keys up by name.
        return json::parse(transcription_availability_json(ready).dump());
      },
      param::app(), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "start_meeting_transcription",
      [](std::string id, AppRef app, StatePtr state) -> Status {
        return start_transcription_job(app, state, id);
      },
      param::arg<std::string>("id"), param::app(), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "resume_meeting_transcription",
      [](std::string id, AppRef app, StatePtr state) -> Status {
        return resume_meeting_transcription(app, state, id);
      },
      param::arg<std::string>("id"), param::app(), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "cancel_meeting_transcription",
      [](std::string id, StatePtr state) -> Status { return cancel_meeting_transcription(*state, id); },
      param::arg<std::string>("id"), param::state<MeetingRecordingState>()));
  // The text, minutes and export commands are registered by their own modules through this one
  // entry point.
  TRY(register_transcript_text_commands(registry));
  TRY(register_minutes_commands(registry));
  TRY(register_transcript_export_commands(registry));
  return core::ok();
}

}  // namespace tavolet::meeting
