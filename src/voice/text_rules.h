// Text rules shared by the voice records: control characters and a deferred transaction that rolls back
// unless committed.
#pragma once

#include <SQLiteCpp/Database.h>

#include <exception>
#include <string_view>

namespace tavolet::voice {

// Any character U+0000 to U+001F or U+007F to U+009F (the text is UTF-8).
inline bool has_voice_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// "BEGIN DEFERRED" on construction (throws like any statement); a rollback on destruction unless
// commit() ran. A failing rollback is swallowed: the connection ends the transaction itself then.
class DeferredTransaction {
 public:
  explicit DeferredTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN DEFERRED"); }
  ~DeferredTransaction() {
    if (open_) {
      try {
        db_.exec("ROLLBACK");
      } catch (const std::exception&) {
      }
    }
  }
  DeferredTransaction(const DeferredTransaction&) = delete;
  DeferredTransaction& operator=(const DeferredTransaction&) = delete;
  void commit() {
    db_.exec("COMMIT");
    open_ = false;
  }

 private:
  SQLite::Database& db_;
  bool open_ = true;
};

}  // namespace tavolet::voice
