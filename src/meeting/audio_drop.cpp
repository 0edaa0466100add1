/*
 * Takes a dropped audio file through staging, choice and import, with PendingAudioDropState as the
 * memory shared between the commands. Staging checks the path on the blocking pool, stores the
 * drop under a fresh id with an expiry, then shows the choice page; cancel and choose must name
 * that id. Choosing claims the drop under the lock, which marks an import active, runs the import
 * with the lock released, then clears the mark. A pending drop or an active import makes further
 * staging fail as busy. The outcome of an import goes out both as the command's answer and as an
 * event to the pet.
 */
#include "meeting/audio_drop.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/one_shot.h"
#include "core/text.h"
#include "meeting/audio_import.h"
#include "meeting/library.h"
#include "meeting/meeting_recording_state.h"
#include "meeting/transcription_commands.h"
#include "shell/command_registry.h"
#include "shell/event_sink.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::meeting {

namespace fs = std::filesystem;
using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;
using nlohmann::ordered_json;
namespace param = shell::param;
using AppRef = std::reference_wrapper<shell::AppContext>;

namespace {

constexpr std::string_view kPetLabel = "pet";
constexpr std::string_view kLauncherLabel = "launcher";

// Runs `work` on the blocking pool and waits for it; nothing when the task did not complete (it threw or
// was dropped), which the commands answer with their own task code.
template <class F>
auto run_on_blocking_pool(shell::AppContext& app, F work) -> std::optional<std::invoke_result_t<F&>> {
  using R = std::optional<std::invoke_result_t<F&>>;
  auto [reply, answer] = core::make_one_shot<R>(app.clock_ptr());
  // Held by shared pointer so the closure can be copied; the copies point at the same reply.
  auto sender = std::make_shared<core::Reply<R>>(std::move(reply));
  app.spawn_blocking([sender, work = std::move(work)]() mutable {
    // The spawner may keep a copy of this closure, and with it the reply: a throw is answered, not dropped.
    try {
      sender->send(work());
    } catch (...) {
      sender->send(std::nullopt);
    }
  });
  // An empty result has two sources: no reply arrived, or the closure threw and sent nullopt.
  // Callers get the same empty optional for both.
  auto got = answer.wait();
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Converts by writing and parsing again, which gives up the insertion order of the keys. dump()
// throws on a string that is not UTF-8; file names reach it through audio_drop_file_name, which
// replaces such names.
json plain(const ordered_json& value) {
  return json::parse(value.dump());
}

// A missing code is written as null rather than left out, so the receiver finds both keys.
ordered_json drop_result(std::string_view status, const std::optional<std::string>& code) {
  ordered_json out;
  out["status"] = status;
  out["code"] = code ? ordered_json(*code) : ordered_json(nullptr);
  return out;
}

void tell_pet(shell::AppContext& app, std::string_view status, const std::optional<std::string>& code) {
  core::ignore_error(
      app.events().emit_to_checked(kPetLabel, kAudioDropResultEvent, plain(drop_result(status, code))),
      "the pet may be gone; the answer of the command stands");
}

}  // namespace

ordered_json audio_drop_view_json(const AudioDropView& view) {
  ordered_json out;
  out["id"] = view.id;
  out["fileName"] = view.file_name;
  return out;
}

// Cuts by characters, not bytes, so a multi-byte character is not split: a name of 80 Chinese
// characters keeps its first 60.
std::string audio_drop_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!core::is_valid_utf8(name)) return std::string(kDropFileNameFallback);
  return std::string(core::truncate_scalars(name, kDropFileNameChars));
}

Result<fs::path> check_dropped_audio_path(const fs::path& source) {
  // The extension is judged on the path as dropped, before links are resolved, and raw .aac is
  // refused here. This test needs no disk access, so it comes first.
  if (!audio_kind_of_extension(source, false)) return fail("meeting_import_unsupported_format");
  std::error_code ec;
  auto canonical = fs::canonical(source, ec);
  if (ec) return fail("meeting_import_source_missing");
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return fail("meeting_import_source_missing");
  // The test for less than 1 comes before the cast, so a negative size cannot turn into a huge
  // unsigned one.
  if (!S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxImportBytes)
    return fail("meeting_import_size_invalid");
  return canonical;
}

// The caller holds the lock on `fields`. An expired drop is discarded first, so a forgotten one
// does not block new drops; a live one is not replaced.
Result<AudioDropView> stage_pending_drop(PendingAudioDropFields& fields, const fs::path& canonical,
                                         std::uint64_t now_ms) {
  if (fields.pending && now_ms >= fields.pending->expires_at_ms) fields.pending.reset();
  if (fields.pending || fields.active_import) return fail("meeting_drop_busy");
  // Refuses at the maximum instead of wrapping to 0, which would hand out old ids again. The first
  // id is 1, and cancelling or expiring does not give an id back.
  if (fields.last_drop_id == std::numeric_limits<std::uint64_t>::max())
    return fail("meeting_drop_id_exhausted");
  const std::uint64_t id = ++fields.last_drop_id;
  AudioDropView view{id, audio_drop_file_name(canonical)};
  // Saturates instead of overflowing. Staged at 1,000 ms, a drop expires at 61,000 ms, and at
  // exactly 61,000 it already counts as expired.
  const std::uint64_t expires = now_ms > std::numeric_limits<std::uint64_t>::max() - kDropLifetimeMs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now_ms + kDropLifetimeMs;
  fields.pending = PendingAudioDrop{canonical, id, expires};
  return view;
}

