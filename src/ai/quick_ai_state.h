// The quick AI chat's managed state: the conversation store (two tables of "launcher.sqlite3" and the
// selected conversation), the inputs waiting for the next question (staged screenshot and its preview, a
// meeting text, a launcher draft), the one active request and the counters. Every database access of quick AI
// happens under the store lock; the other slots have locks of their own, taken in the order active request ->
// staged image -> staged preview -> store / meeting text.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"

namespace SQLite {
class Database;
}

namespace tavolet::ai {

inline constexpr std::string_view kQuickAiModule = "tavolet_lib::quick_ai";
inline constexpr std::string_view kQuickAiStateLockFailed = "quick_ai_state_lock_failed";
inline constexpr std::string_view kDefaultConversationTitle = "新对话";

using PngBytes = std::vector<std::uint8_t>;

struct QuickAiStore {
  std::int64_t selected_id = 0;
  std::unique_ptr<SQLite::Database> db;
};

struct AttachedMeetingText {
  std::string title;
  std::uint64_t id = 0;
  std::string text;
};

struct QuickAiLauncherDraft {
  std::string text;
  std::uint64_t id = 0;
  core::MonoTime created{};
};

struct ActiveQuickAiRequest {
  std::string session_id;
  core::CancellationToken cancel;
};

class QuickAiState {
 public:
  QuickAiState(std::unique_ptr<SQLite::Database> db, std::int64_t selected_id,
               std::shared_ptr<const core::Clock> clock);
  ~QuickAiState();
  QuickAiState(const QuickAiState&) = delete;
  QuickAiState& operator=(const QuickAiState&) = delete;

  const core::Clock& clock() const { return *clock_; }

  core::Guarded<QuickAiStore> store;
  core::Guarded<std::optional<AttachedMeetingText>> meeting_text;
  core::Guarded<std::optional<PngBytes>> staged_png;
  core::Guarded<std::optional<PngBytes>> staged_preview;
  // Read and changed only while the staged image lock is held.
  std::atomic<bool> capture_send_requested{false};
  std::atomic<std::uint64_t> attachment_generation{0};
  core::Guarded<std::optional<ActiveQuickAiRequest>> active_request;
  std::atomic<std::uint64_t> request_counter{0};
  core::Guarded<std::optional<QuickAiLauncherDraft>> launcher_draft;
  std::atomic<std::uint64_t> handoff_counter{0};
  std::atomic<bool> export_running{false};

 private:
  std::shared_ptr<const core::Clock> clock_;
};

// Opens the store's own connection, creates the tables and selects the conversation to show. The error's
// code is the database's text (start-up prefixes it).
core::Result<std::shared_ptr<QuickAiState>> init_quick_ai_state(
    const std::filesystem::path& database,
    std::shared_ptr<const core::Clock> clock = core::system_clock_ptr());

// With the store lock held: the selected conversation when it has no turns yet, else a new selected one.
core::Result<std::int64_t> start_new_quick_ai_conversation(QuickAiStore& store);
// With the store lock held: "quick_ai_conversation_not_found" or the database's text.
core::Status open_quick_ai_conversation(QuickAiStore& store, std::int64_t id);

// The record every quick AI command writes when its window check ("quick_ai_window_required", the workbench
// only) refuses a caller.
void log_quick_ai_window_denied(std::string_view window_label);

struct BegunQuickAiRequest {
  std::string session_id;
  core::CancellationToken cancel;
};
// Cancels a running request and makes a new one ("quick-ai-<n>") the active one.
core::Result<BegunQuickAiRequest> begin_quick_ai_request(QuickAiState& state);
// Removes the active request only when it is still this session.
void finish_quick_ai_request(QuickAiState& state, std::string_view session_id);
void cancel_quick_ai_on_hide(QuickAiState& state);
core::Result<bool> is_quick_ai_request_active(QuickAiState& state);

// Drops the staged image and its preview, clears the send flag and advances the generation.
void clear_quick_ai_attachment(QuickAiState& state);
// Cancels and removes the active request, clears the attachment, the meeting text and the launcher draft.
void reset_quick_ai_session(QuickAiState& state);

// Hand-overs from the shell and from meeting recording. The id is the hand-off counter's new value.
core::Result<std::uint64_t> store_quick_ai_launcher_draft(QuickAiState& state, std::string text);
core::Status discard_quick_ai_launcher_draft(QuickAiState& state, std::uint64_t id);
// The draft text when one is waiting and at most 60 s old; the slot is empty afterwards.
core::Result<std::optional<std::string>> take_quick_ai_launcher_draft(QuickAiState& state);

struct QuickAiTurnRecord {
  std::string prompt;
  std::string answer;
  std::optional<PngBytes> preview_png;
};
// With the store lock held: the selected conversation's turns in id order.
core::Result<std::vector<QuickAiTurnRecord>> read_quick_ai_turns(QuickAiStore& store);

struct QuickAiContextWindow {
  std::size_t start = 0;
  bool trimmed = false;
  bool operator==(const QuickAiContextWindow&) const = default;
};
inline constexpr std::size_t kContextTurns = 6;
inline constexpr std::size_t kContextCharacters = 12000;
// At most the last 6 turns, fewer while they hold more than 12000 characters; the last turn always stays.
QuickAiContextWindow select_quick_ai_context(const std::vector<QuickAiTurnRecord>& turns);

struct QuickAiConversationSummary {
  std::int64_t id = 0;
  std::string title;
  std::int64_t updated_at = 0;
  bool operator==(const QuickAiConversationSummary&) const = default;
};
struct QuickAiHistory {
  std::int64_t current_id = 0;
  std::vector<QuickAiConversationSummary> sessions;
};
core::Result<QuickAiHistory> list_quick_ai_conversations(QuickAiState& state);
// {"currentId", "sessions": [{"id", "title", "updatedAt"}]}
nlohmann::ordered_json quick_ai_history_json(const QuickAiHistory& history);
nlohmann::ordered_json quick_ai_sessions_json(const std::vector<QuickAiConversationSummary>& sessions);

// White space runs collapsed to single blanks, both ends trimmed.
std::string collapse_white_space(std::string_view text);

}  // namespace tavolet::ai
