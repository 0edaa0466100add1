// Choosing files (from the page or the dialog) and the drag gesture's stored setting.
#include <SQLiteCpp/Database.h>

#include "conversion/file_selection.h"
#include "conversion/gesture_setting.h"
#include "platform/fake/fake_open_files_dialog.h"
#include "platform/fake/fake_ui_thread.h"
#include "conversion/tests_catalog.h"
#include "conversion_fixture.h"

namespace tavolet::conversion {
namespace {

using namespace testing;

using Chosen = std::optional<std::vector<platform::ChosenFile>>;

AskForFiles answering(Chosen chosen, int* asked = nullptr) {
  return [chosen, asked]() -> core::Result<Chosen> {
    if (asked) ++*asked;
    return chosen;
  };
}

TEST(FileSelection, StoresTheCheckedFilesAndClearsTheLastStatus) {
  StateFixture f;
  const fs::path report = f.dir.path() / "report.PDF";
  write_bytes(report, "%PDF");
  (*f.state.job->lock())->last_status = json{{"kind", "complete"}};
  // The same path goes in twice and comes out twice: duplicates are kept, in order, and the name
  // keeps its extension's upper case.
  auto reply = select_conversion_files(f.state, std::vector<std::string>{report.string(), report.string()}, {});
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(*reply, (json::array({json{{"name", "report.PDF"}, {"path", report.string()}},
                                  json{{"name", "report.PDF"}, {"path", report.string()}}})));
  EXPECT_TRUE((*f.state.job->lock())->last_status.is_null());

  // 101 files are refused and the selection stays.
  auto refused = select_conversion_files(f.state, std::vector<std::string>(101, report.string()), {});
  EXPECT_EQ(refused.error().text(), "conversion_too_many_files");
  // The two entries are the pair stored by the first call, so the limit is checked before the
  // selection is replaced.
  EXPECT_EQ((*f.state.job->lock())->selected_files.size(), 2u);
  // An empty list clears it.
  EXPECT_EQ(*select_conversion_files(f.state, std::vector<std::string>{}, {}), json::array());
}

TEST(FileSelection, TheDialogsAnswersAndFailures) {
  StateFixture f;
  const fs::path photo = f.dir.path() / "photo.png";
  write_bytes(photo, "png");
  (*f.state.job->lock())->selected_files = {photo};
  (*f.state.job->lock())->last_status = json{{"kind", "complete"}};
  // Cancelled: the current selection, the last status untouched.
  auto cancelled = select_conversion_files(f.state, std::nullopt, answering(std::nullopt));
  ASSERT_TRUE(cancelled.has_value());
  // This name comes from the selection put into the job by hand above, since the cancelled dialog
  // supplied none.
  EXPECT_EQ((*cancelled)[0]["name"], "photo.png");
  EXPECT_EQ((*f.state.job->lock())->last_status["kind"], "complete");
  // Entries without a local path are dropped.
  std::vector<platform::ChosenFile> chosen{{std::nullopt}, {photo}};
  auto picked = select_conversion_files(f.state, std::nullopt, answering(chosen));
  ASSERT_TRUE(picked.has_value());
  // Two entries went in and the first has no path, so one is left.
  EXPECT_EQ(picked->size(), 1u);
  // The dialog task that delivers nothing.
  AskForFiles failing = []() -> core::Result<Chosen> { return core::fail("open_dialog_failed"); };
  // The dialog's own code, open_dialog_failed, does not reach the caller; the selection answers
  // with its code instead.
  EXPECT_EQ(select_conversion_files(f.state, std::nullopt, failing).error().text(), "conversion_file_selection_failed");
  // A busy slot shows no dialog.
  ASSERT_TRUE(claim_conversion_job(*f.state.job).has_value());
  int asked = 0;
  // The job was claimed just above, and the counter staying at 0 shows that the claim is looked at
  // before the callable is run.
  EXPECT_EQ(select_conversion_files(f.state, std::nullopt, answering(chosen, &asked)).error().text(),
            "conversion_busy");
  EXPECT_EQ(asked, 0);
}

TEST(FileSelection, TheBlockingDialogWaitFailsWhenTheDialogCannotOpen) {
  auto ui = std::make_shared<platform::fake::FakeUiThread>();
  auto dialog = std::make_shared<platform::fake::FakeOpenFilesDialog>(ui);
  dialog->failures().fail("open_files_dialog", "gtk_failed");
  // Showing the dialog blocks its caller until the UI thread has answered, so it runs on a second
  // thread while the test thread plays the UI loop. If both were one thread, nothing would run the
  // queued work and the wait would not end.
  std::thread pool([&] {
    auto answer = platform::show_open_files_dialog(*ui, dialog, {"launcher", std::string(kSelectionDialogTitle)});
    EXPECT_EQ(answer.error().text(), "open_dialog_failed");
  });
  // The loop does not know when the request arrives, so it pumps the queue 200 times with 5 ms
  // between, about a second in all.
  for (int i = 0; i < 200; ++i) {
    ui->run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread uses ui and dialog by reference, and destroying a std::thread that is still
  // joinable ends the program, so it is joined before either goes away.
  pool.join();
}

TEST(GestureSetting, IsStoredInItsOneRowAndReadBackAtStart) {
  test_support::TempDir dir;
  const fs::path database = dir.path() / "launcher.sqlite3";
  auto state = init_conversion_gesture_state(database);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(get_conversion_gesture_setting(**state));  // no row: enabled
  // The setter answers with the value now in force, hence the comparison with false rather than a
  // check for success.
  EXPECT_EQ(*set_conversion_gesture_setting(**state, false), false);
  EXPECT_FALSE(get_conversion_gesture_setting(**state));
  // A second state on the same file has no memory of the first, so the false it reports must have
  // come from disk.
  auto again = init_conversion_gesture_state(database);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(get_conversion_gesture_setting(**again));
  SQLite::Database check(database.string(), SQLite::OPEN_READWRITE);
  EXPECT_EQ(check.execAndGet("SELECT count(*) FROM conversion_gesture_setting").getInt(), 1);
  // A failed save keeps the value in force.
  check.exec("DROP TABLE conversion_gesture_setting");
  // The table was dropped through a separate connection, so this save has nowhere to go. The value
  // in memory must change only after the store has accepted it, or the next line would read true.
  EXPECT_EQ(set_conversion_gesture_setting(**again, true).error().text(), "conversion_gesture_store_failed");
  EXPECT_FALSE(get_conversion_gesture_setting(**again));
}

TEST(GestureSetting, AStoreThatCannotOpenAbortsStart) {
  test_support::TempDir dir;
  // SQLite cannot open a directory as a database, which makes the failure certain without touching
  // permissions.
  fs::create_directories(dir.path() / "launcher.sqlite3");  // a folder where the file should be
  EXPECT_EQ(init_conversion_gesture_state(dir.path() / "launcher.sqlite3").error().text(),
            "conversion_gesture_store_failed");
}

}  // namespace
}  // namespace tavolet::conversion
