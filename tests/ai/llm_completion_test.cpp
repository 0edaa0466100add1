/*
 * Drives stream_llm_completion and complete_llm_text through an LlmGateway whose transport and
 * clock are test doubles. The timing tests run the request on a second thread while the test
 * thread feeds bytes, moves the clock or cancels. Most of those first wait until the request is
 * seen waiting, so that the clock moves or the token is cancelled at a known point. The other
 * tests queue a whole scripted reply before the call that consumes it, then compare the text, the
 * pieces or the error code.
 */
#include "ai/llm_completion.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "ai/stream_harness.h"
#include "core/sse.h"
#include "support/fake_ai_provider.h"
#include "support/scripted_transport.h"

namespace tavolet::ai {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using test_support::chat_delta;
using test_support::chat_done;
using test_support::ScriptedTransport;
using testing::GatedTransport;
using testing::WatchedClock;

ResolvedAiProvider chat_provider(std::string endpoint = "https://ai.example/chat/completions",
                                 AiBackendKind kind = AiBackendKind::deepseek) {
  return ResolvedAiProvider{std::move(endpoint), "deepseek-chat", account::SecretText("sk-test-key"), kind};
}

const LlmRequest kAsk{{}, "Summarise.", std::nullopt};

// An error becomes its text, so one string column in a table can hold either an answer or an error
// code.
std::string text_or_code(const core::Result<std::string>& result) {
  return result ? *result : result.error().text();
}

// The waits run on a clock the test moves; the transport's body arrives when the test feeds it.
class CompletionWaitsTest : public ::testing::Test {
 protected:
  // Runs the request on its own thread, because it blocks until the test feeds the transport,
  // moves the clock or cancels. The async policy is required: a deferred call would not begin
  // until get(), and await_wait would have no request to see. The future's destructor joins the
  // thread, so the callback cannot outlive the fixture it captures.
  std::future<std::expected<void, AiErrorKind>> start() {
    return std::async(std::launch::async, [this] {
      return stream_llm_completion(gateway, provider, kAsk, {}, token, [this](std::string_view piece) {
        // The tests read pieces without this lock, but only after result.get(), when the sink can
        // no longer be called.
        std::lock_guard guard(mutex);
        pieces.emplace_back(piece);
      });
    });
  }

