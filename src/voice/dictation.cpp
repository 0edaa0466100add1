/*
 * Runs a dictation session from the key press to the finished recording, and places the overlay
 * that shows it. Starting a session queues two background jobs, one that finds the target window
 * and one that checks the engine, and ends audio left by a replaced session. The commands change
 * the shared VoiceInputState and then publish its status, so the page's reply and the event come
 * from the same step. Audio goes to VoiceAudioState under the session's token, which ties samples
 * and late answers to one session. The start-up steps create these states before the commands can
 * find them.
 */
#include "voice/dictation.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "settings/commands.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/decoded_param.h"
#include "shell/event_sink.h"
#include "shell/startup.h"
#include "voice/audio_spool.h"
#include "voice/injection.h"
#include "voice/recognition.h"
#include "voice/target.h"

namespace tavolet::voice {

using core::Result;
using core::Status;
using nlohmann::json;
namespace param = shell::param;
using AppRef = std::reference_wrapper<shell::AppContext>;
using InputPtr = std::shared_ptr<VoiceInputState>;
using AudioPtr = std::shared_ptr<VoiceAudioState>;

namespace {

// Shared by the commands that take a token, so they agree on the argument's name and on its
// decoder.
param::Decoded<VoiceSessionToken> token_arg() {
  return {"token", decode_voice_session_token};
}

// Signed 16-bit samples: every element an integer from -32768 to 32767.
std::expected<std::vector<std::int16_t>, std::string> decode_samples(const json& value) {
  // One bad element refuses the whole chunk, so a command never receives part of its samples. An
  // empty array is accepted and gives an empty list.
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<std::int16_t> samples;
  samples.reserve(value.size());
  for (const auto& element : value) {
    std::int64_t v = 0;
    // Unsigned values are tested first and in their own type. Read as signed, 18446744073709551615
    // would become -1 and pass the range check below.
    if (element.is_number_unsigned()) {
      const auto u = element.get<std::uint64_t>();
      if (u > 32767)
        return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i16");
      v = static_cast<std::int64_t>(u);
    } else if (element.is_number_integer()) {
      // Non-negative numbers from parsed text were handled above, so what arrives here is as a
      // rule negative: -32768 is accepted and -32769 is refused.
      v = element.get<std::int64_t>();
      if (v < -32768 || v > 32767)
        return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected i16");
    } else {
      // Reached by anything that is not an integer, including a number written as 1.0, which JSON
      // parsing stores as floating point.
      return std::unexpected(std::string("invalid type: expected i16"));
    }
    samples.push_back(static_cast<std::int16_t>(v));
  }
  return samples;
}

// Returns a copy, so a background job can keep a function from it. When nothing is managed the
// functions are empty, and calling an empty std::function throws: test each one before the call,
// as the callers here do.
VoiceDictationNeighbours neighbours_of(shell::AppContext& app) {
  auto n = app.find<VoiceDictationNeighbours>();
  return n ? *n : VoiceDictationNeighbours{};
}

// The target for a new session; any failure gives the empty target.
VoiceTarget pick_target_or_empty(shell::AppContext& app) {
  auto state = app.find<VoiceTargetState>();
  if (!state) return empty_voice_target();
  auto picked = pick_voice_target(*state, *app.platform().focus, own_process_id());
  if (!picked) {
    core::log::info(kVoiceModule)
        .kv("target", "voice_target")
        .kv("action", "pick")
        .kv("status", "error")
        .kv("code", picked.error().code());
    // The failure stops here as a log entry, so the session's future still gets a value and the
    // dictation goes on without a target.
    return empty_voice_target();
  }
  return std::move(*picked);
}

// The target of a new session, asked on the blocking pool: the question goes to the accessibility bus,
// which the UI thread (where the commands run) never waits for. The session holds the answer to come.
std::shared_future<VoiceTarget> pick_target_later(shell::AppContext& app) {
  // Shared, because the job may run after this function has returned, and because a promise cannot
  // be copied while a lambda holding a shared pointer can.
  auto promise = std::make_shared<std::promise<VoiceTarget>>();
  auto answer = promise->get_future().share();
  // The job holds app by reference, so app has to outlive the blocking pool's work. The promise is
  // set on both outcomes, as pick_target_or_empty turns a failed pick into a value.
  app.spawn_blocking([&app, promise] { promise->set_value(pick_target_or_empty(app)); });
  return answer;
}

// The engine asked beside the new recording: with none usable, the session fails while it records, the
// overlay closes the microphone and offers the voice settings.
void check_engine_later(shell::AppContext& app, VoiceSessionToken token) {
  const auto n = neighbours_of(app);
  auto held = app.find<VoiceInputState>();
  // Without a checker or a session state there is nothing to ask or to fail, and the session
  // simply goes on.
  if (!n.check_voice_engine || !held) return;
  // The job owns what it needs: held keeps the session state alive, the token names the session it
  // was started for, and the check is copied because n ends with this function.
  app.spawn_blocking([&app, held, token, check = n.check_voice_engine] {
    auto& input = *held;
    auto ready = check();
    if (ready) return;
    const auto code = ready.error().code();
    // By the time the engine has answered, the user may have stopped or replaced the session. The
    // token and the recording condition decide whether the failure applies; the result says
    // whether it did.
    auto failed = fail_voice_session_while_recording(input, token, code);
    core::log::info(kVoiceModule)
        .kv("target", "voice_session")
        .kv("action", "engine_check")
        .kv("status", "error")
        .kv("session_id", token.session_id)
        .kv("generation", token.generation)
        .kv("code", code)
        .kv("applied", failed && *failed ? "true" : "false");
    // Published only when the session really changed, so a late answer for an older session sends
    // no status.
    if (failed && *failed) core::ignore_error(publish_voice_status(input, app.events()), "logged by the sink");
  });
}

// A new session: what a replaced session left recording cannot be finished by anyone any more.
Result<VoiceSessionToken> begin_session(shell::AppContext& app, VoiceInputState& input) {
  // The target question is queued as the argument is built, and the session is given a future
  // instead of a finished answer, so this thread does not wait.
  auto token = TRY(begin_voice_session(input, pick_target_later(app)));
  // Needs the new token, so it comes after the session has begun. The orphan check below needs it
  // too, to tell the new session's audio from foreign audio; its failure is logged and does not
  // undo the new session.
  check_engine_later(app, token);
  if (auto audio = app.find<VoiceAudioState>())
    if (auto orphan = abort_foreign_voice_spool(*audio, token); !orphan)
      core::log::warn(kAudioSpoolModule)
          .kv("target", "voice_audio")
          .kv("action", "abort_orphan")
          .kv("status", "error")
          .kv("code", orphan.error().code());
  return token;
}

// Commands answer with the payload that publishing returned, so they need no second snapshot,
// which could already show a later state.
Result<VoiceStatusPayload> snapshot_and_emit(shell::AppContext& app, VoiceInputState& input) {
  return publish_voice_status(input, app.events());
}

// Text for the log: id 7 gives "Some(7)", no id gives "None".
std::string optional_id(const std::optional<std::uint64_t>& id) {
  return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
}

// The nearest monitor to a point outside every monitor.
std::optional<platform::Monitor> nearest_monitor(const std::vector<platform::Monitor>& monitors,
                                                 platform::PhysicalPoint p) {
  std::optional<platform::Monitor> best;
  // Starts at the largest value so that the first monitor normally becomes the candidate. With an
  // empty list best stays empty, which the caller has to handle.
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (const auto& m : monitors) {
    const auto clamp_axis = [](std::int64_t v, std::int64_t lo, std::int64_t len) {
      // The last pixel of an axis is lo + len - 1. For a monitor from 0 with width 1920, a point
      // at 2000 is moved to 1919, a distance of 81. The inner max keeps the upper bound from
      // falling below lo when len is 0, which std::clamp does not allow.
      return std::clamp(v, lo, lo + std::max<std::int64_t>(len - 1, 0));
    };
    const auto dx = p.x - clamp_axis(p.x, m.bounds.x, m.bounds.width);
    const auto dy = p.y - clamp_axis(p.y, m.bounds.y, m.bounds.height);
    // The squared distance orders the monitors just as the true one would, so no root is needed.
    const auto d = dx * dx + dy * dy;
    // Strictly less, so of two equally near monitors the earlier one in the list is kept.
    if (d < best_distance) {
      best_distance = d;
      best = m;
    }
  }
  return best;
}

// Pins a 64-bit result to the 32-bit range instead of letting the cast wrap: 3000000000 becomes
// 2147483647.
std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::int32_t voice_overlay_gap(double scale_factor) {
  // A NaN would slip through both comparisons below and reach the cast, where converting it to an
  // integer is undefined.
  if (std::isnan(scale_factor)) return 0;
  // Turns 64 logical pixels into physical ones: scale 1.0 gives 64, 1.25 gives 80 and 1.5 gives
  // 96.
  const double gap = std::round(64.0 * scale_factor);
  // The limits are checked while the value is still a double, since casting one outside the 32-bit
  // range is undefined. Infinities are caught here as well.
  if (gap >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (gap <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(gap);
}

// Works in 64 bits and saturates between steps. For a work area at 0,0 of 1920 by 1040, an overlay
// of 400 by 80 and scale 1.25, y is 1040 - 80 - 80 = 880 and x is (1920 - 400) / 2 = 760.
platform::PhysicalPoint voice_overlay_position(const platform::PhysicalRect& work, std::uint32_t width,
                                               std::uint32_t height, double scale_factor) {
  const std::int64_t h = std::min<std::uint32_t>(height, 2147483647u);
  const std::int64_t w = std::min<std::uint32_t>(width, 2147483647u);
  const std::int64_t top = work.y;
  const std::int64_t bottom = saturate(std::int64_t{work.y} + work.height);
  const std::int64_t left = work.x;
  const std::int64_t right = saturate(std::int64_t{work.x} + work.width);
  // The max keeps the overlay's top edge inside a low work area: with top 0, bottom 100, height 80
  // and gap 64 the sum gives -44, and the result is 0.
  const std::int64_t y =
      std::max<std::int64_t>(saturate(saturate(bottom - h) - voice_overlay_gap(scale_factor)), top);
  // Adding left matters on a second monitor: with left at 1920 and the same sizes as above, x
  // becomes 2680.
  const std::int64_t x = saturate(left + saturate(saturate(right - left) - w) / 2);
  return {saturate(x), saturate(y)};
}

Status position_voice_overlay(shell::AppContext& app) {
  auto& windows = *app.platform().windows;
  const auto label = platform::kVoiceOverlayLabel;
  if (!windows.has_window(label)) return core::fail("voice_overlay_window_not_found");
  // The overlay goes to the monitor that holds the pointer, not to the one it was last shown on.
  auto pointer = TRY_OR(app.platform().pointer->state(), "voice_cursor_position_failed");
  auto at = TRY_OR(windows.monitor_at(pointer.position), "voice_monitor_work_area_failed");
  // Monitors of different sizes leave gaps in the desktop, so the pointer's position may belong to
  // none of them; the nearest one is used then. The check that follows covers an empty monitor
  // list.
  if (!at)
    at = nearest_monitor(TRY_OR(windows.monitors(), "voice_monitor_work_area_failed"), pointer.position);
  if (!at) return core::fail("voice_monitor_work_area_failed");
  // The size and scale are the overlay window's own, read before it moves; the monitor supplies
  // just the work area.
  const auto bounds = TRY(windows.outer_bounds(label));
  const auto scale = TRY(windows.scale_factor(label));
  const auto position = voice_overlay_position(at->work_area, bounds.width, bounds.height, scale);
  TRY(windows.set_outer_position(label, position));
  core::log::debug(kVoiceModule)
      .kv("target", "voice_overlay")
      .kv("action", "position")
      .kv("status", "success")
      .kv("x", position.x)
      .kv("y", position.y)
      .kv("scale", std::to_string(scale));
  return core::ok();
}

Result<json> toggle_voice_input_session(shell::AppContext& app) {
  auto input = TRY(app.state<VoiceInputState>("state", "toggle_voice_input"));
  const auto n = neighbours_of(app);
  // The decisions below rest on this one snapshot, so phase, session id and error code belong to
  // the same moment.
  const auto first = TRY(snapshot_voice_session(*input));
  if (first.phase == VoicePhase::previewing && n.snapshot_voice_preview) {
    // A preview may be absent even in this phase. Without one, or with one whose error code does
    // not ask for another paste, control falls through and the press starts a new dictation.
    auto preview = TRY(n.snapshot_voice_preview());
    // A result whose paste was refused or asked for a place: the user has focused where it should go and
    // pressed again, so the kept text is written there (refused again if that is no place for it).
    if (preview && preview->error_code &&
        (*preview->error_code == "voice_target_pick_required" || injection_failure_of(*preview->error_code)) &&
        n.inject_voice_preview_text)
      return n.inject_voice_preview_text(*preview);
  }
  // A session that waits on the workbench, failed, or heard nothing cannot be stopped: a press starts a new
  // dictation in its place instead of doing nothing.
  const bool ended_waiting = first.phase == VoicePhase::previewing || first.phase == VoicePhase::failed ||
                             (first.phase == VoicePhase::recognizing && first.error_code.has_value());
  // Remembers which branch ran, because a stop must not move or show the overlay again.
  bool began = false;
  if (first.session_id && !ended_waiting) {
    // The status tells the recorder; the decision itself is only logged by stop_voice_input.
    TRY(request_voice_stop(*input, *first.session_id));
  } else {
    // Asked only before a new session: a recording that is already running can still be stopped
    // while an update is in progress.
    if (n.update_in_progress && n.update_in_progress()) return core::fail("update_required");
    TRY(begin_session(app, *input));
    began = true;
  }
  // Comes after either branch, so the payload shows the state that the press led to.
  const auto payload = TRY(snapshot_and_emit(app, *input));
  if (began) {
    if (!app.platform().windows->has_window(platform::kVoiceOverlayLabel))
      return core::fail("voice_overlay_window_not_found");
    // Placed before it is shown, so the overlay does not appear at its old position and then jump.
    TRY(position_voice_overlay(app));
    TRY_OR(app.platform().windows->show_passive(platform::kVoiceOverlayLabel), "passive_window_show_failed");
  }
  core::log::info(kVoiceModule)
      .kv("target", "voice_session")
      .kv("action", "toggle_command")
      .kv("status", "success")
      .kv("session_id", optional_id(payload.session_id))
      .kv("phase", voice_phase_log_name(payload.phase));
  return voice_status_json(payload);
}

Status register_dictation_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "start_voice_input",
      [](AppRef app, InputPtr input) -> Result<json> {
        // Starts a session outright. Unlike the toggle, it does not look at the current phase
        // first, and it leaves the overlay window alone.
        const auto token = TRY(begin_session(app, *input));
        const auto payload = TRY(snapshot_and_emit(app, *input));
        core::log::info(kVoiceModule)
            .kv("target", "voice_session")
            .kv("action", "start_command")
            .kv("status", "success")
            .kv("session_id", token.session_id)
            .kv("generation", token.generation)
            .kv("phase", voice_phase_log_name(payload.phase));
        return voice_status_json(payload);
      },
      param::app(), param::state<VoiceInputState>()));
  TRY(registry.add(
      "stop_voice_input",
      [](std::uint64_t session_id, AppRef app, InputPtr input) -> Result<json> {
        // The stop is meant for the session id that the caller names. The decision goes to the
        // log, while the page gets the resulting status.
        const auto decision = TRY(request_voice_stop(*input, session_id));
        const auto payload = TRY(snapshot_and_emit(app, *input));
        core::log::info(kVoiceModule)
            .kv("target", "voice_session")
            .kv("action", "stop_command")
            .kv("status", "success")
            .kv("session_id", session_id)
            .kv("phase", voice_phase_log_name(payload.phase))
            .kv("decision", voice_stop_decision_name(decision));
        return voice_status_json(payload);
      },
      param::arg<std::uint64_t>("sessionId"), param::app(), param::state<VoiceInputState>()));
  TRY(registry.add(
      "toggle_voice_input", [](AppRef app) -> Result<json> { return toggle_voice_input_session(app); },
      param::app()));
  TRY(registry.add(
      "cancel_voice_input",
      [](VoiceSessionToken token, AppRef app, InputPtr input, AudioPtr audio) -> Result<json> {
        const auto n = neighbours_of(app);
        // Only this session's audio: what another session left is not this cancel's to end, nor a reason
        // to refuse it.
        TRY(abort_voice_spool(*audio, token, /*foreign_is_fine=*/true));
        TRY(remove_voice_audio_file(*audio, token, /*foreign_is_fine=*/true));
        // Runs after both audio steps: if ending the spool or removing the file fails, the command
        // returns with the session still in place.
        TRY(cancel_voice_session(*input, token));
        // The running job wakes at once: the session is gone by then, so it ends as stale and writes nothing.
        if (n.cancel_recognition_job) TRY(n.cancel_recognition_job(token));
        const auto payload = TRY(snapshot_and_emit(app, *input));
        core::log::info(kVoiceModule)
            .kv("target", "voice_session")
            .kv("action", "cancel_command")
            .kv("status", "success")
            .kv("session_id", token.session_id)
            .kv("generation", token.generation);
        auto& windows = *app.get().platform().windows;
        // A missing overlay is fine here, as there is nothing to hide; the toggle treats it as an
        // error because it has to show one.
        if (windows.has_window(platform::kVoiceOverlayLabel))
          TRY_OR(windows.hide_passive(platform::kVoiceOverlayLabel), "passive_window_hide_failed");
        return voice_status_json(payload);
      },
      token_arg(), param::app(), param::state<VoiceInputState>(), param::state<VoiceAudioState>()));
  TRY(registry.add(
      "get_voice_status",
      [](InputPtr input) -> Result<json> { return voice_status_json(TRY(snapshot_voice_session(*input))); },
      param::state<VoiceInputState>()));

