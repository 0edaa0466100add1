/*
 * Reads and writes the voice_history table through the store's locked connection. A row starts
 * with its raw transcript and no outcome; update_voice_history later fills in the polished text,
 * outcome, duration and finish time. Inserting also prunes by age and size under the same lock,
 * which is why pruning has a variant that takes an already locked database. The list, search and
 * detail reads bound how many rows or bytes they return, and the JSON builders turn their results
 * into the page's shape. SQLite exceptions are caught here and turned into error codes.
 */
#include "voice/history_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "settings/connection.h"
#include "voice/text_rules.h"

namespace tavolet::voice {

using core::fail;
using core::Result;
using nlohmann::ordered_json;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

constexpr const char* kInsert =
    "INSERT INTO voice_history (session_id, raw_transcript, engine_id, model_id, audio_file_id, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kUpdate =
    "UPDATE voice_history SET polished_transcript = ?1, outcome = ?2, "
    "duration_ms = ?3, error_code = ?4, finished_at = ?5 WHERE history_id = ?6";
// history_id breaks ties between rows created in the same millisecond, which keeps the order
// stable from one read to the next.
constexpr const char* kList =
    "SELECT history_id, raw_transcript, polished_transcript, outcome, "
    "duration_ms, created_at, finished_at "
    "FROM voice_history ORDER BY created_at DESC, history_id DESC LIMIT ?1";
// LIMIT 101 is one more than kHistorySearchLimit: the extra row is how the search learns that more
// matches exist. Change the two together. The text is cut to 300 characters and the error code to
// 128, so long transcripts are not copied into the result list.
constexpr const char* kSearch =
    "SELECT history_id, substr(COALESCE(NULLIF(trim(polished_transcript), ''), raw_transcript), 1, 300), "
    "outcome, substr(error_code, 1, 128), length(trim(COALESCE(polished_transcript, ''))) > 0, created_at, "
    "finished_at FROM voice_history "
    "WHERE ?1 = '' OR instr(lower(raw_transcript), lower(?1)) > 0 "
    "OR instr(lower(COALESCE(polished_transcript, '')), lower(?1)) > 0 "
    "ORDER BY created_at DESC, history_id DESC LIMIT 101";
// The casts to BLOB make length() count bytes instead of characters. When both texts together
// exceed ?2, both columns come back NULL, so an oversized entry is never copied out of SQLite; the
// reader recognises it by the NULL raw text. COALESCE keeps a missing polished text from turning
// the whole sum into NULL.
constexpr const char* kDetail =
    "SELECT CASE WHEN length(CAST(raw_transcript AS BLOB)) + "
    "length(CAST(COALESCE(polished_transcript, '') AS BLOB)) <= ?2 THEN raw_transcript END, "
    "CASE WHEN length(CAST(raw_transcript AS BLOB)) + "
    "length(CAST(COALESCE(polished_transcript, '') AS BLOB)) <= ?2 THEN polished_transcript END, "
    "substr(error_code, 1, 128) FROM voice_history WHERE history_id = ?1";

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}
std::optional<std::int64_t> optional_integer(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

// NULL is a valid state, since kInsert leaves the outcome unset until the update. A word that
// parse_voice_outcome does not know is an error and is not treated as NULL.
Result<std::optional<VoiceOutcome>> outcome_of(const SQLite::Column& column) {
  if (column.isNull()) return std::optional<VoiceOutcome>();
  auto outcome = parse_voice_outcome(column.getString());
  if (!outcome) return fail("voice_outcome_invalid");
  return std::optional<VoiceOutcome>(*outcome);
}

bool blank(std::string_view text) {
  return core::trim_white_space(text).empty();
}

// What is needed of a doomed row after its query has finished: the id for the delete, and the file
// name for removing the recording once the row no longer exists.
struct PruneRow {
  std::int64_t id;
  std::optional<std::string> audio;
};

// A recording that is absent or cannot be measured counts as zero bytes, so it does not stop the
// pruning. The error_code overload reports failure without throwing.
std::uint64_t file_size_or_zero(const std::optional<std::filesystem::path>& path) {
  if (!path) return 0;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  return ec ? 0 : size;
}

}  // namespace

