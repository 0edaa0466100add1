// Fake speech services on one local server on 127.0.0.1: an OpenAI-compatible transcription endpoint
// ("/v1/audio/transcriptions"), the account's speech endpoint of the makers' service ("/api/v1/client/asr")
// and Qwen's chat completions on DashScope ("/compatible-mode/v1/chat/completions"). Each answers what the
// test scripts with a FakeReply (any status, a redirect, an oversize body declared or sent, a slow first
// byte, a stalled chunk, non-JSON or plain text) and every request is recorded, form parts in the order sent.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace tavolet::test_support {

inline constexpr const char* kTranscriptionsPath = "/v1/audio/transcriptions";
inline constexpr const char* kAccountAsrPath = "/api/v1/client/asr";
inline constexpr const char* kQwenChatPath = "/compatible-mode/v1/chat/completions";

// {"text": text}
FakeReply transcript_reply(const std::string& text);
// {"choices": [{"message": {"role": "assistant", "content": content}}]}
FakeReply qwen_reply(const nlohmann::json& content);
// A body of that content type, as it stands.
FakeReply plain_reply(int status, std::string body, std::string content_type = "text/plain");
// 302 to another path of the same server, which would answer a transcript if it were followed.
FakeReply redirect_reply(const std::string& location);
// A success body of `bytes` bytes: sent whole with its length, or in chunks under chunked coding so that
// only the bytes received can tell.
FakeReply sized_reply(std::size_t bytes, bool declared);

class FakeSpeechProvider {
 public:
  static std::unique_ptr<FakeSpeechProvider> start();

  // The base address a profile stores ("http://127.0.0.1:PORT/v1"); the provider appends the path.
  std::string transcription_endpoint() const;
  std::string account_endpoint() const;
  // On "localhost", which tests allow as the DashScope host: "http://localhost:PORT/compatible-mode/v1".
  std::string qwen_endpoint() const;
  std::string origin() const { return server_->origin(); }

  // What every later request to the path gets (default: the transcript "hello" in that service's form).
  void reply(const std::string& path, FakeReply reply);
  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  FakeHttpServer& server() { return *server_; }

 private:
  explicit FakeSpeechProvider(std::unique_ptr<FakeHttpServer> server) : server_(std::move(server)) {}
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace tavolet::test_support
