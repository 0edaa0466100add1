/*
 * Runs the voice settings and store commands through their registered handlers against a real
 * SQLite file, then checks the answer or error code, the stored row and, for one save, the log
 * line. Each settings test builds its own desk, so no rows or clock changes carry over between
 * tests. Saves start from one complete settings object in which single members are changed. Row
 * counts, timestamps and deliberate damage go through a second connection, so they neither use nor
 * depend on the store's own checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "voice/voice_fixture.h"
#include "voice/voice_store.h"

namespace tavolet::voice {
namespace {

using nlohmann::json;
using testing::VoiceDesk;

// Most members differ from the defaults (cloud against local, 30 days against 7), so a test that
// reads them back can tell a stored row from the fallback.
json settings_view(json changes = json::object()) {
  json view = {{"engineMode", "cloud"},
               {"outputMode", "preview"},
               {"polishingMode", "organize"},
               {"contextEnabled", true},
               {"selectedTextEditingEnabled", false},
               {"keepSuccessAudio", true},
               {"retentionDays", 30},
               {"retentionMaxBytes", 1048576}};
  // The merge replaces or adds top-level members but cannot remove one, so the missing-member case
  // has to erase it afterwards.
  view.update(changes);
  return view;
}

TEST(VoiceSettings, AFreshDatabaseAnswersTheDefaultsWithoutWritingARow) {
  VoiceDesk desk;
  auto answer = desk.invoke("get_voice_settings");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      *answer,
      json::parse(
          R"({"engineMode":"local","outputMode":"direct","polishingMode":"organize","contextEnabled":false,)"
          R"("selectedTextEditingEnabled":false,"keepSuccessAudio":false,"retentionDays":7,)"
          R"("retentionMaxBytes":536870912})"));
  // The comparison above ignores member order because json sorts its keys; comparing the dumped
  // text pins the order as well.
  EXPECT_EQ(
      voice_settings_view(VoiceSettings{}).dump(),
      R"({"engineMode":"local","outputMode":"direct","polishingMode":"organize","contextEnabled":false,)"
      R"("selectedTextEditingEnabled":false,"keepSuccessAudio":false,"retentionDays":7,)"
      R"("retentionMaxBytes":536870912})")
      << "the members in their order";
  // The defaults come from code: a read must not insert them as a row.
  EXPECT_EQ(desk.count("voice_settings"), 0);
}

TEST(VoiceSettings, ASaveAnswersWhatWasStoredLogsTheVariantNamesAndKeepsOneRow) {
  VoiceDesk desk;
  core::log::LogCapture logs;
  // The extra member shows that unknown keys are tolerated, while a missing known one is refused.
  auto first = desk.invoke("save_voice_settings", {{"settings", settings_view({{"unknownMember", 1}})}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["engineMode"], "cloud");
  EXPECT_EQ((*first)["keepSuccessAudio"], true);
  EXPECT_TRUE(logs.contains(core::log::Level::info, "tavolet_lib::voice",
                            "target:voice_settings;action:save;status:success;engine:Cloud;output:Preview;"
                            "polishing:Organize"));
  // Moving the clock 500 ms past the fixture's start lets the updated_at check below prove that
  // the second save refreshed the row.
  desk.clock->set_unix_ms(1'760'000'000'500);
  // Both retention values are the largest accepted: the unsigned 32-bit maximum for days and the
  // signed 64-bit maximum for bytes.
  auto second = desk.invoke("save_voice_settings",
                            {{"settings", settings_view({{"engineMode", "self_hosted"},
                                                         {"retentionDays", 4294967295u},
                                                         {"retentionMaxBytes", 9223372036854775807}})}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["engineMode"], "self_hosted");
  EXPECT_EQ((*second)["retentionDays"], 4294967295u);
  auto db = desk.peek();
  EXPECT_EQ(desk.count("voice_settings"), 1);
  EXPECT_EQ(db.execAndGet("SELECT updated_at FROM voice_settings").getInt64(), 1'760'000'000'500);
}

TEST(VoiceSettings, RetentionOfZeroOrBeyondTheSignedColumnIsRefusedAndTheRowStays) {
  VoiceDesk desk;
  ASSERT_TRUE(desk.invoke("save_voice_settings", {{"settings", settings_view()}}));
  // These values are well formed, so they pass argument parsing and fail on the policy code
  // instead. The last is 2^63, one more than a signed 64-bit column can hold.
  for (const json& changes : {json{{"retentionDays", 0}}, json{{"retentionMaxBytes", 0}},
                              json{{"retentionMaxBytes", 9223372036854775808u}}}) {
    SCOPED_TRACE(changes.dump());
    auto answer = desk.invoke("save_voice_settings", {{"settings", settings_view(changes)}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "voice_retention_policy_invalid");
  }
  auto stored = desk.invoke("get_voice_settings");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, json(settings_view()));
}

TEST(VoiceSettings, AMalformedSettingsArgumentIsRefusedBeforeAnythingIsStored) {
  VoiceDesk desk;
  json missing = settings_view();
  missing.erase("keepSuccessAudio");
  // Words are case-sensitive, 1 does not count as a boolean, and days must be a whole number that
  // fits 32 unsigned bits, so 4294967296 fails by one.
  for (const json& settings :
       {settings_view({{"engineMode", "Cloud"}}), missing, settings_view({{"contextEnabled", 1}}),
        settings_view({{"retentionDays", -1}}), settings_view({{"retentionDays", 4294967296u}}),
        settings_view({{"retentionDays", 7.5}}), json("cloud")}) {
    SCOPED_TRACE(settings.dump());
    auto answer = desk.invoke("save_voice_settings", {{"settings", settings}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("invalid args `settings`"), std::string::npos) << answer.error();
  }
  EXPECT_EQ(desk.count("voice_settings"), 0);
}

TEST(VoiceSettings, AStoredWordOutsideItsTableFailsEveryReadUntilASaveOverwritesIt) {
  VoiceDesk desk;
  ASSERT_TRUE(desk.invoke("save_voice_settings", {{"settings", settings_view()}}));
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE voice_settings SET engine_mode = 'Cloud'", "voice_engine_mode_invalid"},
      {"UPDATE voice_settings SET output_mode = 'paste'", "voice_output_mode_invalid"},
      {"UPDATE voice_settings SET polishing_mode = ''", "voice_polishing_mode_invalid"},
      {"UPDATE voice_settings SET retention_max_bytes = -1", "voice_retention_policy_invalid"},
  };
  // The save at the end of each round repairs the row. Without it, the bad engine mode from the
  // first round would still be there in the second and could be the error reported.
  for (const auto& [damage, code] : cases) {
    SCOPED_TRACE(damage);
    desk.peek().exec(damage);
    auto answer = desk.invoke("get_voice_settings");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), code);
    ASSERT_TRUE(desk.invoke("save_voice_settings", {{"settings", settings_view()}}));
  }
}

TEST(VoiceSettings, AClockBefore1970FailsTheSave) {
  VoiceDesk desk;
  desk.clock->set_unix_ms(-5);
  auto answer = desk.invoke("save_voice_settings", {{"settings", settings_view()}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("system_time_failed:")) << answer.error();
  EXPECT_EQ(desk.count("voice_settings"), 0);
}

TEST(VoiceStore, ABrokenLockAnswersTheStoreCodeFromEveryOperation) {
  VoiceDesk desk;
  desk.store->connection.poison_for_test();
  for (const char* command : {"get_voice_settings", "list_voice_provider_profiles", "list_voice_hotwords",
                              "list_voice_history", "clear_voice_history"}) {
    SCOPED_TRACE(command);
    auto answer = desk.invoke(command);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "voice_store_lock_failed");
  }
}

TEST(VoiceStore, ReopeningADatabaseThatHoldsTheTablesChangesNothing) {
  VoiceDesk desk;
  ASSERT_TRUE(desk.invoke("save_voice_settings", {{"settings", settings_view()}}));
  // The fixture's store still has the file open, so this is a second store on the same database.
  auto again = open_voice_store(desk.database());
  ASSERT_TRUE(again) << again.error().text();
  auto db = desk.peek();
  // The total covers every table with this prefix, so adding a voice table means changing the
  // expected number.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'voice_%'")
                .getInt64(),
            6);
  // Cloud is not the default engine, so reading it here shows the saved row survived the
  // reopening.
  EXPECT_EQ(read_voice_settings(**again)->engine_mode, VoiceEngineMode::Cloud);
}

TEST(VoiceStore, AFileThatIsNoDatabaseFailsTheOpenWithTheSqliteText) {
  test_support::TempDir folder;
  const auto path = folder.path() / "launcher.sqlite3";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("this is not a database file, only words in a row long enough to be read", file);
    // Closing flushes the text to disk before the open; SQLite would accept a still empty file as
    // a new database.
    std::fclose(file);
  }
  auto opened = open_voice_store(path);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find("not a database"), std::string::npos) << opened.error().text();
}

}  // namespace
}  // namespace tavolet::voice