  std::shared_ptr<WatchedClock> clock = std::make_shared<WatchedClock>();
  std::shared_ptr<GatedTransport> transport = std::make_shared<GatedTransport>();
  // One transport fills both slots, so the request is seen whichever the gateway picks. Transport
  // and clock are declared above because members are initialised in declaration order.
  LlmGateway gateway{transport, transport, clock};
  ResolvedAiProvider provider = chat_provider();
  core::CancellationToken token;
  std::mutex mutex;
  std::vector<std::string> pieces;
};

TEST_F(CompletionWaitsTest, NothingWithinThirtySecondsOfTheHeadTimesOut) {
  auto result = start();
  // The clock moves only once the request is waiting, so the 30 seconds are counted from before
  // the advance.
  ASSERT_TRUE(clock->await_wait(seconds(30)));
  clock->advance(seconds(30));
  EXPECT_EQ(result.get(), std::unexpected(AiErrorKind::timeout));
  EXPECT_TRUE(transport->abandoned());
}

TEST_F(CompletionWaitsTest, PiecesFortySecondsApartNeverTripTheWait) {
  auto result = start();
  ASSERT_TRUE(clock->await_wait(seconds(30)));
  // 29 seconds stay under the 30 allowed for the head. After a piece the limit is 45, and gaps of
  // 40 stay under it. In all 29 + 3 * 40 + 40 = 189 seconds pass without a time-out, so the limit
  // applies to each gap and not to the whole answer.
  clock->advance(seconds(29));
  for (const char* piece : {"a", "b", "c"}) {
    transport->feed(chat_delta(piece));
    ASSERT_TRUE(clock->await_wait(seconds(45)));
    clock->advance(seconds(40));
  }
  // An ignored event restarts the wait too.
  transport->feed(": keep-alive\n\ndata: {}\n\n");
  ASSERT_TRUE(clock->await_wait(seconds(45)));
  clock->advance(seconds(40));
  transport->feed(chat_done());
  EXPECT_EQ(result.get(), (std::expected<void, AiErrorKind>()));
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CompletionWaitsTest, AGapOfFortySixSecondsTimesOut) {
  auto result = start();
  transport->feed(chat_delta("a"));
  ASSERT_TRUE(clock->await_wait(seconds(45)));
  // One second past the 45-second limit. The piece that came before the gap has already reached
  // the sink and is not taken back.
  clock->advance(seconds(46));
  EXPECT_EQ(result.get(), std::unexpected(AiErrorKind::timeout));
  EXPECT_EQ(pieces, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(transport->abandoned());
}

TEST_F(CompletionWaitsTest, CancellingDuringAWaitEndsTheRequestWithoutDraining) {
  auto result = start();
  transport->feed(chat_delta("a"));
  ASSERT_TRUE(clock->await_wait(seconds(45)));
  // The clock has not moved, so the cancellation itself has to end the wait; otherwise
  // result.get() would block.
  token.cancel();
  EXPECT_EQ(result.get(), std::unexpected(AiErrorKind::cancelled));
  EXPECT_TRUE(transport->abandoned());
}

TEST_F(CompletionWaitsTest, ASinkThatCancelsStopsTheStreamAtItsNextWait) {
  auto result = std::async(std::launch::async, [this] {
    return stream_llm_completion(gateway, provider, kAsk, {}, token,
                                 [this](std::string_view) { token.cancel(); });
  });
  // Both pieces and the end marker arrive in one feed, yet the outcome is cancelled and not
  // success. How many pieces still reach the sink is left open.
  transport->feed(chat_delta("a") + chat_delta("b") + chat_done());
  EXPECT_EQ(result.get(), std::unexpected(AiErrorKind::cancelled));
}

// Whole answers from a scripted transport.
class CompletionTest : public ::testing::Test {
 protected:
  // Each delta becomes a chunk of its own, so the text also has to be joined across reads.
  void push_chat(const std::vector<std::string>& deltas, bool done = true) {
    ScriptedTransport::Reply reply;
    for (const auto& delta : deltas) reply.chunks.push_back(chat_delta(delta));
    if (done) reply.chunks.push_back(chat_done());
    transport->push(std::move(reply));
  }
  std::string complete(LlmCompletionOptions options, std::uint64_t collect_limit,
                       const ResolvedAiProvider& provider = chat_provider()) {
    return text_or_code(complete_llm_text(gateway, provider, kAsk, options, token, collect_limit));
  }
  // Requests add up over a test, so a loop passes its own index. at() throws if that request was
  // never sent.
  json sent_body(std::size_t index = 0) { return json::parse(transport->requests().at(index).body); }

  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  // No test here moves this clock; the time-outs they expect are scripted in the transport.
  LlmGateway gateway{transport, transport, std::make_shared<core::FakeClock>()};
  core::CancellationToken token;
};

// n characters of three bytes each.
std::string wide(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "好";
  return text;
}

TEST_F(CompletionTest, TheAnswerLimitCountsCharactersOfAllPieces) {
  struct Case {
    std::size_t characters;
    std::string expected;  // empty: the answer itself
  };
  for (const Case& c : {Case{10000, ""}, Case{10001, "ai_output_limit_reached"}}) {
    SCOPED_TRACE(c.characters);
    // 100 pieces of 100 characters make exactly 10000 characters but 30000 bytes, so a limit
    // counted in bytes would refuse the first case. The single "!" is character 10001. No piece
    // comes near the limit alone, so the count has to run across pieces, and the collect limit of
    // 50000 is too high to be what ends the answer.
    std::vector<std::string> deltas(100, wide(100));
    if (c.characters > 10000) deltas.push_back("!");
    push_chat(deltas);
    LlmCompletionOptions options;
    options.max_answer_characters = 10000;
    const auto result = complete(options, 50000);
    EXPECT_EQ(result, c.expected.empty() ? wide(10000) : c.expected);
  }
}

TEST_F(CompletionTest, TheCollectLimitEndsAnAnswerTheStreamWouldAccept) {
  // 7999 + 1 characters fill the limit of 8000 exactly and pass; 7999 + 2 exceed it by one. The
  // first piece fits in both cases, so the excess shows only when the second is added.
  for (const auto& [characters, limited] : {std::pair{8000u, false}, std::pair{8001u, true}}) {
    SCOPED_TRACE(characters);
    push_chat({wide(7999), wide(characters - 7999)});
    const auto result = complete({}, 8000);
    EXPECT_EQ(result, limited ? "ai_output_limit_reached" : wide(8000));
    // The call stops its own request; the caller's token stays usable for its other work.
    EXPECT_FALSE(token.is_cancelled());
  }
}

TEST_F(CompletionTest, OutcomesOfTheAnswerItself) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
  };
  // Text followed by a closed connection is an error, so a cut-off answer is never passed on as a
  // whole one. Blankness is judged over the joined answer: spaces around real text are kept, while
  // pieces holding only whitespace, including the ideographic space U+3000, count as an empty
  // response.
  const Case cases[] = {
      {"untrimmed text", {chat_delta("  Hello"), chat_delta(", world \n"), chat_done()}, "  Hello, world \n"},
      {"last chunk carries text and stop", {chat_delta("Hi", "stop"), chat_done()}, "Hi"},
      {"closed without completion", {chat_delta("a"), chat_delta("b")}, "ai_protocol_failed"},
      {"closed mid-event", {chat_delta("a"), "data: [DO"}, "ai_protocol_failed"},
      {"blank pieces then done", {chat_delta(" \n"), chat_delta("\u3000"), chat_done()}, "ai_empty_response"},
      {"provider error event", {chat_delta("a"), test_support::chat_error()}, "ai_provider_unavailable"},
      {"provider length limit", {test_support::chat_finish("length")}, "ai_output_limit_reached"},
      {"unreadable event", {"data: {oops\n\n"}, "ai_protocol_failed"},
      {"stream that is not UTF-8", {"data: \xff\xfe\n\n"}, "ai_network_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport::Reply reply;
    reply.chunks = c.chunks;
    transport->push(std::move(reply));
    EXPECT_EQ(complete({}, 20000), c.expected);
  }
}

// A chat delta whose event line ("data: " and the JSON) is exactly `line_bytes` long, padded by a key the
// reader skips.
std::string padded_delta(const std::string& text, std::size_t line_bytes) {
  // The padding takes up whatever head, text and tail leave of line_bytes. The subtraction is
  // unsigned, so line_bytes must be at least their combined length or it would wrap. The two
  // newlines at the end are not counted.
  const std::string head = R"(data: {"pad":")";
  const std::string tail = R"(","choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})";
  return head + std::string(line_bytes - head.size() - tail.size(), ' ') + tail + "\n\n";
}

