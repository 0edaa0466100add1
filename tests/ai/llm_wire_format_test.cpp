/*
 * Pins the JSON sent to a model and the reading of the events that come back, with no gateway or
 * transport involved. Request bodies are compared as exact text for the two dialects and by their
 * last message for images; a table maps the data of one stream event to one outcome. The builder
 * takes the dialect from the provider's kind, while the parser is told by a flag, so its caller
 * has to pass the one that matches the request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/llm_gateway.h"
#include "core/encoding.h"
#include "support/image_rule_cases.h"

namespace tavolet::ai {
namespace {

using nlohmann::json;

ResolvedAiProvider provider(AiBackendKind kind, std::string model) {
  return ResolvedAiProvider{"https://ai.example/v1", std::move(model), {}, kind};
}

// These few bytes are not a whole image; the body carries them as base64 without having to decode
// them.
const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', 0x0d};
// Built from kPng, so it has to stay below it: globals in one source file are initialised in
// order.
const std::string kDataUrl = "data:image/png;base64," + core::base64_encode(kPng);

TEST(LlmRequestBody, ChatDialectWritesHistoryAndSortedKeys) {
  LlmRequest request{{{"first?", "one"}, {" \t\u3000", "only an image was asked"}}, "next?", std::nullopt};
  // nlohmann::json keeps object keys sorted, so dump() gives one fixed text and the whole body can
  // be compared as a string. Dropping the blank prompt leaves two assistant messages in a row,
  // which is accepted.
  auto body = build_llm_request_body(provider(AiBackendKind::deepseek, "deepseek-chat"), request, 2048);
  ASSERT_TRUE(body);
  // A blank earlier prompt contributes only its answer; the new prompt is sent as it stands.
  EXPECT_EQ(
      body->dump(),
      R"({"max_tokens":2048,"messages":[{"content":"first?","role":"user"},{"content":"one","role":"assistant"},)"
      R"({"content":"only an image was asked","role":"assistant"},{"content":"next?","role":"user"}],)"
      R"("model":"deepseek-chat","stream":true})");
}

TEST(LlmRequestBody, ResponsesDialectWrapsTheListAsInput) {
  // An empty new prompt still produces a user message, unlike a blank prompt in the history. The
  // token limit also goes under a different key than in the chat dialect.
  LlmRequest request{{}, "", std::nullopt};
  auto body = build_llm_request_body(provider(AiBackendKind::openai, "gpt-5"), request, 16);
  ASSERT_TRUE(body);
  EXPECT_EQ(
      body->dump(),
      R"({"input":[{"content":"","role":"user"}],"max_output_tokens":16,"model":"gpt-5","stream":true})");
}

TEST(LlmRequestBody, ImagesGoOnlyToTheModelsThatTakeThem) {
  struct Case {
    AiBackendKind kind;
    std::string model;
    std::string prompt;
    json content;
  };
  // A blank prompt beside an image gets no text part, so both "  " and "" leave the image alone in
  // the list. The Responses dialect gives the data URL as a plain string, while the chat dialect
  // nests it in an object under "url".
  const Case cases[] = {
      {AiBackendKind::openai, "gpt-5-mini", "  ",
       json::array({{{"image_url", kDataUrl}, {"type", "input_image"}}})},
      {AiBackendKind::openai, "gpt-5-mini", "what?",
       json::array({{{"text", "what?"}, {"type", "input_text"}},
                    {{"image_url", kDataUrl}, {"type", "input_image"}}})},
      {AiBackendKind::deepseek, "deepseek-flash", "what?",
       json::array({{{"text", "what?"}, {"type", "text"}},
                    {{"image_url", {{"url", kDataUrl}}}, {"type", "image_url"}}})},
      {AiBackendKind::account, "vision", "",
       json::array({{{"image_url", {{"url", kDataUrl}}}, {"type", "image_url"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ai_backend_kind_name(c.kind)) + " " + c.model);
    auto body = build_llm_request_body(provider(c.kind, c.model), LlmRequest{{}, c.prompt, kPng}, 2048);
    ASSERT_TRUE(body);
    // The list is named by the dialect, and the image belongs to the newest message, which is the
    // last.
    const auto& list = body->contains("input") ? body->at("input") : body->at("messages");
    EXPECT_EQ(list.back(), (json{{"content", c.content}, {"role", "user"}}));
  }
  // The rule the capture's hand-over goes by, too: every other pair is refused before anything is sent.
  for (const auto& c : test_support::kImageRuleCases) {
    SCOPED_TRACE(std::string(ai_backend_kind_name(c.kind)) + " " + std::string(c.model));
    EXPECT_EQ(llm_accepts_image(c.kind, c.model), c.taken);
    // Predicate and builder are held to the same table, so neither can change its rule without the
    // other.
    auto body = build_llm_request_body(provider(c.kind, std::string(c.model)), LlmRequest{{}, "what?", kPng}, 2048);
    EXPECT_EQ(body.has_value(), c.taken);
    // error() may be read only when there is no value, hence the guard.
    if (!c.taken) {
      EXPECT_EQ(body.error(), AiErrorKind::image_unsupported);
    }
  }
}

TEST(LlmStreamEventParser, ReadsBothDialects) {
  struct Case {
    const char* data;
    bool chat;
    LlmStreamEvent expected;
  };
  // Each row yields exactly one event, so a chunk with both text and a stop reason has to choose.
  // Non-empty text wins, so "end" is not lost, while empty text with "stop" counts as done.
  // Without a reason, empty content is still a piece. The end marker is trimmed but
  // case-sensitive. A known Responses delta with a number for its text fails, whereas a chat delta
  // with a number is skipped, and a finish reason that is not a string is ignored.
  const Case cases[] = {
      {"  [DONE]\n", true, LlmDone{}},
      {"[DONE]", false, LlmDone{}},
      {"[done]", true, LlmFailed{AiErrorKind::protocol}},
      {" \n ", true, LlmSkip{}},
      {"{not json", false, LlmFailed{AiErrorKind::protocol}},
      // Responses API.
      {R"({"type":"response.output_text.delta","delta":"Hi"})", false, LlmPiece{"Hi"}},
      {R"({"type":"response.output_text.delta","delta":7})", false, LlmFailed{AiErrorKind::protocol}},
      {R"({"type":"response.completed"})", false, LlmDone{}},
      {R"({"type":"response.failed"})", false, LlmFailed{AiErrorKind::provider_unavailable}},
      {R"({"type":"error"})", false, LlmFailed{AiErrorKind::provider_unavailable}},
      {R"({"type":"response.created"})", false, LlmSkip{}},
      {R"({"type":5})", false, LlmSkip{}},
      {R"(["response.completed"])", false, LlmSkip{}},
      // Chat completions.
      {R"({"choices":[{"delta":{"content":""},"finish_reason":null}]})", true, LlmPiece{""}},
      {R"({"choices":[{"delta":{"content":"Hi"}}]})", true, LlmPiece{"Hi"}},
      {R"({"choices":[{"delta":{"content":"end"},"finish_reason":"stop"}]})", true, LlmPiece{"end"}},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", true, LlmDone{}},
      {R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})", true, LlmDone{}},
      {R"({"choices":[{"finish_reason":"length"}]})", true, LlmFailed{AiErrorKind::output_limit}},
      {R"({"choices":[{"finish_reason":"aborted"}]})", true, LlmFailed{AiErrorKind::provider_unavailable}},
      {R"({"choices":[{"finish_reason":"content_filter"}]})", true,
       LlmFailed{AiErrorKind::provider_unavailable}},
      {R"({"choices":[{"finish_reason":"insufficient_system_resource"}]})", true,
       LlmFailed{AiErrorKind::provider_unavailable}},
      {R"({"choices":[{"finish_reason":"tool_calls"}]})", true, LlmFailed{AiErrorKind::protocol}},
      {R"({"choices":[{"finish_reason":7,"delta":{"content":"x"}}]})", true, LlmPiece{"x"}},
      {R"({"error":{"message":"busy"}})", true, LlmFailed{AiErrorKind::provider_unavailable}},
      {R"({"choices":[]})", true, LlmSkip{}},
      {R"({"choices":[{"delta":{"content":5}}]})", true, LlmSkip{}},
      // The dialect decides: a chat chunk read as a Responses event is of no listed type.
      {R"({"choices":[{"delta":{"content":"Hi"}}]})", false, LlmSkip{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data) + (c.chat ? " (chat)" : " (responses)"));
    EXPECT_EQ(parse_llm_stream_event(c.data, c.chat), c.expected);
  }
}

}  // namespace
}  // namespace tavolet::ai
