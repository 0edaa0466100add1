/*
 * Stores quick AI's conversations and turns in SQLite and keeps the inputs for the next question
 * and the one active request in guarded memory slots. Start-up creates the tables, selects a
 * conversation and hands the connection over to the shared state. After that, functions taking the
 * store expect its lock to be held already, while those taking the whole state lock the slots they
 * need themselves. A selection is written to the database first and to memory only after the
 * commit. Requests are told apart by a numbered session id, so a late finish cannot remove a newer
 * request.
 */
#include "ai/quick_ai_state.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "settings/connection.h"

namespace tavolet::ai {

namespace {

// The age test is inclusive: a draft exactly 60 s old is still handed over.
constexpr auto kDraftLifetime = std::chrono::seconds(60);

constexpr const char* kSchema =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS quick_ai_conversations ( id INTEGER PRIMARY KEY, title TEXT NOT NULL DEFAULT "
    "'新对话', updated_at INTEGER NOT NULL DEFAULT (unixepoch()), selected INTEGER NOT NULL DEFAULT 0 );"
    "CREATE TABLE IF NOT EXISTS quick_ai_turns ( id INTEGER PRIMARY KEY, conversation_id INTEGER NOT NULL "
    "REFERENCES quick_ai_conversations(id) ON DELETE CASCADE, prompt TEXT NOT NULL, answer TEXT NOT NULL, "
    "preview_png BLOB );"
    "CREATE INDEX IF NOT EXISTS quick_ai_turns_by_conversation ON quick_ai_turns(conversation_id, id);";

core::Error db_error(const std::exception& e) {
  return settings::sqlite_error(e);
}

// Decodes one scalar value at `i`; an ill-formed byte counts as itself.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xE6 shifted right by 4 is 0xE, so three
  // bytes. A stray continuation byte such as 0x96 matches no pattern and gets length 1.
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 1;
  // A sequence cut off by the end of the text falls back to one byte, which keeps the loop below
  // inside the view.
  if (i + length > text.size()) length = 1;
  // The mask strips the length bits: for length 3 it is 0x0F, so 0xE6 leaves 6. With the bytes
  // 0x96 and 0xB0 the loop then gives 0x196 and 0x65B0.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    // Only the lead is used up here, so the byte that broke the sequence is read again as a lead
    // on the next call.
    if ((byte & 0xC0) != 0x80) {
      length = 1;
      value = lead;
      break;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  i += length;
  return value;
}

}  // namespace

QuickAiState::QuickAiState(std::unique_ptr<SQLite::Database> db, std::int64_t selected_id,
                           std::shared_ptr<const core::Clock> clock)
    : store(std::string(kQuickAiStateLockFailed), QuickAiStore{selected_id, std::move(db)}),
      meeting_text(std::string(kQuickAiStateLockFailed)),
      staged_png(std::string(kQuickAiStateLockFailed)),
      staged_preview(std::string(kQuickAiStateLockFailed)),
      active_request(std::string(kQuickAiStateLockFailed)),
      launcher_draft(std::string(kQuickAiStateLockFailed)),
      clock_(std::move(clock)) {}

// Defined here because the header only forward-declares SQLite::Database, and the unique_ptr needs
// the complete type to delete it.
QuickAiState::~QuickAiState() = default;

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_scalar(text, i);
    if (core::is_white_space(c)) {
      // White space is only remembered, and only once something has been written, which drops
      // leading blanks. The blank itself is written when the next visible character arrives, so
      // trailing ones never get out: "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    // Copies the source bytes rather than re-encoding the scalar, so ill-formed bytes pass through
    // unchanged.
    out.append(text.substr(start, i - start));
  }
  return out;
}

core::Result<std::shared_ptr<QuickAiState>> init_quick_ai_state(const std::filesystem::path& database,
                                                                std::shared_ptr<const core::Clock> clock) {
  auto db = TRY(settings::open_store_connection(database));
  // Id 0 means that nothing is selected yet; start_new_quick_ai_conversation then skips its check
  // for an empty conversation.
  QuickAiStore store{0, std::move(db)};
  try {
    store.db->exec(kSchema);
    // The conversation flagged as selected sorts first. Without a flagged one, the most recently
    // updated wins, and the higher id breaks a tie.
    SQLite::Statement query(
        *store.db,
        "SELECT id FROM quick_ai_conversations ORDER BY selected DESC, updated_at DESC, id DESC "
        "LIMIT 1");
    std::optional<std::int64_t> found;
    if (query.executeStep()) found = query.getColumn(0).getInt64();
    // Ends the read before the calls below open their own transaction on the same connection.
    query.reset();
    if (found)
      TRY(open_quick_ai_conversation(store, *found));
    else
      TRY(start_new_quick_ai_conversation(store));
  } catch (const std::exception& e) {
    return core::fail(db_error(e));
  }
  // Both branches above set selected_id on success, so the state starts with an existing
  // conversation.
  const auto selected = store.selected_id;
  return std::make_shared<QuickAiState>(std::move(store.db), selected, std::move(clock));
}

core::Result<std::int64_t> start_new_quick_ai_conversation(QuickAiStore& store) {
  try {
    if (store.selected_id > 0) {
      // Yields 1 when the conversation has no turns, 0 when it has some, and no row when the
      // conversation itself is gone. Only the first case reuses it; the other two go on to insert
      // a new one.
      SQLite::Statement query(
          *store.db,
          "SELECT NOT EXISTS(SELECT 1 FROM quick_ai_turns WHERE conversation_id = ?1) FROM "
          "quick_ai_conversations WHERE id = ?1");
      query.bind(1, store.selected_id);
      if (query.executeStep() && query.getColumn(0).getInt() != 0) return store.selected_id;
    }
    // Clearing the old flag and inserting the new row belong together: an exception before the
    // commit rolls both back, so the previous selection survives.
    SQLite::Transaction transaction(*store.db);
    store.db->exec("UPDATE quick_ai_conversations SET selected = 0 WHERE selected = 1");
    store.db->exec("INSERT INTO quick_ai_conversations(selected) VALUES(1)");
    const auto id = store.db->getLastInsertRowid();
    transaction.commit();
    // Set after the commit, so a failed write leaves the id in memory in step with the table.
    store.selected_id = id;
    return id;
  } catch (const std::exception& e) {
    return core::fail(db_error(e));
  }
}

core::Status open_quick_ai_conversation(QuickAiStore& store, std::int64_t id) {
  try {
    SQLite::Transaction transaction(*store.db);
    // Without this check an unknown id would clear the flag on each row and leave no conversation
    // selected.
    SQLite::Statement exists(*store.db, "SELECT 1 FROM quick_ai_conversations WHERE id = ?1");
    exists.bind(1, id);
    if (!exists.executeStep()) return core::fail("quick_ai_conversation_not_found");  // rolls back
    // There is no WHERE on purpose: the comparison gives 1 for the wanted row and 0 for the
    // others, so one statement moves the flag.
    SQLite::Statement update(*store.db, "UPDATE quick_ai_conversations SET selected = (id = ?1)");
    update.bind(1, id);
    update.exec();
    transaction.commit();
    store.selected_id = id;
    return core::ok();
  } catch (const std::exception& e) {
    return core::fail(db_error(e));
  }
}

void log_quick_ai_window_denied(std::string_view window_label) {
  core::log::error(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", "authorize")
      .kv("status", "denied")
      .kv("window_label", window_label);
}

core::Result<BegunQuickAiRequest> begin_quick_ai_request(QuickAiState& state) {
  // The lock is held until the new request is in the slot, so two callers beginning at once take
  // turns and the later one cancels the earlier.
  auto active = TRY(state.active_request.lock());
  if (active->has_value()) {
    (*active)->cancel.cancel();
    active->reset();
  }
  // fetch_add returns the old value; the counter starts at 0, so the first session is
  // "quick-ai-1".
  const auto number = state.request_counter.fetch_add(1) + 1;
  ActiveQuickAiRequest request{"quick-ai-" + std::to_string(number), core::CancellationToken()};
  // Copied out before the request is moved into the slot, as the move takes the session id's text
  // with it.
  BegunQuickAiRequest begun{request.session_id, request.cancel};
  *active = std::move(request);
  return begun;
}

void finish_quick_ai_request(QuickAiState& state, std::string_view session_id) {
  auto active = state.active_request.lock();
  if (!active) {
    core::log::error(kQuickAiModule)
        .kv("target", "quick_ai")
        .kv("action", "finish")
        .kv("status", "error")
        .kv("code", kQuickAiStateLockFailed);
    return;
  }
  // If "quick-ai-1" finishes after "quick-ai-2" has begun, the ids differ and the newer request
  // stays active.
  if (active->get().has_value() && active->get()->session_id == session_id) active->get().reset();
}

void cancel_quick_ai_on_hide(QuickAiState& state) {
  auto active = state.active_request.lock();
  if (!active) {
    core::log::error(kQuickAiModule)
        .kv("target", "quick_ai")
        .kv("action", "cancel_on_hide")
        .kv("status", "error")
        .kv("code", kQuickAiStateLockFailed);
    return;
  }
  if (!active->get().has_value()) return;
  // Only asks for the stop and leaves the slot filled, so is_quick_ai_request_active still answers
  // true until the request is finished, replaced or reset.
  active->get()->cancel.cancel();
  core::log::info(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", "cancel_on_hide")
      .kv("status", "requested")
      .kv("session_id", active->get()->session_id);
}

core::Result<bool> is_quick_ai_request_active(QuickAiState& state) {
  auto active = TRY(state.active_request.lock());
  return active->has_value();
}

void clear_quick_ai_attachment(QuickAiState& state) {
  auto image = state.staged_png.lock();
  // Both locks are taken before anything changes, image first. If either fails, picture, preview,
  // flag and generation stay as they were and only the error is logged.
  if (image) {
    auto preview = state.staged_preview.lock();
    if (preview) {
      image->get().reset();
      preview->get().reset();
      state.capture_send_requested.store(false);
      // Advances even when nothing was staged.
      state.attachment_generation.fetch_add(1);
      return;
    }
  }
  core::log::error(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", "remove_image")
      .kv("status", "error")
      .kv("code", kQuickAiStateLockFailed);
}

void reset_quick_ai_session(QuickAiState& state) {
  // The guard lives only as long as this if, so the active request lock is released before the
  // attachment locks are taken. A slot whose lock fails is passed over and the remaining ones are
  // still cleared. Stored conversations are not touched.
  if (auto active = state.active_request.lock()) {
    if (active->get().has_value()) {
      auto request = std::move(*active->get());
      active->get().reset();
      request.cancel.cancel();
    }
  }
  clear_quick_ai_attachment(state);
  if (auto text = state.meeting_text.lock()) text->get().reset();
  if (auto draft = state.launcher_draft.lock()) draft->get().reset();
}

core::Result<std::uint64_t> store_quick_ai_launcher_draft(QuickAiState& state, std::string text) {
  auto draft = TRY(state.launcher_draft.lock());
  // The new draft replaces any waiting one. Its id lets discard_quick_ai_launcher_draft tell them
  // apart: discarding an older id leaves the newer draft in place and still reports success.
  const auto id = state.handoff_counter.fetch_add(1) + 1;
  *draft = QuickAiLauncherDraft{std::move(text), id, state.clock().now()};
  return id;
}

core::Status discard_quick_ai_launcher_draft(QuickAiState& state, std::uint64_t id) {
  auto draft = TRY(state.launcher_draft.lock());
  if (draft->has_value() && (*draft)->id == id) draft->reset();
  return core::ok();
}

core::Result<std::optional<std::string>> take_quick_ai_launcher_draft(QuickAiState& state) {
  auto draft = TRY(state.launcher_draft.lock());
  std::optional<QuickAiLauncherDraft> taken = std::move(*draft);
  // A moved-from optional still counts as filled, so the slot has to be emptied explicitly or the
  // next take would find a hollow draft.
  draft->reset();
  draft.unlock();
  std::optional<std::string> text;
  // The slot is already empty at this point, so an expired draft is dropped for good: at 61 s the
  // caller gets no text, and neither does a later call.
  if (taken && state.clock().now() - taken->created <= kDraftLifetime) text = std::move(taken->text);
  core::log::debug(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", "take_launcher_draft")
      .kv("status", "success")
      .kv("present", text.has_value());
  return text;
}

core::Result<std::vector<QuickAiTurnRecord>> read_quick_ai_turns(QuickAiStore& store) {
  try {
    SQLite::Statement query(
        *store.db,
        "SELECT prompt, answer, preview_png FROM quick_ai_turns WHERE conversation_id = ?1 "
        "ORDER BY id");
    query.bind(1, store.selected_id);
    std::vector<QuickAiTurnRecord> turns;
    while (query.executeStep()) {
      QuickAiTurnRecord turn;
      auto prompt = query.getColumn(0);
      auto answer = query.getColumn(1);
      // SQLite does not enforce declared column types, and a BLOB put into a TEXT column stays a
      // BLOB. One such row fails the whole read.
      if (!prompt.isText() || !answer.isText()) return core::fail("quick_ai_turn_column_type_mismatch");
      turn.prompt = prompt.getString();
      turn.answer = answer.getString();
      auto preview = query.getColumn(2);
      if (!preview.isNull()) {
        const auto* bytes = static_cast<const std::uint8_t*>(preview.getBlob());
        // The bytes are copied because SQLite's pointer holds only until the statement moves on.
        // NULL leaves the preview unset.
        turn.preview_png = PngBytes(bytes, bytes + preview.getBytes());
      }
      turns.push_back(std::move(turn));
    }
    return turns;
  } catch (const std::exception& e) {
    return core::fail(db_error(e));
  }
}

QuickAiContextWindow select_quick_ai_context(const std::vector<QuickAiTurnRecord>& turns) {
  const std::size_t n = turns.size();
  if (n == 0) return {};
  // With 8 turns the window starts at index 2, leaving the last 6.
  std::size_t first = n > kContextTurns ? n - kContextTurns : 0;
  auto characters = [&](std::size_t i) {
    return core::scalar_count(turns[i].prompt) + core::scalar_count(turns[i].answer);
  };
  std::size_t total = 0;
  for (std::size_t i = first; i < n; ++i) total += characters(i);
  // Drops the oldest turn until the rest fits. If turns 2 to 7 hold 15000 characters and turn 2
  // holds 4000, the window starts at 3 with 11000. The second condition keeps the last turn,
  // however long it is.
  while (total > kContextCharacters && first + 1 < n) {
    total -= characters(first);
    ++first;
  }
  return {first, first != 0};
}

core::Result<QuickAiHistory> list_quick_ai_conversations(QuickAiState& state) {
  auto store = TRY(state.store.lock());
  try {
    SQLite::Statement query(
        *store->db,
        "SELECT id, title, updated_at FROM quick_ai_conversations ORDER BY updated_at DESC, id "
        "DESC");
    QuickAiHistory history;
    // Read under the same lock as the list, so the current id and the sessions describe the same
    // moment.
    history.current_id = store->selected_id;
    while (query.executeStep()) {
      auto id = query.getColumn(0);
      auto title = query.getColumn(1);
      auto updated = query.getColumn(2);
      if (!id.isInteger() || !title.isText() || !updated.isInteger())
        return core::fail("quick_ai_conversation_column_type_mismatch");
      history.sessions.push_back({id.getInt64(), title.getString(), updated.getInt64()});
    }
    return history;
  } catch (const std::exception& e) {
    return core::fail(db_error(e));
  }
}

nlohmann::ordered_json quick_ai_sessions_json(const std::vector<QuickAiConversationSummary>& sessions) {
  auto array = nlohmann::ordered_json::array();
  // In nlohmann's JSON a brace list made up of pairs that start with a string becomes an object,
  // and the ordered variant keeps the keys in the order written.
  for (const auto& session : sessions)
    array.push_back({{"id", session.id}, {"title", session.title}, {"updatedAt", session.updated_at}});
  return array;
}

nlohmann::ordered_json quick_ai_history_json(const QuickAiHistory& history) {
  nlohmann::ordered_json json;
  json["currentId"] = history.current_id;
  json["sessions"] = quick_ai_sessions_json(history.sessions);
  return json;
}

}  // namespace tavolet::ai