// The caller holds the lock. A wrong id leaves the staged drop untouched, while a matching but
// expired one is removed.
Result<fs::path> claim_pending_drop(PendingAudioDropFields& fields, std::uint64_t id, std::uint64_t now_ms) {
  if (!fields.pending || fields.pending->id != id) return fail("meeting_drop_stale");
  if (now_ms >= fields.pending->expires_at_ms) {
    fields.pending.reset();
    return fail("meeting_drop_expired");
  }
  // Set in the same locked step that empties `pending`, so a concurrent stage call cannot find
  // both empty and slip in before the import.
  fields.active_import = id;
  auto source = std::move(fields.pending->source_path);
  fields.pending.reset();
  return source;
}

// The event carries only the id; the file name is had from get_audio_drop.
Status notify_audio_drop_staged(shell::AppContext& app, std::uint64_t id) {
  return app.events().emit_to_checked(kLauncherLabel, kAudioDropStagedEvent, json(id));
}

Result<ordered_json> stage_audio_drop(shell::AppContext& app, PendingAudioDropState& state,
                                      const std::string& source_path) {
  auto checked =
      run_on_blocking_pool(app, [path = fs::path(source_path)] { return check_dropped_audio_path(path); });
  if (!checked) return fail("meeting_drop_task_failed");
  const auto canonical = TRY(std::move(*checked));
  const auto now = TRY(meeting_now_ms(app.clock()));
  AudioDropView view;
  {
    // The lock covers only the bookkeeping; it is released before the page is shown.
    auto fields = TRY(state.fields.lock());
    view = TRY(stage_pending_drop(*fields, canonical, now));
  }
  if (auto shown = surfaces::present_workbench_page(app, surfaces::WorkbenchPage::audio_import, true, true);
      !shown) {
    auto fields = state.fields.lock();
    if (!fields) return fail("meeting_drop_lock_failed");
    // Without the page nobody can choose, so the drop is withdrawn. The id is compared because the
    // lock was free meanwhile and another drop may have taken the place.
    if ((*fields)->pending && (*fields)->pending->id == view.id) (*fields)->pending.reset();
    return std::unexpected(shown.error());
  }
  // A failed notice is only logged: the drop stays staged and get_audio_drop can still answer it.
  if (!notify_audio_drop_staged(app, view.id))
    core::log::error(kMeetingModule)
        .kv("target", "meeting_audio_drop")
        .kv("action", "notify_choice")
        .kv("status", "error")
        .kv("code", "emit_failed");
  core::log::info(kMeetingModule)
      .kv("target", "meeting_audio_drop")
      .kv("action", "stage")
      .kv("status", "success")
      .kv("drop_id", view.id);
  return audio_drop_view_json(view);
}

Result<ordered_json> get_audio_drop(shell::AppContext& app, PendingAudioDropState& state) {
  auto fields = TRY(state.fields.lock());
  const auto now = TRY(meeting_now_ms(app.clock()));
  // A reference into the guarded fields, so the lock is kept until the view is built.
  const auto& pending = fields->pending;
  // An expired drop reads as null but is not removed here; the next stage or claim does that.
  if (!pending || now >= pending->expires_at_ms) return ordered_json(nullptr);
  return audio_drop_view_json(AudioDropView{pending->id, audio_drop_file_name(pending->source_path)});
}

// An unknown id succeeds without closing the page, so repeating a cancel does no harm. An import
// already running is not stopped, since claiming has emptied `pending`.
Status cancel_audio_drop(shell::AppContext& app, PendingAudioDropState& state, std::uint64_t id) {
  bool removed = false;
  {
    auto fields = TRY(state.fields.lock());
    if (fields->pending && fields->pending->id == id) {
      fields->pending.reset();
      removed = true;
    }
  }
  if (removed) TRY(surfaces::complete_workbench_page(app, surfaces::WorkbenchPage::audio_import));
  return core::ok();
}

