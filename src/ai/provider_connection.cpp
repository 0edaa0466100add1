/*
 * Checks that a provider answers by sending it a minimal request and judging the status of the
 * response head. The provider is read from the settings first, then the gateway builds the request
 * and picks the client, and the body is written in the dialect of the provider's kind. A failure
 * at any step after that ends as one code, which is both logged and returned.
 */
#include "ai/provider_connection.h"

#include <nlohmann/json.hpp>

#include "ai/provider_settings.h"
#include "core/json.h"
#include "core/log.h"

namespace tavolet::ai {

nlohmann::json build_connection_test_body(const ResolvedAiProvider& provider) {
  using nlohmann::json;
  // This kind takes the prompt as "input" and the limit as "max_output_tokens"; the other kinds
  // take a "messages" array and "max_tokens".
  if (provider.kind == AiBackendKind::openai)
    return json{{"model", provider.model},
                {"input", kConnectionTestPrompt},
                {"stream", false},
                {"max_output_tokens", 16}};
  return json{{"model", provider.model},
              {"messages", json::array({{{"role", "user"}, {"content", kConnectionTestPrompt}}})},
              {"stream", false},
              {"max_tokens", 16}};
}

core::Status run_provider_connection_test(const LlmGateway& gateway, const ResolvedAiProvider& provider,
                                          std::chrono::milliseconds timeout) {
  const std::string kind(ai_backend_kind_name(provider.kind));
  core::log::info(kProviderSettingsModule)
      .kv("target", "provider_settings")
      .kv("action", "test_connection")
      .kv("status", "started")
      .kv("provider", kind);
  auto request = build_llm_request(gateway, provider);
  request.request().headers.set("Content-Type", "application/json");
  // Replaces whatever total time the built request carries, so the check keeps to its own limit.
  request.request().total_timeout = timeout;
  std::optional<AiErrorKind> failure;
  // A body that cannot be written is reported as a network failure and nothing is sent.
  if (auto body = core::write_json(build_connection_test_body(provider), "ai_network_failed")) {
    request.request().body = std::move(*body);
    core::HttpStreamHandler handler;
    handler.on_head = [](const core::HttpResponseHead&) { return false; };  // the head is all we need
    handler.on_chunk = [](std::string_view) { return false; };
    auto head = request.client().stream(request.request(), handler);
    // With a head the status alone decides, and a 2xx leaves failure empty; without one the
    // transport error is mapped to a kind.
    failure = head ? ai_error_for_status(head->status) : ai_error_for_transport(head.error());
  } else {
    failure = AiErrorKind::network;
  }
  if (!failure) {
    core::log::info(kProviderSettingsModule)
        .kv("target", "provider_settings")
        .kv("action", "test_connection")
        .kv("status", "success")
        .kv("provider", kind);
    return core::ok();
  }
  const std::string code(ai_error_code(*failure));
  core::log::error(kProviderSettingsModule)
      .kv("target", "provider_settings")
      .kv("action", "test_connection")
      .kv("status", "error")
      .kv("provider", kind)
      .kv("code", code);
  return core::fail(code);
}

core::Status test_ai_provider_connection(const LlmGateway& gateway, ProviderSettingsState& settings) {
  // Errors of the settings, such as "ai_provider_not_configured", return here before anything is
  // logged or sent. The store is locked only during this read, not while the request waits for its
  // answer.
  const auto provider = TRY(read_custom_ai_provider(settings));
  return run_provider_connection_test(gateway, provider);
}

}  // namespace tavolet::ai
