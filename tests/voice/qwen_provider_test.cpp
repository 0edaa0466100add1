/*
 * Sends recordings through the Qwen provider to a fake HTTP service and checks the address it
 * builds, the body it posts and the text it takes from the reply. The fixture supplies the fake,
 * the audio files and the helpers that build providers and requests; outcome() turns a result into
 * either its transcript or its error code. The order of checks matters throughout: the file is
 * examined first, then the endpoint, and only then is a request sent. Several tests therefore
 * count the requests that reached the fake.
 */
#include "voice/providers/qwen.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "voice/speech_fixture.h"

namespace tavolet::voice {
namespace {

using nlohmann::json;
using test_support::FakeReply;
using test_support::kQwenChatPath;
using test_support::qwen_reply;
using testing::SpeechProviderTest;
using testing::wav_of_size;

using QwenProviderTest = SpeechProviderTest;

// The host is judged before the path. A subdomain such as cn.models.example passes, while
// models.example itself and evilmodels.example do not, so the suffix has to be compared with its
// leading dot. Loopback addresses over plain HTTP, which the general endpoint rule accepts, are
// refused here.
TEST_F(QwenProviderTest, OnlyTheServiceHostsWithACompatiblePathAreAccepted) {
  // A base path gets "/chat/completions" appended with or without a slash at its end. A path that
  // already ends that way is kept as written, including a closing slash. Host names are lowered,
  // but the path is compared with its case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://localhost/compatible-mode/v1", "https://localhost/compatible-mode/v1/chat/completions"},
      {"https://LOCALHOST/compatible-mode/v1/", "https://localhost/compatible-mode/v1/chat/completions"},
      {"https://localhost/compatible-mode/v1/chat/completions",
       "https://localhost/compatible-mode/v1/chat/completions"},
      {"https://localhost/x/chat/completions/", "https://localhost/x/chat/completions/"},
      {"https://DashScope-Intl.example/compatible-mode/v1",
       "https://dashscope-intl.example/compatible-mode/v1/chat/completions"},
      {"https://cn.models.example/compatible-mode/v1",
       "https://cn.models.example/compatible-mode/v1/chat/completions"},
      {"https://evilmodels.example/compatible-mode/v1", "voice_provider_endpoint_not_allowed"},
      {"https://models.example/compatible-mode/v1", "voice_provider_endpoint_not_allowed"},
      {"https://other.example/compatible-mode/v1", "voice_provider_endpoint_not_allowed"},
      {"http://127.0.0.1:8000/compatible-mode/v1", "voice_provider_endpoint_not_allowed"},
      {"http://[::1]:8000/compatible-mode/v1", "voice_provider_endpoint_not_allowed"},
      {"https://localhost/", "voice_provider_endpoint_invalid"},
      {"https://localhost", "voice_provider_endpoint_invalid"},
      {"https://localhost/api/anything", "voice_provider_endpoint_invalid"},
      {"https://localhost/Compatible-Mode/v1", "voice_provider_endpoint_invalid"},
      {"ftp://localhost/compatible-mode/v1", "voice_endpoint_insecure"},
  };
  for (const auto& [endpoint, expected] : cases) {
    SCOPED_TRACE(endpoint);
    // The parse result is dereferenced unchecked, so an address added to the table must at least
    // parse as a URL.
    auto url = qwen_chat_url(*core::Url::parse(endpoint));
    EXPECT_EQ(url ? url->href() : url.error().code, expected);
    // A host that is not allowed is final, while a wrong path is marked recoverable.
    if (!url && expected == "voice_provider_endpoint_not_allowed") {
      EXPECT_FALSE(url.error().recoverable);
    }
    if (!url && expected == "voice_provider_endpoint_invalid") {
      EXPECT_TRUE(url.error().recoverable);
    }
  }
}

TEST_F(QwenProviderTest, TheRequestIsOneJsonChatWithTheRecordingAsADataUrl) {
  const auto wav = wav_of_size(60);
  const auto audio = write_audio(wav);
  struct Case {
    const char* name;
    std::vector<std::string> hotwords;
    std::optional<std::string> language;
    // A null here means that the messages array starts directly with the user message.
    json expected_messages_prefix;  // the system message, or null
    json expected_options;
  };
  // Of the four hotwords two remain: "TAVOLET" repeats "Tavolet" in another case, so the first
  // spelling wins, and the blank one is dropped. They are joined as "Tavolet, Qwen". Without
  // hotwords there is no system message, and without a language the options hold enable_itn alone.
  const std::vector<Case> cases = {
      {"no hotwords, no language", {}, std::nullopt, nullptr, {{"enable_itn", false}}},
      {"hotwords and a trimmed language",
       {"Tavolet", "TAVOLET", "  ", "Qwen"},
       " zh ",
       {{"content", "Tavolet, Qwen"}, {"role", "system"}},
       {{"enable_itn", false}, {"language", "zh"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases of this test, so its requests are counted from here. Exactly
    // one more must arrive for each transcription.
    const auto before = fake->requests().size();
    auto p = provider(VoiceProviderKind::Qwen, fake->qwen_endpoint(), "qwen3-asr-flash", "sk-qwen-key-1");
    ASSERT_TRUE(p);
    auto result = p->transcribe(request(audio, c.hotwords, c.language));
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ(result->text, "hello");
    // The result repeats the language as the caller gave it, blanks included: " zh " comes back
    // while the body carries "zh".
    EXPECT_EQ(result->language, c.language);
    ASSERT_EQ(fake->requests().size(), before + 1);
    const auto sent = fake->requests().back();
    EXPECT_EQ(sent.path, kQwenChatPath);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-qwen-key-1");
    EXPECT_FALSE(sent.header("X-Pet-Version"));

    // The extra pair of braces makes content an array with one object in it, which is the shape
    // the body needs even for a single part.
    json user = {{"role", "user"},
                 {"content",
                  {{{"type", "input_audio"},
                    {"input_audio", {{"data", "data:audio/wav;base64," + core::base64_encode(wav)}}}}}}};
    json messages = json::array();
    if (!c.expected_messages_prefix.is_null()) messages.push_back(c.expected_messages_prefix);
    messages.push_back(user);
    const json expected = {{"asr_options", c.expected_options},
                           {"messages", messages},
                           {"model", "qwen3-asr-flash"},
                           {"stream", false}};
    // Written with every object's keys in ascending order.
    EXPECT_EQ(sent.body, expected.dump());
  }
}

// The limit applies to the bytes of the file, not to their encoded length. 7,500,000 bytes become
// 10,000,000 characters in base64, and one byte more is refused.
TEST_F(QwenProviderTest, ItsSizeLimitIsSevenAndAHalfMillionBytes) {
  auto qwen = provider(VoiceProviderKind::Qwen, fake->qwen_endpoint(), "qwen3-asr-flash");
  EXPECT_EQ(outcome(qwen->transcribe(request(write_audio(wav_of_size(7'500'000))))), "hello");
  const auto over = write_audio(wav_of_size(7'500'001), "over.wav");
  auto refused = qwen->transcribe(request(over));
  EXPECT_EQ(refused.error(), (VoiceProviderError{"voice_audio_invalid", false}));
  // Only the accepted file reached the service, so the oversized one was turned away before
  // anything was sent.
  EXPECT_EQ(fake->requests().size(), 1u);
  // The other protocol takes the same file.
  EXPECT_EQ(outcome(provider(VoiceProviderKind::SelfHosted, fake->transcription_endpoint(), "small")
                        ->transcribe(request(over))),
            "hello");
}

// The endpoint uses the fake's real port. If the address check were skipped, the request would
// arrive there and the last expectation would fail.
TEST_F(QwenProviderTest, AHostGivenAsAnAddressIsRefusedAfterTheFileChecks) {
  const auto endpoint =
      *core::Url::parse("http://127.0.0.1:" + std::to_string(fake->server().port()) + "/compatible-mode/v1");
  // The factory refuses the address outright; a provider made around it still checks before sending.
  EXPECT_EQ(build(VoiceProviderKind::Qwen, endpoint.href(), "qwen3-asr-flash").error().code,
            "voice_provider_endpoint_not_allowed");
  // Constructing the provider directly goes around the factory's check, leaving the provider's own
  // checks to be tested.
  QwenProvider direct(endpoint, "qwen3-asr-flash", account::SecretText("sk-qwen-key-1"),
                      *core::make_http_client({}));
  // The three calls fix the order of the checks. A missing file and a file of 43 bytes, one short
  // of the usual 44-byte WAV header, are reported as audio errors although the endpoint is wrong
  // too. Only the 100-byte file gets as far as the endpoint error.
  EXPECT_EQ(outcome(direct.transcribe(request(folder.path() / "missing.wav"))), "voice_audio_not_found");
  EXPECT_EQ(outcome(direct.transcribe(request(write_audio(wav_of_size(43))))), "voice_audio_invalid");
  auto refused = direct.transcribe(request(write_audio(wav_of_size(100))));
  EXPECT_EQ(refused.error(), (VoiceProviderError{"voice_provider_endpoint_not_allowed", false}));
  EXPECT_EQ(direct.validate_endpoint().error().code, "voice_provider_endpoint_not_allowed");
  EXPECT_TRUE(fake->requests().empty());
}

// The paths are tried in this order: choices[0].message.content, output.text, then
// output.output.sentence.text. A string is trimmed. A number as content is passed over, but an
// array settles the matter even when it yields no text.
TEST_F(QwenProviderTest, TheTranscriptIsFoundOnThreePathsAndAnArrayNeverFallsThrough) {
  const auto audio = write_audio(wav_of_size(100));
  struct Case {
    const char* name;
    FakeReply reply;
    std::string outcome;
  };
  // In the array case the bare string and the part whose text is the number 7 are skipped, and a
  // part without a type still counts. The remaining parts are joined with nothing between them,
  // giving "你好世界".
  const std::vector<Case> cases = {
      {"content with blanks", qwen_reply("  word  "), "word"},
      {"content array of two text parts",
       qwen_reply(
           json::array({{{"type", "text"}, {"text", "你好"}}, "skipped", {{"text", 7}}, {{"text", "世界"}}})),
       "你好世界"},
      {"array without text parts, output text present",
       FakeReply::json(200,
                       json{{"choices", {{{"message", {{"content", json::array({{{"type", "audio"}}})}}}}}},
                            {"output", {{"text", "not this"}}}}
                           .dump()),
       "voice_transcript_empty"},
      {"output text", FakeReply::json(200, R"({"output": {"text": " from output "}})"), "from output"},
      {"sentence text", FakeReply::json(200, R"({"output": {"output": {"sentence": {"text": "deep"}}}})"),
       "deep"},
      {"content of another type falls through",
       FakeReply::json(200, R"({"choices": [{"message": {"content": 5}}], "output": {"text": "next"}})"),
       "next"},
      {"nothing usable", FakeReply::json(200, R"({"choices": []})"), "voice_transcript_empty"},
      {"not JSON", test_support::plain_reply(200, "hello"), "voice_provider_response_invalid"},
      {"401", FakeReply::json(401, "{}"), "voice_provider_auth_failed"},
      {"302", test_support::redirect_reply("/elsewhere"), "voice_provider_redirect_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the previous case on the same path, so it has to come before the
    // transcription.
    fake->reply(kQwenChatPath, c.reply);
    auto p = provider(VoiceProviderKind::Qwen, fake->qwen_endpoint(), "qwen3-asr-flash");
    EXPECT_EQ(outcome(p->transcribe(request(audio))), c.outcome);
  }
}

}  // namespace
}  // namespace tavolet::voice
