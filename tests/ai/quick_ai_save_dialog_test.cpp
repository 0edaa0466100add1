/*
 * Runs the conversation export with the real save-dialog adapter between the export job and a fake
 * dialog. The job asks the adapter for a path, the adapter posts to the UI thread, and the
 * dialog's answer decides whether a file is written, the export counts as cancelled, or an error
 * code comes back. One test follows a chosen path to the file's content; the other goes through
 * the ways to end without a path.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/quick_ai_export.h"
#include "ai/quick_ai_fixture.h"
#include "ai/quick_ai_save_dialog.h"
#include "platform/fake/fake_save_file_dialog.h"
#include "platform/fake/fake_ui_thread.h"

namespace tavolet::ai {
namespace {

class QuickAiSaveDialogTest : public testing::QuickAiFixture {
 protected:
  void SetUp() override {
    QuickAiFixture::SetUp();
    // Posted work runs within the post, since these tests run no UI loop that would pick it up.
    ui->run_posts_at_once = true;
    // The title shows up twice in the expectations, as the heading of the export and in the
    // suggested file name.
    raw().exec("UPDATE quick_ai_conversations SET title = '周会' WHERE id = 1");
    add_turn(1, "问题", "回答");
  }
  core::Result<bool> run_export() {
    return export_quick_ai_conversation_job(*state, "launcher", 1, "md",
                                            make_quick_ai_save_dialog(ui, dialog));
  }

  std::shared_ptr<platform::fake::FakeUiThread> ui = std::make_shared<platform::fake::FakeUiThread>();
  // Refuses to open anywhere but on the UI thread.
  std::shared_ptr<platform::fake::FakeSaveFileDialog> dialog =
      std::make_shared<platform::fake::FakeSaveFileDialog>(ui);
};

TEST_F(QuickAiSaveDialogTest, TheChosenPathReceivesTheExport) {
  // The chosen name has no extension; the export adds the one of its format, so the file is read
  // back as notes.md.
  const auto chosen = folder.path() / "notes";
  dialog->answer_with(platform::SaveFileChoice{chosen});

  auto saved = run_export();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(*saved);
  std::ifstream in(folder.path() / "notes.md", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "# 周会\n\n## 用户\n问题\n\n## AI\n回答\n\n");

  const auto requests = dialog->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].parent_label, "launcher");
  EXPECT_EQ(requests[0].default_name, "duRU-周会.md");
  EXPECT_EQ(requests[0].title, "导出会话 - Tavolet");
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "会话文本");
  EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"md"});
}

TEST_F(QuickAiSaveDialogTest, AnswersWithoutAPathMapToWhatTheExportExpects) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // "saved", "cancelled" or the code
  };
  // An empty answer means dismissed, while a choice holding no path means a place that cannot be
  // written as a file. The UI-thread case has to stay last, because nothing in the loop undoes
  // become_ui_thread().
  const Case cases[] = {
      {"dismissed", [this] { dialog->answer_with(std::nullopt); }, "cancelled"},
      {"a location that is no local path",
       [this] { dialog->answer_with(platform::SaveFileChoice{std::nullopt}); },
       "quick_ai_export_path_invalid"},
      {"the dialog cannot open", [this] { dialog->failures().fail_once("open_save_dialog", "gtk_failed"); },
       "quick_ai_export_failed"},
      {"the loop is gone", [this] { ui->failures().fail_once("post", "ui_loop_ended"); },
       "quick_ai_export_failed"},
      {"the answer never comes", [this] { dialog->drop_answers(true); }, "quick_ai_export_failed"},
      // Waiting on the UI thread for the UI thread would never end.
      {"asked on the UI thread", [this] { ui->become_ui_thread(); }, "quick_ai_export_failed"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto saved = run_export();
    EXPECT_EQ(saved ? (*saved ? "saved" : "cancelled") : saved.error().text(), c.expected) << c.name;
    // The running mark must be gone after a failure too, not just after a normal end.
    EXPECT_FALSE(state->export_running.load()) << c.name;
    // Puts the dialog back to plain dismissal with answers delivered, so that one case's setup
    // does not reach into the next.
    dialog->answer_with(std::nullopt);
    dialog->drop_answers(false);
  }
  // The one entry is launcher.sqlite3; an exported or half-written file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1)
      << "nothing but the database was written";
}

}  // namespace
}  // namespace tavolet::ai
