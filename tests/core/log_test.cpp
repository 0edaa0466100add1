/*
 * Checks logging from the name of a target to the bytes in the log file. A record is built by
 * chaining pairs onto a level function, and then reaches either a LogCapture, which keeps it in
 * memory for comparison, or the configured file, which takes only what the standard filter admits.
 * The sink is shared by the whole process, so captures are scoped and the file fixture closes the
 * log after every test. The file tests then cover the size limit, continuing an existing file and
 * failure to open.
 */
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavolet::core::log {
namespace {

using ::testing::ElementsAre;

// Names are placed under the root module unless they already start there, so
// "tavolet_lib::settings" is not prefixed twice. Target::named skips the prefix altogether.
TEST(LogTargetTest, ModuleNamesBecomePathsUnderTheRootModule) {
  EXPECT_EQ(Target().path(), "tavolet_lib");
  EXPECT_EQ(Target("").path(), "tavolet_lib");
  EXPECT_EQ(Target("capture").path(), "tavolet_lib::capture");
  EXPECT_EQ(Target("local_ocr::engine").path(), "tavolet_lib::local_ocr::engine");
  EXPECT_EQ(Target("tavolet_lib::settings").path(), "tavolet_lib::settings");
  EXPECT_EQ(Target("tavolet_lib").path(), "tavolet_lib");
  EXPECT_EQ(Target::named("capture_shortcut").path(), "capture_shortcut");
}

TEST(LogFilterTest, BaseLevelIsWarnWithInfoForTheListedTargets) {
  struct Case {
    Level level;
    std::string target;
    bool admitted;
  };
  // A listed target covers itself and its children, matched by whole path segments:
  // "capture::pool" inherits info from "capture", while "capture_pool" merely shares its first
  // letters and stays at warn. The same goes for "capture_shortcut", which is listed without the
  // root and so is not admitted at info beneath it.
  const std::vector<Case> cases = {
      {Level::error, "tavolet_lib", true},
      {Level::warn, "tavolet_lib", true},
      {Level::info, "tavolet_lib", false},
      {Level::info, "tavolet_lib::quick_ai", false},
      {Level::warn, "tavolet_lib::quick_ai", true},
      {Level::info, "tavolet_lib::capture", true},
      {Level::debug, "tavolet_lib::capture", false},
      {Level::info, "tavolet_lib::capture::pool", true},
      {Level::info, "tavolet_lib::capture_pool", false},
      {Level::info, "tavolet_lib::windowing", true},
      {Level::info, "tavolet_lib::settings", true},
      {Level::info, "tavolet_lib::settingsx", false},
      {Level::info, "tavolet_lib::pet_surface", true},
      {Level::info, "capture_shortcut", true},
      {Level::debug, "capture_shortcut", false},
      {Level::info, "tavolet_lib::capture_shortcut", false},
      {Level::info, "ocr", false},
  };
  const LevelFilter filter = LevelFilter::standard();
  for (const auto& c : cases)
    EXPECT_EQ(filter.admits(c.level, c.target), c.admitted) << level_name(c.level) << " " << c.target;
}

TEST(LogLineTest, BuildsKeyValueRecordsInTheGivenOrder) {
  // Must exist before the first record is written. It also lets the debug record below through,
  // which the standard filter would drop.
  LogCapture capture;
  info("capture").kv("target", "capture").kv("action", "cleanup").kv("status", "already_clean");
  // An Error given as a value is written as its code and detail joined by a colon, here busy:x.
  error().kv("target", "updater").kv("action", "config").kv("status", "error").kv("code", Error("busy", "x"));
  debug("local_ocr::engine")
      .kv("target", "local_ocr")
      .kv("action", "load")
      .kv("elapsed_ms", std::uint64_t{42});
  warn(Target::named(kCaptureShortcutTarget))
      .kv("target", "shortcut")
      .kv("action", "dispatch")
      .kv("status", "unmatched")
      .kv("recording_suspended", false)
      .kv("count", -3);
  // A repeated key stays where the caller put it.
  info("local_translation").kv("target", "local_translation").kv("status", "success").kv("target", "zh");
  // Free text becomes the whole message, with no key in front.
  warn("local_ocr::engine").text("[ocr] model loaded");

  // ElementsAre demands exactly these records in this order, so a record that is lost, doubled or
  // split also fails.
  EXPECT_THAT(
      capture.records(),
      ElementsAre(
          Record{Level::info, "tavolet_lib::capture", "target:capture;action:cleanup;status:already_clean"},
          Record{Level::error, "tavolet_lib", "target:updater;action:config;status:error;code:busy:x"},
          Record{Level::debug, "tavolet_lib::local_ocr::engine",
                 "target:local_ocr;action:load;elapsed_ms:42"},
          Record{Level::warn, "capture_shortcut",
                 "target:shortcut;action:dispatch;status:unmatched;recording_suspended:false;count:-3"},
          Record{Level::info, "tavolet_lib::local_translation",
                 "target:local_translation;status:success;target:zh"},
          Record{Level::warn, "tavolet_lib::local_ocr::engine", "[ocr] model loaded"}));
}

TEST(LogLineTest, SecretsAndLineBreaksNeverReachARecord) {
  LogCapture capture;
  // Redaction goes by the key, not the value, and "Password" shows that a capital letter does not
  // get past it. The key itself is kept as the caller wrote it.
  error("client_account")
      .kv("target", "session")
      .kv("access_token", "abc123")
      .kv("Password", "hunter2")
      .kv("api_key", std::string("sk-1"))
      .kv("detail", "first\nforged line\r");
  ASSERT_EQ(capture.records().size(), 1u);
  const std::string message = capture.records()[0].message;
  // The doubled backslashes stand for a visible \n and \r in the message, so a value cannot begin
  // a line of its own in the log.
  EXPECT_EQ(message,
            "target:session;access_token:[redacted];Password:[redacted];api_key:[redacted];"
            "detail:first\\nforged line\\r");
}

TEST(LogLineTest, EnabledFollowsTheFilterUnlessACaptureListens) {
  EXPECT_FALSE(enabled(Level::info, Target()));
  EXPECT_FALSE(enabled(Level::debug, Target("capture")));
  EXPECT_TRUE(enabled(Level::info, Target("capture")));
  EXPECT_TRUE(enabled(Level::warn, Target("quick_ai")));
  {
    // While this object lives, every level asked for here is enabled. The check after the block
    // makes sure the filter applies again once it is destroyed.
    LogCapture capture;
    EXPECT_TRUE(enabled(Level::debug, Target()));
    debug().kv("target", "x");
    EXPECT_TRUE(capture.contains(Level::debug, "tavolet_lib", "target:x"));
  }
  EXPECT_FALSE(enabled(Level::debug, Target()));
}

TEST(LogFormatTest, LinesCarryUtcTimeTargetAndLevel) {
  // Another zone for the process must not change the stamp.
  const char* previous = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid after setenv changes the
  // variable.
  const std::string saved = previous == nullptr ? "" : previous;
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // This instant is 22:13:20 on 14 November in UTC but 06:13:20 on the 15th in Shanghai, so using
  // local time would change both the date and the hour.
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const std::string line = format_log_line({Level::info, "tavolet_lib::capture", "target:x"}, time);
  const std::string warning = format_log_line({Level::warn, "capture_shortcut", "m"}, time);
  // A variable that was unset has to be removed again: an empty TZ is not the same as none, as it
  // selects UTC.
  if (previous == nullptr)
    ::unsetenv("TZ");
  else
    ::setenv("TZ", saved.c_str(), 1);
  ::tzset();
  EXPECT_EQ(line, "[2023-11-14][22:13:20][tavolet_lib::capture][info] target:x");
  EXPECT_EQ(warning, "[2023-11-14][22:13:20][capture_shortcut][warning] m");
}

// Gives each test a fresh temporary folder and reads the log back from disk, so the tests judge
// what was really written.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and the folder's
    // name is known only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavolet-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // Closed before the folder is deleted, so that the shared log does not keep a file from this
    // test open into the next one.
    close_log_file();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // SetUp does not create "logs"; configure_log_file has to make it when a test has not.
  std::filesystem::path file() const { return folder_ / "logs" / kLogFileName; }
  // A file that does not exist reads as empty text, not as an error.
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream text(contents());
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }
  // Writes the numbers from `from` up to but not including `to`. It uses warn because quick_ai is
  // not admitted at info.
  static void write_numbered(int from, int to) {
    for (int i = from; i < to; ++i) warn("quick_ai").kv("target", "quick_ai").kv("action", "test").kv("n", i);
  }
  std::filesystem::path folder_;
};

