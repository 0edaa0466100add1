/*
 * Keeps transcription jobs and their segment texts in SQLite, so that an interrupted run can
 * continue from what is stored. A job row holds phase, planned total, error code and polishing
 * mode; segment rows hold the raw and polished texts, and progress is counted from them instead of
 * being saved separately. Within a stage, texts are appended in index order without gaps, which is
 * what lets a count serve as the resume point. All functions take the store's one guarded
 * connection, and exceptions from SQLite come back as error codes.
 */
#include "meeting/transcription_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "settings/connection.h"

namespace tavolet::meeting {

using core::fail;
using core::Result;
using core::Status;

namespace {

constexpr const char* kSetUp =
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS meeting_transcription_jobs ("
    "record_id TEXT PRIMARY KEY REFERENCES meeting_recordings(id) ON DELETE CASCADE, "
    "phase TEXT NOT NULL, "
    "total_segments INTEGER NOT NULL, "
    "error_code TEXT);"
    "CREATE TABLE IF NOT EXISTS meeting_transcription_segments ("
    "record_id TEXT NOT NULL REFERENCES meeting_transcription_jobs(record_id) ON DELETE CASCADE, "
    "segment_index INTEGER NOT NULL, "
    "stage TEXT NOT NULL CHECK(stage IN ('raw','polished')), "
    "text TEXT NOT NULL, "
    "PRIMARY KEY (record_id, segment_index, stage));"
    "CREATE TABLE IF NOT EXISTS meeting_minutes ("
    "record_id TEXT PRIMARY KEY REFERENCES meeting_recordings(id) ON DELETE CASCADE, "
    "phase TEXT NOT NULL DEFAULT 'idle', "
    "text TEXT NOT NULL DEFAULT '', "
    "error_code TEXT);"
    "UPDATE meeting_minutes SET phase='interrupted' WHERE phase='generating';"
    "UPDATE meeting_transcription_jobs SET phase='interrupted',error_code=NULL "
    "WHERE phase IN ('recognizing','polishing')";

// The one table for both directions of the mapping. The words are stored in the database, so
// renaming one makes existing rows fail to load as an invalid phase. A new phase needs its entry
// here, or it would be written as "failed".
constexpr std::array<std::pair<TranscriptionPhase, std::string_view>, 7> kPhases{{
    {TranscriptionPhase::Recognizing, "recognizing"},
    {TranscriptionPhase::Polishing, "polishing"},
    {TranscriptionPhase::Completed, "completed"},
    {TranscriptionPhase::Interrupted, "interrupted"},
    {TranscriptionPhase::Cancelled, "cancelled"},
    {TranscriptionPhase::Failed, "failed"},
    {TranscriptionPhase::PolishFailed, "polish_failed"},
}};

// Admits lower-case ASCII letters, digits and underscores, so a free-form message with spaces or
// capitals cannot end up in the error column. "voice_transcript_empty" passes, "Timed out" does
// not; an empty code passes as well.
bool is_valid_error_code(std::string_view code) {
  if (code.size() > 80) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// The stage is bound only when given, since binding a second parameter that the statement lacks is
// an error. A COUNT without GROUP BY yields exactly one row, so the step's result needs no check.
std::int64_t count_of(SQLite::Database& db, const char* sql, std::string_view id,
                      std::string_view stage = {}) {
  SQLite::Statement query(db, sql);
  query.bind(1, std::string(id));
  if (!stage.empty()) query.bind(2, std::string(stage));
  query.executeStep();
  return query.getColumn(0).getInt64();
}

constexpr const char* kCountStage =
    "SELECT COUNT(*) FROM meeting_transcription_segments WHERE record_id=?1 AND stage=?2";
constexpr const char* kCountRaw =
    "SELECT COUNT(*) FROM meeting_transcription_segments WHERE record_id=?1 AND stage='raw'";
constexpr const char* kCountPolished =
    "SELECT COUNT(*) FROM meeting_transcription_segments WHERE record_id=?1 AND stage='polished'";

// A failure inside a transaction, carried out of the try block with its own code.
struct Refusal {
  const char* code;
};

}  // namespace

std::string_view transcription_phase_name(TranscriptionPhase phase) {
  for (const auto& [value, name] : kPhases)
    if (value == phase) return name;
  return "failed";
}
std::optional<TranscriptionPhase> parse_transcription_phase(std::string_view name) {
  for (const auto& [value, word] : kPhases)
    if (word == name) return value;
  return std::nullopt;
}

nlohmann::ordered_json transcription_status_json(const TranscriptionStatusView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["recordId"] = view.record_id;
  out["phase"] = transcription_phase_name(view.phase);
  out["completedSegments"] = view.completed_segments;
  out["polishedSegments"] = view.polished_segments;
  out["totalSegments"] = view.total_segments;
  // The key is present even without an error, with an explicit null.
  out["errorCode"] =
      view.error_code ? nlohmann::ordered_json(*view.error_code) : nlohmann::ordered_json(nullptr);
  return out;
}

TranscriptionStore::TranscriptionStore(std::unique_ptr<SQLite::Database> db)
    : connection("meeting_transcription_lock_failed", std::move(db)) {}
TranscriptionStore::~TranscriptionStore() = default;

Result<std::unique_ptr<TranscriptionStore>> open_transcription_store(const std::filesystem::path& database) {
  auto opened = settings::open_store_connection(database);
  if (!opened) return fail("meeting_transcription_db_open_failed", opened.error().text());
  auto db = std::move(*opened);
  try {
    // Lets a statement wait up to three seconds for a lock held by another connection before it
    // fails as busy.
    db->setBusyTimeout(3000);
  } catch (const std::exception& error) {
    return fail("meeting_transcription_db_open_failed", error.what());
  }
  try {
    db->exec(kSetUp);
  } catch (const std::exception& error) {
    return fail("meeting_transcription_db_migration_failed", error.what());
  }
  try {
    // The CREATE TABLE above lacks this column, so new databases get it here just as older ones
    // do. Column 1 of table_info is the column's name; the check is needed because adding an
    // existing column fails.
    SQLite::Statement columns(*db, "PRAGMA table_info(meeting_transcription_jobs)");
    bool has_mode = false;
    while (columns.executeStep())
      if (columns.getColumn(1).getString() == "polishing_mode") has_mode = true;
    if (!has_mode) db->exec("ALTER TABLE meeting_transcription_jobs ADD COLUMN polishing_mode TEXT");
  } catch (const std::exception& error) {
    return fail("meeting_transcription_db_migration_failed", error.what());
  }
  return std::make_unique<TranscriptionStore>(std::move(db));
}

// A plain insert on purpose of the primary key: a record that already has a job is refused with
// begin_failed, as is one with no recording behind it. Error code and polishing mode start as
// NULL.
Status begin_transcription_job(TranscriptionStore& store, std::string_view record_id, std::uint32_t total) {
  if (total == 0) return fail("meeting_transcription_segment_limit");
  {
    auto db = TRY(store.connection.lock());
    try {
      SQLite::Statement insert(**db,
                               "INSERT INTO meeting_transcription_jobs(record_id,phase,total_segments) "
                               "VALUES (?1,'recognizing',?2)");
      insert.bind(1, std::string(record_id));
      insert.bind(2, static_cast<std::int64_t>(total));
      insert.exec();
    } catch (const std::exception& error) {
      return fail("meeting_transcription_begin_failed", error.what());
    }
  }
  core::log::info(kTranscriptionStoreModule)
      .kv("target", "meeting_transcription")
      .kv("action", "begin")
      .kv("record_id", record_id)
      .kv("segments", total);
  return core::ok();
}

Result<std::optional<TranscriptionStatusView>> load_transcription_status(TranscriptionStore& store,
                                                                         std::string_view record_id) {
  auto db = TRY(store.connection.lock());
  try {
    SQLite::Statement job(
        **db, "SELECT phase,total_segments,error_code FROM meeting_transcription_jobs WHERE record_id=?1");
    job.bind(1, std::string(record_id));
    // No job is a normal answer, an empty optional, and not an error. Callers therefore have to
    // check twice: first the result, then the optional.
    if (!job.executeStep()) return std::optional<TranscriptionStatusView>{};
    const auto phase_name = job.getColumn(0).getString();
    const auto total = job.getColumn(1);
    // SQLite does not enforce declared column types, so the value is checked for type and range
    // before it is narrowed to 32 bits.
    if (!total.isInteger() || total.getInt64() < 0 ||
        total.getInt64() > std::numeric_limits<std::uint32_t>::max())
      return fail("meeting_transcription_read_failed");
    TranscriptionStatusView view;
    view.record_id = std::string(record_id);
    view.total_segments = static_cast<std::uint32_t>(total.getInt64());
    if (!job.getColumn(2).isNull()) view.error_code = job.getColumn(2).getString();
    const auto phase = parse_transcription_phase(phase_name);
    if (!phase) return fail("meeting_transcription_phase_invalid");
    view.phase = *phase;
    // Counted from the rows, so the progress cannot drift from the stored texts. A stage without
    // rows produces no group and leaves its count at the view's initial value.
    SQLite::Statement counts(
        **db, "SELECT stage,COUNT(*) FROM meeting_transcription_segments WHERE record_id=?1 GROUP BY stage");
    counts.bind(1, std::string(record_id));
    while (counts.executeStep()) {
      const auto stage = counts.getColumn(0).getString();
      const auto n = static_cast<std::uint32_t>(counts.getColumn(1).getInt64());
      if (stage == "raw") view.completed_segments = n;
      if (stage == "polished") view.polished_segments = n;
    }
    return std::optional<TranscriptionStatusView>(std::move(view));
  } catch (const std::exception& error) {
    return fail("meeting_transcription_read_failed", error.what());
  }
}

Status set_transcription_phase(TranscriptionStore& store, std::string_view record_id,
                               TranscriptionPhase phase, std::optional<std::string_view> error_code) {
  // Refused before the update, so an invalid code leaves the phase unchanged as well.
  if (error_code && !is_valid_error_code(*error_code))
    return fail("meeting_transcription_error_code_invalid");
  int changed = 0;
  {
    auto db = TRY(store.connection.lock());
    try {
      SQLite::Statement update(
          **db, "UPDATE meeting_transcription_jobs SET phase=?2,error_code=?3 WHERE record_id=?1");
      update.bind(1, std::string(record_id));
      update.bind(2, std::string(transcription_phase_name(phase)));
      if (error_code)
        update.bind(3, std::string(*error_code));
      else
        update.bind(3);
      // SQLite counts matched rows even if their values stay the same, so setting the current
      // phase again still yields 1, and 0 means that the job does not exist.
      changed = update.exec();
    } catch (const std::exception& error) {
      return fail("meeting_transcription_update_failed", error.what());
    }
  }
  if (changed != 1) return fail("meeting_transcription_not_found");
  core::log::info(kTranscriptionStoreModule)
      .kv("target", "meeting_transcription")
      .kv("action", "phase")
      .kv("record_id", record_id)
      .kv("phase", transcription_phase_name(phase));
  return core::ok();
}

Status store_segment_text(TranscriptionStore& store, std::string_view record_id, std::uint32_t index,
                          std::string_view stage, std::string_view text) {
  // Counts characters, not bytes, to match SQLite's length() in the sum below. An over-long text
  // is turned away before the lock is taken.
  const std::size_t chars = core::scalar_count(text);
  if (chars > kMaxSegmentChars) return fail("meeting_transcription_text_limit");
  {
    auto db = TRY(store.connection.lock());
    const std::string id(record_id);
    const std::string stage_text(stage);
    // Declared outside the try blocks because it spans the checks and the insert, which report
    // different codes. A return without commit rolls back in its destructor.
    std::optional<SQLite::Transaction> transaction;
    try {
      transaction.emplace(**db);
    } catch (const std::exception& error) {
      return fail("meeting_transcription_write_failed", error.what());
    }
    try {
      SQLite::Statement planned(**db,
                                "SELECT total_segments FROM meeting_transcription_jobs WHERE record_id=?1");
      planned.bind(1, id);
      if (!planned.executeStep()) throw Refusal{"meeting_transcription_not_found"};
      const std::int64_t total = planned.getColumn(0).getInt64();
      const std::int64_t stored = count_of(**db, kCountStage, id, stage_text);
      // Raw texts are bounded by the job's planned total. Polished chunks are cut differently and
      // can outnumber the segments, so they have a fixed limit of their own.
      const std::int64_t bound = stage == "raw" ? total : kMaxPolishedSegments;
      // Makes the stage append-only: with 3 rows stored, only index 3 is accepted. A repeated or
      // skipped index is refused, which keeps the row count equal to the next index.
      if (static_cast<std::int64_t>(index) != stored || static_cast<std::int64_t>(index) >= bound)
        throw Refusal{"meeting_transcription_segment_order_invalid"};
      if (stage != "raw" && count_of(**db, kCountRaw, id) <= 0)
        throw Refusal{"meeting_transcription_raw_missing"};
      // The limit applies to the whole stage of a record, not to one segment: with rows of 100 and
      // 50 characters, a new text of 20 is checked as 170. SUM over no rows is NULL, hence the
      // COALESCE.
      SQLite::Statement sum(**db,
                            "SELECT COALESCE(SUM(length(text)),0) FROM meeting_transcription_segments "
                            "WHERE record_id=?1 AND stage=?2");
      sum.bind(1, id);
      sum.bind(2, stage_text);
      sum.executeStep();
      const auto before = static_cast<std::uint64_t>(std::max<std::int64_t>(sum.getColumn(0).getInt64(), 0));
      if (before + chars > kMaxSegmentChars) throw Refusal{"meeting_transcription_text_limit"};
    } catch (const Refusal& refusal) {
      // Refusal is not a std::exception, so it needs its own handler to keep its specific code.
      return fail(refusal.code);
    } catch (const std::exception& error) {
      return fail("meeting_transcription_read_failed", error.what());
    }
    try {
      SQLite::Statement insert(
          **db,
          "INSERT INTO meeting_transcription_segments(record_id,segment_index,stage,text) "
          "VALUES (?1,?2,?3,?4)");
      insert.bind(1, id);
      insert.bind(2, static_cast<std::int64_t>(index));
      insert.bind(3, stage_text);
      insert.bind(4, std::string(text));
      insert.exec();
      transaction->commit();
    } catch (const std::exception& error) {
      return fail("meeting_transcription_write_failed", error.what());
    }
  }
  // Logged after the lock is released, with stage and index but not the text.
  core::log::info(kTranscriptionStoreModule)
      .kv("target", "meeting_transcription")
      .kv("action", "checkpoint")
      .kv("record_id", record_id)
      .kv("stage", stage)
      .kv("index", index);
  return core::ok();
}

Status set_total_segments(TranscriptionStore& store, std::string_view record_id, std::uint32_t total) {
  if (total < 1 || total > kMaxTotalSegments) return fail("meeting_transcription_segment_limit");
  auto db = TRY(store.connection.lock());
  int changed = 0;
  try {
    // The total may not fall below what is already stored: with 5 raw rows, 4 is refused and 5 is
    // accepted. The lock is held until the update is done, so no row can be added through this
    // store in between.
    if (count_of(**db, kCountRaw, record_id) > total) return fail("meeting_transcription_segment_limit");
  } catch (const std::exception& error) {
    return fail("meeting_transcription_read_failed", error.what());
  }
  try {
    SQLite::Statement update(**db,
                             "UPDATE meeting_transcription_jobs SET total_segments=?2 WHERE record_id=?1");
    update.bind(1, std::string(record_id));
    update.bind(2, static_cast<std::int64_t>(total));
    changed = update.exec();
  } catch (const std::exception& error) {
    return fail("meeting_transcription_update_failed", error.what());
  }
  if (changed != 1) return fail("meeting_transcription_not_found");
  return core::ok();
}

// Makes the polished rows fit the given mode and answers the index at which polishing goes on.
// With 4 rows polished in the same mode it answers 4; after a change of mode the rows are deleted
// and it answers 0.
Result<std::uint32_t> prepare_polishing(TranscriptionStore& store, std::string_view record_id,
                                        voice::VoicePolishingMode mode) {
  const std::string word(voice::voice_polishing_mode_word(mode));
  const std::string id(record_id);
  auto db = TRY(store.connection.lock());
  try {
    // Deleting the old rows and recording the new mode must succeed together; otherwise chunks of
    // one mode could be kept under the name of another. An early return or an exception rolls
    // back.
    SQLite::Transaction transaction(**db);
    SQLite::Statement stored(**db,
                             "SELECT polishing_mode FROM meeting_transcription_jobs WHERE record_id=?1");
    stored.bind(1, id);
    if (!stored.executeStep()) return fail("meeting_transcription_not_found");
    // NULL, the value before a job's first polishing, counts as a different mode, so the first
    // call records the mode.
    const bool same = !stored.getColumn(0).isNull() && stored.getColumn(0).getString() == word;
    // Ends the select, which still stands on its row, before the same row is updated.
    stored.reset();
    if (!same) {
      SQLite::Statement clear(
          **db, "DELETE FROM meeting_transcription_segments WHERE record_id=?1 AND stage='polished'");
      clear.bind(1, id);
      clear.exec();
      SQLite::Statement update(**db,
                               "UPDATE meeting_transcription_jobs SET polishing_mode=?2 WHERE record_id=?1");
      update.bind(1, id);
      update.bind(2, word);
      update.exec();
    }
    const auto count = count_of(**db, kCountPolished, id);
    transaction.commit();
    return static_cast<std::uint32_t>(count);
  } catch (const std::exception& error) {
    return fail("meeting_transcription_write_failed", error.what());
  }
}

Result<std::vector<std::string>> read_raw_segment_texts(TranscriptionStore& store,
                                                        std::string_view record_id) {
  // Takes and releases the connection lock itself, so it has to come before this function's own
  // lock. It tells a missing job from one that has no segments yet.
  const auto status = TRY(load_transcription_status(store, record_id));
  if (!status) return fail("meeting_transcription_not_found");
  auto db = TRY(store.connection.lock());
  try {
    SQLite::Statement query(
        **db,
        "SELECT text FROM meeting_transcription_segments WHERE record_id=?1 AND stage='raw' "
        "ORDER BY segment_index");
    query.bind(1, std::string(record_id));
    // Silent segments stay in the list as empty strings, so the position in the vector matches the
    // segment index.
    std::vector<std::string> texts;
    while (query.executeStep()) texts.push_back(query.getColumn(0).getString());
    return texts;
  } catch (const std::exception& error) {
    return fail("meeting_transcription_read_failed", error.what());
  }
}

Result<std::pair<std::string, std::string>> read_transcription_texts(TranscriptionStore& store,
                                                                     std::string_view record_id) {
  auto db = TRY(store.connection.lock());
  try {
    // Without this check an unknown record would look like a job with two empty texts.
    if (count_of(**db, "SELECT COUNT(*) FROM meeting_transcription_jobs WHERE record_id=?1", record_id) != 1)
      return fail("meeting_transcription_not_found");
    // Rows of both stages come mixed, but within a stage they are in index order, which is all the
    // joining below relies on.
    SQLite::Statement query(**db,
                            "SELECT stage,text FROM meeting_transcription_segments WHERE record_id=?1 "
                            "ORDER BY segment_index,stage");
    query.bind(1, std::string(record_id));
    std::pair<std::string, std::string> texts;
    while (query.executeStep()) {
      const auto stage = query.getColumn(0).getString();
      const auto text = query.getColumn(1).getString();
      if (stage == "raw") {
        // Raw texts are joined by line breaks, with none before the first non-empty text. A silent
        // segment in the middle leaves a blank line: "a", "", "b" becomes "a", an empty line, "b".
        if (!texts.first.empty()) texts.first += '\n';
        texts.first += text;
      } else {
        // Joined without a separator, because polish_transcription has already put the line break
        // at the front of a chunk that starts a new raw segment.
        texts.second += text;
      }
    }
    return texts;
  } catch (const std::exception& error) {
    return fail("meeting_transcription_read_failed", error.what());
  }
}

}  // namespace tavolet::meeting
