/*
 * Checks how a voice transcript is cleaned, wrapped in a prompt and polished by a model, using a
 * fake provider in place of a real one. The first tests call the text functions directly. The
 * fixture then keeps provider settings in a temporary store and sends polish_voice_text through a
 * gateway: the settings pick the backend, the fake's scripted reply decides the outcome, and the
 * recorded requests and log show what happened on the way. A failed polish is expected to carry an
 * error code and hand back the raw transcript.
 */
#include "voice/text_processor.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/llm_gateway.h"
#include "ai/provider_settings.h"
#include "core/log.h"
#include "platform/fake/fake_credential_protection.h"
#include "support/fake_ai_provider.h"
#include "support/temp_dir.h"

namespace tavolet::voice {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::chat_answer;
using test_support::chat_delta;
using test_support::FakeStream;

TEST(TranscriptCleanupTest, FillersAndStammersGoOutsideQuotes) {
  struct Case {
    std::string input;
    std::string cleaned;
  };
  // In the first case the filler goes with its comma, the repeated 这个 becomes one and the doubled
  // full-width comma becomes one. Quoted text stays as it is, and a quote that never closes
  // protects everything to the end. 啊 survives inside 啊哈 and at the end of 真好啊, ASCII commas are
  // not merged, and 好的好的 with nothing after it is kept while 我们我们去吧 loses a copy.
  const std::vector<Case> cases = {
      {"嗯，这个，这个功能，，可以用", "这个功能，可以用"},
      {"我们我们去吧", "我们去吧"},
      {"好的，好的，我", "好的，我"},
      {"好的好的", "好的好的"},
      {"他说“嗯嗯，就是就是”好", "他说“嗯嗯，就是就是”好"},
      {"「嗯，好」嗯，就是就是走", "「嗯，好」就是走"},
      {"他说“嗯嗯 从此不再关闭 嗯嗯", "他说“嗯嗯 从此不再关闭 嗯嗯"},
      {"真好啊", "真好啊"},
      {"好。嗯", "好。"},
      {"啊哈，开始", "啊哈，开始"},
      {"然后呢，，，好", "然后呢，好"},
      {"ok,, fine", "ok,, fine"},
      {"嗯 呃 我觉得我觉得可以", "我觉得可以"},
      {"对，对，对", "对，对，对"},  // one character is no unit
      {"测试，测试，测试。", "测试。"},
      {"hello hello", "hello hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(clean_polished_text(c.input), c.cleaned);
  }
  // The single steps on their own: stripping may leave nothing at all, takes only the first 啊 of
  // 啊啊哈, and collapsing reduces three copies in a row to one.
  EXPECT_EQ(strip_filler_words("嗯嗯"), "");
  EXPECT_EQ(strip_filler_words("啊啊哈"), "啊哈");
  EXPECT_EQ(collapse_repeated_words("因为因为因为所以"), "因为所以");
}

TEST(TranscriptCleanupTest, PromptsAreTheTemplateAndTheTaggedTranscript) {
  const auto organize = voice_polishing_prompt(VoicePolishingMode::Organize, " 原文 ");
  ASSERT_TRUE(organize);
  EXPECT_TRUE(organize->starts_with("整理下面的语音转写："));
  EXPECT_TRUE(organize->ends_with("只输出整理后的正文。\n\n<transcript>\n 原文 \n</transcript>"));
  // size() counts UTF-8 bytes, not characters, so any edit to a template's wording changes these
  // numbers. The spaces around 原文 must reach the prompt untrimmed.
  EXPECT_EQ(organize->size(), 632u + std::string_view("\n\n<transcript>\n 原文 \n</transcript>").size());
  // The 30 is the wrapper around "x": 15 bytes up to and including the newline after the opening
  // tag, 1 for the transcript, 14 for the newline and closing tag.
  EXPECT_EQ(voice_polishing_prompt(VoicePolishingMode::Concise, "x")->size(), 156u + 30u);
  EXPECT_EQ(voice_polishing_prompt(VoicePolishingMode::Translate, "x")->size(), 159u + 30u);
  EXPECT_FALSE(voice_polishing_prompt(VoicePolishingMode::Faithful, "x"));
  EXPECT_FALSE(voice_polishing_prompt(VoicePolishingMode::Custom, "x"));
}

// The makers' service as the gateway sees it, pointed at the fake provider.
class FakeAccountRoute final : public ai::AccountAiRoute {
 public:
  // Empty until SetUp fills it with the fake's chat address, which is only known once the fake
  // runs.
  std::string endpoint;
  core::Result<ai::ResolvedAiProvider> resolve_account_ai_endpoint() override {
    return ai::ResolvedAiProvider{endpoint, "account", account::SecretText("account-session"),
                                  ai::AiBackendKind::account};
  }
};

class PolishingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake);
    // The fake's two endpoints are handed to the store so that openai and deepseek, saved with an
    // empty endpoint, still reach the fake.
    auto opened = ai::open_provider_settings_store(
        folder.path() / "launcher.sqlite3", {std::make_shared<platform::fake::FakeCredentialProtection>(),
                                             fake->responses_endpoint(), fake->chat_endpoint()});
    ASSERT_TRUE(opened);
    settings = *opened;
    account.endpoint = fake->chat_endpoint();
    auto made = ai::create_llm_gateway();
    ASSERT_TRUE(made);
    gateway = *made;
    use("custom", fake->chat_endpoint(), "llama");
  }

  // Replaces the provider that later polish calls use; a source of "account" switches to the
  // account route. A failed ASSERT leaves only this helper, so the calling test runs on.
  void use(std::string provider, std::string endpoint, std::string model, std::string key = "",
           std::optional<std::string> source = std::nullopt) {
    auto saved = ai::store_ai_provider_settings(
        *settings,
        {std::move(provider), std::move(endpoint), std::move(model), std::move(key), std::move(source)});
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // Uses the fixture's token, so once a test cancels it every later call through this helper is
  // cancelled too.
  PolishedTranscript polish(const std::string& transcript, VoicePolishingMode mode) {
    return polish_voice_text(*settings, account, *gateway, transcript, mode, token);
  }

  // Body of the newest request, or nothing if none was sent; a body that is not JSON makes parse
  // throw.
  std::optional<json> last_body() const {
    const auto requests = fake->requests();
    if (requests.empty()) return std::nullopt;
    return json::parse(requests.back().body);
  }

  // Members are destroyed in reverse order, so the gateway and the settings store are released
  // before the fake stops and the folder holding the database goes.
  test_support::TempDir folder;
  std::unique_ptr<test_support::FakeAiProvider> fake = test_support::FakeAiProvider::start();
  std::shared_ptr<ai::ProviderSettingsState> settings;
  FakeAccountRoute account;
  std::shared_ptr<ai::LlmGateway> gateway;
  core::CancellationToken token;
};