TEST_F(CompletionTest, ALineOrEventPastTheReadersBoundIsAProtocolFailureAfterTheEventsBeforeIt) {
  // The bound is inclusive: a line of max bytes is delivered and one of max + 1 is refused. The
  // unending line holds 6 + max bytes with no newline. In each failing case the piece "a" must
  // still arrive first.
  const std::size_t max = core::kMaxSseEventBytes;
  struct Case {
    const char* name;
    std::string body;
    std::expected<void, AiErrorKind> outcome;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"event at the bound", chat_delta("a") + padded_delta("b", max) + chat_done(), {}, {"a", "b"}},
      {"event one byte over",
       chat_delta("a") + padded_delta("b", max + 1) + chat_done(),
       std::unexpected(AiErrorKind::protocol),
       {"a"}},
      {"a line that never ends",
       chat_delta("a") + "data: " + std::string(max, 'x'),
       std::unexpected(AiErrorKind::protocol),
       {"a"}},
      // Not UTF-8 stays a read failure; what came before it still arrives.
      {"not UTF-8",
       chat_delta("a") + "data: \xff\n\n" + chat_done(),
       std::unexpected(AiErrorKind::network),
       {"a"}},
  };
  // Byte by byte is the reader's own test; here the failing line shares a chunk with the events before it,
  // or arrives after them in pieces.
  for (const Case& c : cases) {
    // The first step sends the body as one chunk. The second cuts it every 4093 bytes, so the
    // reader has to carry the length of an unfinished line from chunk to chunk and still reach the
    // same result.
    for (std::size_t step : {c.body.size(), std::size_t{4093}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(step));
      ScriptedTransport::Reply reply;
      for (std::size_t at = 0; at < c.body.size(); at += step)
        reply.chunks.push_back(c.body.substr(at, step));
      transport->push(std::move(reply));
      std::vector<std::string> pieces;
      auto outcome = stream_llm_completion(gateway, chat_provider(), kAsk, {}, token,
                                           [&](std::string_view piece) { pieces.emplace_back(piece); });
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_EQ(pieces, c.pieces);
    }
  }
}

