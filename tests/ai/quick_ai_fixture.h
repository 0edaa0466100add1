// A quick AI state on a fresh database file of its own, with a fake clock, and helpers that write rows
// directly so that tests can lay out conversations and turns.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ai/quick_ai_state.h"
#include "core/clock.h"
#include "support/temp_dir.h"

namespace tavolet::ai::testing {

// The base SetUp must run first in a derived fixture: it creates the file that raw() opens. The
// members go in reverse order, so the second connection and this fixture's hold on the state are
// dropped before the folder.
class QuickAiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    reopen();
  }

  std::filesystem::path database() const { return folder.path() / "launcher.sqlite3"; }
  void reopen() {
    // The old state is let go before the same file is opened again, as at a restart; the second
    // connection stays open meanwhile.
    state.reset();
    auto opened = init_quick_ai_state(database(), clock);
    ASSERT_TRUE(opened) << opened.error().text();
    state = *opened;
  }
  // A second connection for laying out and inspecting rows.
  SQLite::Database& raw() {
    if (!raw_) {
      // OPEN_READWRITE without OPEN_CREATE fails on a missing file, so the state must have opened
      // the database before.
      raw_ = std::make_unique<SQLite::Database>(database().string(), SQLite::OPEN_READWRITE);
      // SQLite keeps this setting per connection; without it, deletes made here would not cascade.
      raw_->exec("PRAGMA foreign_keys = ON;");
    }
    return *raw_;
  }
  std::int64_t add_conversation(const std::string& title, std::int64_t updated_at) {
    SQLite::Statement insert(raw(), "INSERT INTO quick_ai_conversations(title, updated_at) VALUES(?1, ?2)");
    insert.bind(1, title);
    insert.bind(2, updated_at);
    insert.exec();
    return raw().getLastInsertRowid();
  }
  void add_turn(std::int64_t conversation, const std::string& prompt, const std::string& answer,
                bool with_preview = false) {
    SQLite::Statement insert(raw(),
                             "INSERT INTO quick_ai_turns(conversation_id, prompt, answer, preview_png) "
                             "VALUES(?1, ?2, ?3, ?4)");
    insert.bind(1, conversation);
    insert.bind(2, prompt);
    insert.bind(3, answer);
    // Pointer and length bind the four bytes as a blob; bind(4) alone binds NULL.
    if (with_preview)
      insert.bind(4, "\x89PNG", 4);
    else
      insert.bind(4);
    insert.exec();
  }
  // Reads the first column of the first row and throws when there is none.
  std::int64_t count(const std::string& sql) { return raw().execAndGet(sql).getInt64(); }
  std::string text(const std::string& sql) { return raw().execAndGet(sql).getString(); }
  std::int64_t selected() {
    // Answers -1 when the store lock is broken.
    auto store = state->store.lock();
    return store ? store->get().selected_id : -1;
  }

  test_support::TempDir folder;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<QuickAiState> state;

 private:
  std::unique_ptr<SQLite::Database> raw_;
};

}  // namespace tavolet::ai::testing