TEST_F(PolishingTest, FaithfulAndCustomAskNoModel) {
  core::log::LogCapture log;
  // The outer blanks and the filler show that neither mode trims or cleans.
  const std::string raw = "  嗯，原样 \t";
  auto faithful = polish(raw, VoicePolishingMode::Faithful);
  EXPECT_EQ(faithful.text, raw);
  EXPECT_FALSE(faithful.error_code);
  EXPECT_FALSE(faithful.polished);
  // Must come before the Custom call, which logs a warning into the same capture.
  EXPECT_TRUE(log.records().empty());

  auto custom = polish(raw, VoicePolishingMode::Custom);
  EXPECT_EQ(custom.text, raw);
  EXPECT_EQ(custom.error_code, "voice_polishing_custom_prompt_missing");
  EXPECT_FALSE(custom.polished);
  EXPECT_TRUE(log.contains(core::log::Level::warn, kTextProcessorModule,
                           "target:voice_polishing;action:process;status:raw_preserved;mode:Custom;code:"
                           "voice_polishing_custom_prompt_missing"));
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(PolishingTest, AnswersAreCleanedTrimmedOrRefusedByMode) {
  struct Case {
    const char* name;
    VoicePolishingMode mode;
    FakeStream answer;
    std::string text;
    std::optional<std::string> code;
  };
  const std::string raw = "原始转写";
  // The first answer splits its stammer across two chunks, so it only comes out right if cleaning
  // sees the joined text. The limit also counts the joined text: 15,000 + 5,000 = 20,000 passes,
  // one more is refused. A refused answer leaves no partial text behind, only the raw transcript.
  const std::vector<Case> cases = {
      {"organize cleans", VoicePolishingMode::Organize, chat_answer({"嗯，这个，", "这个功能，，可以用"}),
       "这个功能，可以用", std::nullopt},
      {"a cleanup that leaves no letter keeps the answer", VoicePolishingMode::Organize,
       chat_answer({"嗯嗯"}), "嗯嗯", std::nullopt},
      {"concise cleans", VoicePolishingMode::Concise, chat_answer({" 我们我们去吧 "}), "我们去吧",
       std::nullopt},
      {"translate trims and keeps fillers", VoicePolishingMode::Translate,
       chat_answer({"  嗯, ", "um, hello  \n"}), "嗯, um, hello", std::nullopt},
      {"blank answer", VoicePolishingMode::Organize, chat_answer({"  ", "\n"}), raw, "ai_empty_response"},
      {"over 20,000 characters", VoicePolishingMode::Translate,
       chat_answer({std::string(15'000, 'a'), std::string(5'001, 'b')}), raw, "ai_output_limit_reached"},
      {"exactly 20,000 characters", VoicePolishingMode::Translate,
       chat_answer({std::string(15'000, 'a'), std::string(5'000, 'b')}),
       std::string(15'000, 'a') + std::string(5'000, 'b'), std::nullopt},
      {"an answer that ends early", VoicePolishingMode::Organize, FakeStream{{chat_delta("半")}}, raw,
       "ai_protocol_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->stream_chat(c.answer);
    auto result = polish(raw, c.mode);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.error_code, c.code);
    EXPECT_EQ(result.polished, !c.code.has_value());
  }
}

TEST_F(PolishingTest, StatusesAndAMissingProviderKeepTheTranscript) {
  // 418 stands for a status without a code of its own, which falls back to the protocol failure.
  for (const auto& [status, code] :
       std::vector<std::pair<int, std::string>>{{401, "ai_authentication_failed"},
                                                {429, "ai_rate_limited"},
                                                {503, "ai_provider_unavailable"},
                                                {418, "ai_protocol_failed"}}) {
    SCOPED_TRACE(status);
    fake->reply(test_support::kChatCompletionsPath, test_support::FakeReply::json(status, "{}"));
    auto result = polish("原文", VoicePolishingMode::Organize);
    EXPECT_EQ(result.text, "原文");
    EXPECT_EQ(result.error_code, code);
  }
  // Saving this works, but polishing then reports no provider: the key is empty and the host is
  // remote, whereas the fake's own endpoint is accepted without a key.
  use("custom", "https://ai.example/v1/chat/completions", "llama");
  EXPECT_EQ(polish("原文", VoicePolishingMode::Organize).error_code, "ai_provider_not_configured");
}

TEST_F(PolishingTest, EachBackendGetsItsOwnMembers) {
  struct Case {
    const char* name;
    // Runs inside the loop and not while the table is built; otherwise the last entry's settings
    // would apply to all cases.
    std::function<void()> select;
    std::optional<json> thinking;
    std::optional<std::string> task;
    bool responses;
  };
  const std::vector<Case> cases = {
      {"custom", [&] { use("custom", fake->chat_endpoint(), "llama"); }, std::nullopt, std::nullopt, false},
      {"deepseek", [&] { use("deepseek", "", "deepseek-chat", "sk-deepseek-key"); },
       json{{"type", "disabled"}}, std::nullopt, false},
      {"openai", [&] { use("openai", "", "gpt-5-mini", "sk-openai-key"); }, std::nullopt, std::nullopt, true},
      {"account", [&] { use("custom", fake->chat_endpoint(), "llama", "", "account"); }, std::nullopt,
       "voice_polishing", false},
  };
  // The leading filler must still be in the prompt: cleaning applies to the model's answer, not to
  // what is sent.
  const std::string transcript = "嗯 原文";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.select();
    auto result = polish(transcript, VoicePolishingMode::Concise);
    ASSERT_TRUE(result.polished) << result.error_code.value_or("");
    auto body = last_body();
    ASSERT_TRUE(body);
    const std::string prompt = *voice_polishing_prompt(VoicePolishingMode::Concise, transcript);
    // The Responses API names the limit and the message list differently from chat completions.
    if (c.responses) {
      EXPECT_EQ((*body)["max_output_tokens"], 2048);
      EXPECT_EQ((*body)["input"], json::array({{{"role", "user"}, {"content", prompt}}}));
    } else {
      EXPECT_EQ((*body)["max_tokens"], 2048);
      EXPECT_EQ((*body)["messages"], json::array({{{"role", "user"}, {"content", prompt}}}));
    }
    // Presence is compared first, so a member meant for one backend also fails the test when it
    // turns up in another's request.
    EXPECT_EQ(body->contains("thinking"), c.thinking.has_value());
    if (c.thinking) {
      EXPECT_EQ((*body)["thinking"], *c.thinking);
    }
    EXPECT_EQ(body->contains("task"), c.task.has_value());
    if (c.task) {
      EXPECT_EQ((*body)["task"], *c.task);
    }
    EXPECT_FALSE(body->contains("reasoning_effort"));
  }
}