// Without chunks the error takes the place of the reply; with chunks it strikes after they are
// delivered. That lets one error kind be tried both before the answer and in the middle of it. The
// chunks are moved into the reply first, so the choice has to look at reply.chunks.
ScriptedTransport::Reply failing(core::HttpErrorKind kind, std::vector<std::string> chunks = {}) {
  ScriptedTransport::Reply reply;
  reply.chunks = std::move(chunks);
  if (reply.chunks.empty())
    reply.error = core::HttpError{kind, "scripted"};
  else
    reply.error_after_body = core::HttpError{kind, "scripted"};
  return reply;
}

TEST_F(CompletionTest, TransportFailuresMapToTimeOutOrNetwork) {
  struct Case {
    ScriptedTransport::Reply reply;
    std::string expected;
  };
  Case cases[] = {
      {failing(core::HttpErrorKind::timeout), "ai_request_timeout"},
      {failing(core::HttpErrorKind::connect), "ai_network_failed"},
      {failing(core::HttpErrorKind::tls), "ai_network_failed"},
      // The clients' own time-out striking mid-stream is a read failure.
      {failing(core::HttpErrorKind::timeout, {chat_delta("a")}), "ai_network_failed"},
  };
  for (auto& c : cases) {
    transport->push(std::move(c.reply));
    EXPECT_EQ(complete({}, 20000), c.expected);
  }
}

TEST_F(CompletionTest, ACancelledTokenSendsNothing) {
  // No reply is queued, and the empty request list shows that the token is checked before anything
  // is sent.
  token.cancel();
  EXPECT_EQ(complete({}, 20000), "ai_request_cancelled");
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(CompletionTest, AnImageForAModelWithoutVisionIsRefusedBeforeSending) {
  const LlmRequest with_image{{}, "what is this?", std::vector<std::uint8_t>{1, 2, 3}};
  auto result = complete_llm_text(gateway, chat_provider(), with_image, {}, token, 100);
  EXPECT_EQ(text_or_code(result), "ai_image_unsupported");
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(CompletionTest, OptionsAddTheirKeysByProviderKind) {
  struct Case {
    AiBackendKind kind;
    json extra;  // the keys beside the dialect's own
  };
  // All kinds get the same options, so the differences come from the kind alone: deepseek gains
  // "thinking", account gains "task", and custom and openai carry only the effort.
  const Case cases[] = {
      {AiBackendKind::deepseek, {{"reasoning_effort", "high"}, {"thinking", {{"type", "disabled"}}}}},
      {AiBackendKind::account, {{"reasoning_effort", "high"}, {"task", "voice_polishing"}}},
      {AiBackendKind::custom, {{"reasoning_effort", "high"}}},
      {AiBackendKind::openai, {{"reasoning_effort", "high"}}},
  };
  LlmCompletionOptions options{.max_output_tokens = 1024,
                               .max_answer_characters = 20000,
                               .reasoning_effort = "high",
                               .disable_thinking = true};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(ai_backend_kind_name(c.kind));
    push_chat({"ok"});
    // The text is ignored, because the scripted reply is in the chat dialect even for the openai
    // kind. Only the request matters here.
    complete(options, 100, chat_provider("https://ai.example/x", c.kind));
    auto body = sent_body(i);
    // The list covers both dialects, and erasing an absent key does nothing. What remains is
    // compared whole, so an unexpected extra key fails too.
    for (const char* key : {"model", "stream", "messages", "input", "max_tokens", "max_output_tokens"})
      body.erase(key);
    EXPECT_EQ(body, c.extra);
  }
}

TEST_F(CompletionTest, StatusesMapToTheirCodesWithoutReadingTheBody) {
  const std::pair<int, const char*> cases[] = {
      {401, "ai_authentication_failed"}, {403, "ai_authentication_failed"}, {402, "ai_rate_limited"},
      {429, "ai_rate_limited"},          {500, "ai_provider_unavailable"},  {503, "ai_provider_unavailable"},
      {599, "ai_provider_unavailable"},  {404, "ai_protocol_failed"},       {400, "ai_protocol_failed"},
      {302, "ai_protocol_failed"},       {600, "ai_protocol_failed"},
  };
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(status);
    ScriptedTransport::Reply reply;
    reply.status = status;
    // The body is a complete, valid answer, so a gateway that read it in spite of the status would
    // return "a". The statuses include both sides of the server-error range: 599 is still
    // unavailable, 600 is a protocol failure.
    reply.chunks = {chat_delta("a"), chat_done()};
    transport->push(std::move(reply));
    EXPECT_EQ(complete({}, 100), code);
  }
}

}  // namespace
}  // namespace tavolet::ai
