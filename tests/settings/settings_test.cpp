/*
 * Checks the settings store against a real SQLite file in a temporary folder: what loading gives
 * on an empty, valid or invalid table, and which code a failure answers. The fixture opens the
 * store and captures the log. Tests then work on two paths: through the load and save functions,
 * and through short-lived connections of their own to the same file. The second path shows what is
 * really on disk and plants values or damage that the save functions would not produce. The plain
 * tests at the end prepare the file before the first open, because they check what opening itself
 * does.
 */
#include "settings/settings.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/log.h"
#include "settings/temp_folder.h"

namespace tavolet::settings {
namespace {

using core::log::Level;
using core::log::LogCapture;
using testing::TempFolder;

// Compared for equality with the target of a record, so a record logged under a longer or shorter
// target is not counted.
constexpr std::string_view kModule = "tavolet_lib::settings";

class SettingsStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may dereference state without
  // checking it.
  void SetUp() override {
    auto opened = open_settings_store(folder.database());
    ASSERT_TRUE(opened) << opened.error().text();
    state = *opened;
  }

  // Takes one or more statements. The connection is opened without the create flag, so a wrong
  // path throws instead of leaving a new empty database, and it closes on return.
  void exec(const std::string& sql) {
    SQLite::Database other(folder.database().string(), SQLite::OPEN_READWRITE);
    other.exec(sql);
  }
  // Reads the stored text as it lies on disk, past the store. Without a row it gives nullopt,
  // while a missing table throws. Table and column are pasted into the SQL because SQLite cannot
  // bind identifiers, so pass fixed names.
  std::optional<std::string> row(const std::string& table, const std::string& column) {
    SQLite::Database other(folder.database().string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(other, "SELECT " + column + " FROM " + table + " WHERE singleton_id = 1");
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
  }
  // Keeps the order of logging, which lets tests compare the whole list or just its first and last
  // entry. Records of other modules are left out so that they cannot upset an exact comparison.
  std::vector<core::log::Record> settings_records() {
    std::vector<core::log::Record> out;
    for (auto& record : logs.records())
      if (record.target == kModule) out.push_back(record);
    return out;
  }

  // Declared first and so destroyed last, after the fixture has let go of the store whose database
  // lies in this folder.
  TempFolder folder;
  LogCapture logs;
  std::shared_ptr<SettingsState> state;
};

TEST_F(SettingsStoreTest, FreshDatabaseGivesEveryDefault) {
  // Drops what was logged while opening, since the list below has to match exactly.
  logs.clear();
  EXPECT_EQ(load_pet_size_preset(*state), PetSizePreset::standard);
  EXPECT_EQ(load_pet_click_mode(*state), PetClickMode::quick_single);
  EXPECT_EQ(load_pet_skin(*state), PetSkin::xiaoya);
  EXPECT_EQ(load_capture_settings(*state), CaptureSettings{});
  EXPECT_EQ(load_workbench_appearance(*state), WorkbenchAppearance{});
  // Three records for five loads: pet size and click mode take their defaults without a word, the
  // others note it at debug level in the order of loading.
  const std::vector<core::log::Record> expected = {
      {Level::debug, std::string(kModule), "target:pet_skin;action:load;status:default"},
      {Level::debug, std::string(kModule), "target:capture_settings;action:load;status:default"},
      {Level::debug, std::string(kModule), "target:appearance;action:load;status:default"},
  };
  EXPECT_EQ(settings_records(), expected);
}

TEST_F(SettingsStoreTest, SavedNamesAndRecordsReadBack) {
  // The names and the capture flag saved here differ from the defaults, so a load that silently
  // fell back would fail the checks below.
  ASSERT_TRUE(save_pet_size_preset(*state, PetSizePreset::large));
  ASSERT_TRUE(save_pet_click_mode(*state, PetClickMode::double_click));
  ASSERT_TRUE(save_pet_skin(*state, PetSkin::porcelain));
  ASSERT_TRUE(store_capture_settings(*state, CaptureSettings{false}));
  // An opacity of 50 and a scale of 150 lie at the edge of what is accepted; 49 and 155 are
  // refused in a later test.
  const WorkbenchAppearance appearance{"dark", 50, 150, "large", true};
  ASSERT_TRUE(store_workbench_appearance(*state, appearance));

  // The text itself is compared, so renaming a JSON key, reordering the keys or adding a space
  // shows up here.
  EXPECT_EQ(row("pet_size_setting", "preset"), "large");
  EXPECT_EQ(row("capture_settings", "value"), R"({"keepWindowsVisible":false})");
  EXPECT_EQ(row("workbench_appearance", "value"),
            R"({"theme":"dark","opacity":50,"scale":150,"cornerStyle":"large","reduceMotion":true})");

  // Gives up the first store before the second open, so the values must come from the file and not
  // from memory.
  state.reset();
  auto reopened = open_settings_store(folder.database());
  ASSERT_TRUE(reopened);
  auto& s = **reopened;
  EXPECT_EQ(load_pet_size_preset(s), PetSizePreset::large);
  EXPECT_EQ(load_pet_click_mode(s), PetClickMode::double_click);
  EXPECT_EQ(load_pet_skin(s), PetSkin::porcelain);
  EXPECT_EQ(load_capture_settings(s), CaptureSettings{false});
  EXPECT_EQ(load_workbench_appearance(s), appearance);
}

// Names are matched by letter case, which makes "Standard" as unknown as "huge". A load must not
// repair the row: the odd value is still there afterwards.
TEST_F(SettingsStoreTest, UnknownStoredNamesFallBackWithARecordAndStayStored) {
  struct Case {
    const char* table;
    const char* column;
    const char* stored;
    // Returns the name of the loaded value, which lets three different enum types share one table.
    std::function<std::string()> load;
    const char* fallback;
    const char* record;
  };
  auto& s = *state;
  const Case cases[] = {
      {"pet_size_setting", "preset", "Standard",
       [&] { return std::string(pet_size_preset_name(*load_pet_size_preset(s))); }, "standard",
       "target:pet_size;action:load;status:error;code:invalid_saved_preset;fallback:standard"},
      {"pet_size_setting", "preset", "huge",
       [&] { return std::string(pet_size_preset_name(*load_pet_size_preset(s))); }, "standard",
       "target:pet_size;action:load;status:error;code:invalid_saved_preset;fallback:standard"},
      {"pet_click_mode_setting", "mode", "single",
       [&] { return std::string(pet_click_mode_name(*load_pet_click_mode(s))); }, "quick_single",
       "target:pet_click_mode;action:load;status:error;code:invalid_saved_mode;fallback:quick_single"},
      {"pet_skin_setting", "skin_id", "Porcelain",
       [&] { return std::string(pet_skin_name(*load_pet_skin(s))); }, "xiaoya",
       "target:pet_skin;action:load;status:error;code:invalid_saved_value;fallback:xiaoya"},
  };
  // The skin case has to stay last. Every round clears the log, and the check after the loop reads
  // what the final round left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // REPLACE, because the first two cases write the same row.
    exec(std::string("INSERT OR REPLACE INTO ") + c.table + "(singleton_id, " + c.column + ") VALUES (1, '" +
         c.stored + "')");
    logs.clear();
    EXPECT_EQ(c.load(), c.fallback);
    ASSERT_FALSE(settings_records().empty());
    // Looks at the first record alone, as the skin load adds a second one.
    EXPECT_EQ(settings_records().front(), (core::log::Record{Level::error, std::string(kModule), c.record}));
    EXPECT_EQ(row(c.table, c.column), c.stored);
  }
  // The skin also notes that it uses its default, after the error.
  EXPECT_EQ(settings_records().back().message, "target:pet_skin;action:load;status:default");
}

TEST_F(SettingsStoreTest, InvalidStoredRecordsGiveTheWholeDefault) {
  // In order: no fields, an unknown key, a repeated key, opacity above 100, two scales above 150,
  // a fraction (60.0) where a whole number is required, opacity far above its limit, text after
  // the object, and a theme in the wrong letter case. One bad field is enough to discard the good
  // ones beside it.
  const char* appearances[] = {
      "{}",
      R"({"theme":"dark","opacity":60,"scale":100,"cornerStyle":"soft","reduceMotion":false,"extra":1})",
      R"({"theme":"dark","opacity":60,"opacity":70,"scale":100,"cornerStyle":"soft","reduceMotion":false})",
      R"({"theme":"dark","opacity":101,"scale":100,"cornerStyle":"soft","reduceMotion":false})",
      R"({"theme":"dark","opacity":60,"scale":152,"cornerStyle":"soft","reduceMotion":false})",
      R"({"theme":"dark","opacity":60,"scale":160,"cornerStyle":"soft","reduceMotion":false})",
      R"({"theme":"dark","opacity":60.0,"scale":100,"cornerStyle":"soft","reduceMotion":false})",
      R"({"theme":"dark","opacity":300,"scale":100,"cornerStyle":"soft","reduceMotion":false})",
      R"({"theme":"dark","opacity":60,"scale":100,"cornerStyle":"soft","reduceMotion":false} x)",
      R"({"theme":"Dark","opacity":60,"scale":100,"cornerStyle":"soft","reduceMotion":false})",
  };
  for (const char* stored : appearances) {
    SCOPED_TRACE(stored);
    SQLite::Database other(folder.database().string(), SQLite::OPEN_READWRITE);
    // The text is bound, so its quotes reach the row unchanged. No transaction is open, so the
    // insert is committed before the load reads.
    SQLite::Statement insert(
        other, "INSERT OR REPLACE INTO workbench_appearance(singleton_id, value) VALUES (1, ?1)");
    insert.bind(1, stored);
    insert.exec();
    logs.clear();
    EXPECT_EQ(load_workbench_appearance(*state), WorkbenchAppearance{});
    const std::vector<core::log::Record> expected = {
        {Level::error, std::string(kModule),
         "target:appearance;action:load;status:error;code:invalid_saved_value;fallback:default"},
        {Level::debug, std::string(kModule), "target:appearance;action:load;status:default"},
    };
    EXPECT_EQ(settings_records(), expected);
    EXPECT_EQ(row("workbench_appearance", "value"), stored);
  }
  // A plain INSERT is enough, as no capture row exists yet in this test. The number 0 is refused,
  // because it is not a JSON boolean, and the default true comes back.
  exec(R"(INSERT INTO capture_settings(singleton_id, value) VALUES (1, '{"keepWindowsVisible":0}'))");
  EXPECT_EQ(load_capture_settings(*state), CaptureSettings{true});
  EXPECT_TRUE(logs.contains(Level::error, kModule,
                            "target:capture_settings;action:load;status:error;code:invalid_saved_value;"
                            "fallback:default"));
  // White space around the value is allowed.
  exec(R"(UPDATE capture_settings SET value = ' {"keepWindowsVisible" : false} ')");
  // False is not the default, so this value can only have come from the row.
  EXPECT_EQ(load_capture_settings(*state), CaptureSettings{false});
}

TEST_F(SettingsStoreTest, AppearanceOutsideItsRangesIsRefusedAndTheRowKept) {
  const WorkbenchAppearance good{"system", 75, 125, "medium", false};
  ASSERT_TRUE(store_workbench_appearance(*state, good));
  // A valid row is stored first, so that "unchanged" means a known text and not a missing row.
  const auto stored = row("workbench_appearance", "value");
  // Unknown theme, opacity 49 just below 50, scales 70, 155 and 101, unknown corner style. The 101
  // lies between the accepted 100 and 125, so being within the limits is not sufficient for a
  // scale.
  const WorkbenchAppearance invalid[] = {
      {"blue", 100, 100, "soft", false},  {"light", 49, 100, "soft", false},
      {"light", 100, 70, "soft", false},  {"light", 100, 155, "soft", false},
      {"light", 100, 101, "soft", false}, {"light", 100, 100, "round", false},
  };
  for (const auto& appearance : invalid) {
    EXPECT_EQ(store_workbench_appearance(*state, appearance).error().code(), "appearance_invalid");
  }
  EXPECT_EQ(row("workbench_appearance", "value"), stored);
  EXPECT_EQ(load_workbench_appearance(*state), good);
}

TEST_F(SettingsStoreTest, StrictReaderRefusesWhatTheStoreWouldRefuse) {
  EXPECT_TRUE(parse_workbench_appearance(
      R"({"reduceMotion":false,"theme":"light","cornerStyle":"soft","scale":100,"opacity":100})"))
      << "key order is free when reading";
  EXPECT_FALSE(
      parse_workbench_appearance(R"({"theme":"light","opacity":100,"scale":100,"cornerStyle":"soft"})"))
      << "reduceMotion is required";
  // A repeated key is refused instead of letting one of the two values win.
  EXPECT_FALSE(parse_capture_settings(R"({"keepWindowsVisible":true,"keepWindowsVisible":false})"));
  // Well-formed JSON, but not an object.
  EXPECT_FALSE(parse_capture_settings("null"));
}

TEST_F(SettingsStoreTest, BrokenLockAnswersEachRowsOwnCode) {
  // Both loads and saves go through this one lock, so breaking it once makes all ten calls fail.
  // The code still has to name the setting that was asked for.
  state->connection.poison_for_test();
  EXPECT_EQ(load_pet_size_preset(*state).error().code(), "pet_size_lock_failed");
  EXPECT_EQ(save_pet_size_preset(*state, PetSizePreset::small).error().code(), "pet_size_lock_failed");
  EXPECT_EQ(load_pet_click_mode(*state).error().code(), "pet_click_mode_lock_failed");
  EXPECT_EQ(save_pet_click_mode(*state, PetClickMode::double_click).error().code(),
            "pet_click_mode_lock_failed");
  EXPECT_EQ(load_pet_skin(*state).error().code(), "pet_skin_lock_failed");
  EXPECT_EQ(save_pet_skin(*state, PetSkin::porcelain).error().code(), "pet_skin_lock_failed");
  EXPECT_EQ(load_capture_settings(*state).error().code(), "capture_settings_lock_failed");
  EXPECT_EQ(store_capture_settings(*state, {}).error().code(), "capture_settings_lock_failed");
  EXPECT_EQ(load_workbench_appearance(*state).error().code(), "appearance_lock_failed");
  EXPECT_EQ(store_workbench_appearance(*state, {}).error().code(), "appearance_lock_failed");
}

TEST_F(SettingsStoreTest, FailingStatementsAnswerReadAndWriteCodes) {
  // Dropping the tables behind the open store makes the statements fail while the lock still
  // works, which tells these codes apart from the lock codes.
  exec(
      "DROP TABLE pet_size_setting; DROP TABLE pet_click_mode_setting; DROP TABLE pet_skin_setting; "
      "DROP TABLE capture_settings; DROP TABLE workbench_appearance;");
  EXPECT_EQ(load_pet_size_preset(*state).error().code(), "pet_size_read_failed");
  EXPECT_EQ(save_pet_size_preset(*state, PetSizePreset::small).error().code(), "pet_size_write_failed");
  EXPECT_EQ(load_pet_click_mode(*state).error().code(), "pet_click_mode_read_failed");
  EXPECT_EQ(save_pet_click_mode(*state, PetClickMode::double_click).error().code(),
            "pet_click_mode_write_failed");
  EXPECT_EQ(load_pet_skin(*state).error().code(), "pet_skin_read_failed");
  EXPECT_EQ(save_pet_skin(*state, PetSkin::porcelain).error().code(), "pet_skin_write_failed");
  EXPECT_EQ(load_capture_settings(*state).error().code(), "capture_settings_read_failed");
  EXPECT_EQ(store_capture_settings(*state, {}).error().code(), "capture_settings_write_failed");
  EXPECT_EQ(load_workbench_appearance(*state).error().code(), "appearance_read_failed");
  // The default appearance passes the range check, so this save gets as far as the statement.
  EXPECT_EQ(store_workbench_appearance(*state, {}).error().code(), "appearance_write_failed");
}

TEST(SettingsStoreOpenTest, RetiredTableIsDroppedOnOpen) {
  TempFolder folder;
  {
    // Closed at the end of the block, before the store opens the file. The columns do not matter
    // here, as a table is dropped by name.
    SQLite::Database db(folder.database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE translation_settings (x)");
  }
  ASSERT_TRUE(open_settings_store(folder.database()));
  SQLite::Database db(folder.database().string(), SQLite::OPEN_READONLY);
  EXPECT_FALSE(db.tableExists("translation_settings"));
  // Shows that the open went on to create its own tables after the drop.
  EXPECT_TRUE(db.tableExists("local_ocr_preference"));
}

// SQLite keeps tables and indexes in one namespace, so an index that bears a table's name makes
// creating that table fail.
TEST(SettingsStoreOpenTest, TablesThatCannotBeCreatedAnswerTheirCodes) {
  struct Case {
    const char* blocker;
    const char* code;  // nullptr: the SQLite text
  };
  const Case cases[] = {
      {"CREATE INDEX pet_skin_setting ON blocker(a)", "pet_skin_init_failed"},
      {"CREATE INDEX local_ocr_preference ON blocker(a)", "local_ocr_preference_init_failed"},
      {"CREATE INDEX capture_settings ON blocker(a)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    // A folder for each case, because the blocking index stays in its file.
    TempFolder folder;
    {
      SQLite::Database db(folder.database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec("CREATE TABLE blocker(a)");
      db.exec(c.blocker);
    }
    auto opened = open_settings_store(folder.database());
    ASSERT_FALSE(opened);
    if (c.code) {
      EXPECT_EQ(opened.error().code(), c.code);
    } else {
      // For this table code() carries SQLite's own message, so just a fragment of it is compared.
      EXPECT_NE(opened.error().code().find("already an index"), std::string::npos) << opened.error().code();
    }
  }
}

TEST(SettingsStoreOpenTest, MissingFolderAnswersTheSqliteText) {
  TempFolder folder;
  // SQLite can create a database file but not the folder around it, so the open fails.
  auto opened = open_settings_store(folder.path() / "missing" / "launcher.sqlite3");
  ASSERT_FALSE(opened);
  // The wording belongs to SQLite; what counts is that some text arrives.
  EXPECT_FALSE(opened.error().code().empty());
}

}  // namespace
}  // namespace tavolet::settings
