/*
 * Reads, changes and searches the stored quick AI conversations for the page. Where a change
 * affects the open conversation, the session is reset first, with no store lock held, and the
 * store is locked and written afterwards. The changing functions that answer with a history leave
 * the locked block before they log and list, since the listing starts from the whole state and not
 * from the locked store. Expected refusals come back as short codes, while database exceptions are
 * caught here and turned into errors.
 */
#include "ai/quick_ai_conversation.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/connection.h"

namespace tavolet::ai {

namespace {

// Takes only the action and the id, so titles and message text stay out of these records.
void log_success(std::string_view action, std::int64_t id) {
  core::log::info(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", action)
      .kv("status", "success")
      .kv("id", id);
}

}  // namespace

core::Result<nlohmann::ordered_json> get_quick_ai_conversation_view(QuickAiState& state) {
  // The turns are copied out under the lock; choosing the context and encoding the previews then
  // run with the store free for others.
  std::vector<QuickAiTurnRecord> turns;
  {
    auto store = TRY(state.store.lock());
    turns = TRY(read_quick_ai_turns(*store));
  }
  // Only the flag is used. The loop below still puts every stored turn into the view, including
  // those left out of the context.
  const bool trimmed = select_quick_ai_context(turns).trimmed;
  auto views = nlohmann::ordered_json::array();
  for (const auto& turn : turns) {
    nlohmann::ordered_json view;
    view["prompt"] = turn.prompt;
    view["answer"] = turn.answer;
    if (turn.preview_png)
      view["imagePreview"] = "data:image/png;base64," + core::base64_encode(*turn.preview_png);
    else
      view["imagePreview"] = nullptr;
    views.push_back(std::move(view));
  }
  // The image lock is taken before the text lock and both are held until the return, so the
  // attachment fields describe one moment. Code that needs both locks must keep this order, or two
  // threads could wait for each other.
  auto image = TRY(state.staged_png.lock());
  auto text = TRY(state.meeting_text.lock());
  const bool attached = image->has_value();
  nlohmann::ordered_json json;
  json["turns"] = std::move(views);
  json["attachedImage"] = attached;
  json["contextTrimmed"] = trimmed;
  // The generation is given only while an image is staged and a capture send was requested. With
  // generation 7 the page gets 7 in that case and null in the others.
  if (attached && state.capture_send_requested.load())
    json["captureSendId"] = state.attachment_generation.load();
  else
    json["captureSendId"] = nullptr;
  // The page receives the title of the attached text, not the text itself.
  if (text->has_value())
    json["attachedText"] = (*text)->title;
  else
    json["attachedText"] = nullptr;
  return json;
}

core::Status clear_quick_ai_conversation(QuickAiState& state) {
  // Must come before the store lock, because the reset takes the active-request lock, which never
  // nests in the store's. If the store then fails, the reset is not undone.
  reset_quick_ai_session(state);
  {
    auto store = TRY(state.store.lock());
    TRY(start_new_quick_ai_conversation(*store));
  }
  core::log::info(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", "new_conversation")
      .kv("status", "success");
  return core::ok();
}

core::Result<QuickAiHistory> select_quick_ai_conversation(QuickAiState& state, std::int64_t id) {
  // Same order as in clear_quick_ai_conversation: reset first, then lock the store.
  reset_quick_ai_session(state);
  {
    auto store = TRY(state.store.lock());
    TRY(open_quick_ai_conversation(*store, id));
  }
  log_success("select_conversation", id);
  return list_quick_ai_conversations(state);
}

core::Result<QuickAiHistory> rename_quick_ai_conversation(QuickAiState& state, std::int64_t id,
                                                          std::string_view title) {
  {
    auto store = TRY(state.store.lock());
    // The checks apply to the collapsed title, which is also what gets stored. Length is counted
    // in characters, not bytes: 60 Chinese characters take 180 bytes in UTF-8 and pass, 61 are
    // refused.
    const auto normalised = collapse_white_space(title);
    if (normalised.empty() || core::scalar_count(normalised) > kMaxTitleCharacters)
      return core::fail("quick_ai_title_invalid");
    try {
      // Leaves updated_at alone, so a rename does not move the conversation in lists sorted by it.
      SQLite::Statement update(*store->db, "UPDATE quick_ai_conversations SET title = ?1 WHERE id = ?2");
      update.bind(1, normalised);
      update.bind(2, id);
      // exec returns the number of rows changed. A matching row counts even if the title stays the
      // same, so 0 means that the id does not exist.
      if (update.exec() == 0) return core::fail("quick_ai_conversation_not_found");
    } catch (const std::exception& e) {
      return core::fail(settings::sqlite_error(e));
    }
  }
  log_success("rename_conversation", id);
  return list_quick_ai_conversations(state);
}

core::Result<QuickAiHistory> delete_quick_ai_conversation(QuickAiState& state, std::int64_t id) {
  std::int64_t selected = 0;
  {
    auto store = TRY(state.store.lock());
    // Copied under a short lock of its own, since the reset that may follow has to run with the
    // lock released.
    selected = store->selected_id;
  }
  const bool was_selected = id == selected;
  // With no quick AI lock held: the reset takes the active-request lock, which never nests in the store's.
  if (was_selected) reset_quick_ai_session(state);
  {
    auto store = TRY(state.store.lock());
    try {
      SQLite::Statement remove(*store->db, "DELETE FROM quick_ai_conversations WHERE id = ?1");
      remove.bind(1, id);
      if (remove.exec() == 0) return core::fail("quick_ai_conversation_not_found");
      if (was_selected) {
        // The successor is the most recently updated conversation, and the higher id wins a tie.
        // With ids 4 and 9 both updated at 100 and id 2 at 90, conversation 9 is opened.
        SQLite::Statement next(
            *store->db, "SELECT id FROM quick_ai_conversations ORDER BY updated_at DESC, id DESC LIMIT 1");
        std::optional<std::int64_t> found;
        if (next.executeStep()) found = next.getColumn(0).getInt64();
        // Ends the read before the calls below use the same connection; the id has already been
        // copied out of the row.
        next.reset();
        if (found)
          TRY(open_quick_ai_conversation(*store, *found));
        else
          TRY(start_new_quick_ai_conversation(*store));
      }
    } catch (const std::exception& e) {
      return core::fail(settings::sqlite_error(e));
    }
  }
  log_success("delete_conversation", id);
  return list_quick_ai_conversations(state);
}

core::Status remove_quick_ai_attachment(QuickAiState& state) {
  // Nothing checks whether an attachment exists, so a call with nothing attached succeeds as well.
  clear_quick_ai_attachment(state);
  {
    auto text = TRY(state.meeting_text.lock());
    text->reset();
  }
  core::log::info(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", "remove_image")
      .kv("status", "success");
  return core::ok();
}

core::Result<QuickAiSearchResult> search_quick_ai_conversations(QuickAiState& state, std::string_view query) {
  auto store = TRY(state.store.lock());
  // The raw query is measured before trimming, so 199 letters with two trailing spaces count as
  // 201 and are refused.
  if (core::scalar_count(query) > kMaxSearchCharacters) return core::fail("quick_ai_search_invalid");
  try {
    // instr searches for the text literally, so "%" and "_" are not wildcards as they would be
    // with LIKE. A blank query is trimmed to an empty string, which instr finds at position 1, so
    // it matches every conversation. The limit of 201 is kMaxSearchResults plus one and must
    // change along with it.
    SQLite::Statement statement(
        *store->db,
        "SELECT c.id, c.title, c.updated_at FROM quick_ai_conversations c\n"
        "             WHERE instr(lower(c.title), lower(?1)) > 0 OR EXISTS (\n"
        "               SELECT 1 FROM quick_ai_turns t WHERE t.conversation_id = c.id\n"
        "               AND (instr(lower(t.prompt), lower(?1)) > 0 OR instr(lower(t.answer), lower(?1)) > "
        "0))\n"
        "             ORDER BY c.updated_at DESC, c.id DESC LIMIT 201");
    statement.bind(1, std::string(core::trim_white_space(query)));
    QuickAiSearchResult result;
    while (statement.executeStep()) {
      auto id = statement.getColumn(0);
      auto title = statement.getColumn(1);
      auto updated = statement.getColumn(2);
      // SQLite can hold any type in a column. One row of an unexpected type fails the whole search
      // instead of being dropped silently.
      if (!id.isInteger() || !title.isText() || !updated.isInteger())
        return core::fail("quick_ai_history_read_failed");
      result.sessions.push_back({id.getInt64(), title.getString(), updated.getInt64()});
    }
    // The extra row shows that more exist: 201 rows give truncated and are cut to 200, while
    // exactly 200 are returned whole with the flag false.
    if (result.sessions.size() > kMaxSearchResults) {
      result.truncated = true;
      result.sessions.resize(kMaxSearchResults);
    }
    return result;
  } catch (const std::exception&) {
    return core::fail("quick_ai_history_read_failed");
  }
}

nlohmann::ordered_json quick_ai_search_json(const QuickAiSearchResult& result) {
  nlohmann::ordered_json json;
  json["sessions"] = quick_ai_sessions_json(result.sessions);
  json["truncated"] = result.truncated;
  return json;
}

}  // namespace tavolet::ai
