/*
 * Runs one recording at a time through its phases: idle, preparing, recording, paused, finalizing
 * and idle again. A start takes a new session id, marks the record id as in progress and launches
 * the capture; a stop ends the capture, measures the file, saves its row and lifts the mark.
 * Failures of a running session meet in fail_session, which returns it to idle, keeps the code and
 * lets the store scan for the audio left behind. A capture that broke by itself is found through
 * its stop flag, by a status poll or by the failure hook. The session lock is taken before the
 * store's locks.
 */
#include "meeting/recording_session.h"

#include <fmt/format.h>

#include "core/log.h"

namespace tavolet::meeting {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::ordered_json;

namespace {

using SessionGuard = core::Guarded<RecordingSession>::Guard;

void log_session(bool ok, std::string_view action, std::uint64_t id) {
  core::log::Line(ok ? core::log::Level::info : core::log::Level::error, kSessionModule)
      .kv("target", "meeting_session")
      .kv("action", action)
      .kv("status", ok ? "success" : "error")
      .kv("session_id", id);
}

// The scan leaves the ".part" of this recording alone while it is being made.
void mark_recording_in_progress(MeetingRecordingState& state, std::optional<std::string> record_id) {
  // Passing nullopt lifts the mark, after which a scan may take up that recording's file.
  if (auto recording = state.store->recording_in_progress.lock()) **recording = std::move(record_id);
}

// A session that failed: idle again, its code kept for the page, and the audio it left listed.
void fail_session(MeetingRecordingState& state, RecordingSession& session, std::uint64_t id,
                  const std::string& code) {
  // The caller holds the session lock. The id goes first, so a later pause, resume or stop with it
  // no longer matches a current session.
  session.current_session_id.reset();
  session.capture.reset();
  session.phase = RecordingPhase::Idle;
  log_session(false, "fail", id);
  session.last_error_code = code;
  // The mark has to be lifted before the scan below: a scan skips the recording that is in
  // progress, and the audio of this session would stay unlisted.
  mark_recording_in_progress(state, std::nullopt);
  // What the scan itself answers does not change the page's answer; the list scans again.
  rescan_interrupted_recordings(*state.store, "session_failed");
}

// A capture whose `stop` is set failed by itself: ended, the session idle with "meeting_capture_failed"
// and the audio it left listed. True when there was one.
bool wind_up_if_failed(MeetingRecordingState& state, RecordingSession& session) {
  // The stop flag is read while the capture is still in the session. A regular stop moves the
  // capture out first and holds the lock throughout, so a flag seen here was not set by such a
  // stop.
  if (!session.capture || !session.capture->run || !session.capture->run->flags->stop.load()) return false;
  auto capture = std::move(*session.capture);
  // Moving from an optional leaves it engaged, so it is emptied explicitly; otherwise the session
  // would seem to have a capture without a run.
  session.capture.reset();
  // The writer's own answer is "meeting_capture_failed" or what broke first; the page hears the former.
  (void)stop_meeting_audio(*capture.run);
  const std::uint64_t id = session.current_session_id.value_or(capture.session_id);
  fail_session(state, session, id, "meeting_capture_failed");
  // Set after fail_session so that a page that has not yet heard of the failure can still stop
  // this id and get the real code instead of "meeting_session_stale". The next start clears it.
  session.failed_session_id = id;
  core::log::error(kMeetingModule)
      .kv("target", "meeting_recording")
      .kv("action", "monitor")
      .kv("status", "error")
      .kv("session_id", id)
      .kv("code", "meeting_capture_failed");
  return true;
}

// The guard returned here keeps the session locked until the calling operation returns, including
// the time that a stop spends on the file and the database.
Result<SessionGuard> lock_session(MeetingRecordingState& state) {
  return TRY_OR(state.session.lock(), "meeting_state_lock_failed");
}

// An id from an earlier recording is refused, so a late click cannot act on the one that runs now:
// with session 8 current, a pause for 7 answers "meeting_session_stale".
Status check_current(const RecordingSession& session, std::uint64_t session_id) {
  if (!session.current_session_id || *session.current_session_id != session_id)
    return fail("meeting_session_stale");
  return core::ok();
}

}  // namespace

std::string_view recording_phase_name(RecordingPhase phase) {
  switch (phase) {
    case RecordingPhase::Idle: return "idle";
    case RecordingPhase::Preparing: return "preparing";
    case RecordingPhase::Recording: return "recording";
    case RecordingPhase::Paused: return "paused";
    case RecordingPhase::Finalizing: return "finalizing";
  }
  // Reached by a value outside the enumerators, which a cast can produce.
  return "idle";
}

std::string_view recording_title(RecordingSource source) {
  switch (source) {
    case RecordingSource::microphone: return "会议录音";
    case RecordingSource::system: return "系统声音录音";
    case RecordingSource::mixed: return "混合录音";
  }
  return "会议录音";
}

// A start at 1,700,000,000,000 ms is 1,700,000,000,000,000,000 ns, so session 1 gets
// "m-17979cfe362a0000-1". The result keeps to lower-case letters, digits and "-", as the store
// requires of an id, and the scan can read the start time back from it.
std::string meeting_record_id(std::uint64_t start_unix_ns, std::uint64_t session_id) {
  return fmt::format("m-{:x}-{:x}", start_unix_ns, session_id);
}

ordered_json recording_session_view(const RecordingSession& session) {
  ordered_json view;
  // A value that is absent becomes JSON null, so the page finds the same keys in any phase.
  view["sessionId"] = session.current_session_id ? ordered_json(*session.current_session_id) : ordered_json();
  view["phase"] = recording_phase_name(session.phase);
  // Elapsed time and source live in the run, not in the session: without a capture the view shows
  // 0 and null, also right after a successful stop.
  const auto* run = session.capture ? session.capture->run.get() : nullptr;
  view["elapsedMs"] = run ? run->elapsed_ms() : 0;
  view["source"] = run ? ordered_json(recording_source_json_name(run->source)) : ordered_json();
  view["errorCode"] = session.last_error_code ? ordered_json(*session.last_error_code) : ordered_json();
  return view;
}

CaptureEnvironment capture_environment(const MeetingRecordingState& state, platform::AudioInput& input) {
  CaptureEnvironment env;
  env.input = &input;
  env.writer.clock = state.store->clock;
  // An empty query leaves the one that the writer configuration already has.
  if (state.free_disk_bytes) env.writer.free_disk_bytes = state.free_disk_bytes;
  return env;
}

Result<ordered_json> start_recording_session(MeetingRecordingState& state, platform::AudioInput& input,
                                             const std::string& source_name,
                                             const std::optional<std::string>& device_id) {
  const auto source = parse_recording_source(source_name);
  if (!source) return fail("meeting_source_invalid");
  auto guard = TRY(lock_session(state));
  auto& session = *guard;
  // The clock, the phase and the id counter are checked before anything is changed, so a refused
  // start leaves the session and its last error as they were. A capture that failed but has not
  // been wound up still counts as active.
  const std::int64_t now_ms = state.store->clock->now_unix_ms();
  if (now_ms < 0) return fail("meeting_clock_failed");
  if (session.phase != RecordingPhase::Idle) return fail("meeting_already_active");
  // Refusing at the maximum keeps the increment below from wrapping to 0 and handing out ids a
  // second time.
  if (session.next_session_id == std::numeric_limits<std::uint64_t>::max()) return fail("meeting_id_exhausted");

  // The number is used up even when the capture then fails to start, so an id names one attempt
  // only.
  const std::uint64_t id = session.next_session_id++;
  session.current_session_id = id;
  session.phase = RecordingPhase::Preparing;
  log_session(true, "begin", id);
  session.last_error_code.reset();
  session.failed_session_id.reset();

  // The clock counts milliseconds; the id keeps the nanosecond form of its start.
  const std::string record_id = meeting_record_id(static_cast<std::uint64_t>(now_ms) * 1'000'000ULL, id);
  // Marked before the capture starts, so that a scan running meanwhile finds the id already taken
  // when the file appears.
  mark_recording_in_progress(state, record_id);
  auto env = capture_environment(state, input);
  // The id is bound into the callback, so a report that arrives late names its own session and not
  // a newer one. If the capture fails while this start still holds the lock, the wind-up waits
  // until the capture is stored below.
  if (state.capture_failed_by_itself)
    env.on_failed_by_itself = [notify = state.capture_failed_by_itself, id] { notify(id); };
  auto started = start_meeting_audio(env, *source, device_id, state.store->recordings_dir, record_id);
  if (!started) {
    // The code is copied out because it is needed three times: for the session, the log and the
    // answer.
    const std::string code = started.error().code();
    fail_session(state, session, id, code);
    core::log::error(kMeetingModule)
        .kv("target", "meeting_recording")
        .kv("action", "start")
        .kv("status", "error")
        .kv("code", code);
    return fail(code);
  }
  // Stored only after the capture has started. The capture carries the session id too, so that a
  // wind-up can compare it with the id that the failure hook reported.
  session.capture = MeetingAudioCapture{record_id, std::move(*started), id};
  session.phase = RecordingPhase::Recording;
  return recording_session_view(session);
}

Result<ordered_json> pause_recording_session(MeetingRecordingState& state, std::uint64_t session_id) {
  auto guard = TRY(lock_session(state));
  auto& session = *guard;
  TRY(check_current(session, session_id));
  if (session.phase != RecordingPhase::Recording) return fail("meeting_transition_invalid");
  if (!session.capture || !session.capture->run) return fail("meeting_audio_missing");
  // The run stays open while paused; the flag alone tells it to hold back, and a resume continues
  // the same recording.
  session.capture->run->flags->paused.store(true);
  session.phase = RecordingPhase::Paused;
  return recording_session_view(session);
}

Result<ordered_json> resume_recording_session(MeetingRecordingState& state, std::uint64_t session_id) {
  auto guard = TRY(lock_session(state));
  auto& session = *guard;
  TRY(check_current(session, session_id));
  if (session.phase != RecordingPhase::Paused) return fail("meeting_transition_invalid");
  if (!session.capture || !session.capture->run) return fail("meeting_audio_missing");
  session.phase = RecordingPhase::Recording;
  // Counted before the buffers flow again, so that the writer finds where each stream starts anew.
  session.capture->run->flags->resumes.fetch_add(1);
  session.capture->run->flags->paused.store(false);
  return recording_session_view(session);
}

Result<ordered_json> recording_status(MeetingRecordingState& state) {
  auto guard = TRY(lock_session(state));
  auto& session = *guard;
  // A status query can therefore change the session: after a failed capture the view shows "idle"
  // with "meeting_capture_failed", and the id is null.
  wind_up_if_failed(state, session);
  return recording_session_view(session);
}

Result<std::optional<ordered_json>> wind_up_failed_capture(MeetingRecordingState& state, std::uint64_t session_id) {
  auto guard = TRY(lock_session(state));
  auto& session = *guard;
  // A stop or a poll that came first has wound it up already, or a new session runs.
  if (!session.capture || session.capture->session_id != session_id) return std::nullopt;
  // The id matches but the stop flag is not set: the capture still runs and is left alone.
  if (!wind_up_if_failed(state, session)) return std::nullopt;
  return recording_session_view(session);
}

Status complete_recording_session(RecordingSession& session, std::uint64_t session_id) {
  TRY(check_current(session, session_id));
  // Only a stop sets Finalizing, so a session that is still recording or paused cannot be
  // completed past its capture.
  if (session.phase != RecordingPhase::Finalizing) return fail("meeting_transition_invalid");
  session.phase = RecordingPhase::Idle;
  session.current_session_id.reset();
  log_session(true, "saved", session_id);
  return core::ok();
}

Status save_recorded_meeting(MeetingRecordingState& state, const std::string& record_id, RecordingSource source,
                             std::uint64_t duration_ms, std::uint64_t bytes) {
  // The title follows from the source, and the extension is the one that the capture's finished
  // file has. The record that the store returns is not needed here.
  TRY(save_recording_record(*state.store, record_id, recording_title(source), "wav", duration_ms, bytes));
  return core::ok();
}

Result<ordered_json> stop_recording_session(MeetingRecordingState& state, std::uint64_t session_id) {
  auto guard = TRY(lock_session(state));
  auto& session = *guard;
  // Once only: a stop after that one is stale, as after a stop that completed.
  if (!session.current_session_id && session.failed_session_id == session_id && session.last_error_code) {
    // With session 7 failed, the first stop for 7 answers the kept code; the second finds no
    // failed id and ends as "meeting_session_stale".
    session.failed_session_id.reset();
    return fail(*session.last_error_code);
  }
  TRY(check_current(session, session_id));
  if (session.phase == RecordingPhase::Finalizing) return recording_session_view(session);
  if (session.phase != RecordingPhase::Recording && session.phase != RecordingPhase::Paused)
    return fail("meeting_stop_not_allowed");

  // The one way out for a stop that fails after its checks: the session goes idle and the audio is
  // offered for recovery before the code is returned.
  auto stop_error = [&](const std::string& code) -> Result<ordered_json> {
    fail_session(state, session, session_id, code);
    core::log::error(kMeetingModule)
        .kv("target", "meeting_recording")
        .kv("action", "stop")
        .kv("status", "error")
        .kv("session_id", session_id)
        .kv("code", code);
    return fail(code);
  };

  // Caught here, inside the lock, so that a throwing step ends the session instead of breaking its lock.
  try {
    session.phase = RecordingPhase::Finalizing;
    if (!session.capture || !session.capture->run) return stop_error("meeting_audio_missing");
    // Taken out of the session before the slow steps, so that a step that fails or throws leaves
    // no half-stopped capture behind in it.
    auto capture = std::move(*session.capture);
    session.capture.reset();
    // Read before the capture is stopped; it remains the duration when the finished file cannot be
    // measured.
    std::uint64_t duration = capture.run->elapsed_ms();
    auto size = stop_meeting_audio(*capture.run);
    if (!size) return stop_error(size.error().code());
    // The row says how long the finished file plays: on a busy machine the frames still queued to the writer
    // at the stop, and what the mix wrote for a late source, make it differ from the frames counted so far.
    if (const auto wav = measure_recorded_wav(state.store->recordings_dir / (capture.record_id + ".wav"));
        wav && wav->header.sample_rate != 0 && wav->header.channels != 0)
      duration = wav->duration_ms();
    if (auto saved = save_recorded_meeting(state, capture.record_id, capture.run->source, duration, *size); !saved)
      return stop_error(saved.error().code());
    // Lifted only once the row exists. Between the finished file and its row, the mark is what
    // keeps a scan from adding a "recoverable" row under the same id.
    mark_recording_in_progress(state, std::nullopt);
    TRY(complete_recording_session(session, session_id));
    session.last_error_code.reset();
    core::log::info(kMeetingModule)
        .kv("target", "meeting_recording")
        .kv("action", "stop")
        .kv("status", "success")
        .kv("session_id", session_id)
        .kv("duration_ms", duration);
    return recording_session_view(session);
  } catch (...) {
    return stop_error("meeting_stop_task_failed");
  }
}

Result<ordered_json> list_recording_input_devices(platform::AudioInput& input) {
  std::optional<std::string> default_id;
  // A default device that cannot be read is no error: the list is still answered, with isDefault
  // false throughout. A failure to list the devices does end the call.
  if (auto def = input.default_input(); def && *def) default_id = (*def)->id;
  const auto devices = TRY_OR(input.input_devices(), "meeting_devices_unavailable");
  ordered_json list = ordered_json::array();
  for (const auto& d : devices) {
    if (d.id.empty()) continue;  // a device whose id cannot be read is left out
    ordered_json entry;
    entry["id"] = d.id;
    entry["name"] = d.name;
    entry["isDefault"] = default_id && *default_id == d.id;
    list.push_back(std::move(entry));
  }
  return list;
}

ordered_json get_recording_source_availability(platform::AudioInput& input) {
  // True only when there is a default output and a loopback configuration is found for it. A
  // failed query gives false and not an error.
  bool available = false;
  if (auto output = input.default_output(); output && *output)
    available = select_loopback_config(input, **output).has_value();
  ordered_json answer;
  answer["systemAvailable"] = available;
  return answer;
}

}  // namespace tavolet::meeting
