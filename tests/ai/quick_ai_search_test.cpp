/*
 * Checks the search over stored conversations: which queries are accepted, what matches, in which
 * order results come and how the list is cut. Rows are written through the fixture's second
 * connection, and the search reads them through the state's own store. Results come newest first.
 */
#include <gtest/gtest.h>

#include "ai/quick_ai_conversation.h"
#include "ai/quick_ai_fixture.h"

namespace tavolet::ai {
namespace {

class QuickAiSearchTest : public testing::QuickAiFixture {
 protected:
  std::vector<std::int64_t> ids(const QuickAiSearchResult& result) {
    std::vector<std::int64_t> out;
    for (const auto& s : result.sessions) out.push_back(s.id);
    return out;
  }
};

TEST_F(QuickAiSearchTest, QueryLengthIsCountedInCharactersBeforeTrimming) {
  struct Case {
    std::string query;
    bool accepted;
  };
  // 200 of these characters are 600 bytes, so a limit counted in bytes would refuse them. The
  // added space makes 201 characters and is refused although trimming would bring it back to 200.
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "字";
  const Case cases[] = {
      {two_hundred, true},
      {two_hundred + "字", false},
      {two_hundred + " ", false},
  };
  for (const auto& c : cases) {
    auto result = search_quick_ai_conversations(*state, c.query);
    EXPECT_EQ(result.has_value(), c.accepted) << c.query.size();
    if (!result) {
      EXPECT_EQ(result.error().text(), "quick_ai_search_invalid");
    }
  }
}

TEST_F(QuickAiSearchTest, MatchesTitlesAndTurnsIgnoringAsciiCaseOncePerConversation) {
  raw().exec("UPDATE quick_ai_conversations SET updated_at = 1");
  const auto by_title = add_conversation("abc notes", 300);
  const auto by_turns = add_conversation("other", 200);
  add_turn(by_turns, "tell me about ABC", "Abc is ...");
  add_turn(by_turns, "and abc again", "x");
  add_conversation("unrelated", 400);
  const auto tie = add_conversation("ABC tie", 300);

  auto result = search_quick_ai_conversations(*state, "  ABC ");
  ASSERT_TRUE(result);
  // Two conversations share the time 300 and the higher id goes first. The one matched by two
  // turns appears once, and the newest of all, at 400, is left out because nothing in it matches.
  EXPECT_EQ(ids(*result), (std::vector<std::int64_t>{tie, by_title, by_turns}));
  EXPECT_FALSE(result->truncated);

  auto cjk = search_quick_ai_conversations(*state, "Ä");
  ASSERT_TRUE(cjk);
  EXPECT_TRUE(cjk->sessions.empty()) << "lower() folds ASCII only, and nothing holds Ä";
}

TEST_F(QuickAiSearchTest, ReturnsAtMostTwoHundredAndSaysWhenMoreMatched) {
  // The default conversation plus 199 more makes 200; one more makes 201.
  for (int i = 0; i < 199; ++i) add_conversation("c" + std::to_string(i), 1000 + i);
  // Both rounds use the same database: the first sees exactly 200 rows, the second 201. The list
  // has 200 entries either way, so only the flag tells a full list from a cut one.
  for (auto [extra, truncated] : {std::pair{0, false}, std::pair{1, true}}) {
    if (extra) add_conversation("last", 5000);
    auto blank = search_quick_ai_conversations(*state, "   ");  // a blank query matches everything
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->sessions.size(), 200u);
    EXPECT_EQ(blank->truncated, truncated);
  }
}

TEST_F(QuickAiSearchTest, BrokenStoreLockAnswersTheStateCode) {
  state->store.poison_for_test();
  auto result = search_quick_ai_conversations(*state, "a");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "quick_ai_state_lock_failed");
}

}  // namespace
}  // namespace tavolet::ai
