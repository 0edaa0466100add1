/*
 * Builds scripted replies in the shapes the speech services use and serves them from one local
 * HTTP server. Starting the fake registers a default answer per path, and a test then scripts its
 * own through reply before sending the request it concerns.
 */
#include "support/fake_speech_provider.h"

#include <nlohmann/json.hpp>

namespace tavolet::test_support {

FakeReply transcript_reply(const std::string& text) {
  return FakeReply::json(200, nlohmann::json{{"text", text}}.dump());
}

FakeReply qwen_reply(const nlohmann::json& content) {
  nlohmann::json answer = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return FakeReply::json(200, answer.dump());
}

FakeReply plain_reply(int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

FakeReply redirect_reply(const std::string& location) {
  FakeReply reply = FakeReply::json(302, "{}");
  reply.headers.emplace_back("Location", location);
  return reply;
}

// The size must be at least 11, the 9 bytes of head and 2 of tail; below that the subtraction
// wraps around. For 100 bytes the text is 89 letters.
FakeReply sized_reply(std::size_t bytes, bool declared) {
  // {"text":"x...x"} padded to the size, so that an accepted body still parses.
  const std::string head = "{\"text\":\"";
  const std::string tail = "\"}";
  std::string body = head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  if (declared) return FakeReply::json(200, std::move(body));
  FakeReply reply;
  reply.status = 200;
  // A body of 200000 bytes becomes three chunks of 65536 and a last one of 3392.
  for (std::size_t at = 0; at < body.size(); at += 65536) reply.chunks.push_back(body.substr(at, 65536));
  return reply;
}

std::unique_ptr<FakeSpeechProvider> FakeSpeechProvider::start() {
  auto server = FakeHttpServer::start();
  // Null tells the caller that no server could be started.
  if (!server) return nullptr;
  std::unique_ptr<FakeSpeechProvider> fake(new FakeSpeechProvider(std::move(server)));
  fake->reply(kTranscriptionsPath, transcript_reply("hello"));
  fake->reply(kAccountAsrPath, transcript_reply("hello"));
  fake->reply(kQwenChatPath, qwen_reply("hello"));
  // A transcript of its own, so a test that redirects here can tell a followed redirect from the
  // usual "hello".
  fake->reply("/elsewhere", transcript_reply("followed"));
  return fake;
}

std::string FakeSpeechProvider::transcription_endpoint() const {
  return server_->origin() + "/v1";
}

std::string FakeSpeechProvider::account_endpoint() const {
  return server_->origin() + kAccountAsrPath;
}

std::string FakeSpeechProvider::qwen_endpoint() const {
  return "http://localhost:" + std::to_string(server_->port()) + "/compatible-mode/v1";
}

void FakeSpeechProvider::reply(const std::string& path, FakeReply reply) {
  // Registered for POST only.
  server_->on("POST", path, std::move(reply));
}

}  // namespace tavolet::test_support