// These words are stored in the outcome column, so changing one makes existing rows unreadable to
// outcome_of. The return after the switch serves failed and also gives every path a value.
std::string_view voice_outcome_word(VoiceOutcome outcome) {
  switch (outcome) {
    case VoiceOutcome::completed:
      return "completed";
    case VoiceOutcome::cancelled:
      return "cancelled";
    case VoiceOutcome::failed:
      break;
  }
  return "failed";
}

// Compares against voice_outcome_word, so each spelling exists in one place. A new enumerator must
// be added to this list too, or rows stored with its word would fail to read.
std::optional<VoiceOutcome> parse_voice_outcome(std::string_view word) {
  for (auto outcome : {VoiceOutcome::completed, VoiceOutcome::cancelled, VoiceOutcome::failed})
    if (voice_outcome_word(outcome) == word) return outcome;
  return std::nullopt;
}

namespace {
// An empty optional becomes an explicit null, so the key stays present in the object.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}
ordered_json outcome_json(const std::optional<VoiceOutcome>& outcome) {
  return outcome ? ordered_json(voice_outcome_word(*outcome)) : ordered_json(nullptr);
}
}  // namespace

ordered_json voice_history_entry_json(const VoiceHistoryEntry& entry) {
  return ordered_json{{"id", entry.id},
                      {"text", entry.text},
                      {"outcome", outcome_json(entry.outcome)},
                      {"durationMs", optional_json(entry.duration_ms)},
                      {"createdAtMs", entry.created_at_ms},
                      {"finishedAtMs", optional_json(entry.finished_at_ms)}};
}

ordered_json voice_history_search_json(const VoiceHistorySearch& search) {
  ordered_json items = ordered_json::array();
  for (const auto& item : search.items)
    items.push_back(ordered_json{{"id", item.id},
                                 {"text", item.text},
                                 {"outcome", outcome_json(item.outcome)},
                                 {"errorCode", optional_json(item.error_code)},
                                 {"hasPolished", item.has_polished},
                                 {"createdAtMs", item.created_at_ms},
                                 {"finishedAtMs", optional_json(item.finished_at_ms)}});
  return ordered_json{{"items", std::move(items)}, {"truncated", search.truncated}};
}

ordered_json voice_history_detail_json(const VoiceHistoryDetail& detail) {
  return ordered_json{{"id", detail.id},
                      {"rawText", detail.raw_text},
                      {"polishedText", optional_json(detail.polished_text)},
                      {"errorCode", optional_json(detail.error_code)}};
}

