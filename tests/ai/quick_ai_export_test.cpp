/*
 * Covers the export of a conversation from its parts to the whole job: proposing a file name,
 * settling the extension of the chosen path, composing the document and writing it. The job tests
 * use a database in a temporary folder and replace the save dialog with a callback that answers at
 * once. They also pin down the order of the job's checks, the flag that admits one export at a
 * time, and the rule that a refused export leaves the target as it was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/quick_ai_export.h"
#include "ai/quick_ai_fixture.h"

namespace tavolet::ai {
namespace {

// Binary mode keeps line endings as they are, so contents can be compared byte for byte.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(QuickAiExportName, ProposesASafeFileNameFromTheTitle) {
  struct Case {
    std::string title;
    std::string format;
    std::string name;
  };
  // Replacement works by character, not by byte: the fourth title has six forbidden signs and
  // three control characters, the last of them two bytes long, and gives nine underscores. Dots
  // and spaces at the end are dropped, and 80 characters are cut to 60.
  const Case cases[] = {
      {"a/b:c?", "txt", "duRU-a_b_c_.txt"},
      {"report. . .", "md", "duRU-report.md"},
      {" . .", "txt", "duRU-.txt"},
      {"<>\"\\|*\x01\x7f\xc2\x85", "md", "duRU-_________.md"},
      {std::string(80, 'x'), "txt", "duRU-" + std::string(60, 'x') + ".txt"},
      {"周会纪要", "md", "duRU-周会纪要.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(quick_ai_export_file_name(c.title, c.format), c.name) << c.title;
}

TEST(QuickAiExportName, ChosenPathGetsOrKeepsTheFormatsExtension) {
  struct Case {
    std::string chosen;
    std::string format;
    std::string expected;  // the path, or the code
  };
  // The extension is matched without regard to case and kept as typed. A missing one is appended,
  // but the other format's extension is refused, not replaced.
  const Case cases[] = {
      {"/d/notes.TXT", "txt", "/d/notes.TXT"},
      {"/d/notes", "txt", "/d/notes.txt"},
      {"/d/notes.md", "txt", "quick_ai_export_path_invalid"},
      {"/d/notes.txt", "md", "quick_ai_export_path_invalid"},
      {"/d/notes.Md", "md", "/d/notes.Md"},
  };
  for (const auto& c : cases) {
    auto target = quick_ai_export_target(c.chosen, c.format);
    EXPECT_EQ(target ? target->string() : target.error().text(), c.expected) << c.chosen;
  }
}

TEST(QuickAiExportDocument, ComposesBothFormats) {
  // The flag at the end of a turn adds the screenshot line above the question. In the text format
  // the answer's markup is flattened, so the bold marks go while the list keeps its dashes.
  const std::vector<ExportTurn> turns = {{"看图", "**粗体**答案", true}, {"第二问", "- a\n- b", false}};
  auto md = compose_quick_ai_export("标题", turns, "md");
  ASSERT_TRUE(md);
  EXPECT_EQ(
      *md,
      "# 标题\n\n## 用户\n[截图]\n看图\n\n## AI\n**粗体**答案\n\n## 用户\n第二问\n\n## AI\n- a\n- b\n\n");
  auto txt = compose_quick_ai_export("标题", turns, "txt");
  ASSERT_TRUE(txt);
  EXPECT_EQ(*txt, "标题\n\n用户\n[截图]\n看图\n\nAI\n粗体答案\n\n用户\n第二问\n\nAI\n- a\n- b\n\n");
  EXPECT_EQ(*compose_quick_ai_export("空", {}, "txt"), "空\n\n");
}

class QuickAiExportTest : public testing::QuickAiFixture {
 protected:
  // A dialog that answers the given path (or nothing) and records what it was asked.
  SaveDialog answering(std::optional<std::filesystem::path> path) {
    // The path is captured by value, but the requests go into the fixture's own list, so the
    // callback must not outlive the fixture.
    return [this, path](const SaveDialogRequest& request) -> std::optional<SaveDialogChoice> {
      asked.push_back(request);
      if (!path) return std::nullopt;
      return SaveDialogChoice{path};
    };
  }
  std::vector<SaveDialogRequest> asked;
};

TEST_F(QuickAiExportTest, WritesTheChosenFileAndReplacesAnOldOne) {
  raw().exec("UPDATE quick_ai_conversations SET title = 'a/b:c?' WHERE id = 1");
  add_turn(1, "问题", "回答");
  const auto target = folder.path() / "out.txt";
  std::ofstream(target) << "older and longer content";

  auto saved = export_quick_ai_conversation_job(*state, "launcher", 1, "txt", answering(target));
  ASSERT_TRUE(saved) << saved.error().text();
  // The outer result tells whether the job failed, the inner one whether a file was written; a
  // cancelled dialog gives false.
  EXPECT_TRUE(*saved);
  EXPECT_EQ(read_file(target), "a/b:c?\n\n用户\n问题\n\nAI\n回答\n\n");
  ASSERT_EQ(asked.size(), 1u);
  // The title is cleaned for the file name alone; the document above still has it unchanged.
  EXPECT_EQ(asked[0].proposed_name, "duRU-a_b_c_.txt");
  EXPECT_EQ(asked[0].filter_name, "会话文本");
  EXPECT_EQ(asked[0].extensions, std::vector<std::string>{"txt"});
  EXPECT_EQ(asked[0].parent_label, "launcher");
  EXPECT_FALSE(state->export_running.load());
}

TEST_F(QuickAiExportTest, RefusalsLeaveAnExistingTargetByteForByte) {
  const auto target = folder.path() / "keep.md";
  const std::string original = "original \r\n bytes";
  std::ofstream(target, std::ios::binary) << original;
  // One transaction for all the inserts saves a commit for each of the 4097 turns.
  raw().exec("BEGIN");
  for (int i = 0; i < 4097; ++i) add_turn(1, "q", "a");
  raw().exec("COMMIT");

  struct Case {
    const char* name;
    std::int64_t id;
    std::string format;
    std::filesystem::path chosen;
    std::string code;
  };
  // In the second row both the format and the id are wrong, and the format's code wins. "TXT" also
  // shows that the format itself must be in lower case.
  const Case cases[] = {
      {"too many turns", 1, "md", target, "quick_ai_export_too_large"},
      {"format checked before the id", 999, "TXT", target, "quick_ai_export_format_invalid"},
      {"unknown id", 999, "md", target, "quick_ai_conversation_not_found"},
      {"another extension", 2, "txt", target, "quick_ai_export_path_invalid"},
  };
  // It has no turns, so its export passes the size check and reaches the dialog, where the path is
  // refused.
  add_conversation("empty", 1);  // id 2
  for (const auto& c : cases) {
    auto saved = export_quick_ai_conversation_job(*state, "launcher", c.id, c.format, answering(c.chosen));
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().text(), c.code) << c.name;
    EXPECT_EQ(read_file(target), original) << c.name;
  }
  EXPECT_EQ(asked.size(), 1u) << "only the path refusal got as far as the dialog";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2)
      << "no temporary file is left beside the database and the target";
}

TEST_F(QuickAiExportTest, CancelledDialogAnswersFalseAndASecondExportWaitsItsTurn) {
  // Starts a second export on the same thread while the first waits in its dialog. The second must
  // be refused at once, because waiting here would never end.
  SaveDialog nested = [this](const SaveDialogRequest&) -> std::optional<SaveDialogChoice> {
    auto second = export_quick_ai_conversation_job(*state, "launcher", 1, "md", answering(std::nullopt));
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().text(), "quick_ai_export_busy");
    }
    EXPECT_TRUE(state->store.lock()) << "the store is free while the dialog is open";
    return std::nullopt;
  };
  auto saved = export_quick_ai_conversation_job(*state, "launcher", 1, "md", nested);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  // The flag is released after a cancelled dialog too; otherwise later exports would be answered
  // as busy.
  EXPECT_FALSE(state->export_running.load());
}

}  // namespace
}  // namespace tavolet::ai
