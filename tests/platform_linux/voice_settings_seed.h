// The voice settings a dictation's desktop test starts the program with: a self-hosted engine at
// `endpoint` and the output and polishing modes the test asks for, as the settings page saves them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace tavolet::test_support {

inline void seed_voice_settings(const std::filesystem::path& database, const std::string& endpoint,
                                const std::string& output_mode, const std::string& polishing_mode = "faithful") {
  std::filesystem::create_directories(database.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  const std::string script =
      "CREATE TABLE IF NOT EXISTS voice_settings (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1), "
      "engine_mode TEXT NOT NULL, output_mode TEXT NOT NULL, polishing_mode TEXT NOT NULL, "
      "context_enabled INTEGER NOT NULL, selected_text_editing_enabled INTEGER NOT NULL, "
      "keep_success_audio INTEGER NOT NULL, retention_days INTEGER NOT NULL, "
      "retention_max_bytes INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS voice_provider_profiles (profile_id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "provider_id TEXT NOT NULL, endpoint TEXT NOT NULL, model TEXT NOT NULL, credential_configured INTEGER "
      "NOT NULL, encrypted_credential BLOB, updated_at INTEGER NOT NULL);"
      "INSERT OR REPLACE INTO voice_settings VALUES (1, 'self_hosted', '" +
      output_mode +
      "', '" + polishing_mode + "', 0, 0, 0, 7, 536870912, 1);"
      "DELETE FROM voice_provider_profiles;"
      "INSERT INTO voice_provider_profiles (provider_id, endpoint, model, credential_configured, "
      "encrypted_credential, updated_at) VALUES ('self_hosted', '" +
      endpoint + "', 'pocketsphinx', 0, NULL, 1);";
  char* message = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
  const std::string detail = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << detail;
}

}  // namespace tavolet::test_support
