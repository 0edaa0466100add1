// Where one language-model request goes and how it can fail: the backend kinds, the resolved destination
// of a request (its key is a secret, wiped when the request ends) and the one vocabulary of failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/client_account_state.h"
#include "core/error.h"

namespace tavolet::core {
struct HttpError;
}

namespace tavolet::ai {

// In this order; the lower-case names are what log records print and, for the first three, the provider ids
// of the provider settings.
enum class AiBackendKind { openai, deepseek, custom, account };

std::string_view ai_backend_kind_name(AiBackendKind kind);

// The key is empty when the request carries no Authorization header.
struct ResolvedAiProvider {
  std::string endpoint;
  std::string model;
  account::SecretText api_key;
  AiBackendKind kind = AiBackendKind::custom;
};

enum class AiErrorKind {
  cancelled,
  authentication,
  rate_limited,
  network,
  timeout,
  provider_unavailable,
  protocol,
  output_limit,
  image_unsupported,
  empty_response,
};

// "ai_request_cancelled", "ai_authentication_failed", ...
std::string_view ai_error_code(AiErrorKind kind);
inline core::Error ai_error(AiErrorKind kind) {
  return core::Error(std::string(ai_error_code(kind)));
}

// The kind of a non-success HTTP status: 401/403 authentication, 402/429 rate limited, 5xx provider
// unavailable, anything else protocol. Nothing for 2xx.
std::optional<AiErrorKind> ai_error_for_status(int status);

// A failure to connect or send: time-out or network.
AiErrorKind ai_error_for_transport(const core::HttpError& error);

}  // namespace tavolet::ai
