/*
 * Checks how the store's database connections are opened and how they fail, using real SQLite
 * files in temporary folders. It covers file creation, URI names, detailed error codes, and what
 * the trial ledger does when another connection holds the lock.
 */
#include "settings/connection.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/log.h"
#include "settings/temp_folder.h"
#include "settings/trial_ledger.h"

namespace tavolet::settings {
namespace {

using testing::TempFolder;

TEST(StoreConnectionTest, CreatesTheFileAndAcceptsUriNames) {
  TempFolder folder;
  auto created = open_store_connection(folder.database());
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(std::filesystem::exists(folder.database()));

  // A name starting with "file:" must be read as a URI. Taken as a plain path, it would not create
  // other.sqlite3 in the folder.
  auto by_uri =
      open_store_connection("file:" + (folder.path() / "other.sqlite3").string() + "?cache=private");
  ASSERT_TRUE(by_uri) << by_uri.error().text();
  (*by_uri)->exec("CREATE TABLE t (x)");
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "other.sqlite3"));
}

TEST(StoreConnectionTest, FailuresCarryExtendedResultCodes) {
  TempFolder folder;
  auto db = open_store_connection(folder.database());
  ASSERT_TRUE(db);
  (*db)->exec("CREATE TABLE t (x INTEGER PRIMARY KEY)");
  (*db)->exec("INSERT INTO t VALUES (1)");
  EXPECT_ANY_THROW((*db)->exec("INSERT INTO t VALUES (1)"));
  // The plain code would say only that some constraint failed. The extended one names the primary
  // key.
  EXPECT_EQ(sqlite3_extended_errcode((*db)->getHandle()), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(StoreConnectionTest, LedgerWriteMeetingALockedDatabaseFailsAndIsLogged) {
  TempFolder folder;
  core::FakeClock clock;
  auto ledger = open_trial_ledger(folder.database(), clock.now_unix_ms());
  ASSERT_TRUE(ledger);
  SQLite::Database holder(folder.database().string(), SQLite::OPEN_READWRITE);
  // Holds the lock on a second connection, so the ledger's write and read both meet a locked
  // database.
  holder.exec("BEGIN EXCLUSIVE");
  core::log::LogCapture logs;
  // Returns nothing to check, so the log is the only sign of the failure. The summary below
  // reports its own through the result.
  record_trial_event(*ledger, clock, TrialEventKind::tool_launched, TrialOutcome::success, 1);
  bool logged = false;
  for (const auto& record : logs.records())
    logged |= record.level == core::log::Level::error &&
              record.message.starts_with(
                  "target:trial_ledger;action:record;status:error;event:tool_launched;detail:") &&
              record.message.find("locked") != std::string::npos;
  EXPECT_TRUE(logged);
  auto summary = read_trial_summary(**ledger, clock.now_unix_ms());
  ASSERT_FALSE(summary);
  EXPECT_NE(summary.error().code().find("locked"), std::string::npos) << summary.error().code();
  holder.exec("ROLLBACK");
}

}  // namespace
}  // namespace tavolet::settings
