// Fake AI providers on 127.0.0.1: OpenAI's Responses API ("/v1/responses") and chat completions
// ("/chat/completions") on one local server, answering streamed events the test composes (deltas, the
// completing event or "[DONE]", error events, an early close, a slow first byte, pauses or a stall between
// events) and recording every request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace tavolet::test_support {

class TestPki;

inline constexpr const char* kResponsesPath = "/v1/responses";
inline constexpr const char* kChatCompletionsPath = "/chat/completions";

// One server-sent event carrying the data ("data: <data>\n\n").
std::string sse_event(const std::string& data);

// Events of the Responses API.
std::string responses_delta(const std::string& text);
std::string responses_completed();
std::string responses_failed();

// Events of chat completions: a content delta, optionally with a finish reason; a finish reason alone; the
// provider's error object; "[DONE]".
std::string chat_delta(const std::string& text, std::optional<std::string> finish_reason = std::nullopt);
std::string chat_finish(const std::string& finish_reason);
std::string chat_error();
std::string chat_done();

// How an answer is streamed.
struct FakeStream {
  std::vector<std::string> events;          // composed with the functions above
  std::chrono::milliseconds pause{0};       // before each event
  std::chrono::milliseconds first_byte{0};  // before the status line
  bool stall_after_events = false;          // keep the connection open without sending more
};

// The deltas followed by the dialect's completing event ("response.completed" or "[DONE]").
FakeStream responses_answer(const std::vector<std::string>& deltas);
FakeStream chat_answer(const std::vector<std::string>& deltas);

class FakeAiProvider {
 public:
  static std::unique_ptr<FakeAiProvider> start();
  static std::unique_ptr<FakeAiProvider> start_https(const TestPki& pki);

  // Endpoints of the two dialects on this server.
  std::string responses_endpoint() const;
  std::string chat_endpoint() const;
  // The same paths under "localhost" instead of "127.0.0.1".
  std::string chat_endpoint_on_localhost() const;

  // What the next requests to a dialect get (default: a short answer "OK" in that dialect).
  void stream_responses(FakeStream stream);
  void stream_chat(FakeStream stream);
  // A plain reply (an error status, a JSON body) to every request of that path.
  void reply(const std::string& path, FakeReply reply);

  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  FakeHttpServer& server() { return *server_; }

 private:
  explicit FakeAiProvider(std::unique_ptr<FakeHttpServer> server);
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace tavolet::test_support
