/*
 * Keeps the user's hotword list and picks the words that go into a prompt. Incoming words pass
 * through normalize_hotword, and hotword_key then decides whether two words are the same. Saving
 * and importing read the current rows inside the transaction that writes, so the duplicate and
 * limit checks hold for the list they change. Listing combines the rows with the support level of
 * the current engine mode and counts how many enabled words would fit as hints.
 */
#include "voice/hotword_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "settings/connection.h"
#include "voice/provider_profiles.h"
#include "voice/text_rules.h"

namespace tavolet::voice {

using core::fail;
using core::Result;
using nlohmann::ordered_json;

namespace {

// The LIMIT bounds the read even if the table has grown too large; query_voice_hotwords then fails
// when more than kMaxHotwords rows arrive.
constexpr const char* kQueryHotwords =
    "SELECT hotword_id, substr(word, 1, 512), enabled FROM voice_hotwords ORDER BY hotword_id LIMIT 101";

// Decodes one scalar value of well-formed UTF-8 at pos, moving past it.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte gives the number of continuation bytes, each adding six bits. For C3 A9, extra
  // is 1: C3 & 1F is 3, and 3 << 6 | 29 gives E9, which is "é". Malformed input is not detected,
  // so the caller must validate first.
  const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
  ++pos;
  for (int i = 0; i < extra && pos < text.size(); ++i, ++pos)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos]) & 0x3F);
  return cp;
}

void insert_hotword(SQLite::Database& db, const std::string& word, bool enabled, std::int64_t now_ms) {
  SQLite::Statement insert(db,
                           "INSERT INTO voice_hotwords (word, language, enabled, updated_at) "
                           "VALUES (?1, '', ?2, ?3)");
  insert.bind(1, word);
  insert.bind(2, enabled ? 1 : 0);
  insert.bind(3, now_ms);
  insert.exec();
}

// The support word of the list for the current engine mode and the profile it would use.
Result<std::string_view> support_word(VoiceStore& store, VoiceEngineMode mode) {
  switch (mode) {
    case VoiceEngineMode::Account:
      return std::string_view("account_unsupported");
    case VoiceEngineMode::Local:
      return std::string_view("unsupported");
    case VoiceEngineMode::Cloud:
    case VoiceEngineMode::SelfHosted:
      break;
  }
  const auto profiles = TRY(read_voice_provider_profiles(store));
  const bool self_hosted = mode == VoiceEngineMode::SelfHosted;
  for (const auto& profile : profiles) {
    // Passes over profiles of the other mode. The first one that matches settles the answer, since
    // every path below returns, so the order of the profiles matters.
    if ((profile.provider_id == "self_hosted") != self_hosted) continue;
    // Only cloud profiles need a credential; a self-hosted one goes straight on to the check of
    // its kind and model.
    if (!self_hosted && !profile.credential_configured) return std::string_view("not_configured");
    auto kind = parse_voice_provider_kind(profile.provider_id);
    if (!kind) return std::string_view("unsupported");
    return hotword_support_level(*kind, profile.model);
  }
  return std::string_view("not_configured");
}

}  // namespace

Result<std::string> normalize_hotword(std::string_view text) {
  // The byte limit bounds the work before any decoding, and the UTF-8 check must precede the loop
  // because next_scalar relies on well-formed text.
  if (text.size() > kMaxHotwordRawBytes || !core::is_valid_utf8(text) || has_voice_control_character(text))
    return fail("voice_hotword_invalid");
  std::string joined;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = next_scalar(text, pos);
    if (core::is_white_space(cp)) {
      // A space is only noted here and written when another character follows, so runs collapse to
      // one and trailing space vanishes. With nothing joined yet it is not noted, which drops
      // leading space: "  Foo   Bar " becomes "Foo Bar".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(text.substr(start, pos - start));
  }
  // Counts the joined text, so collapsed white space does not use up the limit. Input of only
  // white space ends with zero characters and is refused.
  const std::size_t characters = core::scalar_count(joined);
  if (characters == 0 || characters > kMaxHotwordCharacters) return fail("voice_hotword_invalid");
  return joined;
}

