/*
 * Carries one request to a language-model provider and gives the answer back as single events. A
 * caller resolves a provider, builds the body and the request, and calls LlmAnswerStream::open,
 * which starts a thread for the HTTP exchange and waits for the response head. From then on the
 * thread splits the body into events and queues them in the shared Channel, and next takes them
 * out one at a time; a full queue holds the thread back. parse_llm_stream_event turns the data of
 * an event into a piece, a completion, a failure or something to skip.
 */
#include "ai/llm_gateway.h"

#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/provider_settings.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/sse.h"
#include "core/text.h"
#include "core/version.h"

namespace tavolet::ai {
namespace {

using nlohmann::json;

// Events read ahead of the caller are bounded, so a fast provider cannot grow the queue past what the
// answer limits would ever accept.
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
// Waiting for the response head is bounded by the clients' own time-outs, not by this wait.
constexpr auto kUnboundedWait = std::chrono::hours(24 * 365);

bool is_blank(std::string_view text) {
  return core::trim_white_space(text).empty();
}

// The value at an RFC 6901 pointer, or null when there is none.
const json* at_pointer(const json& value, const char* pointer) {
  try {
    const json::json_pointer path(pointer);
    // Asking first keeps the usual case, a chunk without this field, off the exception path. The
    // pointer returned looks into value and is valid no longer than it.
    if (!value.contains(path)) return nullptr;
    return &value.at(path);
  } catch (const json::exception&) {
    return nullptr;
  }
}

LlmStreamEvent parse_responses_event(const json& value) {
  if (!value.is_object()) return LlmSkip{};
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return LlmSkip{};
  const auto& name = type->get_ref<const std::string&>();
  if (name == "response.output_text.delta") {
    auto delta = value.find("delta");
    if (delta == value.end() || !delta->is_string()) return LlmFailed{AiErrorKind::protocol};
    return LlmPiece{delta->get<std::string>()};
  }
  if (name == "response.completed") return LlmDone{};
  if (name == "response.failed" || name == "error") return LlmFailed{AiErrorKind::provider_unavailable};
  return LlmSkip{};
}

LlmStreamEvent parse_chat_event(const json& value) {
  // While the answer runs, finish_reason is null or absent, so the test for a string fails and a
  // delta content of "Hi" becomes a piece further down.
  const json* finish = at_pointer(value, "/choices/0/finish_reason");
  const json* content = at_pointer(value, "/choices/0/delta/content");
  if (finish && finish->is_string()) {
    const auto& reason = finish->get_ref<const std::string&>();
    if (reason == "stop") {
      // The last chunk can bring text together with "stop". One event yields one result, so the
      // text is returned here and the completion has to come from a later event such as [DONE].
      if (content && content->is_string() && !content->get_ref<const std::string&>().empty())
        return LlmPiece{content->get<std::string>()};
      return LlmDone{};
    }
    if (reason == "length") return LlmFailed{AiErrorKind::output_limit};
    if (reason == "aborted" || reason == "content_filter" || reason == "insufficient_system_resource")
      return LlmFailed{AiErrorKind::provider_unavailable};
    return LlmFailed{AiErrorKind::protocol};
  }
  if (content && content->is_string()) return LlmPiece{content->get<std::string>()};
  if (value.is_object() && value.contains("error")) return LlmFailed{AiErrorKind::provider_unavailable};
  return LlmSkip{};
}

}  // namespace

LlmGateway::LlmGateway(std::shared_ptr<core::HttpTransport> remote,
                       std::shared_ptr<core::HttpTransport> loopback,
                       std::shared_ptr<const core::Clock> clock)
    : remote_(std::move(remote)), loopback_(std::move(loopback)), clock_(std::move(clock)) {}

core::HttpTransport& LlmGateway::client_for(std::string_view endpoint) const {
  return is_loopback_http_endpoint(endpoint) ? *loopback_ : *remote_;
}

core::Result<std::shared_ptr<LlmGateway>> create_llm_gateway(LlmGatewayOptions options) {
  core::HttpClientOptions remote;
  remote.proxy = core::ProxyMode::system;
  remote.connect_timeout = kLlmConnectTimeout;
  remote.total_timeout = kLlmRequestTimeout;
  remote.user_agent = core::kUserAgent;
  remote.ca_file = options.ca_file;
  core::HttpClientOptions loopback;
  // A proxy would look for a loopback address on its own machine, so requests to this one have to
  // go direct.
  loopback.proxy = core::ProxyMode::none;
  loopback.connect_timeout = kLlmConnectTimeout;
  loopback.total_timeout = kLlmRequestTimeout;
  auto remote_client = core::make_http_client(std::move(remote));
  auto loopback_client = core::make_http_client(std::move(loopback));
  if (!remote_client || !loopback_client) return core::fail("ai_gateway_init_failed");
  return std::make_shared<LlmGateway>(std::move(*remote_client), std::move(*loopback_client),
                                      std::move(options.clock));
}

// sodium_memzero is not optimised away, as a plain memset on storage about to be freed may be.
// open moves the request into the thread's function, so the wipe comes when that function object
// is destroyed.
LlmHttpRequest::~LlmHttpRequest() {
  // The headers hold the bearer token; HttpHeaders offers its values read-only, the storage is ours.
  for (const auto& field : request_.headers.fields())
    sodium_memzero(const_cast<char*>(field.second.data()), field.second.size());
}

LlmHttpRequest build_llm_request(const LlmGateway& gateway, const ResolvedAiProvider& provider) {
  core::HttpRequest request;
  request.method = core::HttpMethod::post;
  request.url = provider.endpoint;
  request.headers.add("X-Pet-Version", core::kProductVersion);
  if (!provider.api_key.view().empty())
    request.headers.add("Authorization", "Bearer " + provider.api_key.view());
  return LlmHttpRequest(gateway.client_for(provider.endpoint), std::move(request));
}

bool llm_accepts_image(AiBackendKind kind, std::string_view model) {
  switch (kind) {
    case AiBackendKind::openai:
      return model == "gpt-5-mini";
    case AiBackendKind::deepseek:
      return model == "deepseek-flash";
    case AiBackendKind::account:
      return model == "vision";
    case AiBackendKind::custom:
      return false;
  }
  return false;
}

core::Result<ResolvedAiProvider> UnconfiguredAccountAiRoute::resolve_account_ai_endpoint() {
  return core::fail("client_account_unconfigured");
}

core::Result<ResolvedAiProvider> resolve_ai_provider(ProviderSettingsState& settings,
                                                     AccountAiRoute& account) {
  const auto view = TRY(with_provider_settings(settings));
  if (view.service_source == "account") return account.resolve_account_ai_endpoint();
  // Every source other than "account" ends here, unknown values included.
  return read_custom_ai_provider(settings);
}

std::expected<json, AiErrorKind> build_llm_request_body(const ResolvedAiProvider& provider,
                                                        const LlmRequest& request,
                                                        std::uint32_t max_output_tokens) {
  if (request.image && !llm_accepts_image(provider.kind, provider.model)) return std::unexpected(AiErrorKind::image_unsupported);
  json messages = json::array();
  for (const auto& turn : request.history) {
    // A turn with a blank prompt still keeps its answer, so the list may hold two assistant
    // messages in a row.
    if (!is_blank(turn.prompt)) messages.push_back({{"role", "user"}, {"content", turn.prompt}});
    messages.push_back({{"role", "assistant"}, {"content", turn.answer}});
  }
  json content = request.prompt;
  if (request.image) {
    const std::string url = "data:image/png;base64," + core::base64_encode(*request.image);
    const bool openai = provider.kind == AiBackendKind::openai;
    // With an image the content changes from a string to a list of parts; a blank prompt adds no
    // text part and leaves the image alone in the list.
    content = json::array();
    if (!is_blank(request.prompt))
      content.push_back({{"type", openai ? "input_text" : "text"}, {"text", request.prompt}});
    if (openai)
      content.push_back({{"type", "input_image"}, {"image_url", url}});
    else
      content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
  }
  messages.push_back({{"role", "user"}, {"content", std::move(content)}});
  if (provider.kind == AiBackendKind::openai)
    return json{{"model", provider.model},
                {"input", std::move(messages)},
                {"stream", true},
                {"max_output_tokens", max_output_tokens}};
  return json{{"model", provider.model},
              {"messages", std::move(messages)},
              {"stream", true},
              {"max_tokens", max_output_tokens}};
}

LlmStreamEvent parse_llm_stream_event(std::string_view data, bool chat_mode) {
  const auto text = core::trim_white_space(data);
  if (text.empty()) return LlmSkip{};
  // Accepted in both modes, and tested before parsing because [DONE] is not valid JSON.
  if (text == "[DONE]") return LlmDone{};
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return LlmFailed{AiErrorKind::protocol};
  return chat_mode ? parse_chat_event(value) : parse_responses_event(value);
}

// Shared by the transfer thread and the stream, each holding a shared_ptr to it. The thread writes
// status, events, failure and ended, and next removes events, all under mutex; changed wakes both
// sides.
struct LlmAnswerStream::Channel {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<int> status;
  std::deque<std::string> events;
  // Equals the summed size of the strings in events, so a push or a pop has to adjust it too.
  std::size_t queued_bytes = 0;
  bool ended = false;
  std::optional<AiErrorKind> failure;  // why the exchange ended early
};

LlmAnswerStream::LlmAnswerStream(const LlmGateway& gateway, core::CancellationToken token)
    : clock_(gateway.clock()), token_(std::move(token)), channel_(std::make_shared<Channel>()) {}

LlmAnswerStream::~LlmAnswerStream() {
  // Stops the transfer without draining the body; the thread ends promptly and is joined.
  if (transfer_.joinable()) {
    // The stop also ends on_chunk's wait for room in the queue; otherwise the join would hang when
    // the queue is full and nobody calls next any more.
    transfer_.request_stop();
    transfer_.join();
  }
}

std::expected<std::unique_ptr<LlmAnswerStream>, AiErrorKind> LlmAnswerStream::open(
    const LlmGateway& gateway, LlmHttpRequest request, const json& body, core::CancellationToken token) {
  if (token.is_cancelled()) return std::unexpected(AiErrorKind::cancelled);
  // A body that cannot be written (text that is not UTF-8) fails as an unsendable request does.
  auto text = core::write_json(body, "ai_network_failed");
  if (!text) return std::unexpected(AiErrorKind::network);
  request.request().headers.set("Content-Type", "application/json");
  request.request().body = std::move(*text);

  std::unique_ptr<LlmAnswerStream> stream(new LlmAnswerStream(gateway, token));
  auto channel = stream->channel_;
  // The stop token is the jthread's own, not the caller's. Cancelling the caller's token makes
  // open and next return; the transfer ends with the stream's destruction at the latest.
  stream->transfer_ = std::jthread([channel, request = std::move(request)](std::stop_token stop) mutable {
    core::SseReader reader;
    bool head_seen = false;
    core::HttpStreamHandler handler;
    handler.on_head = [&](const core::HttpResponseHead& head) {
      std::lock_guard guard(channel->mutex);
      channel->status = head.status;
      head_seen = true;
      channel->changed.notify_all();
      // open judges a non-2xx answer by its status alone, so the body is not wanted.
      return head.status >= 200 && head.status <= 299;
    };
    handler.on_chunk = [&](std::string_view chunk) {
      std::vector<core::SseEvent> events;
      auto read = reader.feed(chunk, events);
      std::unique_lock lock(channel->mutex);
      // The events before a failing line are handed out first, wherever the network split the bytes.
      for (auto& event : events) {
        channel->queued_bytes += event.data.size();
        channel->events.push_back(std::move(event.data));
      }
      if (!read) {
        // An endless line or event is the peer breaking the protocol; a line that is not UTF-8 stays a
        // failure to read the body.
        channel->failure =
            read.error().code() == "sse_event_too_large" ? AiErrorKind::protocol : AiErrorKind::network;
        return false;
      }
      channel->changed.notify_all();
      // The limit is checked after queuing, so a chunk may overshoot it. With 1000000 bytes
      // waiting and 100000 added, 1100000 exceeds 1048576, and the thread rests until next has
      // taken out at least 51424 bytes.
      channel->changed.wait(lock, stop, [&] { return channel->queued_bytes <= kMaxQueuedBytes; });
      return !stop.stop_requested();
    };
    auto result = request.client().stream(request.request(), handler, stop);
    std::lock_guard guard(channel->mutex);
    // A failure set by on_chunk is kept, as it names the actual cause. Once the head was seen,
    // even a time-out counts as network; before that, the two are told apart.
    if (!result && !channel->failure)
      channel->failure = head_seen ? AiErrorKind::network : ai_error_for_transport(result.error());
    channel->ended = true;
    channel->changed.notify_all();
  });

  // Declared after stream, so an early return releases the lock before the stream's destructor
  // joins. The other way round, the thread would wait for the mutex and the join for the thread.
  std::unique_lock lock(channel->mutex);
  gateway.clock().wait_until(lock, channel->changed, gateway.clock().now() + kUnboundedWait,
                             token.stop_token(),
                             [&] { return channel->status.has_value() || channel->ended; });
  if (token.is_cancelled()) return std::unexpected(AiErrorKind::cancelled);
  // No status means the exchange ended before a head arrived, for instance on a failed connection.
  if (!channel->status) return std::unexpected(channel->failure.value_or(AiErrorKind::network));
  if (auto failure = ai_error_for_status(*channel->status)) return std::unexpected(*failure);
  lock.unlock();
  return stream;
}

std::expected<std::optional<std::string>, AiErrorKind> LlmAnswerStream::next(core::MonoClock::duration wait) {
  auto& channel = *channel_;
  std::unique_lock lock(channel.mutex);
  clock_.wait_until(lock, channel.changed, clock_.now() + wait, token_.stop_token(),
                    [&] { return !channel.events.empty() || channel.ended; });
  if (token_.is_cancelled()) return std::unexpected(AiErrorKind::cancelled);
  // Queued events go out before an end or a failure is reported, so text received ahead of a
  // broken connection still reaches the caller.
  if (!channel.events.empty()) {
    std::string data = std::move(channel.events.front());
    channel.events.pop_front();
    // data now owns the moved string, so its size is what the push had added. The notify after it
    // wakes on_chunk if it is waiting for room.
    channel.queued_bytes -= data.size();
    channel.changed.notify_all();
    return data;
  }
  if (channel.ended) {
    if (channel.failure) return std::unexpected(*channel.failure);
    // An empty optional means the body ended without a failure; whether the answer was complete is
    // for the caller to judge.
    return std::optional<std::string>();
  }
  return std::unexpected(AiErrorKind::timeout);
}

}  // namespace tavolet::ai
