/*
 * Takes a session from its finished recording to a pasted text or a stored preview.
 * run_voice_recognition is the spine: it resolves a route, registers a cancellable job,
 * transcribes, inserts the history row, polishes, and passes a JobOutcome to deliver_direct or
 * deliver_preview. The token is checked again after transcription and after polishing, because
 * another dictation or a cancel may have come in during those long calls. The commands and the
 * dictation shortcut share the job and preview slots of VoiceRecognitionState, where session id
 * and generation decide whether a call still applies. The start-up step has to put that state into
 * the app context before a command or a run can use it.
 */
#include "voice/recognition.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "account/guest.h"
#include "ai/account_ai_route.h"
#include "ai/llm_gateway.h"
#include "ai/provider_settings.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/decoded_param.h"
#include "shell/event_sink.h"
#include "shell/startup.h"
#include "surfaces/primary_surface/workbench.h"
#include "voice/audio_spool.h"
#include "voice/dictation.h"
#include "voice/history_store.h"
#include "voice/injection.h"
#include "voice/recognition_route.h"
#include "voice/target.h"
#include "voice/text_processor.h"

namespace tavolet::voice {

using core::Result;
using core::Status;
using nlohmann::json;
namespace param = shell::param;
using AppRef = std::reference_wrapper<shell::AppContext>;

namespace {

// Shared by the commands that take a session token, so the argument name and its decoder cannot
// drift apart between them.
param::Decoded<VoiceSessionToken> token_arg() {
  return {"token", decode_voice_session_token};
}

// White space alone counts as no text: " \n" is blank, so it never becomes a history row or a
// preview.
bool is_blank(std::string_view text) {
  return core::trim_white_space(text).empty();
}

// Both numbers must match. With token 7/1, a slot holding 7/2 belongs to a later generation of the
// session and counts as foreign.
bool same_session(std::uint64_t session_id, std::uint64_t generation, VoiceSessionToken token) {
  return session_id == token.session_id && generation == token.generation;
}

// A negative clock reading becomes an error here, so no history row gets a time before the epoch;
// 0 itself still passes.
Result<std::int64_t> wall_ms(const shell::AppContext& app) {
  const auto now = app.clock().now_unix_ms();
  if (now < 0) return core::fail("system_time_failed", "the clock reads before 1970");
  return now;
}

// A missing overlay counts as already hidden, so delivering a result does not depend on that
// window having been created. Only a failed hide of an existing window is an error.
Status hide_overlay(shell::AppContext& app) {
  auto& windows = *app.platform().windows;
  if (!windows.has_window(platform::kVoiceOverlayLabel)) return core::ok();
  if (!windows.hide_passive(platform::kVoiceOverlayLabel)) return core::fail("passive_window_hide_failed");
  return core::ok();
}

// A missing bridge is an error here, because without the page the user would have no place to see
// the preview. complete_voice_result takes the same absence as success: there is no page to take
// back.
Status present_voice_result(shell::AppContext& app) {
  auto bridge = app.find<VoiceWorkbench>();
  if (!bridge || !bridge->present_voice_result) return core::fail("workbench_window_missing");
  return bridge->present_voice_result();
}

Status complete_voice_result(shell::AppContext& app) {
  auto bridge = app.find<VoiceWorkbench>();
  if (!bridge || !bridge->complete_voice_result) return core::ok();
  return bridge->complete_voice_result();
}

// How long the bar says why a shortcut paste failed before it goes again.
constexpr std::chrono::milliseconds kPasteProblemShown{4000};

// A paste by the shortcut that did not reach the place the user pointed at: the result stays on the
// workbench as before, and the dictation bar says why for a few seconds, since the user is looking at the
// place that received nothing, not at the workbench.
void show_shortcut_paste_problem(shell::AppContext& app, VoiceSessionToken token,
                                 const Result<VoiceStatusPayload>& done) {
  // Uses find rather than state: this only reports a problem, so a missing state ends it quietly
  // instead of adding a second error.
  auto input = app.find<VoiceInputState>();
  auto recognition = app.find<VoiceRecognitionState>();
  if (!input || !recognition) return;
  std::optional<std::string> code;
  // A failed paste arrives in two forms. Either the call itself failed, or it answered a status
  // normally after putting the code into the preview, as inject_voice_preview_text does for known
  // injection failures. A successful answer alone therefore does not prove that the text arrived.
  if (!done) {
    code = done.error().code();
  } else if (auto preview = snapshot_voice_preview(*recognition);
             preview && preview->session_id == token.session_id && preview->generation == token.generation) {
    code = preview->error_code;
  }
  if (!code) return;
  // An error or a false answer stops here, before the status is sent or the bar is raised.
  auto noted = note_voice_preview_problem(*input, token, *code);
  if (!noted || !*noted) return;
  core::ignore_error(publish_voice_status(*input, app.events()), "the sink logs a failed emit");
  auto& ui = *app.platform().ui;
  // Window work is posted to the UI thread, since this function also runs on the blocking pool.
  // The bar is placed before it is shown; if placing fails it stays hidden.
  core::ignore_error(ui.post([&app] {
                       auto& windows = *app.platform().windows;
                       if (!windows.has_window(platform::kVoiceOverlayLabel)) return;
                       if (auto placed = position_voice_overlay(app); !placed) return;
                       core::ignore_error(windows.show_passive(platform::kVoiceOverlayLabel),
                                          "the result still waits on the workbench");
                     }),
                     "the result still waits on the workbench");
  // Without a runtime nothing can schedule the hiding, so the bar stays up until something else
  // hides it.
  auto* runtime = app.runtime();
  if (!runtime) return;
  // The timer holds its own share of the input state and a copy of the code, but only a reference
  // to the app, which must outlive the delay.
  runtime->after(kPasteProblemShown, [&app, input, token, code = *code] {
    // Only the bar that says this: a new dictation may have shown it since.
    auto stands = voice_preview_problem_stands(*input, token, code);
    if (!stands || !*stands) return;
    core::ignore_error(app.platform().ui->post([&app] {
                         core::ignore_error(app.platform().windows->hide_passive(platform::kVoiceOverlayLabel),
                                            "a bar left showing is hidden by the next dictation");
                       }),
                       "a bar left showing is hidden by the next dictation");
  });
}

Result<VoiceStatusPayload> publish(shell::AppContext& app, VoiceInputState& input) {
  return publish_voice_status(input, app.events());
}

// Failing the session with a code: phase failed, then the status is the answer.
Result<VoiceStatusPayload> fail_session(shell::AppContext& app, VoiceInputState& input,
                                        VoiceSessionToken token, const std::string& code) {
  TRY(fail_voice_session(input, token, code));
  return publish(app, input);
}

// Nothing was heard: the session waits for a retry of the same recording, marked so that the dictation
// shortcut treats it as ended and starts a new dictation rather than stopping one that runs no more.
Result<VoiceStatusPayload> nothing_heard(VoiceInputState& input, VoiceSessionToken token) {
  // The problem is noted on the session before the error is returned. fail_voice_session is not
  // called, which keeps this case apart from real transcription failures.
  TRY(note_voice_recognition_problem(input, token, std::string("voice_transcript_empty")));
  return core::fail("voice_transcript_empty");
}

// Multiplies before dividing to keep fractions of a second: 8,000 samples at 16,000 per second
// give 8,000,000 / 16,000 = 500 ms, where dividing first would give 0. An unset rate gives 0
// instead of a division by zero.
std::uint64_t recording_duration_ms(std::uint64_t samples, std::uint32_t sample_rate) {
  if (sample_rate == 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Unsigned multiplication would wrap round to a small number, so a count above kMax / 1000 is
  // held at the maximum instead.
  const std::uint64_t scaled = samples > kMax / 1000 ? kMax : samples * 1000;
  return scaled / sample_rate;
}

// The history takes a signed duration. Without the cap, a value above the signed maximum would
// turn negative in the cast.
std::int64_t clamp_duration(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// The file name of the recording when it is valid UTF-8, else "".
std::string audio_file_name(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  // The caller tests for the empty name and then does not hand the file over to the history, since
  // the row could not name it.
  return core::is_valid_utf8(name) ? name : std::string();
}

// The preview must be in its slot before this runs: the event carries null, so a listener has to
// fetch the text through get_voice_preview. A failed step ends the sequence, so the event is not
// sent when the page could not be brought forward.
Status publish_voice_preview(shell::AppContext& app) {
  TRY(hide_overlay(app));
  TRY(present_voice_result(app));
  if (auto emitted = app.events().emit_checked(kVoicePreviewReadyEvent, nullptr); !emitted)
    return core::fail("voice_preview_ready_emit_failed", emitted.error().text());
  return core::ok();
}

// What delivery needs from the finished run, gathered in one value so that the direct route can
// pass it on unchanged when it falls back to the preview.
struct JobOutcome {
  // The text to deliver: the polished one when polishing worked.
  std::string text;
  // The transcript as the provider gave it, kept to be compared with the delivered text.
  std::string raw;
  std::string engine;
  // Decides whether the history row receives a polished text and whether the preview may show the
  // raw one beside it.
  bool polished = false;
  // The row inserted right after transcription; delivery completes it rather than adding another.
  std::int64_t history_id = 0;
  std::uint64_t duration_ms = 0;
};

// The preview route: with a code when polishing or a paste failed.
Result<VoiceStatusPayload> deliver_preview(shell::AppContext& app, VoiceInputState& input,
                                           VoiceRecognitionState& recognition, VoiceStore& store,
                                           VoiceSessionToken token, const JobOutcome& outcome,
                                           std::optional<std::string> error_code) {
  // The phase moves first, so a refused transition leaves the preview slot and the history row as
  // they were.
  TRY(advance_voice_phase(input, token, VoicePhase::previewing));
  // The raw transcript goes along only if polishing ran and changed something. Raw "um hello"
  // polished to "Hello" is kept for comparison; if both are equal, the field stays empty.
  TRY(set_voice_preview(
      recognition, token, outcome.text, error_code, outcome.history_id,
      VoicePreviewSource{
          outcome.polished && outcome.raw != outcome.text ? std::optional(outcome.raw) : std::nullopt,
          outcome.engine}));
  const auto finished = TRY(wall_ms(app));
  // The row already holds the transcript, so a text is added only when it was polished. The
  // outcome is completed even with an error code: the speech was recognised, and the code tells
  // what went wrong after that.
  TRY(update_voice_history(
      store, outcome.history_id,
      VoiceHistoryCompletion{outcome.polished ? std::optional(outcome.text) : std::nullopt, error_code,
                             clamp_duration(outcome.duration_ms), VoiceOutcome::completed},
      finished));
  // Comes after the preview and the row are stored, so a page that reads at once on the event
  // finds the finished result.
  TRY(publish_voice_preview(app));
  return publish(app, input);
}

// Pastes without asking. If the paste fails in a known way, the text goes to the preview instead,
// so the user does not have to dictate it again.
Result<VoiceStatusPayload> deliver_direct(shell::AppContext& app, VoiceInputState& input,
                                          VoiceAudioState& audio, VoiceRecognitionState& recognition,
                                          VoiceStore& store, VoiceSessionToken token,
                                          const JobOutcome& outcome, bool keep_success_audio) {
  TRY(advance_voice_phase(input, token, VoicePhase::injecting));
  // The target noted for the session is weighed against the current focus and this process's own
  // id, because the user may have changed windows during the transcription.
  const auto session_target = TRY(voice_session_target(input, token));
  const auto target = choose_injection_target(*app.platform().focus, session_target, own_process_id());
  if (auto injected = inject_text_into_target(injection_desk(app), target, outcome.text); !injected) {
    // Only codes known as injection failures lead to the preview. Other errors go to the caller
    // unchanged.
    if (!injection_failure_of(injected.error().code())) return std::unexpected(injected.error());
    // The fallback advances the phase from injecting to previewing, and the same code ends up in
    // both the preview and the history row.
    return deliver_preview(app, input, recognition, store, token, outcome, injected.error().code());
  }
  const auto finished = TRY(wall_ms(app));
  // The row is completed before the session is finished, so if the store fails here the session
  // still exists.
  TRY(update_voice_history(
      store, outcome.history_id,
      VoiceHistoryCompletion{outcome.polished ? std::optional(outcome.text) : std::nullopt, std::nullopt,
                             clamp_duration(outcome.duration_ms), VoiceOutcome::completed},
      finished));
  TRY(finish_voice_session(input, token));
  // Removed only on this route, once the paste is done and the user keeps no recordings.
  // deliver_preview leaves the file alone, because a retry from the preview transcribes it again.
  if (!keep_success_audio) TRY(remove_voice_audio_file(audio, token));
  TRY(hide_overlay(app));
  core::log::info(kVoiceModule)
      .kv("target", "voice_recognition")
      .kv("action", "complete")
      .kv("status", "success")
      .kv("session_id", token.session_id)
      .kv("generation", token.generation)
      .kv("route", "direct");
  return publish(app, input);
}

// The account's engine gets its endpoint from the account state, the other modes from the store
// and the saved credentials. Resolving the account's endpoint can use the network, so this belongs
// off the UI thread.
Result<VoiceRecognitionRoute> resolve_route(shell::AppContext& app, VoiceStore& store, VoiceEngineMode mode) {
  if (mode != VoiceEngineMode::Account)
    return resolve_voice_recognition_route(store, mode, *app.platform().credentials);
  auto account = app.find<account::ClientAccountState>();
  if (!account) return core::fail("client_account_unconfigured");
  return account_recognition_route(TRY(account::resolve_account_asr_endpoint(*account)));
}

// Reports trouble inside its value instead of as an error Result, so the caller still has
// something to deliver. Faithful mode returns the transcript untouched and without a code; a
// missing provider state returns it with a code, which sends the run to the preview.
PolishedTranscript polish(shell::AppContext& app, const std::string& raw, VoicePolishingMode mode,
                          const core::CancellationToken& cancellation) {
  if (mode == VoicePolishingMode::Faithful) return PolishedTranscript{raw, std::nullopt, false};
  auto settings = app.find<ai::ProviderSettingsState>();
  auto gateway = app.find<ai::LlmGateway>();
  if (!settings || !gateway) return PolishedTranscript{raw, std::string("ai_provider_not_configured"), false};
  ai::ServiceAccountAiRoute account(app.find<account::ClientAccountState>());
  return polish_voice_text(*settings, account, *gateway, raw, mode, cancellation);
}

}  // namespace

json voice_preview_json(const VoicePreview& preview) {
  nlohmann::ordered_json out;
  out["sessionId"] = preview.session_id;
  out["generation"] = preview.generation;
  out["text"] = preview.text;
  // Absent values are sent as null rather than left out, so the page finds the same keys in each
  // answer.
  out["errorCode"] = preview.error_code ? json(*preview.error_code) : json(nullptr);
  out["rawText"] = preview.raw_text ? json(*preview.raw_text) : json(nullptr);
  out["engine"] = preview.engine;
  // Converts to the plain json type by way of text. dump throws on a string that is not valid
  // UTF-8, so the preview's strings must be valid.
  return json::parse(out.dump());
}

Result<core::CancellationToken> register_recognition_job(VoiceRecognitionState& state,
                                                         VoiceSessionToken token) {
  auto slot = TRY(state.job.lock());
  // Cancels before overwriting: once the slot holds the new job, the old token can no longer be
  // reached from here.
  if (*slot) slot->value().cancellation.cancel();
  *slot = VoiceRecognitionJob{token.session_id, token.generation, core::CancellationToken()};
  return slot->value().cancellation;
}

Status cancel_recognition_job(VoiceRecognitionState& state, VoiceSessionToken token) {
  auto slot = TRY(state.job.lock());
  // A foreign token is answered with success and changes nothing, so a late cancel for 7/3 cannot
  // stop job 8/1. The matching job stays in the slot because its own run still expects to find and
  // release it.
  if (*slot && same_session((*slot)->session_id, (*slot)->generation, token)) (*slot)->cancellation.cancel();
  return core::ok();
}

Status release_recognition_job(VoiceRecognitionState& state, VoiceSessionToken token) {
  auto slot = TRY(state.job.lock());
  // The run releases its job just before delivery, so this also keeps a run whose job was replaced
  // during polishing from delivering its text.
  if (!*slot || !same_session((*slot)->session_id, (*slot)->generation, token))
    return core::fail("voice_recognition_stale");
  slot->reset();
  return core::ok();
}

// Returns a copy, so the caller works without the lock. The empty slot has its own code, which the
// close command and the dictation toggle read as "no preview" rather than as a failure.
Result<VoicePreview> snapshot_voice_preview(VoiceRecognitionState& state) {
  auto slot = TRY(state.preview.lock());
  if (!*slot) return core::fail("voice_preview_not_available");
  return **slot;
}

// Overwrites whatever preview is there, even one of another session; the caller has to make sure
// the token is current. Blank text is refused first and leaves the old preview in place.
Result<VoicePreview> set_voice_preview(VoiceRecognitionState& state, VoiceSessionToken token,
                                       std::string text, std::optional<std::string> error_code,
                                       std::int64_t history_id, VoicePreviewSource source) {
  if (is_blank(text)) return core::fail("voice_preview_empty");
  auto slot = TRY(state.preview.lock());
  *slot = VoicePreview{std::move(text), std::move(error_code),      token.session_id,        token.generation,
                       history_id,      std::move(source.raw_text), std::move(source.engine)};
  return **slot;
}

// Changes only the text and the error code. The raw transcript, engine and history id remain those
// of the original run, so an edit on the page does not lose them. All checks come before the first
// change, so a refused update leaves the preview as it was.
Result<VoicePreview> update_voice_preview(VoiceRecognitionState& state, VoiceSessionToken token,
                                          std::string text, std::optional<std::string> error_code) {
  auto slot = TRY(state.preview.lock());
  if (!*slot) return core::fail("voice_preview_not_available");
  if (!same_session((*slot)->session_id, (*slot)->generation, token))
    return core::fail("voice_session_stale");
  if (is_blank(text)) return core::fail("voice_preview_empty");
  (*slot)->text = std::move(text);
  (*slot)->error_code = std::move(error_code);
  return **slot;
}

// An empty slot or another session's preview is left alone and still counts as success, so
// clearing twice does no harm.
Status clear_voice_preview(VoiceRecognitionState& state, VoiceSessionToken token) {
  auto slot = TRY(state.preview.lock());
  if (*slot && same_session((*slot)->session_id, (*slot)->generation, token)) slot->reset();
  return core::ok();
}

// Expects the session in the recognizing phase with its recording finished; the two commands that
// call it see to the phase. It blocks through transcription and polishing. Many failures are
// answered as a status with the phase failed, so a successful Result does not mean that text was
// delivered.
Result<VoiceStatusPayload> run_voice_recognition(shell::AppContext& app, VoiceSessionToken token) {
  auto input = TRY(app.state<VoiceInputState>());
  auto audio = TRY(app.state<VoiceAudioState>());
  auto store = TRY(app.state<VoiceStore>());
  auto recognition = TRY(app.state<VoiceRecognitionState>());

  TRY(check_voice_session(*input, token));
  // Copied out in a scope of its own, so the audio lock is released before the long transcription
  // starts.
  FinishedVoiceAudio recording;
  {
    auto finished = TRY(audio->finished.lock());
    // No recording at all and a recording of another session get different codes, since only the
    // first means that capture has not finished yet.
    if (!*finished) return core::fail("voice_audio_not_finalized");
    if (!same_session((*finished)->session_id, (*finished)->generation, token))
      return core::fail("voice_session_stale");
    recording = **finished;
  }
  // Read once for the whole run: a setting changed during transcription takes effect with the next
  // one.
  const auto settings = TRY(read_voice_settings(*store));

  auto route = resolve_route(app, *store, settings.engine_mode);
  if (!route) {
    TRY(fail_voice_session(*input, token, route.error().text()));
    core::log::error(kVoiceModule)
        .kv("target", "voice_recognition")
        .kv("action", "load_provider")
        .kv("status", "error")
        .kv("session_id", token.session_id)
        .kv("generation", token.generation)
        .kv("code", route.error().text());
    return publish(app, *input);
  }
  // Labels and hotwords are taken now because the route is moved into the provider below and must
  // not be read after that.
  const std::string provider_label(voice_provider_kind_word(route->provider));
  const std::string model_label = route->model;
  auto hotwords = snapshot_voice_hotwords(*store, route->provider, route->model);
  auto provider = build_speech_provider(std::move(*route));
  if (!provider) return fail_session(app, *input, token, provider.error().code);

  // Registered only once a provider exists, so a run that cannot start does not cancel the job
  // already in the slot.
  const auto cancellation = TRY(register_recognition_job(*recognition, token));
  // Clears the problem noted by an earlier attempt; otherwise a retry would still carry its
  // "voice_transcript_empty".
  TRY(note_voice_recognition_problem(*input, token, std::nullopt));
  core::log::info(kVoiceModule)
      .kv("target", "voice_recognition")
      .kv("action", "start")
      .kv("status", "success")
      .kv("session_id", token.session_id)
      .kv("generation", token.generation)
      .kv("provider", provider_label)
      .kv("model", model_label);
  auto transcript = (*provider)->transcribe(
      TranscriptionRequest{recording.path, std::move(hotwords), std::nullopt, cancellation});
  // The provider is not needed for the history or polishing, so it is let go before those steps.
  provider->reset();

  // Comes before the transcript is looked at: if the session ended meanwhile, neither its result
  // nor its error may touch the session or the history.
  TRY(check_voice_session(*input, token));
  if (!transcript) {
    // A cancel is the user's choice, so it is neither logged nor turned into the failed phase.
    // Early returns like this one leave the job in its slot, where the next registration cancels
    // and replaces it.
    if (transcript.error().code == "voice_cancelled") return snapshot_voice_session(*input);
    // The providers refuse a blank answer themselves; it means what a blank transcript means here: nothing
    // was heard, and the session waits for a retry.
    if (transcript.error().code == "voice_transcript_empty") return nothing_heard(*input, token);
    TRY(fail_voice_session(*input, token, transcript.error().code));
    core::log::error(kVoiceModule)
        .kv("target", "voice_recognition")
        .kv("action", "transcribe")
        .kv("status", "error")
        .kv("session_id", token.session_id)
        .kv("generation", token.generation)
        .kv("code", transcript.error().code)
        .kv("recoverable", transcript.error().recoverable ? "true" : "false");
    return publish(app, *input);
  }
  const auto created = TRY(wall_ms(app));
  // Returns before the insert, so silence leaves no row in the history.
  if (is_blank(transcript->text)) return nothing_heard(*input, token);
  // Three cases: no value when recordings are not kept, "" when they are kept but the name is not
  // valid UTF-8, and otherwise the file name. Only the last one hands the file to the history.
  std::optional<std::string> kept_audio;
  if (settings.keep_success_audio) kept_audio = audio_file_name(recording.path);
  JobOutcome outcome;
  // Inserted before polishing and delivery, so the transcript survives if a later step fails.
  outcome.history_id = TRY(insert_voice_history_entry(*store, token.session_id, transcript->text,
                                                      provider_label, model_label, kept_audio, created));
  // The row names the file now: the next recording must not take it away.
  if (kept_audio && !kept_audio->empty()) TRY(hand_voice_audio_to_history(*audio, token));

  // Faithful mode has nothing to polish, so the session goes from recognizing straight to its
  // delivery phase.
  if (settings.polishing_mode != VoicePolishingMode::Faithful) {
    TRY(advance_voice_phase(*input, token, VoicePhase::polishing));
    // A status that could not be sent is only logged; giving up here would throw away a transcript
    // already in hand.
    if (!publish(app, *input))
      core::log::warn(kVoiceModule)
          .kv("target", "voice_polishing")
          .kv("action", "emit_status")
          .kv("status", "failed");
  }
  auto polished = polish(app, transcript->text, settings.polishing_mode, cancellation);
  // Polishing can take long enough for the session to end, so ownership is checked again before
  // anything is delivered.
  TRY(check_voice_session(*input, token));
  TRY(release_recognition_job(*recognition, token));
  if (polished.error_code) {
    core::log::error(kVoiceModule)
        .kv("target", "voice_polishing")
        .kv("action", "process")
        .kv("status", "fallback")
        .kv("session_id", token.session_id)
        .kv("generation", token.generation)
        .kv("code", *polished.error_code);
  } else if (polished.polished) {
    core::log::info(kVoiceModule)
        .kv("target", "voice_polishing")
        .kv("action", "process")
        .kv("status", "success")
        .kv("session_id", token.session_id)
        .kv("generation", token.generation);
  }
  outcome.raw = transcript->text;
  outcome.engine = provider_label;
  outcome.text = std::move(polished.text);
  outcome.polished = polished.polished;
  // Measured from the audio itself, so the time spent on transcribing and polishing does not
  // count.
  outcome.duration_ms = recording_duration_ms(recording.samples, recording.sample_rate);

  // A polishing failure outranks the output mode: even with direct output, the text goes to the
  // preview so the user can look at it before it is pasted.
  if (polished.error_code)
    return deliver_preview(app, *input, *recognition, *store, token, outcome, polished.error_code);
  if (settings.output_mode == VoiceOutputMode::Preview)
    return deliver_preview(app, *input, *recognition, *store, token, outcome, std::nullopt);
  return deliver_direct(app, *input, *audio, *recognition, *store, token, outcome,
                        settings.keep_success_audio);
}

// Used by the page's command and by the dictation shortcut. The preview is kept until the paste
// has succeeded, so a failed attempt can be repeated with the same text.
Result<VoiceStatusPayload> inject_voice_preview_text(shell::AppContext& app, VoiceSessionToken token,
                                                     std::string text) {
  auto input = TRY(app.state<VoiceInputState>());
  auto audio = TRY(app.state<VoiceAudioState>());
  auto recognition = TRY(app.state<VoiceRecognitionState>());
  // Saves the edit and drops the old error code. It is also the ownership check: a missing or
  // foreign preview ends the call before any window is touched.
  TRY(update_voice_preview(*recognition, token, text, std::nullopt));
  auto target = capture_focused_target(*app.platform().focus);
  // With the workbench itself in front there is no other application to receive the text, so the
  // user must pick one. The code is both stored in the preview and returned, and the phase has not
  // been advanced yet.
  if (!target || target->process_id == 0 || target->process_id == own_process_id()) {
    TRY(update_voice_preview(*recognition, token, text, std::string("voice_target_pick_required")));
    return core::fail("voice_target_pick_required");
  }
  TRY(advance_voice_phase(*input, token, VoicePhase::injecting));
  if (auto injected = inject_text_into_target(injection_desk(app), *target, text); !injected) {
    if (!injection_failure_of(injected.error().code())) return std::unexpected(injected.error());
    const auto code = injected.error().code();
    // The code is stored before the phase goes back to previewing, so the status published below
    // describes a preview that already carries its problem. The caller gets that status, not an
    // error.
    TRY(update_voice_preview(*recognition, token, text, code));
    TRY(advance_voice_phase(*input, token, VoicePhase::previewing));
    core::log::error(kVoiceModule)
        .kv("target", "voice_preview")
        .kv("action", "inject")
        .kv("status", "error")
        .kv("session_id", token.session_id)
        .kv("generation", token.generation)
        .kv("code", code);
    return publish(app, *input);
  }
  // The history row was completed when the preview was delivered and is not written again, so
  // edits made on the page do not reach it.
  TRY(finish_voice_session(*input, token));
  TRY(clear_voice_preview(*recognition, token));
  TRY(remove_voice_audio_file(*audio, token));
  TRY(complete_voice_result(app));
  core::log::info(kVoiceModule)
      .kv("target", "voice_preview")
      .kv("action", "inject")
      .kv("status", "success")
      .kv("session_id", token.session_id)
      .kv("generation", token.generation);
  return publish(app, *input);
}

Status check_voice_engine_ready(shell::AppContext& app) {
  auto store = TRY(app.state<VoiceStore>());
  const auto settings = TRY(read_voice_settings(*store));
  // The account's engine is the service's to answer, over the network: a press is no moment to ask, and a
  // network that is down now may be back when the recording ends.
  if (settings.engine_mode == VoiceEngineMode::Account) return core::ok();
  // Only whether a route can be found matters here; the route is discarded, and the recognition
  // resolves it afresh with the settings valid then.
  TRY(resolve_voice_recognition_route(*store, settings.engine_mode, *app.platform().credentials));
  return core::ok();
}

std::optional<std::string> voice_installation_deferral(shell::AppContext& app) {
  auto input = app.find<VoiceInputState>();
  if (!input) return std::nullopt;
  auto snapshot = snapshot_voice_session(*input);
  // An unreadable session counts as a reason to wait, so the updater does not go ahead on a guess.
  // A missing voice state, by contrast, means there is no dictation to protect.
  if (!snapshot) return snapshot.error().text();
  if (snapshot->session_id) return std::string("update_voice_active");
  return std::nullopt;
}

// The decoders listed after each handler stand in the order of its parameters, so the two must be
// changed together. The first registration that fails ends the function.
Status register_recognition_commands(shell::CommandRegistry& registry) {
  using InputPtr = std::shared_ptr<VoiceInputState>;
  TRY(registry.add(
      "complete_voice_capture",
      [](VoiceSessionToken token, AppRef app, InputPtr input) -> Result<json> {
        TRY(check_voice_session(*input, token));
        const auto status = TRY(snapshot_voice_session(*input));
        // Before this phase the recording is still open, and after it a run has moved on, so a
        // second completion is refused.
        if (status.phase != VoicePhase::recognizing) return core::fail("voice_audio_not_finalized");
        // Sent before the long run, so the pages can show that recognition has begun.
        TRY(publish(app, *input));
        return voice_status_json(TRY(run_voice_recognition(app, token)));
      },
      token_arg(), param::app(), param::state<VoiceInputState>()));
  TRY(registry.add(
      "retry_voice_recognition",
      [](VoiceSessionToken token, AppRef app, InputPtr input) -> Result<json> {
        auto recognition = TRY(app.get().state<VoiceRecognitionState>());
        const auto status = TRY(snapshot_voice_session(*input));
        if (!status.session_id) return core::fail("voice_retry_not_allowed");
        // A retry uses the same recording again, so each permitted phase is first brought back to
        // recognizing, the phase from which the run continues.
        switch (status.phase) {
          // Nothing to undo. The token is not compared in this branch; the run's own session check
          // does that.
          case VoicePhase::recognizing:
            break;
          case VoicePhase::failed:
            TRY(advance_voice_phase(*input, token, VoicePhase::recognizing));
            break;
          // The old preview goes first, so it cannot be pasted while its replacement is being
          // made. Then the result page is taken back and the dictation bar returns to show the
          // progress.
          case VoicePhase::previewing: {
            TRY(clear_voice_preview(*recognition, token));
            TRY(advance_voice_phase(*input, token, VoicePhase::recognizing));
            TRY(complete_voice_result(app));
            auto& windows = *app.get().platform().windows;
            if (windows.has_window(platform::kVoiceOverlayLabel)) {
              TRY(position_voice_overlay(app));
              TRY_OR(windows.show_passive(platform::kVoiceOverlayLabel), "passive_window_show_failed");
            }
            break;
          }
          // In the other phases, polishing and injecting among them, a run may still be at work on
          // the session, and a second one would compete with it.
          default:
            return core::fail("voice_retry_not_allowed");
        }
        TRY(publish(app, *input));
        return voice_status_json(TRY(run_voice_recognition(app, token)));
      },
      token_arg(), param::app(), param::state<VoiceInputState>()));
  TRY(registry.add(
      "get_voice_preview",
      [](std::shared_ptr<VoiceRecognitionState> recognition) -> Result<json> {
        return voice_preview_json(TRY(snapshot_voice_preview(*recognition)));
      },
      param::state<VoiceRecognitionState>()));
  TRY(registry.add(
      "inject_voice_preview",
      [](VoiceSessionToken token, std::string text, AppRef app) -> Result<json> {
        return voice_status_json(TRY(inject_voice_preview_text(app, token, std::move(text))));
      },
      token_arg(), param::arg<std::string>("text"), param::app()));
  TRY(registry.add(
      "copy_voice_result",
      [](std::string text, AppRef app) -> Result<json> {
        // Counts bytes, not characters: "é" takes two. A text of exactly kVoiceCopyLimit bytes is
        // still accepted.
        if (text.size() > kVoiceCopyLimit) return core::fail("voice_preview_too_large");
        TRY(write_clipboard_text(app.get(), text));
        return nullptr;
      },
      param::arg<std::string>("text"), param::app()));
  TRY(registry.add(
      "close_voice_preview",
      [](AppRef app, InputPtr input, std::shared_ptr<VoiceAudioState> audio,
         std::shared_ptr<VoiceRecognitionState> recognition) -> Result<json> {
        auto preview = snapshot_voice_preview(*recognition);
        if (!preview) {
          // With no preview left, the page is still taken back, so closing it twice works. Other
          // errors, such as a failed lock, are reported.
          if (preview.error().code() != "voice_preview_not_available")
            return std::unexpected(preview.error());
          TRY(complete_voice_result(app));
          return nullptr;
        }
        // The page sends no token, so the session to end is the one the preview names.
        const VoiceSessionToken token{preview->session_id, preview->generation};
        // The preview is cleared first, so the shortcut cannot pick it up while its recording and
        // session are being removed. The status is published last, once the session has been
        // cancelled.
        TRY(clear_voice_preview(*recognition, token));
        TRY(remove_voice_audio_file(*audio, token));
        TRY(cancel_voice_session(*input, token));
        TRY(complete_voice_result(app));
        TRY(publish(app, *input));
        return nullptr;
      },
      param::app(), param::state<VoiceInputState>(), param::state<VoiceAudioState>(),
      param::state<VoiceRecognitionState>()));
  return core::ok();
}

void connect_recognition_to_dictation(shell::AppContext& app,
                                      std::shared_ptr<VoiceRecognitionState> recognition) {
  // Reuses the object if another part has already managed one, so members set elsewhere survive;
  // only the members assigned below are replaced.
  auto neighbours = app.find<VoiceDictationNeighbours>();
  if (!neighbours) {
    neighbours = std::make_shared<VoiceDictationNeighbours>();
    app.manage(neighbours);
  }
  // This and the other callbacks that capture the app hold a reference, so the app must outlive
  // them. Those that need the recognition state hold a share of it instead.
  neighbours->update_in_progress = [&app] { return surfaces::update_in_progress(app); };
  neighbours->snapshot_voice_preview =
      [recognition]() -> Result<std::optional<VoiceDictationNeighbours::Preview>> {
    auto preview = snapshot_voice_preview(*recognition);
    if (!preview) {
      // The toggle asks whether there is a preview, so an empty slot is an ordinary answer here
      // and not an error.
      if (preview.error().code() == "voice_preview_not_available")
        return std::optional<VoiceDictationNeighbours::Preview>();
      return std::unexpected(preview.error());
    }
    return std::optional(VoiceDictationNeighbours::Preview{
        preview->text, preview->error_code, VoiceSessionToken{preview->session_id, preview->generation}});
  };
  neighbours->inject_voice_preview_text = [&app](const VoiceDictationNeighbours::Preview& p) -> Result<json> {
    // The shortcut reaches the toggle on the UI thread, which must stay free to hand the text to the
    // application that pastes it: the paste goes to the blocking pool, and the toggle answers the status as
    // it stands (the pages follow "voice://status").
    if (app.platform().ui->is_ui_thread()) {
      // p is copied because the caller's object may be gone by the time the pool runs this.
      app.spawn_blocking([&app, p] {
        auto done = inject_voice_preview_text(app, p.token, p.text);
        if (!done)
          core::log::error(kVoiceModule)
              .kv("target", "voice_preview")
              .kv("action", "shortcut_inject")
              .kv("status", "error")
              .kv("code", done.error().text());
        show_shortcut_paste_problem(app, p.token, done);
      });
      auto input = TRY(app.state<VoiceInputState>());
      return voice_status_json(TRY(snapshot_voice_session(*input)));
    }
    // Off the UI thread the paste runs in place, and the answer reports how it went. The problem
    // is shown before done is moved from, since it reads the code or status held there.
    auto done = inject_voice_preview_text(app, p.token, p.text);
    show_shortcut_paste_problem(app, p.token, done);
    return voice_status_json(TRY(std::move(done)));
  };
  neighbours->check_voice_engine = [&app] { return check_voice_engine_ready(app); };
  neighbours->cancel_recognition_job = [recognition](VoiceSessionToken token) {
    return cancel_recognition_job(*recognition, token);
  };
}

// Within the step the state is managed before it is connected to the dictation, because the
// callbacks keep a share of that same object.
void add_recognition_startup_steps(shell::StartupHooks& hooks) {
  using shell::StartupScope;
  hooks.chain(shell::StartupStep::kVoiceSessionStates, [](StartupScope& scope) -> Status {
    auto& app = scope.app;
    auto recognition = std::make_shared<VoiceRecognitionState>();
    app.manage(recognition);
    // A bridge already in the app context is left in place, so another implementation can be put
    // in ahead of this step.
    if (!app.has<VoiceWorkbench>()) {
      auto bridge = std::make_shared<VoiceWorkbench>();
      bridge->present_voice_result = [&app] {
        return surfaces::present_workbench_page(app, surfaces::WorkbenchPage::voice_result, true, false);
      };
      bridge->complete_voice_result = [&app] {
        return surfaces::complete_workbench_page(app, surfaces::WorkbenchPage::voice_result);
      };
      app.manage(std::move(bridge));
    }
    connect_recognition_to_dictation(app, recognition);
    return core::ok();
  });
}

}  // namespace tavolet::voice