// Expects the output of normalize_hotword; without it, two words differing only in spacing would
// get different keys. The key is for comparison, while the stored word keeps its case.
std::string hotword_key(std::string_view normalised) {
  return core::to_lower(normalised);
}

// Takes words in the given order until kMaxPromptWords are chosen or kMaxPromptCandidates have
// been examined. Invalid words are dropped silently but still count as examined.
std::vector<std::string> build_hotword_prompt_words(const std::vector<std::string>& words) {
  std::vector<std::string> selected;
  std::set<std::string> keys;
  std::size_t bytes = 0;
  const std::size_t examined = std::min(words.size(), kMaxPromptCandidates);
  for (std::size_t i = 0; i < examined && selected.size() < kMaxPromptWords; ++i) {
    auto word = normalize_hotword(words[i]);
    if (!word) continue;
    // Every word after the first costs two extra bytes for the separator: words of 4 and 5 bytes
    // use 4 + 7 = 11.
    const std::size_t cost = word->size() + (selected.empty() ? 0 : 2);
    // Skips only this word, so a shorter one further on may still fit. The check comes before the
    // key is recorded, so a word left out for size does not mark its key as used.
    if (bytes + cost > kMaxPromptBytes) continue;
    if (!keys.insert(hotword_key(*word)).second) continue;
    bytes += cost;
    selected.push_back(std::move(*word));
  }
  return selected;
}

Result<std::vector<VoiceHotword>> query_voice_hotwords(SQLite::Database& db) {
  std::vector<VoiceHotword> rows;
  try {
    SQLite::Statement query(db, kQueryHotwords);
    while (query.executeStep())
      rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                      query.getColumn(2).getInt64() != 0});
  } catch (const std::exception&) {
    return fail("voice_hotword_read_failed");
  }
  if (rows.size() > kMaxHotwords) return fail("voice_hotword_limit");
  return rows;
}

Result<std::vector<VoiceHotword>> read_voice_hotwords(VoiceStore& store) {
  auto db = TRY(store.connection.lock());
  return query_voice_hotwords(**db);
}

// With an id it changes that row, without one it adds a row, and it returns the row's id either
// way. The limit is checked only when adding, so a full list can still be edited.
Result<std::int64_t> save_voice_hotword(VoiceStore& store, std::optional<std::int64_t> id,
                                        std::string_view word, bool enabled, std::int64_t now_ms) {
  const std::string normalised = TRY(normalize_hotword(word));
  const std::string key = hotword_key(normalised);
  auto db = TRY(store.connection.lock());
  // Held in an optional so that a failure to begin can be caught while the transaction outlives
  // that try block and spans the reads and writes below.
  std::optional<DeferredTransaction> transaction;
  try {
    transaction.emplace(**db);
  } catch (const std::exception&) {
    return fail("voice_hotword_save_failed");
  }
  const auto rows = TRY(query_voice_hotwords(**db));
  std::int64_t saved_id = 0;
  try {
    if (id) {
      const bool found =
          std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == *id; });
      if (*id <= 0 || !found) return fail("voice_hotword_not_found");
      // The row being edited is left out of the comparison, so changing only its case or its
      // enabled flag is not reported as a duplicate.
      for (const auto& row : rows)
        if (row.id != *id && hotword_key(row.word) == key) return fail("voice_hotword_duplicate");
      SQLite::Statement update(**db,
                               "UPDATE voice_hotwords SET word = ?1, enabled = ?2, updated_at = ?3 "
                               "WHERE hotword_id = ?4");
      update.bind(1, normalised);
      update.bind(2, enabled ? 1 : 0);
      update.bind(3, now_ms);
      update.bind(4, *id);
      update.exec();
      saved_id = *id;
    } else {
      for (const auto& row : rows)
        if (hotword_key(row.word) == key) return fail("voice_hotword_duplicate");
      if (rows.size() >= kMaxHotwords) return fail("voice_hotword_limit");
      insert_hotword(**db, normalised, enabled, now_ms);
      saved_id = (*db)->getLastInsertRowid();
    }
    transaction->commit();
  } catch (const std::exception&) {
    return fail("voice_hotword_save_failed");
  }
  core::log::info(kHotwordStoreModule)
      .kv("target", "voice_hotwords")
      .kv("action", "save")
      .kv("status", "success")
      .kv("enabled", enabled);
  return saved_id;
}

