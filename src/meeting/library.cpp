/*
 * Reads and changes the recordings in the database together with their audio files. Listing and
 * searching collect the rows under a connection lock, let it go, and then add each record's
 * transcription status before building the JSON. Recover and delete touch both a file and its row,
 * so they rename the file first, change the row second, and rename the file back if the row's
 * change fails. Delete also holds the transcription command lock and refuses a recording that is
 * still being captured or transcribed. Play and reveal only find the file and pass its path to the
 * opener.
 */
#include "meeting/library.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/wav.h"

namespace tavolet::meeting {

namespace fs = std::filesystem;
using core::fail;
using core::Result;
using core::Status;
using nlohmann::ordered_json;

namespace {

// An empty ?1 matches every row. With instr, "%" and "_" in a query are ordinary characters, which
// LIKE would treat as wildcards; SQLite's built-in lower folds ASCII letters only. The limit is
// one more than kSearchLimit, so a 101st row shows that something was cut off. EXISTS keeps a
// recording with several matching segments to a single row.
constexpr const char* kSearchSql =
    "SELECT r.id,r.title,r.status,r.duration_ms,r.bytes,r.created_at_ms,r.file_ext\n"
    "            FROM meeting_recordings r WHERE ?1='' OR instr(lower(r.title),lower(?1))>0 OR EXISTS\n"
    "            (SELECT 1 FROM meeting_transcription_segments s WHERE s.record_id=r.id AND "
    "instr(lower(s.text),lower(?1))>0)\n"
    "            ORDER BY r.created_at_ms DESC,r.id DESC LIMIT 101";

bool file_exists(const fs::path& path) {
  // With the error_code form, a path that cannot be examined counts as absent and nothing is
  // thrown.
  std::error_code ec;
  return fs::exists(path, ec);
}

void log_delete_failure() {
  core::log::error(kMeetingModule)
      .kv("target", "meeting_recording")
      .kv("action", "delete")
      .kv("status", "failed");
}

// Removes a row whose audio file is gone: its job, segments and minutes go with it.
Status delete_row(RecordingStore& store, std::string_view id) {
  // The number of deleted rows is not looked at, so a row that has already gone counts as success.
  auto db = TRY(store.connection.lock());
  try {
    SQLite::Statement remove(**db, "DELETE FROM meeting_recordings WHERE id=?1");
    remove.bind(1, std::string(id));
    remove.exec();
  } catch (const std::exception& error) {
    return fail("meeting_record_delete_failed", error.what());
  }
  return core::ok();
}

// Ends a delete's claim on its tombstone whichever way the delete ends; a tombstone it leaves is then the
// scan's to judge.
struct DeleteInProgress {
  // A reference, so the guard must not outlive the store.
  RecordingStore& store;
  std::string id;
  ~DeleteInProgress() {
    if (auto deleting = store.deletes_in_progress.lock()) (*deleting)->erase(id);
  }
};

// The order carries the safety of a delete: refuse a busy recording, stop its transcription,
// rename the audio to a tombstone, delete the row, and only then remove the tombstone. Until the
// row is gone the audio still exists and can get its name back.
Status delete_steps(MeetingRecordingState& state, std::string_view id) {
  TRY(check_record_id(id));
  {
    // A job for this record blocks the delete while it is cancelling, has no task yet, or has an
    // unfinished task; a finished job does not. The slot lock ends with this block, before the
    // runtime is passed on to be stopped.
    auto slot = TRY(state.transcription_runtime.slot.lock());
    if (*slot && (*slot)->record_id == id &&
        ((*slot)->cancelling || !(*slot)->task || !(*slot)->task->finished()))
      return fail("meeting_record_busy");
  }
  {
    auto session = TRY(state.session.lock());
    if (session->capture && session->capture->record_id == id) return fail("meeting_record_busy");
  }
  TRY(stop_transcription_runtime(state.transcription_runtime, id));
  auto located = locate_recording_file(*state.store, id);
  if (!located) {
    // A row whose audio is gone would otherwise stay in the library for good: there is no file to keep
    // safe under a tombstone, so the row goes at once.
    if (located.error().code() == "meeting_record_file_missing") return delete_row(*state.store, id);
    return std::unexpected(located.error());
  }
  const fs::path tombstone = state.store->recordings_dir / (std::string(id) + ".deleted");
  {
    // The claim is entered before the rename, so the tombstone never exists without it. This lock
    // must be released before the guard below ends, because the guard's destructor takes the same
    // one.
    auto deleting = TRY(state.store->deletes_in_progress.lock());
    deleting->insert(std::string(id));
  }
  DeleteInProgress in_progress{*state.store, std::string(id)};
  std::error_code ec;
  // The new name drops the extension: "m-import-1a-0.wav" becomes "m-import-1a-0.deleted". The
  // located path still holds the full old name, which the way back needs.
  fs::rename(*located, tombstone, ec);
  if (ec) return fail("meeting_file_rename_failed", ec.message());
  bool deleted = false;
  {
    auto db = TRY(state.store->connection.lock());
    try {
      SQLite::Statement remove(**db, "DELETE FROM meeting_recordings WHERE id=?1");
      remove.bind(1, std::string(id));
      remove.exec();
      deleted = true;
    } catch (const std::exception&) {
      deleted = false;
    }
  }
  // The row is still there, so its audio must return to the name the row leads to. The caller gets
  // the same code whether or not this second rename works.
  if (!deleted) {
    std::error_code back;
    fs::rename(tombstone, *located, back);
    return fail("meeting_record_delete_failed");
  }
  // The row is already deleted here. An error means that only the tombstone stayed behind, yet the
  // command still reports a failure.
  fs::remove(tombstone, ec);
  if (ec) return fail("meeting_tombstone_cleanup_failed", ec.message());
  return core::ok();
}

}  // namespace

ordered_json meeting_record_view(const MeetingRecord& record,
                                 const std::optional<TranscriptionStatusView>& status) {
  ordered_json view = ordered_json::object();
  view["id"] = record.id;
  view["title"] = record.title;
  view["status"] = record.status;
  view["durationMs"] = record.duration_ms;
  view["bytes"] = record.bytes;
  view["createdAtMs"] = record.created_at_ms;
  view["fileExt"] = record.file_ext;
  // The key is present even without a status, as null, so the page can tell "no transcription"
  // from a missing member.
  view["transcription"] = status ? transcription_status_json(*status) : ordered_json(nullptr);
  return view;
}

ordered_json write_meeting_record_views(const std::vector<RecordWithStatus>& records) {
  // Starts as an array so that no records give [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& [record, status] : records) out.push_back(meeting_record_view(record, status));
  return out;
}

Result<std::vector<RecordWithStatus>> attach_transcription_status(TranscriptionStore& store,
                                                                  std::vector<MeetingRecord> records) {
  std::vector<RecordWithStatus> out;
  out.reserve(records.size());
  for (auto& record : records) {
    // The status is read before the record is moved from, since the lookup needs record.id. One
    // failed lookup fails the whole list.
    auto status = TRY(load_transcription_status(store, record.id));
    out.emplace_back(std::move(record), std::move(status));
  }
  return out;
}

Result<ordered_json> list_meeting_recordings(MeetingRecordingState& state) {
  // A recording that failed on a full disk could not insert its row then; once space is back, the page's
  // next list shows it.
  rescan_interrupted_recordings(*state.store, "list");
  std::vector<MeetingRecord> records;
  {
    // The lock covers only the reading of rows and ends before the statuses are loaded through the
    // transcription store.
    auto db = TRY(state.store->connection.lock());
    try {
      SQLite::Statement query(**db, std::string("SELECT ") + kRecordColumns +
                                        " FROM meeting_recordings ORDER BY created_at_ms DESC LIMIT ?1");
      query.bind(1, static_cast<std::int64_t>(kListLimit));
      while (query.executeStep()) records.push_back(meeting_record_from_row(query));
    } catch (const std::exception& error) {
      return fail("meeting_record_query_failed", error.what());
    }
  }
  return write_meeting_record_views(
      TRY(attach_transcription_status(*state.transcription_store, std::move(records))));
}

Result<ordered_json> search_recording_records(MeetingRecordingState& state, std::string_view query) {
  // The length is checked before trimming, so 201 spaces are refused, although they would trim to
  // the empty query that matches everything.
  if (core::scalar_count(query) > kMaxQueryChars) return fail("meeting_search_invalid");
  const std::string text(core::trim_white_space(query));
  std::vector<MeetingRecord> records;
  {
    auto db = TRY(state.transcription_store->connection.lock());
    try {
      SQLite::Statement search(**db, kSearchSql);
      search.bind(1, text);
      while (search.executeStep()) records.push_back(meeting_record_from_row(search));
    } catch (const std::exception& error) {
      return fail("meeting_record_query_failed", error.what());
    }
  }
  // 101 rows give true and are cut to 100; exactly 100 rows give false and stay whole.
  const bool truncated = records.size() > kSearchLimit;
  if (truncated) records.resize(kSearchLimit);
  ordered_json reply = ordered_json::object();
  reply["records"] = write_meeting_record_views(
      TRY(attach_transcription_status(*state.transcription_store, std::move(records))));
  reply["truncated"] = truncated;
  return reply;
}

Status rename_meeting_recording(MeetingRecordingState& state, std::string_view id, std::string_view title) {
  return rename_recording_record(*state.store, id, title);
}

Status recover_meeting_recording(MeetingRecordingState& state, std::string_view id) {
  TRY(check_record_id(id));
  auto& store = *state.store;
  // This lock is held to the end of the function, so no other user of this connection can change
  // the row between the status check and the update.
  auto db = TRY(store.connection.lock());
  std::string status;
  std::string ext;
  try {
    SQLite::Statement query(**db, "SELECT status,file_ext FROM meeting_recordings WHERE id=?1");
    query.bind(1, std::string(id));
    if (!query.executeStep()) return fail("meeting_record_not_found");
    status = query.getColumn(0).getString();
    ext = query.getColumn(1).getString();
  } catch (const std::exception&) {
    return fail("meeting_record_not_found");
  }
  // The extension comes from the row and becomes part of a file name below, so it is checked
  // first.
  TRY(check_record_extension(ext));
  if (status != "recoverable") return fail("meeting_record_not_recoverable");
  const fs::path target = store.recordings_dir / (std::string(id) + "." + ext);
  const fs::path part = store.recordings_dir / (std::string(id) + ".part");
  // A ".part" file is preferred to the finished name. If both exist, the rename below replaces the
  // finished one.
  const bool from_part = file_exists(part);
  if (!from_part && !file_exists(target)) return fail("meeting_record_file_missing");
  const fs::path source = from_part ? part : target;
  // The header lags the audio by up to one flush, and a killed writer may leave half a frame: the
  // recording is every whole frame on disk, and its header is made to say so before it is saved.
  const auto wav = measure_recorded_wav(source);
  // A header without rate or channels, or a file without one whole frame, has no duration to save;
  // the row stays recoverable.
  if (!wav || wav->header.sample_rate == 0 || wav->header.channels == 0 || wav->frames == 0)
    return fail("meeting_record_wav_invalid");
  const std::uint64_t duration_ms = wav->duration_ms();
  // The header is repaired before the rename, so a part file gets its final name only once its
  // header is right. The size is read afterwards, to store what is really on disk.
  TRY(repair_recorded_wav(source, *wav));
  std::error_code ec;
  const auto bytes = fs::file_size(source, ec);
  if (ec) return fail("meeting_file_metadata_failed", ec.message());
  if (from_part) {
    fs::rename(part, target, ec);
    if (ec) return fail("meeting_file_rename_failed", ec.message());
  }
  // Undoes only a rename made by this call; a file that already had its final name stays where it
  // is.
  auto move_back = [&] {
    std::error_code back;
    if (from_part) fs::rename(target, part, back);
  };
  try {
    (*db)->exec("BEGIN DEFERRED");
  } catch (const std::exception& error) {
    return fail("meeting_record_update_failed", error.what());
  }
  try {
    // The status is tested again in the WHERE clause. If the row is gone or no longer recoverable,
    // zero rows change, and the throw below leads to the rename back and the rollback.
    SQLite::Statement update(**db,
                             "UPDATE meeting_recordings SET status='saved',duration_ms=?2,bytes=?3 "
                             "WHERE id=?1 AND status='recoverable'");
    update.bind(1, std::string(id));
    update.bind(2, static_cast<std::int64_t>(duration_ms));
    update.bind(3, static_cast<std::int64_t>(bytes));
    if (update.exec() != 1) throw std::runtime_error("no single row changed");
    (*db)->exec("COMMIT");
  } catch (const std::exception& error) {
    move_back();
    try {
      (*db)->exec("ROLLBACK");
    } catch (const std::exception&) {
      // Nothing was written that a rollback would have to undo.
    }
    return fail("meeting_record_update_failed", error.what());
  }
  core::log::info(kStoreModule)
      .kv("target", "meeting_store")
      .kv("action", "recover_file")
      .kv("status", "success")
      .kv("record_id", id);
  return core::ok();
}

Status delete_meeting_recording(MeetingRecordingState& state, std::string_view id) {
  // Held over all the steps, so a command that takes the same lock cannot start between the busy
  // check and the removal of the row. It is released before the logging.
  auto command_lock = state.transcription_command_lock.lock();
  auto done = delete_steps(state, id);
  command_lock.unlock();
  if (!done) {
    log_delete_failure();
    return done;
  }
  core::log::info(kMeetingModule)
      .kv("target", "meeting_recording")
      .kv("action", "delete")
      .kv("status", "success")
      .kv("id", id);
  return core::ok();
}

Status play_meeting_recording(MeetingRecordingState& state, platform::Opener& opener, std::string_view id) {
  const auto path = TRY(locate_recording_file(*state.store, id));
  if (!opener.open_path(path.string())) return fail("meeting_playback_failed");
  return core::ok();
}

Status show_meeting_recording_in_folder(MeetingRecordingState& state, platform::Opener& opener,
                                        std::string_view id) {
  const auto path = TRY(locate_recording_file(*state.store, id));
  std::error_code ec;
  // The path is made absolute before it leaves the process, since a relative one depends on this
  // process's working directory.
  const auto absolute = fs::absolute(path, ec);
  if (ec) return fail("meeting_reveal_failed", ec.message());
  if (!opener.reveal_path(absolute.string())) return fail("meeting_reveal_failed");
  return core::ok();
}

}  // namespace tavolet::meeting
