/*
 * Reads a meeting's transcript and minutes from the transcription store and hands them on as JSON,
 * clipboard text or text staged for quick AI; it also restarts polishing once all segments are
 * transcribed. assemble_transcript_text yields a title with one checked text and serves the AI
 * handoff and copied minutes, while the detail view and the other copies use
 * read_transcription_texts. The readers that query the database here each take the connection lock
 * themselves, so none may be called with it held. The commands at the end only unpack arguments
 * and pass error codes through.
 */
#include "meeting/transcript_text.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "ai/markdown_text.h"
#include "ai/quick_ai_state.h"
#include "core/log.h"
#include "core/text.h"
#include "meeting/meeting_recording_state.h"
#include "meeting/transcription_commands.h"
#include "shell/command_registry.h"
#include "surfaces/primary_surface/workbench.h"
#include "surfaces/shell_routing/routing.h"
#include "voice/injection.h"

namespace tavolet::meeting {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;
namespace param = shell::param;
using AppRef = std::reference_wrapper<shell::AppContext>;
using StatePtr = std::shared_ptr<MeetingRecordingState>;

namespace {

bool is_blank(std::string_view text) {
  return core::trim_white_space(text).empty();
}

}  // namespace

nlohmann::ordered_json transcription_detail_json(const TranscriptionDetail& detail) {
  nlohmann::ordered_json out;
  out["job"] = transcription_status_json(detail.job);
  out["rawText"] = detail.raw_text;
  out["polishedText"] = detail.polished_text;
  nlohmann::ordered_json minutes;
  minutes["phase"] = detail.minutes.phase;
  minutes["text"] = detail.minutes.text;
  // Null stands for "no error", so the key is present in every answer.
  minutes["errorCode"] = detail.minutes.error_code ? nlohmann::ordered_json(*detail.minutes.error_code)
                                                   : nlohmann::ordered_json(nullptr);
  out["minutes"] = std::move(minutes);
  return out;
}

Result<MeetingMinutes> read_meeting_minutes(TranscriptionStore& store, std::string_view id) {
  auto db = TRY(store.connection.lock());
  try {
    SQLite::Statement query(**db, "SELECT phase,text,error_code FROM meeting_minutes WHERE record_id=?");
    query.bind(1, std::string(id));
    // A missing row is not an error: the caller gets default minutes, so a recording that has none
    // can still show its transcription detail.
    if (!query.executeStep()) return MeetingMinutes{};
    MeetingMinutes out{query.getColumn(0).getString(), query.getColumn(1).getString(), std::nullopt};
    if (!query.getColumn(2).isNull()) out.error_code = query.getColumn(2).getString();
    return out;
  } catch (const std::exception&) {
    return fail("meeting_transcription_read_failed");
  }
}

Result<std::pair<std::string, std::string>> assemble_transcript_text(TranscriptionStore& store,
                                                                     std::string_view id,
                                                                     std::string_view version) {
  if (version != "raw" && version != "polished" && version != "minutes")
    return fail("meeting_export_version_invalid");
  const std::string record(id);
  if (version == "minutes") {
    // read_meeting_minutes locks the connection and lets it go on return, so it has to finish
    // before this branch takes the same lock for the title.
    auto minutes = TRY(read_meeting_minutes(store, id));
    if (is_blank(minutes.text)) return fail("meeting_transcription_text_empty");
    auto db = TRY(store.connection.lock());
    try {
      SQLite::Statement query(**db, "SELECT title FROM meeting_recordings WHERE id=?");
      query.bind(1, record);
      if (!query.executeStep()) return fail("meeting_record_not_found");
      return std::pair{query.getColumn(0).getString(), std::move(minutes.text)};
    } catch (const std::exception&) {
      return fail("meeting_record_not_found");
    }
  }
  auto db = TRY(store.connection.lock());
  std::string title;
  try {
    SQLite::Statement query(**db, "SELECT title FROM meeting_recordings WHERE id=?1");
    query.bind(1, record);
    if (!query.executeStep()) return fail("meeting_record_not_found");
    title = query.getColumn(0).getString();
  } catch (const std::exception&) {
    return fail("meeting_transcription_read_failed");
  }
  try {
    // The cast makes length count bytes, not characters: "会议" adds 6, not 2. Without coalesce the
    // sum over no rows would be NULL. Measuring first means an oversized transcript is refused
    // before any of its text is loaded, and the lock is held through both queries.
    SQLite::Statement sizes(
        **db,
        "SELECT coalesce(sum(length(cast(text AS BLOB))),0),count(*)\n"
        "            FROM meeting_transcription_segments WHERE record_id=?1 AND stage=?2");
    sizes.bind(1, record);
    sizes.bind(2, std::string(version));
    if (!sizes.executeStep()) return fail("meeting_transcription_read_failed");
    // The sum leaves out the newlines added below for raw text; with at most 4096 segments they
    // add no more than 4095 bytes.
    if (sizes.getColumn(0).getInt64() > static_cast<std::int64_t>(kAssembleMaxBytes) ||
        sizes.getColumn(1).getInt64() > 4096 || title.size() > 1024)
      return fail("meeting_export_too_large");
    SQLite::Statement rows(**db,
                           "SELECT text FROM meeting_transcription_segments WHERE record_id=?1 AND stage=?2 "
                           "ORDER BY segment_index");
    rows.bind(1, record);
    rows.bind(2, std::string(version));
    std::string text;
    while (rows.executeStep()) {
      // Raw segments "a" and "b" come out on two lines, polished ones as "ab", so a break between
      // polished segments must already be in the stored text. An empty first segment adds no
      // leading newline.
      if (version == "raw" && !text.empty()) text.push_back('\n');
      text += rows.getColumn(0).getString();
    }
    // A recording with no segments at this stage passes the size check with zeros and ends here,
    // as does one whose segments hold only white space.
    if (is_blank(text)) return fail("meeting_export_empty");
    return std::pair{std::move(title), std::move(text)};
  } catch (const std::exception&) {
    return fail("meeting_transcription_read_failed");
  }
}

Result<std::optional<TranscriptionDetail>> load_transcription_detail(MeetingRecordingState& state,
                                                                     std::string_view id) {
  auto status = TRY(load_transcription_status(*state.transcription_store, id));
  // Without a job there is no detail at all, which is a normal answer and not a failure; the texts
  // and minutes are then not read.
  if (!status) return std::nullopt;
  auto texts = TRY(read_transcription_texts(*state.transcription_store, id));
  auto minutes = TRY(read_meeting_minutes(*state.transcription_store, id));
  return TranscriptionDetail{std::move(*status), std::move(texts.first), std::move(texts.second),
                             std::move(minutes)};
}

Status copy_transcript_text(const shell::AppContext& app, MeetingRecordingState& state, std::string_view id,
                            std::string_view version) {
  std::string text;
  if (version == "minutes") {
    // Minutes are stored as Markdown and lose their markup for the clipboard.
    // assemble_transcript_text has already refused blank ones, so the empty check below is needed
    // only for the other versions.
    auto assembled = TRY(assemble_transcript_text(*state.transcription_store, id, "minutes"));
    text = ai::markdown_to_plain_text(assembled.second);
  } else {
    auto texts = TRY(read_transcription_texts(*state.transcription_store, id));
    if (version == "polished")
      text = std::move(texts.second);
    else if (version == "raw")
      text = std::move(texts.first);
    else
      return fail("meeting_transcription_version_invalid");
    if (text.empty()) return fail("meeting_transcription_text_empty");
  }
  return voice::write_clipboard_text(app, text);
}

void unstage_meeting_text(ai::QuickAiState& quick, std::uint64_t sequence) {
  auto staged = quick.meeting_text.lock();
  if (!staged) return;
  // The sequence is compared under the lock so that a failed handoff removes only its own text: if
  // handoff 5 fails after 6 has staged, 6 stays.
  if (**staged && (**staged)->id == sequence) (*staged)->reset();
}

Status send_meeting_text_to_ai(shell::AppContext& app, MeetingRecordingState& state, std::string_view id,
                               std::string_view version) {
  auto [title, text] = TRY(assemble_transcript_text(*state.transcription_store, id, version));
  // Both limits count Unicode characters, not bytes, and are checked before any quick AI state is
  // touched, so a refused text leaves the current conversation and draft alone.
  if (core::scalar_count(text) > kHandoffMaxChars || core::scalar_count(title) > kHandoffTitleMaxChars ||
      is_blank(text))
    return fail("meeting_ai_text_too_long");
  auto quick = app.find<ai::QuickAiState>();
  if (!quick) return fail(std::string(ai::kQuickAiStateLockFailed));
  std::uint64_t sequence = 0;
  {
    // Held until the text is staged, so no request can be entered under this lock between the busy
    // check and the switch to a new conversation. The store and draft locks are each released
    // before the next is taken; code that takes several of these locks must keep this order.
    auto request = TRY_OR(quick->active_request.lock(), std::string(ai::kQuickAiStateLockFailed));
    if (request->has_value()) return fail("quick_ai_busy");
    {
      auto store = TRY_OR(quick->store.lock(), std::string(ai::kQuickAiStateLockFailed));
      auto started = ai::start_new_quick_ai_conversation(*store);
      if (!started) return fail(started.error());
    }
    ai::clear_quick_ai_attachment(*quick);
    {
      auto draft = TRY_OR(quick->launcher_draft.lock(), std::string(ai::kQuickAiStateLockFailed));
      draft->reset();
    }
    // Each handoff gets its own number, the counter's value after the increment, which is what
    // unstage_meeting_text later compares.
    sequence = quick->handoff_counter.fetch_add(1) + 1;
    auto staged = TRY_OR(quick->meeting_text.lock(), std::string(ai::kQuickAiStateLockFailed));
    *staged = ai::AttachedMeetingText{title, sequence, text};
  }
  // Runs after the block above has released its locks, and with the text already staged for the
  // surface to find. If opening fails, only the staged text is taken back; the new conversation
  // and the cleared draft remain.
  if (auto opened = surfaces::open_quick_ai_surface(app); !opened) {
    unstage_meeting_text(*quick, sequence);
    return opened;
  }
  (void)surfaces::emit_to_workbench(app, kMeetingTextReadyEvent);
  core::log::info(kMinutesModule)
      .kv("target", "meeting_minutes")
      .kv("action", "handoff")
      .kv("record_id", id)
      .kv("version", version);
  return core::ok();
}

Status retry_meeting_polishing(shell::AppContext& app, StatePtr state, std::string_view id) {
  // Kept to the end of the function, so another command that takes this lock cannot change the job
  // between the phase check and the launch.
  auto held = state->transcription_command_lock.lock();
  auto status = TRY(load_transcription_status(*state->transcription_store, id));
  if (!status) return fail("meeting_transcription_not_found");
  // Only polishing may be left to do: an interrupted job with 7 of 8 segments completed is
  // refused, one with 8 of 8 is accepted.
  if ((status->phase != TranscriptionPhase::Interrupted &&
       status->phase != TranscriptionPhase::PolishFailed) ||
      status->completed_segments < status->total_segments)
    return fail("meeting_transcription_polish_retry_invalid");
  // The runtime is reserved before launching, so a refused reservation returns without starting a
  // job; the token then passes to the launch.
  auto token = TRY(reserve_transcription_runtime(state->transcription_runtime, id));
  return launch_transcription_job(app, state, id, {}, std::move(token), false);
}

Status register_transcript_text_commands(shell::CommandRegistry& registry) {
  // Each TRY stops at the first command that cannot be added, and those added before it are not
  // removed here.
  TRY(registry.add(
      "get_meeting_transcription",
      [](std::string id, StatePtr state) -> Result<json> {
        auto detail = TRY(load_transcription_detail(*state, id));
        // A recording without a transcription job answers null, which the page can tell apart from
        // a read error.
        if (!detail) return json(nullptr);
        return json::parse(transcription_detail_json(*detail).dump());
      },
      param::arg<std::string>("id"), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "copy_meeting_transcription",
      [](std::string id, std::string version, AppRef app, StatePtr state) -> Status {
        return copy_transcript_text(app, *state, id, version);
      },
      param::arg<std::string>("id"), param::arg<std::string>("version"), param::app(),
      param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "send_meeting_text_to_ai",
      [](std::string id, std::string version, AppRef app, StatePtr state) -> Status {
        return send_meeting_text_to_ai(app, *state, id, version);
      },
      param::arg<std::string>("id"), param::arg<std::string>("version"), param::app(),
      param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "retry_meeting_polishing",
      [](std::string id, AppRef app, StatePtr state) -> Status {
        return retry_meeting_polishing(app, state, id);
      },
      param::arg<std::string>("id"), param::app(), param::state<MeetingRecordingState>()));
  return core::ok();
}

}  // namespace tavolet::meeting
