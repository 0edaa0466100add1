/*
 * Translates between the enums of this subsystem and the outside: names for logs and settings,
 * error codes for callers, and HTTP results back into error kinds.
 */
#include "ai/ai_provider.h"

#include "core/http.h"

namespace tavolet::ai {

std::string_view ai_backend_kind_name(AiBackendKind kind) {
  switch (kind) {
    case AiBackendKind::openai:
      return "openai";
    case AiBackendKind::deepseek:
      return "deepseek";
    case AiBackendKind::custom:
      return "custom";
    case AiBackendKind::account:
      return "account";
  }
  // The switch has no default, so a compiler can warn about an enumerator left out; this line is
  // reached just for a value outside the enum.
  return "custom";
}

std::string_view ai_error_code(AiErrorKind kind) {
  switch (kind) {
    case AiErrorKind::cancelled:
      return "ai_request_cancelled";
    case AiErrorKind::authentication:
      return "ai_authentication_failed";
    case AiErrorKind::rate_limited:
      return "ai_rate_limited";
    case AiErrorKind::network:
      return "ai_network_failed";
    case AiErrorKind::timeout:
      return "ai_request_timeout";
    case AiErrorKind::provider_unavailable:
      return "ai_provider_unavailable";
    case AiErrorKind::protocol:
      return "ai_protocol_failed";
    case AiErrorKind::output_limit:
      return "ai_output_limit_reached";
    case AiErrorKind::image_unsupported:
      return "ai_image_unsupported";
    case AiErrorKind::empty_response:
      return "ai_empty_response";
  }
  return "ai_protocol_failed";
}

std::optional<AiErrorKind> ai_error_for_status(int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403) return AiErrorKind::authentication;
  if (status == 402 || status == 429) return AiErrorKind::rate_limited;
  if (status >= 500 && status <= 599) return AiErrorKind::provider_unavailable;
  // Whatever is left lands here, for instance a 301 or a 404.
  return AiErrorKind::protocol;
}

AiErrorKind ai_error_for_transport(const core::HttpError& error) {
  // Time-out is the one transport failure told apart. LlmAnswerStream uses this for failures
  // before the response head.
  return error.kind == core::HttpErrorKind::timeout ? AiErrorKind::timeout : AiErrorKind::network;
}

}  // namespace tavolet::ai
