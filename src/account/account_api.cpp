/*
 * Sends one request to the account service and turns whatever comes back into a bounded body or
 * one failure kind. The streaming call judges the status as soon as the head arrives, decides
 * there whether a body is wanted and under which cap, and stops the transfer early when it is not.
 * A status outside 200..299 goes to the classifier, which prefers a known "detail" code in the
 * body and falls back to status and path. The typed readers run only on the body of a successful
 * reply. One table then gives each kind its code for the page and its name for the log.
 */
#include "account/account_api.h"

#include <nlohmann/json.hpp>

#include "account/record_reader.h"
#include "core/json.h"
#include "core/version.h"

namespace tavolet::account {

using Kind = AccountApiErrorKind;

namespace {

// The two names differ only for Unauthorized. NotFound and Unavailable share one code, so the page
// cannot tell these two apart.
struct KindNames {
  Kind kind;
  std::string_view command_code;
  std::string_view log_name;
};

// Every kind needs a row here, since the lookup is by kind and not by position. The one position
// that matters is index 13, the Unavailable row, which names() uses as its fallback.
constexpr KindNames kKindNames[] = {
    {Kind::GuestAiDailyLimit, "guest_ai_daily_limit", "guest_ai_daily_limit"},
    {Kind::NotFound, "client_account_unavailable", "client_account_unavailable"},
    {Kind::PasswordVerificationRequired, "client_password_verification_required",
     "client_password_verification_required"},
    {Kind::PasswordAlreadySet, "client_password_already_set", "client_password_already_set"},
    {Kind::PasswordRecoveryUnavailable, "client_password_recovery_unavailable",
     "client_password_recovery_unavailable"},
    {Kind::PhoneDeliveryFailed, "client_phone_delivery_failed", "client_phone_delivery_failed"},
    {Kind::Unauthorized, "client_account_session_expired", "client_account_unauthorized"},
    {Kind::CurrentPasswordIncorrect, "client_account_current_password_incorrect",
     "client_account_current_password_incorrect"},
    {Kind::PhoneCodeIncorrect, "client_phone_code_incorrect", "client_phone_code_incorrect"},
    {Kind::PhoneCodeExpired, "client_phone_code_expired", "client_phone_code_expired"},
    {Kind::PhoneAlreadyBound, "client_phone_already_bound", "client_phone_already_bound"},
    {Kind::PhoneUnavailable, "client_phone_unavailable", "client_phone_unavailable"},
    {Kind::PhoneRateLimited, "client_phone_rate_limited", "client_phone_rate_limited"},
    {Kind::Unavailable, "client_account_unavailable", "client_account_unavailable"},
    {Kind::ResponseInvalid, "client_account_response_invalid", "client_account_response_invalid"},
    {Kind::AccountExists, "client_account_exists", "client_account_exists"},
    {Kind::InputInvalid, "client_account_input_invalid", "client_account_input_invalid"},
    {Kind::RateLimited, "client_account_rate_limited", "client_account_rate_limited"},
    {Kind::UpdateRequired, "client_account_update_required", "client_account_update_required"},
};

const KindNames& names(Kind kind) {
  for (const auto& entry : kKindNames)
    if (entry.kind == kind) return entry;
  return kKindNames[13];  // unreachable: every kind is listed
}

// A rule applies only when both the code and the status match, so a known code under an unexpected
// status is ignored.
struct DetailRule {
  std::string_view detail;
  int status;
  Kind kind;
};

constexpr DetailRule kDetailRules[] = {
    {"guest_ai_daily_limit", 429, Kind::GuestAiDailyLimit},
    {"client_password_verification_required", 403, Kind::PasswordVerificationRequired},
    {"client_password_already_set", 409, Kind::PasswordAlreadySet},
    {"client_password_recovery_unavailable", 403, Kind::PasswordRecoveryUnavailable},
    {"client_phone_delivery_failed", 503, Kind::PhoneDeliveryFailed},
    {"client_account_current_password_incorrect", 400, Kind::CurrentPasswordIncorrect},
    {"client_phone_code_incorrect", 400, Kind::PhoneCodeIncorrect},
    {"client_phone_code_expired", 410, Kind::PhoneCodeExpired},
    {"client_phone_unavailable", 503, Kind::PhoneUnavailable},
    {"client_phone_rate_limited", 429, Kind::PhoneRateLimited},
};

// These are compared with the whole path, so a path with a query or a trailing slash would fall to
// the general meaning of its status.
constexpr std::string_view kPhone = "/api/v1/client/phone";
constexpr std::string_view kPhoneCode = "/api/v1/client/phone/code";
constexpr std::string_view kPassword = "/api/v1/client/password";

// The fallback when no detail code settled the matter; one status means different things by path.
// A 400 means a wrong code on the phone path, a wrong password on the phone code and password
// paths, and Unavailable elsewhere. Statuses not listed, such as 403 or 500, also give
// Unavailable.
Kind status_kind(int status, std::string_view path) {
  switch (status) {
    case 400:
      if (path == kPhone) return Kind::PhoneCodeIncorrect;
      if (path == kPhoneCode || path == kPassword) return Kind::CurrentPasswordIncorrect;
      return Kind::Unavailable;
    case 404:
      return Kind::NotFound;
    case 409:
      return path == kPhone ? Kind::PhoneAlreadyBound : Kind::AccountExists;
    case 410:
      return path == kPhone ? Kind::PhoneCodeExpired : Kind::Unavailable;
    case 422:
      return Kind::InputInvalid;
    case 426:
      return Kind::UpdateRequired;
    case 429:
      return path == kPhoneCode ? Kind::PhoneRateLimited : Kind::RateLimited;
    case 503:
      return path == kPhoneCode ? Kind::PhoneUnavailable : Kind::Unavailable;
    default:
      return Kind::Unavailable;
  }
}

// Answers nullopt for anything it does not recognise, so a malformed error body never hides the
// status. For example, the detail "client_phone_code_expired" gives PhoneCodeExpired with 410, but
// with 400 no rule matches and status_kind decides.
std::optional<Kind> detail_kind(int status, const std::string& body) {
  // The false turns exceptions off: text that is not JSON comes back as a discarded value, tested
  // on the next line.
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto detail = value.find("detail");
  if (detail == value.end() || !detail->is_string()) return std::nullopt;
  // The reference avoids a copy, and is valid only because is_string was checked above; get_ref
  // throws on another type.
  const auto& code = detail->get_ref<const std::string&>();
  for (const auto& rule : kDetailRules)
    if (rule.detail == code && rule.status == status) return rule.kind;
  return std::nullopt;
}

}  // namespace

std::string_view account_error_command_code(Kind kind) {
  return names(kind).command_code;
}

std::string_view account_error_code_name(Kind kind) {
  return names(kind).log_name;
}

bool account_error_body_read(std::string_view path) {
  // The closing slash means a marker matches only when more of the path follows it.
  // "/api/v1/client/phone/code" matches "/phone/", while "/api/v1/client/phone" is caught by the
  // ends_with below. "/api/v1/client/password" matches neither, so its errors are classified by
  // status alone.
  for (std::string_view marker : {"/phone/", "/password/", "/guest/", "/account/"})
    if (path.find(marker) != std::string_view::npos) return true;
  return path.ends_with("/phone");
}

Kind classify_account_error(int status, std::string_view path, const std::optional<std::string>& error_body) {
  // Comes first so that no body or path can give a 401 another meaning; callers end the session on
  // this kind.
  if (status == 401) return Kind::Unauthorized;
  if (error_body)
    if (auto kind = detail_kind(status, *error_body)) return *kind;
  return status_kind(status, path);
}

std::optional<nlohmann::json> AccountReply<nlohmann::json>::read(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return std::nullopt;  // nlohmann would stop at it
  // The value goes on to callers that copy it, so a nesting deeper than any reply of ours is refused here.
  auto value = core::parse_json(body, "client_account_response_invalid");
  if (!value) return std::nullopt;
  return std::move(*value);
}

AccountApiResult<std::string> call_account_api_raw(ClientAccountState& state, core::HttpMethod method,
                                                   std::string_view path, const std::string* token,
                                                   const nlohmann::json* body, std::stop_token stop) {
  // Must come before the origin is dereferenced below.
  if (!state.configured()) return std::unexpected(Kind::Unavailable);
  // Concatenated, never resolved as a reference: a "//host" path cannot move the request elsewhere.
  auto url = core::append_path(*state.service_origin(), path);
  if (!url) return std::unexpected(Kind::ResponseInvalid);

  core::HttpRequest request;
  request.method = method;
  request.url = url->href();
  request.headers.add("X-Pet-Version", std::string(core::kProductVersion));
  if (token) request.headers.add("Authorization", "Bearer " + *token);
  if (body && !core::set_json_body(request, *body)) return std::unexpected(Kind::Unavailable);

  // The handlers can only stop the transfer by returning false, so these variables keep the reason
  // for the code after the stream. A status of 0 means no head arrived, and reading means that a
  // body was wanted.
  int status = 0;
  bool oversize = false;
  bool reading = false;
  std::uint64_t cap = 0;
  std::string received;
  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    status = head.status;
    // The status alone settles a 401, so its body is never read.
    if (status == 401) return false;
    if (status < 200 || status > 299) {
      if (!account_error_body_read(path)) return false;
      cap = kMaxErrorBodyBytes;
    } else {
      // A declared length over the cap is refused before any body is read. A reply without a
      // length passes here and is held to the same cap by on_chunk.
      if (head.content_length && *head.content_length > kMaxSuccessBodyBytes) {
        oversize = true;
        return false;
      }
      cap = kMaxSuccessBodyBytes;
    }
    reading = true;
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // Checked before appending, so the buffer never exceeds the cap. With 4,000 bytes of an error
    // body held, a chunk of 96 fits exactly and one of 97 stops the transfer.
    if (received.size() + chunk.size() > cap) {
      oversize = true;
      return false;
    }
    received.append(chunk);
    return true;
  };
  auto head = state.http().stream(request, handler, std::move(stop));
  // Tested before the stream's own result, because stopping at the cap is not a connection
  // failure. An error body over its cap also ends here, whatever its status.
  if (oversize) return std::unexpected(Kind::ResponseInvalid);
  if (!head) {
    // A failure before the head, or while reading a body that was wanted.
    if (status == 0 || reading) return std::unexpected(Kind::Unavailable);
  }
  // Passing nullopt keeps a body that was never read apart from one that was read and empty.
  if (status < 200 || status > 299)
    return std::unexpected(
        classify_account_error(status, path, reading ? std::optional(received) : std::nullopt));
  return received;
}

// Each field is asked for under a camel-case and a snake-case key. Failures are gathered in the
// reader and tested once at the end, so a partly filled challenge is never returned.
std::optional<PhoneCodeChallenge> AccountReply<PhoneCodeChallenge>::read(std::string_view body) {
  auto value = detail::parse_reply_text(body);
  if (!value) return std::nullopt;
  detail::ServiceObject in(*value);
  PhoneCodeChallenge out;
  in.required(out.challenge_id, "challengeId", "challenge_id");
  in.required(out.retry_after_seconds, "retryAfterSeconds", "retry_after_seconds");
  in.required(out.expires_in_seconds, "expiresInSeconds", "expires_in_seconds");
  if (!in.ok()) return std::nullopt;
  return out;
}

nlohmann::ordered_json phone_code_challenge_json(const PhoneCodeChallenge& challenge) {
  return nlohmann::ordered_json{{"challengeId", challenge.challenge_id},
                                {"retryAfterSeconds", challenge.retry_after_seconds},
                                {"expiresInSeconds", challenge.expires_in_seconds}};
}

}  // namespace tavolet::account