TEST_F(LogFileTest, WritesOnlyAdmittedRecordsAsStampedLines) {
  ASSERT_TRUE(configure_log_file(folder_ / "logs"));
  info().kv("target", "application").kv("action", "setup").kv("status", "success");  // dropped: root at info
  info("windowing").kv("target", "capture").kv("action", "startup_prewarm").kv("status", "scheduled");
  error().kv("target", "pet_window").kv("action", "startup_show").kv("status", "error");
  // Read while the log is still open, so a record must be in the file by the time its statement
  // ends.
  const auto written = lines();
  ASSERT_EQ(written.size(), 2u) << contents();
  EXPECT_THAT(written[0],
              ::testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\])"
                                      R"(\[tavolet_lib::windowing\]\[info\] )"
                                      R"(target:capture;action:startup_prewarm;status:scheduled)"));
  EXPECT_THAT(written[1],
              ::testing::EndsWith("[tavolet_lib][error] target:pet_window;action:startup_show;status:error"));
  close_log_file();
  // Writing after the close must be harmless and must leave the file as it was.
  error().kv("target", "after_close");
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(LogFileTest, KeepsTheMostRecentWholeLinesWithinTheLimit) {
  ASSERT_TRUE(configure_log_file(folder_ / "logs"));
  // Has to be enough to overflow the limit; otherwise nothing is trimmed and the check for a full
  // file fails.
  constexpr int kRecords = 2000;
  write_numbered(0, kRecords);
  const std::string text = contents();
  ASSERT_LE(text.size(), kLogFileLimit);
  const auto kept = lines();
  ASSERT_FALSE(kept.empty());
  // Full to within one line, starting at a line, newest last, nothing missing in between.
  EXPECT_GT(text.size() + kept.front().size() + 1, kLogFileLimit);
  // The bracket opens a line's time stamp, so trimming removed whole lines from the front.
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), '\n');
  // Works out the number the oldest kept line should have. If 1200 of the 2000 lines were left,
  // the first would end in ;n:800 and the last in ;n:1999.
  const int first = kRecords - static_cast<int>(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    ASSERT_THAT(kept[i], ::testing::EndsWith(";n:" + std::to_string(first + static_cast<int>(i)))) << i;
}