  // The overlay page's audio.
  TRY(registry.add(
      "begin_voice_audio",
      [](VoiceSessionToken token, InputPtr input, AudioPtr audio) -> Result<json> {
        TRY(begin_voice_audio(*audio, *input, token));
        return nullptr;
      },
      token_arg(), param::state<VoiceInputState>(), param::state<VoiceAudioState>()));
  // The samples are decoded before the lambda runs, so a chunk with a value outside 16 bits is
  // refused before any of it is appended.
  TRY(registry.add(
      "append_voice_pcm",
      [](VoiceSessionToken token, std::vector<std::int16_t> samples, InputPtr input,
         AudioPtr audio) -> Result<json> {
        TRY(append_voice_pcm(*audio, *input, token, samples));
        return nullptr;
      },
      token_arg(), param::Decoded<std::vector<std::int16_t>>{"samples", decode_samples},
      param::state<VoiceInputState>(), param::state<VoiceAudioState>()));
  TRY(registry.add(
      "finish_voice_audio",
      [](VoiceSessionToken token, InputPtr input, AudioPtr audio) -> Result<json> {
        const auto summary = TRY(finish_voice_audio(*audio, *input, token));
        // Built as an ordered object and parsed back into plain json, the type the command
        // returns. The count and duration come from the summary of the finished recording; the
        // channel count is fixed at one.
        nlohmann::ordered_json out;
        out["sampleRate"] = kVoiceSampleRate;
        out["channels"] = 1;
        out["samples"] = summary.samples;
        out["durationMs"] = summary.duration_ms;
        return json::parse(out.dump());
      },
      token_arg(), param::state<VoiceInputState>(), param::state<VoiceAudioState>()));
  TRY(registry.add(
      "abort_voice_audio",
      [](VoiceSessionToken token, InputPtr input, AudioPtr audio) -> Result<json> {
        TRY(abort_voice_audio(*audio, *input, token));
        return nullptr;
      },
      token_arg(), param::state<VoiceInputState>(), param::state<VoiceAudioState>()));
  // The recognition commands are added last, and their status becomes the result of the whole
  // registration.
  return register_recognition_commands(registry);
}

void add_dictation_startup_steps(shell::StartupHooks& hooks) {
  using shell::StartupScope;
  hooks.chain(shell::StartupStep::kVoiceAudioState, [](StartupScope& scope) -> Status {
    const auto folder = scope.roaming_folder / "voice-audio";
    // Swept before the audio state is created, so a recording of this run cannot be among the
    // files removed.
    sweep_voice_audio_folder(folder);
    scope.app.manage(std::make_shared<VoiceAudioState>(folder));
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kVoiceSessionStates, [](StartupScope& scope) -> Status {
    scope.app.manage(std::make_shared<VoiceTargetState>());
    auto input = std::make_shared<VoiceInputState>();
    // One object is registered under two types, so the history commands that look up
    // VoiceSessionGate see the live session. This line copies the pointer and the next one moves
    // it away, so their order matters.
    scope.app.manage<VoiceSessionGate>(input);
    scope.app.manage(std::move(input));
    // The usage report's copy goes through the one clipboard writer with its busy back-off.
    if (auto desktop = scope.app.find<settings::SettingsDesktop>())
      desktop->write_clipboard_text = [&app = scope.app](const std::string& text) {
        // This is the voice namespace's function, not the desktop's field of nearly the same
        // purpose. The callback keeps a reference to app, which therefore has to outlive it.
        return write_clipboard_text(app, text);
      };
    return core::ok();
  });
  // Chained after the audio and session steps above, as the last part of the dictation set-up.
  add_recognition_startup_steps(hooks);
}

}  // namespace tavolet::voice
