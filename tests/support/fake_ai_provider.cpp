/*
 * Composes streamed answers in two AI dialects and serves them from one FakeHttpServer. The event
 * functions each return one finished server-sent event, the answer functions string them into a
 * FakeStream, and as_reply() turns that into the reply installed on the dialect's path. The
 * constructor installs an "OK" answer for both dialects, so a provider is usable as soon as it is
 * started.
 */
#include "support/fake_ai_provider.h"

#include <nlohmann/json.hpp>

namespace tavolet::test_support {
namespace {

using nlohmann::json;

// The stream's first_byte becomes the delay before the status line, while its pause applies before
// every event, the first included.
FakeReply as_reply(FakeStream stream) {
  FakeReply reply = FakeReply::sse(std::move(stream.events), stream.pause);
  reply.delay = stream.first_byte;
  reply.stall_after_chunks = stream.stall_after_events;
  return reply;
}

}  // namespace

// The blank line ends the event, so the data must hold no raw line break. The JSON events meet
// this because dump() without an indent writes one line and escapes breaks inside strings.
std::string sse_event(const std::string& data) {
  return "data: " + data + "\n\n";
}

std::string responses_delta(const std::string& text) {
  return sse_event(json{{"type", "response.output_text.delta"}, {"delta", text}}.dump());
}
std::string responses_completed() {
  return sse_event(json{{"type", "response.completed"}}.dump());
}
std::string responses_failed() {
  return sse_event(json{{"type", "response.failed"}}.dump());
}

std::string chat_delta(const std::string& text, std::optional<std::string> finish_reason) {
  json choice{{"index", 0}, {"delta", {{"content", text}}}};
  // Without a reason the key is still sent, as null, rather than left out.
  choice["finish_reason"] = finish_reason ? json(*finish_reason) : json(nullptr);
  return sse_event(json{{"choices", json::array({choice})}}.dump());
}
std::string chat_finish(const std::string& finish_reason) {
  // json::array makes the outer list an array with one choice: "stop" gives
  // {"choices":[{"delta":{},"finish_reason":"stop","index":0}]}.
  return sse_event(json{
      {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish_reason}}})}}
                       .dump());
}
std::string chat_error() {
  return sse_event(json{{"error", {{"message", "overloaded"}}}}.dump());
}
std::string chat_done() {
  return sse_event("[DONE]");
}

// Two deltas give three events; an empty list gives the completing event alone.
FakeStream responses_answer(const std::vector<std::string>& deltas) {
  FakeStream stream;
  for (const auto& delta : deltas) stream.events.push_back(responses_delta(delta));
  stream.events.push_back(responses_completed());
  return stream;
}

FakeStream chat_answer(const std::vector<std::string>& deltas) {
  FakeStream stream;
  // These deltas all carry a null finish reason. A test that needs one adds chat_finish() to a
  // stream of its own.
  for (const auto& delta : deltas) stream.events.push_back(chat_delta(delta));
  stream.events.push_back(chat_done());
  return stream;
}

std::unique_ptr<FakeAiProvider> FakeAiProvider::start() {
  auto server = FakeHttpServer::start();
  if (!server) return nullptr;
  // The constructor is private, out of reach of std::make_unique, hence the plain new.
  return std::unique_ptr<FakeAiProvider>(new FakeAiProvider(std::move(server)));
}

std::unique_ptr<FakeAiProvider> FakeAiProvider::start_https(const TestPki& pki) {
  auto server = FakeHttpServer::start_https(pki);
  if (!server) return nullptr;
  return std::unique_ptr<FakeAiProvider>(new FakeAiProvider(std::move(server)));
}

FakeAiProvider::FakeAiProvider(std::unique_ptr<FakeHttpServer> server) : server_(std::move(server)) {
  stream_responses(responses_answer({"OK"}));
  stream_chat(chat_answer({"OK"}));
}

std::string FakeAiProvider::responses_endpoint() const {
  return server_->origin() + kResponsesPath;
}
std::string FakeAiProvider::chat_endpoint() const {
  return server_->origin() + kChatCompletionsPath;
}
std::string FakeAiProvider::chat_endpoint_on_localhost() const {
  // The scheme is fixed to http, so this address suits a provider from start().
  return "http://localhost:" + std::to_string(server_->port()) + kChatCompletionsPath;
}

void FakeAiProvider::stream_responses(FakeStream stream) {
  // Replaces the route, so the latest answer holds for later requests; one already being sent
  // keeps its own copy.
  server_->on("POST", kResponsesPath, as_reply(std::move(stream)));
}
void FakeAiProvider::stream_chat(FakeStream stream) {
  server_->on("POST", kChatCompletionsPath, as_reply(std::move(stream)));
}
void FakeAiProvider::reply(const std::string& path, FakeReply reply) {
  // Only POST is routed; another method on this path still gets the server's 404.
  server_->on("POST", path, std::move(reply));
}

}  // namespace tavolet::test_support