TEST_F(LogFileTest, AnEarlierRunsFileIsContinuedAndTrimmed) {
  std::filesystem::create_directories(file().parent_path());
  {
    // The inner block closes the stream, so the old content is on disk before the log opens the
    // same file.
    std::ofstream old(file(), std::ios::binary);
    for (int i = 0; i < 3000; ++i) old << "old line " << i << "\n";
    old << "torn line without end";
  }
  ASSERT_TRUE(configure_log_file(folder_ / "logs"));
  write_numbered(0, 1);
  const auto kept = lines();
  ASSERT_LE(contents().size(), kLogFileLimit);
  ASSERT_GE(kept.size(), 3u);
  EXPECT_THAT(kept.front(), ::testing::StartsWith("old line "));  // a whole line, not a cut one
  // Counting from the end shows that the unfinished line was given its own line break; without one
  // the new record would be glued to it and these positions would shift.
  EXPECT_EQ(kept[kept.size() - 3], "old line 2999");
  EXPECT_EQ(kept[kept.size() - 2], "torn line without end");
  EXPECT_THAT(kept.back(), ::testing::EndsWith(";n:0"));
}

TEST_F(LogFileTest, ARecordLargerThanTheFileIsCutToFit) {
  ASSERT_TRUE(configure_log_file(folder_ / "logs"));
  write_numbered(0, 3);
  // The value alone is as long as the limit, so with its stamp and target the line cannot fit,
  // even in an empty file.
  error().kv("target", "big").kv("detail", std::string(kLogFileLimit, 'x'));
  const std::string with_big = contents();
  // The record is cut at its tail to fill the file exactly, and the three earlier lines are gone.
  // Stamp, target and first key survive.
  EXPECT_EQ(with_big.size(), kLogFileLimit);
  ASSERT_EQ(lines().size(), 1u);
  const std::string cut = lines()[0];
  EXPECT_NE(cut.find("[tavolet_lib][error] target:big;detail:xxx"), std::string::npos);
  EXPECT_TRUE(cut.ends_with("xxxxxxxx"));
  write_numbered(3, 4);
  ASSERT_LE(contents().size(), kLogFileLimit);
  const auto kept = lines();
  ASSERT_EQ(kept.size(), 1u);  // the cut record had to go to make room for the next one
  EXPECT_THAT(kept[0], ::testing::EndsWith(";n:3"));
}

TEST_F(LogFileTest, AFolderThatCannotBeMadeIsAnError) {
  // The temporary stream closes at the end of the statement, leaving a regular file. No folder can
  // be created beneath one, whatever rights the process has.
  std::ofstream(folder_ / "plain-file") << "x";
  const auto result = configure_log_file(folder_ / "plain-file" / "logs");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "log_file_open_failed");
}

}  // namespace
}  // namespace tavolet::core::log