// Unlike a single save, a word that is invalid, duplicate or beyond the limit is skipped without
// failing the batch. A database error fails the whole import before the commit.
Result<HotwordImport> import_hotword_batch(VoiceStore& store, const std::vector<std::string>& words,
                                           bool enabled, std::int64_t now_ms) {
  if (words.size() > kMaxHotwordBatch) return fail("voice_hotword_batch_invalid");
  auto db = TRY(store.connection.lock());
  std::optional<DeferredTransaction> transaction;
  try {
    transaction.emplace(**db);
  } catch (const std::exception&) {
    return fail("voice_hotword_save_failed");
  }
  const auto rows = TRY(query_voice_hotwords(**db));
  std::set<std::string> keys;
  for (const auto& row : rows) keys.insert(hotword_key(row.word));
  HotwordImport result;
  try {
    for (const auto& raw : words) {
      auto word = normalize_hotword(raw);
      if (!word) continue;
      // rows is the list as read before the import, so the words added so far are counted on top
      // of it.
      if (rows.size() + result.imported >= kMaxHotwords) continue;
      // Inserting into keys also catches repeats within the batch: for {"Foo", "Foo", ""} one word
      // is imported and two are skipped.
      if (!keys.insert(hotword_key(*word)).second) continue;
      insert_hotword(**db, *word, enabled, now_ms);
      ++result.imported;
    }
    transaction->commit();
  } catch (const std::exception&) {
    return fail("voice_hotword_save_failed");
  }
  result.skipped = words.size() - result.imported;
  core::log::info(kHotwordStoreModule)
      .kv("target", "voice_hotwords")
      .kv("action", "import")
      .kv("status", "success")
      .kv("imported", result.imported)
      .kv("skipped", result.skipped);
  return result;
}

core::Status delete_voice_hotword(VoiceStore& store, std::int64_t id) {
  if (id <= 0) return fail("voice_hotword_not_found");
  auto db = TRY(store.connection.lock());
  int deleted = 0;
  try {
    SQLite::Statement remove(**db, "DELETE FROM voice_hotwords WHERE hotword_id = ?1");
    remove.bind(1, id);
    deleted = remove.exec();
  } catch (const std::exception&) {
    return fail("voice_hotword_delete_failed");
  }
  // The number of deleted rows shows whether the id existed, so no lookup is needed beforehand.
  if (deleted == 0) return fail("voice_hotword_not_found");
  core::log::info(kHotwordStoreModule)
      .kv("target", "voice_hotwords")
      .kv("action", "delete")
      .kv("status", "success");
  return core::ok();
}

// Rows, settings and provider profiles are read by separate calls, not in one transaction, so a
// change made between them can show up in only part of the answer.
Result<ordered_json> list_voice_hotwords(VoiceStore& store) {
  const auto rows = TRY(read_voice_hotwords(store));
  const auto settings = TRY(read_voice_settings(store));
  const std::string_view support = TRY(support_word(store, settings.engine_mode));
  ordered_json items = ordered_json::array();
  std::vector<std::string> enabled_words;
  for (const auto& row : rows) {
    items.push_back(ordered_json{{"id", row.id}, {"word", row.word}, {"enabled", row.enabled}});
    if (row.enabled) enabled_words.push_back(row.word);
  }
  const bool hinted = support == "supported" || support == "conditional";
  // Runs the real selection to get the count, so hintCount can be lower than enabledCount when the
  // word or byte limits apply, and is 0 when the engine takes no hints.
  const std::size_t hints = hinted ? build_hotword_prompt_words(enabled_words).size() : 0;
  return ordered_json{{"items", std::move(items)},
                      {"support", support},
                      {"enabledCount", enabled_words.size()},
                      {"hintCount", hints}};
}

}  // namespace tavolet::voice