Result<ordered_json> choose_audio_drop(shell::AppContext& app, PendingAudioDropState& state,
                                       std::shared_ptr<MeetingRecordingState> meeting, std::uint64_t id,
                                       const std::string& action) {
  const bool transcribe = action == "transcribe";
  if (!transcribe && action != "save_audio") return fail("meeting_drop_action_unavailable");
  // Availability is asked before the claim: if transcription is refused, the drop stays staged and
  // can still be chosen with save_audio until it expires.
  if (transcribe) {
    const auto ready = TRY(read_transcription_availability(app, *meeting));
    if (ready.busy) return fail("meeting_transcription_busy");
    if (ready.reason) return fail(*ready.reason);
  }
  fs::path source;
  {
    auto fields = TRY(state.fields.lock());
    const auto now = TRY(meeting_now_ms(app.clock()));
    // From here the id is used up. If the import fails, the file has to be staged again.
    source = TRY(claim_pending_drop(*fields, id, now));
  }
  // The closure owns a share of `meeting`, so the state lives as long as the import needs it. The
  // lock is not held during the copy.
  auto imported =
      run_on_blocking_pool(app, [meeting, source] { return import_dropped_audio(*meeting, source); });
  Result<MeetingRecord> record = imported ? std::move(*imported) : fail("meeting_import_task_failed");
  {
    // Runs before the result is looked at, so a failed import also ends the busy state.
    auto fields = state.fields.lock();
    if (!fields) return fail("meeting_drop_lock_failed");
    if ((*fields)->active_import == id) (*fields)->active_import.reset();
  }
  if (!record) {
    const std::string code = record.error().code();
    tell_pet(app, "failed", code);
    core::log::error(kMeetingModule)
        .kv("target", "meeting_audio_drop")
        .kv("action", "import")
        .kv("status", "error")
        .kv("code", code);
    return std::unexpected(record.error());
  }
  // The recording is already saved, so a page that cannot be shown changes the status, not the
  // success of the command.
  bool shown = true;
  if (auto presented = surfaces::present_workbench_page(app, surfaces::WorkbenchPage::recorder, true, true);
      !presented) {
    shown = false;
    core::log::error(kMeetingModule)
        .kv("target", "meeting_audio_drop")
        .kv("action", "show_recorder")
        .kv("status", "error")
        .kv("code", presented.error().code());
  }
  std::string status = shown ? "saved" : "saved-panel-failed";
  std::optional<std::string> code;
  if (transcribe) {
    // A job that does not start leaves the recording in place; the command still succeeds, and the
    // pet gets the job's error code. That status is the same whether or not the page was shown.
    if (auto started = start_transcription_job(app, meeting, record->id); started) {
      status = shown ? "transcription-started" : "transcription-started-panel-failed";
    } else {
      status = "saved-transcription-unavailable";
      code = started.error().code();
      core::log::error(kMeetingModule)
          .kv("target", "meeting_audio_drop")
          .kv("action", "start_transcription")
          .kv("record_id", record->id)
          .kv("code", *code);
    }
  }
  if (shown)
    core::ignore_error(
        app.events().emit_to_checked(kLauncherLabel, kRecordingImportedEvent, json(record->id)),
        "the recorder page lists the recording anyway");
  tell_pet(app, status, code);
  core::log::info(kMeetingModule)
      .kv("target", "meeting_audio_drop")
      .kv("action", "import")
      .kv("status", "success")
      .kv("record_id", record->id)
      .kv("bytes", record->bytes);
  auto view = meeting_record_view(*record, std::nullopt);
  // The key is dropped because this view was built without transcription data, even when a job has
  // just been started.
  view.erase("transcription");
  return view;
}

// The names given to param::arg are the argument names callers use, and the parameters of each
// lambda follow the order of the descriptors below it. The first failing add ends the registration
// with its error.
Status register_audio_drop_commands(shell::CommandRegistry& registry) {
  using DropPtr = std::shared_ptr<PendingAudioDropState>;
  using MeetingPtr = std::shared_ptr<MeetingRecordingState>;
  TRY(registry.add(
      "stage_audio_drop",
      [](std::string source, AppRef app, DropPtr state) -> Result<json> {
        return plain(TRY(stage_audio_drop(app, *state, source)));
      },
      param::arg<std::string>("sourcePath"), param::app(), param::state<PendingAudioDropState>()));
  TRY(registry.add(
      "get_audio_drop",
      [](AppRef app, DropPtr state) -> Result<json> { return plain(TRY(get_audio_drop(app, *state))); },
      param::app(), param::state<PendingAudioDropState>()));
  TRY(registry.add(
      "cancel_audio_drop",
      [](std::uint64_t id, AppRef app, DropPtr state) -> Status {
        return cancel_audio_drop(app, *state, id);
      },
      param::arg<std::uint64_t>("id"), param::app(), param::state<PendingAudioDropState>()));
  TRY(registry.add(
      "choose_audio_drop",
      [](std::uint64_t id, std::string action, AppRef app, DropPtr state, MeetingPtr meeting)
          -> Result<json> { return plain(TRY(choose_audio_drop(app, *state, meeting, id, action))); },
      param::arg<std::uint64_t>("id"), param::arg<std::string>("action"), param::app(),
      param::state<PendingAudioDropState>(), param::state<MeetingRecordingState>()));
  return core::ok();
}

}  // namespace tavolet::meeting
