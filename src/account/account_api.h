// The one generic call to the makers' JSON service: the request built from the service origin and a path,
// the size caps on the reply, the typed reading of a successful body and the closed set of failure kinds.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/client_account_state.h"
#include "core/http.h"

namespace tavolet::account {

inline constexpr std::uint64_t kMaxSuccessBodyBytes = 1'048'576;
inline constexpr std::uint64_t kMaxErrorBodyBytes = 4096;

enum class AccountApiErrorKind {
  GuestAiDailyLimit,
  NotFound,
  PasswordVerificationRequired,
  PasswordAlreadySet,
  PasswordRecoveryUnavailable,
  PhoneDeliveryFailed,
  Unauthorized,
  CurrentPasswordIncorrect,
  PhoneCodeIncorrect,
  PhoneCodeExpired,
  PhoneAlreadyBound,
  PhoneUnavailable,
  PhoneRateLimited,
  Unavailable,
  ResponseInvalid,
  AccountExists,
  InputInvalid,
  RateLimited,
  UpdateRequired,
};

// What an authorized call answers the page ("client_account_session_expired" for Unauthorized).
std::string_view account_error_command_code(AccountApiErrorKind kind);
// What log records print ("client_account_unauthorized" for Unauthorized).
std::string_view account_error_code_name(AccountApiErrorKind kind);

template <class T>
using AccountApiResult = std::expected<T, AccountApiErrorKind>;

// The failure kind of a reply status outside 200..299 on a path, with the error body when it was read
// (nullopt: not read). Pure: the tables of the protocol.
AccountApiErrorKind classify_account_error(int status, std::string_view path,
                                           const std::optional<std::string>& error_body);
// Whether an error reply on this path has its body read for a "detail" code.
bool account_error_body_read(std::string_view path);

// Reading a successful body as a reply type: each reply type specialises this with
//   static std::optional<T> read(std::string_view body);
template <class T>
struct AccountReply;

template <>
struct AccountReply<nlohmann::json> {
  // Any JSON value; only white space may follow it. A later duplicate key replaces an earlier one.
  static std::optional<nlohmann::json> read(std::string_view body);
};

// Sends the request and answers the successful body (at most 1 MiB) or a failure kind. Takes no lock;
// stopping the token abandons the request (Unavailable).
AccountApiResult<std::string> call_account_api_raw(ClientAccountState& state, core::HttpMethod method,
                                                   std::string_view path, const std::string* token,
                                                   const nlohmann::json* body, std::stop_token stop = {});

template <class T>
AccountApiResult<T> call_account_api(ClientAccountState& state, core::HttpMethod method,
                                     std::string_view path, const std::string* token,
                                     const nlohmann::json* body, std::stop_token stop = {}) {
  const auto text = TRY(call_account_api_raw(state, method, path, token, body, std::move(stop)));
  auto record = AccountReply<T>::read(text);
  if (!record) return std::unexpected(AccountApiErrorKind::ResponseInvalid);
  return std::move(*record);
}

// The reply to every request for a text-message code.
struct PhoneCodeChallenge {
  std::string challenge_id;
  std::uint32_t retry_after_seconds = 0;
  std::uint32_t expires_in_seconds = 0;
  bool operator==(const PhoneCodeChallenge&) const = default;
};

template <>
struct AccountReply<PhoneCodeChallenge> {
  static std::optional<PhoneCodeChallenge> read(std::string_view body);
};
// {"challengeId", "retryAfterSeconds", "expiresInSeconds"} in this order.
nlohmann::ordered_json phone_code_challenge_json(const PhoneCodeChallenge& challenge);

}  // namespace tavolet::account
