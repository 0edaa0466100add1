// The one way to a language model. LlmGateway holds the two HTTP clients (remote endpoints through the
// system proxy with the program's user agent; plain-HTTP endpoints on this machine with neither);
// resolve_ai_provider decides where a request goes; the wire format writes the body of both dialects and
// reads one server-sent event; LlmAnswerStream sends a request and hands out the events of its answer with
// per-event waits on the gateway's clock, racing the caller's cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "ai/ai_provider.h"
#include "core/cancellation.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/http.h"

namespace tavolet::ai {

class ProviderSettingsState;

inline constexpr std::string_view kLlmGatewayModule = "tavolet_lib::llm_gateway";
inline constexpr std::chrono::milliseconds kLlmConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kLlmRequestTimeout{120'000};

class LlmGateway {
 public:
  LlmGateway(std::shared_ptr<core::HttpTransport> remote, std::shared_ptr<core::HttpTransport> loopback,
             std::shared_ptr<const core::Clock> clock = core::system_clock_ptr());

  // The loopback client for endpoints that is_loopback_http_endpoint admits, the remote one otherwise.
  core::HttpTransport& client_for(std::string_view endpoint) const;
  const core::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<core::HttpTransport> remote_;
  std::shared_ptr<core::HttpTransport> loopback_;
  std::shared_ptr<const core::Clock> clock_;
};

struct LlmGatewayOptions {
  std::shared_ptr<const core::Clock> clock = core::system_clock_ptr();
  std::optional<std::filesystem::path> ca_file = std::nullopt;  // tests against a local HTTPS peer
};

// "ai_gateway_init_failed" when either client cannot be built.
core::Result<std::shared_ptr<LlmGateway>> create_llm_gateway(LlmGatewayOptions options = {});

// A POST on its client with "X-Pet-Version" and, for a non-empty key, "Authorization: Bearer <key>". The
// copy of the key in the headers is wiped when the request goes.
class LlmHttpRequest {
 public:
  LlmHttpRequest(core::HttpTransport& client, core::HttpRequest request)
      : client_(&client), request_(std::move(request)) {}
  LlmHttpRequest(LlmHttpRequest&&) noexcept = default;
  LlmHttpRequest& operator=(LlmHttpRequest&&) noexcept = default;
  ~LlmHttpRequest();

  core::HttpTransport& client() const { return *client_; }
  core::HttpRequest& request() { return request_; }
  const core::HttpRequest& request() const { return request_; }

 private:
  core::HttpTransport* client_;
  core::HttpRequest request_;
};

// Never fails: an endpoint that is no usable address makes a request whose sending fails.
LlmHttpRequest build_llm_request(const LlmGateway& gateway, const ResolvedAiProvider& provider);

// The makers' service routes of the account subsystem, seen through what the gateway needs of them.
class AccountAiRoute {
 public:
  virtual ~AccountAiRoute() = default;
  // The signed-in account's chat endpoint, session token and model label (kind account).
  virtual core::Result<ResolvedAiProvider> resolve_account_ai_endpoint() = 0;
};

// Used until the account subsystem supplies its resolvers: every request answers
// "client_account_unconfigured".
class UnconfiguredAccountAiRoute final : public AccountAiRoute {
 public:
  core::Result<ResolvedAiProvider> resolve_account_ai_endpoint() override;
};

// The own provider, or with the service source "account" the account route (never a guest session).
core::Result<ResolvedAiProvider> resolve_ai_provider(ProviderSettingsState& settings,
                                                     AccountAiRoute& account);

// One call's content: earlier turns oldest first, the new prompt and an optional PNG image.
struct LlmTurn {
  std::string prompt;
  std::string answer;
};
struct LlmRequest {
  std::vector<LlmTurn> history;
  std::string prompt;
  std::optional<std::vector<std::uint8_t>> image;
};

// Whether a model takes a picture with the question (exact, case-sensitive names); a service of the user's
// own making takes none. The body builder and everything that would hand a picture over go by this.
bool llm_accepts_image(AiBackendKind kind, std::string_view model);

// The body of both dialects with every object's keys in byte order; "ai_image_unsupported" for an image
// the provider's model takes none of.
std::expected<nlohmann::json, AiErrorKind> build_llm_request_body(const ResolvedAiProvider& provider,
                                                                  const LlmRequest& request,
                                                                  std::uint32_t max_output_tokens);

struct LlmPiece {
  std::string text;
  bool operator==(const LlmPiece&) const = default;
};
struct LlmDone {
  bool operator==(const LlmDone&) const = default;
};
struct LlmSkip {
  bool operator==(const LlmSkip&) const = default;
};
struct LlmFailed {
  AiErrorKind kind;
  bool operator==(const LlmFailed&) const = default;
};
using LlmStreamEvent = std::variant<LlmPiece, LlmDone, LlmSkip, LlmFailed>;

// Reads the data of one event; chat_mode is true for every kind but openai.
LlmStreamEvent parse_llm_stream_event(std::string_view data, bool chat_mode);

inline bool is_chat_mode(AiBackendKind kind) {
  return kind != AiBackendKind::openai;
}

// A sent request and the events of its answer. The transfer runs on a thread the stream owns; dropping the
// stream stops it without reading the rest of the body.
class LlmAnswerStream {
 public:
  // Sends the request with the JSON body and waits for the response head, racing the token: cancelled,
  // time-out or network for a failed send, the status's kind for a non-success status (body unread).
  static std::expected<std::unique_ptr<LlmAnswerStream>, AiErrorKind> open(const LlmGateway& gateway,
                                                                           LlmHttpRequest request,
                                                                           const nlohmann::json& body,
                                                                           core::CancellationToken token);
  ~LlmAnswerStream();
  LlmAnswerStream(const LlmAnswerStream&) = delete;
  LlmAnswerStream& operator=(const LlmAnswerStream&) = delete;

  // The data of the next event, or nothing when the body ended. Waits at most `wait` from now on the
  // gateway's clock: cancelled, time-out, protocol for a line or event longer than core::kMaxSseEventBytes,
  // or network for another failure while reading or decoding the body. Events that arrived before a
  // failure come first.
  std::expected<std::optional<std::string>, AiErrorKind> next(core::MonoClock::duration wait);

  struct Channel;

 private:
  LlmAnswerStream(const LlmGateway& gateway, core::CancellationToken token);

  const core::Clock& clock_;
  core::CancellationToken token_;
  std::shared_ptr<Channel> channel_;
  std::jthread transfer_;
};

}  // namespace tavolet::ai
