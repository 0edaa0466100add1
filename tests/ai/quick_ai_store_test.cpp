/*
 * Checks what quick AI keeps between and during questions: the stored conversations with their one
 * selected row, and the in-memory request, staged picture, meeting text and launcher draft. Most
 * tests lay out rows through the second connection, call one operation on the state and then
 * compare both the database and the state's own selection. Selecting or deleting the current
 * conversation also ends the running request, so several tests begin one first. The pure helpers
 * for context size and white space are tested without a database, and the last test goes through
 * the command registry with its window check.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/quick_ai_commands.h"
#include "ai/quick_ai_conversation.h"
#include "ai/quick_ai_fixture.h"
#include "core/log.h"
#include "shell/command_registry.h"

namespace tavolet::ai {
namespace {

using testing::QuickAiFixture;

// The count is in units, not bytes: a CJK unit adds one character and three bytes each time.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Each size is the character total of one turn, split between prompt and answer; an odd size gives
// the answer the extra character.
std::vector<QuickAiTurnRecord> turns_of(std::initializer_list<std::size_t> sizes,
                                        const std::string& unit = "a") {
  std::vector<QuickAiTurnRecord> turns;
  for (auto size : sizes)
    turns.push_back({repeat(unit, size / 2), repeat(unit, size - size / 2), std::nullopt});
  return turns;
}

TEST(QuickAiContextWindow, KeepsTheLastSixTurnsWithinTwelveThousandCharacters) {
  struct Case {
    const char* name;
    std::vector<QuickAiTurnRecord> turns;
    QuickAiContextWindow expected;
  };
  // The expected pair is the index of the first turn kept and whether anything was dropped. For
  // 7000, 4000, 2000 the count runs from the end: 2000, then 6000, then 13000, which is over
  // 12000, so turns from index 1 stay. Exactly 12000 still fits.
  const Case cases[] = {
      {"no turns", {}, {0, false}},
      {"five short turns", turns_of({10, 10, 10, 10, 10}), {0, false}},
      {"eight short turns keep the last six", turns_of({10, 10, 10, 10, 10, 10, 10, 10}), {2, true}},
      {"13000 characters drop the oldest", turns_of({7000, 4000, 2000}), {1, true}},
      {"a long last turn is always kept", turns_of({10, 20000}), {1, true}},
      {"12000 CJK characters fit although they are 36000 bytes", turns_of({12000}, "字"), {0, false}},
      {"two turns of exactly 12000 together fit", turns_of({6000, 6000}, "字"), {0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_quick_ai_context(c.turns), c.expected) << c.name;
}

TEST(QuickAiText, CollapsesWhiteSpaceRunsIncludingUnicodeSpaces) {
  // U+3000 is the ideographic space and U+00A0 the no-break space; a check for ASCII white space
  // alone would keep both.
  EXPECT_EQ(collapse_white_space("  two\u3000 \t words  "), "two words");
  EXPECT_EQ(collapse_white_space("\n\u00a0 "), "");
}

class QuickAiStoreTest : public QuickAiFixture {};

TEST_F(QuickAiStoreTest, FirstStartCreatesOneSelectedDefaultConversation) {
  // A fresh database gives the default conversation id 1, and the tests below name it by that
  // number.
  EXPECT_EQ(selected(), 1);
  EXPECT_EQ(text("SELECT title FROM quick_ai_conversations WHERE id = 1"), "新对话");
  EXPECT_EQ(count("SELECT selected FROM quick_ai_conversations WHERE id = 1"), 1);
  reopen();  // a restart keeps the one conversation
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_conversations"), 1);
}

TEST_F(QuickAiStoreTest, StartWithoutSelectionPicksTheMostRecentlyUpdated) {
  // The default row must lose its selection and be older than the others. The row added last has
  // the highest id but not the latest time, so choosing by id would fail here.
  raw().exec("UPDATE quick_ai_conversations SET selected = 0, updated_at = 10");
  const auto newer = add_conversation("newer", 500);
  add_conversation("older", 100);
  reopen();
  EXPECT_EQ(selected(), newer);
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_conversations WHERE selected = 1"), 1);
  EXPECT_EQ(count("SELECT selected FROM quick_ai_conversations WHERE id = " + std::to_string(newer)), 1);
}

TEST_F(QuickAiStoreTest, NewConversationReusesAnEmptySelectedOneAndReplacesADeletedOne) {
  {
    // The guard lives only inside this block, because selected() further down takes the same lock.
    auto store = state->store.lock();
    ASSERT_TRUE(store);
    EXPECT_EQ(start_new_quick_ai_conversation(store->get()), 1);
    EXPECT_EQ(start_new_quick_ai_conversation(store->get()), 1);
  }
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_conversations"), 1);

  // One turn is enough to make the selected conversation count as used, so the next call has to
  // insert a row, which gets id 2.
  add_turn(1, "q", "a");
  {
    auto store = state->store.lock();
    EXPECT_EQ(start_new_quick_ai_conversation(store->get()), 2);
  }
  // The row goes behind the state's back: the store in memory still names 2 as selected. Reusing
  // it unchecked would leave a selection that points at nothing.
  raw().exec("DELETE FROM quick_ai_conversations WHERE id = 2");
  {
    auto store = state->store.lock();
    ASSERT_TRUE(start_new_quick_ai_conversation(store->get()));
  }
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_conversations"), 2)
      << "a new row stands in for the deleted one";
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_conversations WHERE selected = 1"), 1);
  // The new row's id is not assumed; what matters is that the database and the memory agree on it.
  EXPECT_EQ(count("SELECT id FROM quick_ai_conversations WHERE selected = 1"), selected());
}

TEST_F(QuickAiStoreTest, HistoryListsNewestFirstWithTheHigherIdOnTies) {
  raw().exec("UPDATE quick_ai_conversations SET updated_at = 50");
  const auto a = add_conversation("a", 100);
  const auto b = add_conversation("b", 100);
  auto history = list_quick_ai_conversations(*state);
  ASSERT_TRUE(history);
  // The dumped texts are compared, so the order of the sessions counts: b before a at the same
  // time 100, then the default at 50.
  EXPECT_EQ(quick_ai_history_json(*history).dump(),
            nlohmann::json({{"currentId", 1},
                            {"sessions",
                             {{{"id", b}, {"title", "b"}, {"updatedAt", 100}},
                              {{"id", a}, {"title", "a"}, {"updatedAt", 100}},
                              {{"id", 1}, {"title", "新对话"}, {"updatedAt", 50}}}}})
                .dump());
}

TEST_F(QuickAiStoreTest, RenameNormalisesTheTitleAndChecksItsLength) {
  struct Case {
    std::string title;
    std::string expected;  // the stored title, or the code
  };
  // Length is counted in characters after white space is collapsed: 60 characters of three bytes
  // each are 180 bytes and pass, 61 fail. A title of white space alone collapses to nothing and is
  // refused.
  const Case cases[] = {
      {"   two   words  ", "two words"},
      {repeat("题", 60), repeat("题", 60)},
      {repeat("题", 61), "quick_ai_title_invalid"},
      {" \t\n ", "quick_ai_title_invalid"},
  };
  for (const auto& c : cases) {
    auto renamed = rename_quick_ai_conversation(*state, 1, c.title);
    // On success the title is read back from the database, so the check covers what was stored and
    // not just the answer.
    EXPECT_EQ(
        renamed ? text("SELECT title FROM quick_ai_conversations WHERE id = 1") : renamed.error().text(),
        c.expected)
        << c.title;
  }
  auto missing = rename_quick_ai_conversation(*state, 99, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "quick_ai_conversation_not_found");
}

TEST_F(QuickAiStoreTest, DeletingMovesTheSelectionAndCascadesToTurns) {
  add_turn(1, "q1", "a1");
  const auto recent = add_conversation("recent", 900);
  const auto old = add_conversation("old", 100);

  // Another conversation: the running request and the selection stay.
  auto begun = begin_quick_ai_request(*state);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(delete_quick_ai_conversation(*state, old));
  EXPECT_EQ(selected(), 1);
  EXPECT_FALSE(begun->cancel.is_cancelled());

  // The selected one: the request ends, its turns go, the most recent remaining becomes selected.
  auto history = delete_quick_ai_conversation(*state, 1);
  ASSERT_TRUE(history);
  EXPECT_TRUE(begun->cancel.is_cancelled());
  EXPECT_EQ(history->current_id, recent);
  // No turn is deleted here by hand; the count falls to 0 because the turn went with its
  // conversation.
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_turns"), 0);

  // The last one: a new empty conversation takes its place.
  history = delete_quick_ai_conversation(*state, recent);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->sessions.size(), 1u);
  EXPECT_EQ(history->sessions[0].title, "新对话");
  EXPECT_EQ(history->current_id, history->sessions[0].id);

  auto missing = delete_quick_ai_conversation(*state, 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "quick_ai_conversation_not_found");
}

TEST_F(QuickAiStoreTest, SelectingAnUnknownIdStillEndsTheSessionInputs) {
  auto begun = begin_quick_ai_request(*state);
  ASSERT_TRUE(begun);
  {
    // The guard has to be gone before the select call below, which empties this same slot.
    auto image = state->staged_png.lock();
    **image = PngBytes{1, 2, 3};
  }
  auto selected_missing = select_quick_ai_conversation(*state, 77);
  ASSERT_FALSE(selected_missing);
  EXPECT_EQ(selected_missing.error().text(), "quick_ai_conversation_not_found");
  EXPECT_TRUE(begun->cancel.is_cancelled());
  EXPECT_EQ(is_quick_ai_request_active(*state), false);
  EXPECT_FALSE(state->staged_png.lock()->get().has_value());
  // The request and the picture are given up even though the lookup fails, but the selection must
  // not move to an id that has no row.
  EXPECT_EQ(selected(), 1);
}

TEST_F(QuickAiStoreTest, ConversationViewReportsTurnsTrimmingAndAttachments) {
  // Eight turns are two more than the context window keeps, so the view lists all eight and still
  // reports trimming. Only the first turn gets a preview.
  for (int i = 0; i < 8; ++i) add_turn(1, "q" + std::to_string(i), "a", i == 0);
  {
    auto image = state->staged_png.lock();
    **image = PngBytes{1};
  }
  auto view = get_quick_ai_conversation_view(*state);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["turns"].size(), 8u);
  // The fixture's preview is the bytes 89 50 4E 47, which are iVBORw== in base64; a turn without
  // one gives null rather than an empty address.
  EXPECT_EQ((*view)["turns"][0]["imagePreview"], "data:image/png;base64,iVBORw==");
  EXPECT_TRUE((*view)["turns"][1]["imagePreview"].is_null());
  EXPECT_EQ((*view)["contextTrimmed"], true);
  EXPECT_EQ((*view)["attachedImage"], true);
  EXPECT_TRUE((*view)["captureSendId"].is_null()) << "staged without the send flag";
  EXPECT_TRUE((*view)["attachedText"].is_null());

  state->capture_send_requested.store(true);
  // The send id is the attachment generation, given out once a picture is staged and the flag is
  // set. Storing 5 here makes the expected value plain.
  state->attachment_generation.store(5);
  {
    auto text = state->meeting_text.lock();
    **text = AttachedMeetingText{"周会", 1, "内容"};
  }
  view = get_quick_ai_conversation_view(*state);
  EXPECT_EQ((*view)["captureSendId"], 5);
  EXPECT_EQ((*view)["attachedText"], "周会");
}

TEST_F(QuickAiStoreTest, LauncherDraftIsHandedOutOnceWithinSixtySeconds) {
  // The fake clock steps just under and just over the limit. Each round ends with an empty slot,
  // whether the draft was handed out or had expired.
  for (auto [age, expected] : {std::pair{59, true}, std::pair{61, false}}) {
    ASSERT_TRUE(store_quick_ai_launcher_draft(*state, "草稿"));
    clock->advance(std::chrono::seconds(age));
    auto taken = take_quick_ai_launcher_draft(*state);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->has_value(), expected) << age;
    EXPECT_FALSE(take_quick_ai_launcher_draft(*state)->has_value()) << "a second take";
  }
  auto first = store_quick_ai_launcher_draft(*state, "old");
  auto second = store_quick_ai_launcher_draft(*state, "new");
  ASSERT_TRUE(first && second);
  // Discarding with an id that is no longer current is a success that does nothing, not an error.
  EXPECT_TRUE(discard_quick_ai_launcher_draft(*state, *first));
  EXPECT_EQ(take_quick_ai_launcher_draft(*state)->value_or(""), "new") << "a stale id leaves the newer draft";
}

TEST_F(QuickAiStoreTest, RequestsGetIncreasingIdsAndALateFinishKeepsTheNewerOne) {
  auto first = begin_quick_ai_request(*state);
  auto second = begin_quick_ai_request(*state);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->session_id, "quick-ai-1");
  EXPECT_EQ(second->session_id, "quick-ai-2");
  EXPECT_TRUE(first->cancel.is_cancelled());
  // The first request ends after the second took its place. Clearing the slot without comparing
  // ids would make the second look finished while it still runs.
  finish_quick_ai_request(*state, first->session_id);
  EXPECT_EQ(is_quick_ai_request_active(*state), true);
  // Hiding cancels the token but leaves the slot filled; the request's own finish call empties it.
  cancel_quick_ai_on_hide(*state);
  EXPECT_TRUE(second->cancel.is_cancelled());
  EXPECT_EQ(is_quick_ai_request_active(*state), true) << "stays until its task finishes";
  finish_quick_ai_request(*state, second->session_id);
  EXPECT_EQ(is_quick_ai_request_active(*state), false);
}

TEST_F(QuickAiStoreTest, BrokenLocksAnswerTheStateCode) {
  state->store.poison_for_test();
  state->active_request.poison_for_test();
  auto history = list_quick_ai_conversations(*state);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().text(), "quick_ai_state_lock_failed");
  EXPECT_EQ(is_quick_ai_request_active(*state).error().text(), "quick_ai_state_lock_failed");
  // It returns nothing that could carry an error, so reaching the end of the test is the check.
  reset_quick_ai_session(*state);  // skips the broken step silently
}

TEST_F(QuickAiStoreTest, OnlyTheWorkbenchMayCallTheCommandsAndDenialsAreLogged) {
  shell::AppContext app;
  app.manage(state);
  ASSERT_TRUE(register_quick_ai_commands(app.commands()));
  // Calls the registered handler directly with the given window label, so the allowed and the
  // refused call differ in nothing else.
  auto history_from = [&](std::string label) {
    shell::Invocation invocation{
        "get_quick_ai_history", std::move(label), nlohmann::json::object(), {}, nullptr};
    return (*app.commands().find("get_quick_ai_history"))(app, invocation);
  };
  core::log::LogCapture capture;
  EXPECT_TRUE(history_from("launcher"));
  EXPECT_EQ(history_from("pet"), std::unexpected(std::string("quick_ai_window_required")));
  // The refusal must name the window that asked, so the whole log text is compared.
  EXPECT_TRUE(capture.contains(core::log::Level::error, "tavolet_lib::quick_ai",
                               "target:quick_ai;action:authorize;status:denied;window_label:pet"));
}

}  // namespace
}  // namespace tavolet::ai