// The connection lock taken here is held to the end, covering the insert, the id lookup and the
// pruning. Only a failure up to the insert is returned; after that the id is returned whatever the
// pruning does.
Result<std::int64_t> insert_voice_history_entry(VoiceStore& store, std::uint64_t session_id,
                                                std::string_view raw_transcript, std::string_view engine_id,
                                                std::string_view model_id,
                                                std::optional<std::string> audio_file_name,
                                                std::int64_t created_at_ms) {
  auto db = TRY(store.connection.lock());
  // SQLite integers are signed 64-bit, so an id above that maximum would turn negative in the cast
  // below.
  if (session_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail("voice_session_id_invalid");
  std::int64_t id = 0;
  try {
    SQLite::Statement insert(**db, kInsert);
    insert.bind(1, static_cast<std::int64_t>(session_id));
    insert.bind(2, std::string(raw_transcript));
    insert.bind(3, std::string(engine_id));
    insert.bind(4, std::string(model_id));
    if (audio_file_name)
      insert.bind(5, *audio_file_name);
    else
      insert.bind(5);
    insert.bind(6, created_at_ms);
    insert.exec();
    // The last rowid belongs to the connection, so it must be read before any other insert runs on
    // it; the lock still held guarantees that.
    id = (*db)->getLastInsertRowid();
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
  // The user's retention holds from the moment a new utterance is kept; failing to prune loses nothing.
  auto settings = query_voice_settings(**db);
  // Passing created_at_ms as the current time gives the new row an age of zero. The locked variant
  // is required, because the lock is already held by this function.
  auto pruned = settings ? prune_voice_history_locked(**db, store.audio_folder, *settings, created_at_ms)
                         : Result<VoiceHistoryPruning>(std::unexpected(settings.error()));
  if (!pruned)
    core::log::warn(kHistoryStoreModule)
        .kv("target", "voice_history")
        .kv("action", "prune")
        .kv("status", "failed")
        .kv("code", pruned.error());
  return id;
}

// Overwrites all five completion columns at once. An absent polished text or error code is bound
// as NULL, which replaces an earlier value instead of keeping it.
core::Status update_voice_history(VoiceStore& store, std::int64_t history_id,
                                  const VoiceHistoryCompletion& completion, std::int64_t finished_at_ms) {
  auto db = TRY(store.connection.lock());
  // Refused on writing because list_voice_history_entries fails the whole list when it meets a
  // negative duration.
  if (completion.duration_ms < 0) return fail("voice_duration_invalid");
  try {
    SQLite::Statement update(**db, kUpdate);
    if (completion.polished_transcript)
      update.bind(1, *completion.polished_transcript);
    else
      update.bind(1);
    update.bind(2, std::string(voice_outcome_word(completion.outcome)));
    update.bind(3, completion.duration_ms);
    if (completion.error_code)
      update.bind(4, *completion.error_code);
    else
      update.bind(4);
    update.bind(5, finished_at_ms);
    update.bind(6, history_id);
    update.exec();
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
  return core::ok();
}

Result<std::vector<VoiceHistoryEntry>> list_voice_history_entries(VoiceStore& store) {
  auto db = TRY(store.connection.lock());
  std::vector<VoiceHistoryEntry> entries;
  try {
    SQLite::Statement rows(**db, kList);
    rows.bind(1, kHistoryListLimit);
    while (rows.executeStep()) {
      VoiceHistoryEntry entry;
      entry.id = rows.getColumn(0).getInt64();
      auto polished = optional_text(rows.getColumn(2));
      // Polished text of nothing but white space counts as missing, and the raw transcript is
      // shown in its place.
      entry.text = polished && !blank(*polished) ? std::move(*polished) : rows.getColumn(1).getString();
      // One row with an unknown outcome word, or with a negative duration below, fails the whole
      // list; the row is not skipped.
      entry.outcome = TRY(outcome_of(rows.getColumn(3)));
      entry.duration_ms = optional_integer(rows.getColumn(4));
      if (entry.duration_ms && *entry.duration_ms < 0) return fail("voice_duration_invalid");
      entry.created_at_ms = rows.getColumn(5).getInt64();
      entry.finished_at_ms = optional_integer(rows.getColumn(6));
      entries.push_back(std::move(entry));
    }
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
  return entries;
}

Result<VoiceHistorySearch> search_voice_history_entries(VoiceStore& store, std::string_view query) {
  const std::string trimmed(core::trim_white_space(query));
  // Counted after trimming and in Unicode scalars, not bytes: 128 Chinese characters of three
  // bytes each are accepted although they take 384 bytes.
  if (core::scalar_count(trimmed) > kMaxHistoryQueryCharacters) return fail("voice_history_query_invalid");
  auto db = TRY(store.connection.lock());
  VoiceHistorySearch search;
  try {
    SQLite::Statement rows(**db, kSearch);
    rows.bind(1, trimmed);
    while (rows.executeStep()) {
      VoiceHistorySearchItem item;
      item.id = rows.getColumn(0).getInt64();
      item.text = rows.getColumn(1).getString();
      item.outcome = TRY(outcome_of(rows.getColumn(2)));
      item.error_code = optional_text(rows.getColumn(3));
      item.has_polished = rows.getColumn(4).getInt64() != 0;
      item.created_at_ms = rows.getColumn(5).getInt64();
      item.finished_at_ms = optional_integer(rows.getColumn(6));
      search.items.push_back(std::move(item));
    }
  } catch (const std::exception&) {
    return fail("voice_history_read_failed");
  }
  // With 101 rows fetched, truncated becomes true and the last, oldest one is dropped; with
  // exactly 100 nothing is cut and truncated stays false.
  search.truncated = search.items.size() > kHistorySearchLimit;
  if (search.truncated) search.items.resize(kHistorySearchLimit);
  core::log::debug(kHistoryStoreModule)
      .kv("target", "voice_history")
      .kv("action", "search")
      .kv("count", search.items.size())
      .kv("truncated", search.truncated);
  return search;
}

// Tells three cases apart: no row means not found, a row with a NULL raw text means the size limit
// in kDetail was exceeded, and otherwise the texts are returned whole.
Result<VoiceHistoryDetail> read_voice_history_detail(VoiceStore& store, std::int64_t history_id) {
  if (history_id < 1) return fail("voice_history_id_invalid");
  auto db = TRY(store.connection.lock());
  VoiceHistoryDetail detail;
  detail.id = history_id;
  std::optional<std::string> raw;
  try {
    SQLite::Statement row(**db, kDetail);
    row.bind(1, history_id);
    row.bind(2, kMaxHistoryDetailBytes);
    if (!row.executeStep()) return fail("voice_history_not_found");
    raw = optional_text(row.getColumn(0));
    detail.polished_text = optional_text(row.getColumn(1));
    detail.error_code = optional_text(row.getColumn(2));
  } catch (const std::exception&) {
    return fail("voice_history_read_failed");
  }
  if (!raw) return fail("voice_history_too_large");
  detail.raw_text = std::move(*raw);
  // Blank polished text is reported as absent, so the export answers with its missing-text error
  // instead of writing an empty-looking file.
  if (detail.polished_text && blank(*detail.polished_text)) detail.polished_text.reset();
  return detail;
}

// All or nothing: every id is checked for existence before the first delete, so one unknown id
// leaves all rows in place. The limit applies to the list as given, before duplicates are merged.
Result<std::int64_t> delete_voice_history_entries(VoiceStore& store, const std::vector<std::int64_t>& ids) {
  if (ids.empty() || ids.size() > kMaxHistoryDeleteIds) return fail("voice_history_ids_invalid");
  for (auto id : ids)
    if (id < 1) return fail("voice_history_ids_invalid");
  // Merges repeated ids, so {5, 5, 7} deletes two rows and returns 2.
  const std::set<std::int64_t> unique(ids.begin(), ids.end());
  auto db = TRY(store.connection.lock());
  try {
    DeferredTransaction transaction(**db);
    try {
      SQLite::Statement exists(**db, "SELECT EXISTS(SELECT 1 FROM voice_history WHERE history_id = ?1)");
      for (auto id : unique) {
        // The statement is reused for each id, and SQLite requires a reset before new values can
        // be bound to a statement that has been stepped.
        exists.reset();
        exists.bind(1, id);
        if (!exists.executeStep() || exists.getColumn(0).getInt64() == 0)
          return fail("voice_history_not_found");
      }
      SQLite::Statement remove(**db, "DELETE FROM voice_history WHERE history_id = ?1");
      for (auto id : unique) {
        remove.reset();
        remove.bind(1, id);
        remove.exec();
      }
      transaction.commit();
    } catch (const std::exception&) {
      return fail("voice_history_delete_failed");
    }
  } catch (const std::exception&) {
    return fail("voice_history_delete_failed");
  }
  const auto count = static_cast<std::int64_t>(unique.size());
  core::log::info(kHistoryStoreModule)
      .kv("target", "voice_history")
      .kv("action", "delete")
      .kv("status", "success")
      .kv("count", count);
  return count;
}

Result<std::int64_t> clear_voice_history_entries(VoiceStore& store) {
  auto db = TRY(store.connection.lock());
  try {
    // exec returns the number of rows the statement changed, which is the deleted count passed on
    // to the caller.
    return static_cast<std::int64_t>((*db)->exec("DELETE FROM voice_history"));
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
}

// Accepts a bare name such as "a.wav". A name with either slash or a NUL byte, a leading dot
// (".wav" itself included) or another ending gives nothing; the ending is case-sensitive, so
// "a.WAV" is refused. An empty folder also gives nothing, as the result would otherwise be
// relative to the working directory. Pruning then neither counts nor removes a file for that row.
std::optional<std::filesystem::path> kept_audio_path(const std::filesystem::path& audio_folder,
                                                     std::string_view file_name) {
  if (audio_folder.empty() || file_name.empty() || file_name.find('/') != std::string_view::npos ||
      file_name.find('\\') != std::string_view::npos || file_name.find('\0') != std::string_view::npos ||
      !file_name.ends_with(".wav") || file_name.starts_with("."))
    return std::nullopt;
  return audio_folder / std::filesystem::path(std::string(file_name));
}

// Works in three steps: walk all rows and collect the doomed ones, delete those rows in one
// transaction, then remove their recordings. The caller must hold the connection lock throughout.
Result<VoiceHistoryPruning> prune_voice_history_locked(SQLite::Database& db,
                                                       const std::filesystem::path& audio_folder,
                                                       const VoiceSettings& settings, std::int64_t now_ms) {
  // Newest first: the rows that stay are a prefix of this order.
  std::vector<PruneRow> doomed;
  try {
    SQLite::Statement rows(
        db,
        "SELECT history_id, audio_file_id, created_at, length(CAST(raw_transcript AS BLOB)) + "
        "length(CAST(COALESCE(polished_transcript, '') AS BLOB)) FROM voice_history "
        "ORDER BY created_at DESC, history_id DESC");
    const std::int64_t age_ms = static_cast<std::int64_t>(settings.retention_days) * kDayMs;
    // For 30 days the age is 2,592,000,000 ms. The comparison below is strict, so a row created
    // exactly that long ago stays.
    const std::int64_t oldest_kept = now_ms - age_ms;
    std::uint64_t total = 0;
    bool first = true;
    bool over = false;
    while (rows.executeStep()) {
      PruneRow row{rows.getColumn(0).getInt64(), optional_text(rows.getColumn(1))};
      const std::int64_t created = rows.getColumn(2).getInt64();
      const auto text_bytes =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, rows.getColumn(3).getInt64()));
      const auto audio = row.audio ? kept_audio_path(audio_folder, *row.audio) : std::nullopt;
      total += text_bytes + file_size_or_zero(audio);
      // With a limit of 1000 bytes and rows of 600, 300, 200 and 50, the totals run 600, 900,
      // 1100, 1150: the third row goes, and so does the fourth, because over is never reset. The
      // first row is exempt from the size limit but still counts, so if it alone exceeds the limit
      // every later row goes. The exemption does not cover the age test.
      if (!first && total > settings.retention_max_bytes) over = true;
      if (over || created < oldest_kept) doomed.push_back(std::move(row));
      first = false;
    }
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
  VoiceHistoryPruning pruned;
  if (doomed.empty()) return pruned;
  try {
    DeferredTransaction transaction(db);
    SQLite::Statement remove(db, "DELETE FROM voice_history WHERE history_id = ?1");
    for (const auto& row : doomed) {
      remove.reset();
      remove.bind(1, row.id);
      pruned.rows += remove.exec();
    }
    // Files are touched only after this commit. If it fails, the function returns with the
    // recordings still on disk, so no remaining row loses its file.
    transaction.commit();
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
  // The recordings go once their rows are gone; one that cannot be removed now is only logged.
  for (const auto& row : doomed) {
    if (!row.audio) continue;
    const auto path = kept_audio_path(audio_folder, *row.audio);
    if (!path) continue;
    std::error_code ec;
    // remove returns false both on an error and for a file that was already gone, so files counts
    // only recordings deleted here and may be lower than rows.
    if (std::filesystem::remove(*path, ec)) ++pruned.files;
  }
  core::log::info(kHistoryStoreModule)
      .kv("target", "voice_history")
      .kv("action", "prune")
      .kv("status", "success")
      .kv("rows", pruned.rows)
      .kv("files", pruned.files);
  return pruned;
}

// Reads the settings under the same lock that the pruning then uses, so the retention cannot
// change through this connection in between.
Result<VoiceHistoryPruning> prune_voice_history(VoiceStore& store, std::int64_t now_ms) {
  auto db = TRY(store.connection.lock());
  const auto settings = TRY(query_voice_settings(**db));
  return prune_voice_history_locked(**db, store.audio_folder, settings, now_ms);
}

}  // namespace tavolet::voice