TEST_F(PolishingTest, SuccessIsLoggedWithTheCounts) {
  core::log::LogCapture log;
  fake->stream_chat(chat_answer({"好的"}));
  EXPECT_TRUE(polish("好的好的吧", VoicePolishingMode::Organize).polished);
  // Counts are characters, not bytes: 好的好的吧 is 5 characters but 15 bytes in UTF-8.
  EXPECT_TRUE(log.contains(core::log::Level::debug, kTextProcessorModule,
                           "target:voice_polishing;action:request;mode:Organize;input_chars:5"));
  EXPECT_TRUE(log.contains(core::log::Level::info, kTextProcessorModule,
                           "target:voice_polishing;action:process;status:success;mode:Organize;input_chars:5;"
                           "output_chars:2"));
}

TEST_F(PolishingTest, CancellationEndsItBeforeTheRequestAndDuringEachWait) {
  token.cancel();
  auto before = polish("原文", VoicePolishingMode::Organize);
  EXPECT_EQ(before.error_code, "ai_request_cancelled");
  EXPECT_EQ(before.text, "原文");
  EXPECT_TRUE(fake->requests().empty());

  FakeStream slow_head = chat_answer({"late"});
  // Longer than the 10 seconds allowed below, so finishing in time can only come from the
  // cancellation, not from the late answer.
  slow_head.first_byte = milliseconds(20'000);
  FakeStream stalled{{chat_delta("部分")}};
  // One piece of text arrives and then nothing more; that piece must be dropped in favour of the
  // transcript.
  stalled.stall_after_events = true;
  for (const auto& [name, stream] :
       {std::pair{"waiting for the answer", slow_head}, std::pair{"waiting for the next event", stalled}}) {
    SCOPED_TRACE(name);
    fake->stream_chat(stream);
    // A fresh token for each run, because the fixture's was already cancelled above.
    core::CancellationToken cancel;
    // Taken before the run starts, so a higher count means this run's request has reached the
    // fake.
    const auto sent = fake->requests().size();
    auto running = std::async(std::launch::async, [&] {
      return polish_voice_text(*settings, account, *gateway, "原文", VoicePolishingMode::Organize, cancel);
    });
    while (fake->requests().size() == sent) std::this_thread::sleep_for(milliseconds(5));
    // Leaves time to get from sending the request into the wait that is being tested.
    std::this_thread::sleep_for(milliseconds(50));
    cancel.cancel();
    // If this fails, the future's destructor still waits for the task, and it runs before cancel
    // is destroyed, so the captured references stay valid.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = running.get();
    EXPECT_EQ(result.error_code, "ai_request_cancelled");
    EXPECT_EQ(result.text, "原文");
  }
}

}  // namespace
}  // namespace tavolet::voice
