/*
 * Follows a quick AI question from the start call through the provider stream to the events the
 * window receives and the turn in the database. A started request gets a session id, streams
 * numbered deltas and ends with one completed, failed or cancelled event; only a complete answer
 * is stored. The stream tests use a local fake provider or a gated transport, so they wait on
 * recorded events instead of sleeping. The commit tests call the storing step alone, without any
 * stream, and the last test checks how the status text follows from settings, sign-in and guest
 * session.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/provider_settings.h"
#include "ai/quick_ai_fixture.h"
#include "ai/quick_ai_image.h"
#include "ai/quick_ai_request.h"
#include "ai/stream_harness.h"
#include "core/eventually.h"
#include "core/log.h"
#include "core/png.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/recording_event_sink.h"
#include "support/fake_ai_provider.h"

namespace tavolet::ai {
namespace {

using core::testing::eventually;
using nlohmann::json;
using test_support::FakeAiProvider;

// The account client as quick AI sees it: signed in or not, and a guest session pointing where the test says.
class StubAccountAccess final : public QuickAiAccountAccess {
 public:
  core::Result<bool> signed_in() override { return signed_in_; }
  core::Result<GuestAiEndpoint> resolve_guest_ai_endpoint() override {
    ++guest_calls;
    // A code set by the test wins over the endpoint, so one string is enough to make the guest
    // session fail.
    if (!guest_code.empty()) return core::fail(guest_code);
    // The two numbers are the daily allowance and what is left of it; the status test shows them
    // as 3/10.
    return GuestAiEndpoint{ResolvedAiProvider{guest_endpoint, "vision", account::SecretText("guest-token"),
                                              AiBackendKind::account},
                           10, 3};
  }
  // This route is unconfigured, which is why a signed-in user with the account source gets
  // client_account_unconfigured in the status test.
  AccountAiRoute& account_route() override { return route_; }

  bool signed_in_ = false;
  std::string guest_endpoint;
  std::string guest_code;
  int guest_calls = 0;

 private:
  UnconfiguredAccountAiRoute route_;
};

class QuickAiStreamTest : public testing::QuickAiFixture {
 protected:
  // The base opens the database first, and the provider settings then share its file. The launcher
  // window must exist and be shown, because a start from a hidden window is refused.
  void SetUp() override {
    QuickAiFixture::SetUp();
    provider = FakeAiProvider::start();
    ASSERT_TRUE(provider);
    ASSERT_TRUE(desktop.windows->create_window({.label = "launcher"}));
    ASSERT_TRUE(desktop.windows->show("launcher"));
    auto opened = open_provider_settings_store(
        database(),
        {desktop.credentials, "https://openai.test/v1/responses", "https://deepseek.test/chat/completions"});
    ASSERT_TRUE(opened);
    settings = *opened;
    // Signed out with the service source "account": every question goes to the guest session, whose model
    // takes images.
    ASSERT_TRUE(
        store_ai_provider_settings(*settings, {"custom", provider->chat_endpoint(), "local", "", "account"}));
    access = std::make_shared<StubAccountAccess>();
    access->guest_endpoint = provider->chat_endpoint();
  }

  // Built on first use and then kept, so the gateway argument counts only in the first call. A
  // test with its own transport must call this before start(), which would otherwise build the app
  // with the default gateway.
  shell::AppContext& app(std::shared_ptr<LlmGateway> gateway = nullptr) {
    if (!app_) {
      shell::AppServices services;
      services.platform = desktop.platform();
      services.events = events;
      app_ = std::make_unique<shell::AppContext>(services);
      if (!gateway) gateway = *create_llm_gateway();
      app_->manage<LlmGateway>(gateway);
      app_->manage<QuickAiState>(state);
      app_->manage<ProviderSettingsState>(settings);
      app_->manage<QuickAiAccountAccess>(access);
    }
    return *app_;
  }
  // Keeps the order of arrival and filters by session, since events of several sessions may share
  // the sink. Every stream event seen, whatever its session, must be addressed to the launcher.
  std::vector<json> stream_events(const std::string& session) {
    std::vector<json> out;
    for (const auto& record : events->named(kQuickAiStreamEvent)) {
      EXPECT_EQ(record.label, std::optional<std::string>("launcher"));
      if (record.payload["sessionId"] == session) out.push_back(record.payload);
    }
    return out;
  }
  // The session's events once its final event has arrived.
  std::vector<json> finished(const std::string& session) {
    // Any kind other than delta ends a session, so a stream that fails or is cancelled stops the
    // wait as well as a completed one.
    EXPECT_TRUE(eventually([&] {
      auto all = stream_events(session);
      return !all.empty() && all.back()["kind"] != "delta";
    }));
    return stream_events(session);
  }
  // The first event is number 1 and the final event takes the next number after the last delta, so
  // a lost or repeated event shows.
  static void expect_gapless(const std::vector<json>& session_events) {
    for (std::size_t i = 0; i < session_events.size(); ++i)
      EXPECT_EQ(session_events[i]["sequence"], i + 1) << session_events[i].dump();
  }
  std::string start(const std::string& input) {
    auto started = start_quick_ai(app(), "launcher", input);
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    return started ? *started : "";
  }

  platform::fake::FakePlatform desktop;
  std::unique_ptr<FakeAiProvider> provider;
  std::shared_ptr<ProviderSettingsState> settings;
  std::shared_ptr<StubAccountAccess> access;
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::unique_ptr<shell::AppContext> app_;

  // The app goes first, while the provider and the other members it was set up with still exist.
  void TearDown() override { app_.reset(); }
};

TEST_F(QuickAiStreamTest, AnswerStreamsInOrderAndIsStoredAsTheFirstTurn) {
  provider->stream_chat(test_support::chat_answer({"你", "好", "！"}));
  ASSERT_TRUE(store_staged_image(*state, *core::encode_rgba_png({1, 1, {0, 0, 0, 255}})));
  { **state->staged_preview.lock() = PngBytes{9, 9}; }
  const auto session = start("  hello   quick\tAI  ");
  EXPECT_EQ(session, "quick-ai-1");

  auto got = finished(session);
  // Three deltas and the completed event.
  ASSERT_EQ(got.size(), 4u);
  expect_gapless(got);
  EXPECT_EQ(
      got[0],
      json::parse(R"({"sessionId":"quick-ai-1","sequence":1,"kind":"delta","text":"你","errorCode":null})"));
  EXPECT_EQ(
      got[3],
      json::parse(
          R"({"sessionId":"quick-ai-1","sequence":4,"kind":"completed","text":null,"errorCode":null})"));
  // Only the ends of the prompt are trimmed; the inner spaces and the tab are stored as typed. The
  // title made from the same prompt has its white space collapsed.
  EXPECT_EQ(text("SELECT prompt || '|' || answer FROM quick_ai_turns"), "hello   quick\tAI|你好！");
  // A preview made from the picture would be a whole PNG. Length 2 can only come from the two
  // bytes planted in the cache, so the stored preview is the cached one.
  EXPECT_EQ(count("SELECT length(preview_png) FROM quick_ai_turns"), 2) << "the staged preview goes with it";
  EXPECT_EQ(text("SELECT title FROM quick_ai_conversations WHERE id = 1"), "hello quick AI");
  EXPECT_FALSE(state->staged_png.lock()->get().has_value()) << "a completed request clears the screenshot";

  // The next question carries the earlier turn as context.
  provider->stream_chat(test_support::chat_answer({"again"}));
  const auto second = start("next");
  EXPECT_EQ(second, "quick-ai-2");
  ASSERT_EQ(finished(second).back()["kind"], "completed");
  const auto body = json::parse(provider->requests().back().body);
  // The earlier question, its answer and the new question. The first content is plain text, so the
  // earlier picture is not sent again.
  ASSERT_EQ(body["messages"].size(), 3u) << body.dump();
  EXPECT_EQ(body["messages"][0]["content"], "hello   quick\tAI");
  EXPECT_EQ(body["max_tokens"], 2048);
}

TEST_F(QuickAiStreamTest, AStreamEventTheWorkbenchCannotTakeIsLoggedAndTheStreamGoesOn) {
  core::log::LogCapture logs;
  provider->stream_chat(test_support::chat_answer({"你", "好"}));
  events->refuse(std::string(kQuickAiStreamEvent));
  start("hello");
  const core::log::Record refused{core::log::Level::error, std::string(kQuickAiModule),
                                  "target:quick_ai;action:emit_stream;status:error;detail:emit_failed"};
  // Two deltas and the final event, each refused and logged; the answer is stored all the same.
  EXPECT_TRUE(eventually([&] {
    // Matching the whole record and the exact count shows that a refused event neither stops the
    // stream nor is tried again.
    auto records = logs.records();
    return std::count(records.begin(), records.end(), refused) == 3;
  }));
  // Read without waiting: the turn is stored before the final event goes out, so once the third
  // refusal is logged the row must be there.
  EXPECT_EQ(text("SELECT prompt || '|' || answer FROM quick_ai_turns"), "hello|你好");
}

TEST_F(QuickAiStreamTest, CancellingEndsTheSessionWithoutStoringAndANewStartCancelsTheOld) {
  auto gated = std::make_shared<testing::GatedTransport>();
  // Has to come before the first start(), as the app takes a gateway only when it is built. The
  // stream then moves on only when the test feeds it.
  app(std::make_shared<LlmGateway>(gated, gated));
  const auto first = start("first");
  gated->feed(test_support::chat_delta("partial"));
  // Waiting for the delta makes the count below exact: one delta, then the cancelled event.
  ASSERT_TRUE(eventually([&] { return stream_events(first).size() == 1; }));

  ASSERT_TRUE(cancel_quick_ai(*state, "quick-ai-999"));  // another id: ignored
  EXPECT_EQ(is_quick_ai_request_active(*state), true);
  ASSERT_TRUE(cancel_quick_ai(*state, first));
  auto got = finished(first);
  ASSERT_EQ(got.size(), 2u);
  expect_gapless(got);
  EXPECT_EQ(got[1]["kind"], "cancelled");
  EXPECT_TRUE(got[1]["errorCode"].is_null());
  // The partial text was already shown in the window, yet none of it may be kept.
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_turns"), 0);

  const auto second = start("second");
  const auto third = start("third");  // the second is still waiting for its first event
  // The second session is seen to its end before anything is fed, so the answer below can only
  // reach the third.
  EXPECT_EQ(finished(second).back()["kind"], "cancelled");
  gated->feed(test_support::chat_delta("ok") + test_support::chat_done());
  auto last = finished(third);
  expect_gapless(last);
  EXPECT_EQ(last.back()["kind"], "completed");
  EXPECT_EQ(text("SELECT prompt FROM quick_ai_turns"), "third");
  // The slot may be emptied shortly after the final event is sent, so this check has to poll.
  EXPECT_TRUE(eventually([&] { return is_quick_ai_request_active(*state) == false; }));
}

TEST_F(QuickAiStreamTest, AuthenticationFailureIsReportedPerDestination) {
  struct Case {
    const char* name;
    bool use_guest;
    std::string code;
  };
  const Case cases[] = {
      {"own provider", false, "ai_authentication_failed"},
      {"guest session of the makers' service", true, "client_account_unauthorized"},
  };
  // Both cases get the same 401 from the same endpoint; only the service source in the settings
  // differs, and with it the code that is reported.
  provider->reply(test_support::kChatCompletionsPath, test_support::FakeReply::json(401, "{}"));
  for (const auto& c : cases) {
    ASSERT_TRUE(store_ai_provider_settings(*settings, {"custom", provider->chat_endpoint(), "local", "",
                                                       std::string(c.use_guest ? "account" : "custom")}));
    const auto session = start("q");
    auto got = finished(session);
    // A single event: the failure comes with no delta before it.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]["kind"], "failed") << c.name;
    EXPECT_EQ(got[0]["errorCode"], c.code) << c.name;
    if (c.use_guest) {
      // Shows that the guest session's own token was used and not the credential from the
      // settings.
      EXPECT_EQ(provider->requests().back().header("Authorization"),
                std::optional<std::string>("Bearer guest-token"));
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_turns"), 0);
}

TEST_F(QuickAiStreamTest, StartChecksTheInputAndTheWindowFirst) {
  std::string two_thousand;
  for (int i = 0; i < 2000; ++i) two_thousand += "字";
  struct Case {
    const char* name;
    std::string label;
    std::string input;
    std::string code;  // empty: accepted
  };
  // The limit is counted in characters after trimming: 2000 of them are 6000 bytes and pass even
  // with four spaces around them. U+3000 counts as white space, so the second input is empty once
  // trimmed.
  const Case cases[] = {
      {"2001 characters", "launcher", two_thousand + "字", "quick_ai_input_invalid"},
      {"white space only", "launcher", " \n\u3000", "quick_ai_input_invalid"},
      {"2000 characters after trimming", "launcher", "  " + two_thousand + "  ", ""},
  };
  for (const auto& c : cases) {
    auto started = start_quick_ai(app(), c.label, c.input);
    EXPECT_EQ(started ? "" : started.error().text(), c.code) << c.name;
    // The accepted request is followed to its end, so that it is not still running when the window
    // is hidden below.
    if (started) finished(*started);
  }
  ASSERT_TRUE(desktop.windows->hide("launcher"));
  EXPECT_EQ(start_quick_ai(app(), "launcher", "q").error().text(), "quick_ai_window_not_visible");
  // The one id belongs to the accepted question; the two bad inputs and the hidden window used
  // none.
  EXPECT_EQ(state->request_counter.load(), 1u) << "refusals before the request began take no id";
}

// A picture staged for one service and asked with after the user switched to one that takes none: the
// refusal drops it, so that the next question goes as text instead of being refused the same way.
TEST_F(QuickAiStreamTest, APictureRefusedByTheServiceIsDroppedAndTheNextQuestionGoesAsText) {
  // With the source "custom" the question goes to the user's own provider, whose model takes no
  // pictures here.
  ASSERT_TRUE(
      store_ai_provider_settings(*settings, {"custom", provider->chat_endpoint(), "local", "", "custom"}));
  ASSERT_TRUE(store_staged_image(*state, *core::encode_rgba_png({1, 1, {0, 0, 0, 255}})));
  auto got = finished(start("what is in it?"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["errorCode"], "ai_image_unsupported");
  EXPECT_TRUE(provider->requests().empty()) << "nothing is sent to a service that would refuse it";
  EXPECT_FALSE(state->staged_png.lock()->get().has_value());

  got = finished(start("and as text?"));
  EXPECT_EQ(got.back()["kind"], "completed");
  // This counts both questions, so a single request proves that the first never left.
  ASSERT_EQ(provider->requests().size(), 1u);
  EXPECT_NE(provider->requests()[0].body.find("and as text?"), std::string::npos);
}

TEST_F(QuickAiStreamTest, EmptyInputIsSentWithAScreenshotOrAMeetingText) {
  ASSERT_TRUE(store_staged_image(*state, *core::encode_rgba_png({1, 1, {0, 0, 0, 255}})));
  state->capture_send_requested.store(true);
  auto session = start("");
  // Read right after the call without waiting, so the flag must be cleared before start returns
  // and not when the stream ends.
  EXPECT_FALSE(state->capture_send_requested.load()) << "a started request clears the send request";
  finished(session);
  // An empty question gives no words for a title, so a fixed one for screenshots is used.
  EXPECT_EQ(text("SELECT title FROM quick_ai_conversations WHERE id = 1"), "截图问答");

  { **state->meeting_text.lock() = AttachedMeetingText{"周会", 7, "讨论了预算。"}; }
  session = start(" ");
  finished(session);
  // With a blank input a default question stands in front, followed by the meeting's title and its
  // text. The newest row is picked because the screenshot question left a turn of its own.
  EXPECT_EQ(text("SELECT prompt FROM quick_ai_turns ORDER BY id DESC LIMIT 1"),
            "请概括这份会议文字。\n\n会议文字（周会）：\n讨论了预算。");
  EXPECT_FALSE(state->meeting_text.lock()->get().has_value()) << "a stored request drops the text it carried";
}

class QuickAiCommitTest : public testing::QuickAiFixture {};

TEST_F(QuickAiCommitTest, CompleteAnswerOfTheActiveRequestIsStoredEvenWhenCancelledLate) {
  auto begun = begin_quick_ai_request(*state);
  ASSERT_TRUE(begun);
  begun->cancel.cancel();  // the cancellation came after the completing event was read
  // Storing depends on the session still being the active one, not on its token: an answer that
  // arrived whole is worth keeping even if the cancellation came a moment later.
  EXPECT_EQ(commit_quick_ai_turn(*state, begun->session_id, "late", "answer"), true);
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_turns"), 1);

  auto replaced = begin_quick_ai_request(*state);
  reset_quick_ai_session(*state);
  // The reset took the request out of its slot, so the commit answers false and writes nothing.
  // That is a normal outcome and not an error.
  EXPECT_EQ(commit_quick_ai_turn(*state, replaced->session_id, "gone", "answer"), false);
  EXPECT_EQ(count("SELECT count(*) FROM quick_ai_turns"), 1);
}

TEST_F(QuickAiCommitTest, FirstTurnTitlesOnlyAnUntitledConversation) {
  struct Case {
    std::string title_before;
    std::string prompt;
    std::string title_after;
  };
  std::string long_prompt;
  for (int i = 0; i < 40; ++i) long_prompt += "长";
  // Only the default title is replaced. White space is collapsed first and the result is cut to 36
  // characters, here 36 * 3 = 108 bytes, so the cut never falls inside a character. A blank prompt
  // gets the screenshot title, and a title the user chose stays.
  const Case cases[] = {
      {"新对话", "  a \n\n b  ", "a b"},
      {"新对话", long_prompt, long_prompt.substr(0, 36 * 3)},
      {"新对话", " ", "截图问答"},
      {"我的标题", "question", "我的标题"},
  };
  for (const auto& c : cases) {
    {
      auto store = state->store.lock();
      // The turn makes the selected conversation a used one; otherwise the call below would hand
      // back the same row, and this round's commit would not be a first turn.
      add_turn(store->get().selected_id, "q", "a");
      ASSERT_TRUE(start_new_quick_ai_conversation(store->get()));
    }
    raw().exec("UPDATE quick_ai_conversations SET title = '" + c.title_before + "' WHERE selected = 1");
    auto begun = begin_quick_ai_request(*state);
    ASSERT_EQ(commit_quick_ai_turn(*state, begun->session_id, c.prompt, "answer"), true);
    EXPECT_EQ(text("SELECT title FROM quick_ai_conversations WHERE selected = 1"), c.title_after) << c.prompt;
  }
}

// No quick AI state is needed, so this runs without the fixture: the settings store opens a
// database file in a folder of its own.
TEST(QuickAiStatus, ChoosesTheSourceAndReportsItsIssues) {
  test_support::TempDir folder;
  auto credentials = std::make_shared<platform::fake::FakeCredentialProtection>();
  auto settings = *open_provider_settings_store(
      folder.path() / "launcher.sqlite3",
      {credentials, "https://openai.test/v1/responses", "https://deepseek.test/chat/completions"});
  struct Case {
    const char* name;
    std::optional<std::string> source;  // with an OpenAI key stored when "key"
    bool key;
    bool signed_in;
    std::string guest_code;
    std::string expected;
  };
  // A missing key leads to the guest session only for a signed-out user; a signed-in one is told
  // that the key is missing. Of the guest failures, the daily limit and the unconfigured service
  // keep their own codes, while client_account_unavailable is reported as guest_ai_unavailable.
  const Case cases[] = {
      {"account source signed out: guest allowance", "account", false, false, "",
       R"({"configured":true,"providerLabel":"游客 AI · 今日剩余 3/10 次","credentialIssue":null,"serviceIssue":null})"},
      {"own provider without a key, signed out: guest", "custom", false, false, "guest_ai_daily_limit",
       R"({"configured":false,"providerLabel":null,"credentialIssue":"missing","serviceIssue":"guest_ai_daily_limit"})"},
      {"guest failure of another kind", "account", false, false, "client_account_unavailable",
       R"({"configured":false,"providerLabel":null,"credentialIssue":"missing","serviceIssue":"guest_ai_unavailable"})"},
      {"no makers' service in this build: nothing is set up", "custom", false, false,
       "client_account_unconfigured",
       R"({"configured":false,"providerLabel":null,"credentialIssue":"missing","serviceIssue":"client_account_unconfigured"})"},
      {"own provider without a key, signed in: no fallback", "custom", false, true, "",
       R"({"configured":false,"providerLabel":null,"credentialIssue":"missing","serviceIssue":null})"},
      {"own provider with a key", "custom", true, false, "",
       R"({"configured":true,"providerLabel":"OpenAI","credentialIssue":null,"serviceIssue":null})"},
      {"account source signed in: account route unconfigured", "account", false, true, "",
       R"({"configured":false,"providerLabel":null,"credentialIssue":"account_unavailable","serviceIssue":"client_account_unconfigured"})"},
  };
  for (const auto& c : cases) {
    // Every case stores the same provider with a key, and the cases without one clear it
    // afterwards, so they differ only in the credential and not in the rest of the settings.
    ASSERT_TRUE(store_ai_provider_settings(*settings, {"openai", "https://openai.test/v1/responses",
                                                       "gpt-5-mini", "sk-test-0123456789abcdef", c.source}));
    if (!c.key) {
      ASSERT_TRUE(clear_ai_provider_credential(*settings));
    }
    // A new stub for each case, so no guest code or sign-in carries over.
    StubAccountAccess access;
    access.signed_in_ = c.signed_in;
    access.guest_code = c.guest_code;
    auto status = get_quick_ai_status(*settings, access);
    ASSERT_TRUE(status) << c.name;
    // The text is compared as a whole, so the order of the keys and the explicit nulls count as
    // well as the values.
    EXPECT_EQ(status->dump(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavolet::ai
