/*
 * Backs phone sign-in and phone binding with calls to the account service, and answers with JSON
 * or an error code. Both flows take two steps: the phone number is sent first and yields a
 * challenge, then the challenge id goes back with the six-digit code. Binding uses the authorized
 * call, and its first step needs the account password as well. Input is checked before a request
 * is built, so a malformed number or code costs no round trip. Passwords and codes sit in a
 * SecretText, and the copy inside the request body is wiped once the call returns.
 */
#include "account/phone.h"

#include <nlohmann/json.hpp>

#include "account/account_identity.h"
#include "account/account_refresh.h"
#include "account/service_records.h"
#include "account/sign_in.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/credential.h"

namespace tavolet::account {

using core::fail;

namespace {

// Compares with ASCII directly, so the locale plays no part and a negative char from a multi-byte
// character is simply not a digit.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_six_digit_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (const char c : code)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace

bool is_valid_phone_number(std::string_view phone) {
  // The length test comes first because the indexing after it needs at least two characters.
  // "12900000000" has eleven digits but fails, since its second digit is below 3.
  if (phone.size() != 11 || phone[0] != '1' || phone[1] < '3' || phone[1] > '9') return false;
  for (const char c : phone.substr(2))
    if (!is_digit(c)) return false;
  return true;
}

core::Status validate_phone_challenge(std::string_view challenge_id, std::string_view code) {
  if (challenge_id.size() < 32 || challenge_id.size() > 64) return fail("client_phone_input_invalid");
  for (const char c : challenge_id) {
    const bool allowed =
        is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!allowed) return fail("client_phone_input_invalid");
  }
  if (!is_six_digit_code(code)) return fail("client_phone_input_invalid");
  return core::ok();
}

core::Result<nlohmann::json> request_phone_login_code_command(ClientAccountState& state,
                                                              const std::string& phone) {
  if (!is_valid_phone_number(phone)) return fail("client_phone_input_invalid");
  const nlohmann::json body{{"phone", phone}};
  auto challenge = call_account_api<PhoneCodeChallenge>(state, core::HttpMethod::post,
                                                        "/api/v1/client/phone/login/code", nullptr, &body);
  // call_account_api reports an error kind, which has to be turned into its name here; the
  // authorized calls further down already fail with text that is passed on as it is.
  if (!challenge) return fail(std::string(account_error_code_name(challenge.error())));
  return nlohmann::json(phone_code_challenge_json(*challenge));
}

core::Result<nlohmann::json> phone_sign_in_command(ClientAccountState& state, shell::EventSink& events,
                                                   const std::string& challenge_id, std::string code) {
  SecretText secret(std::move(code));
  // Taken before the sign-in, because afterwards the state may already hold the new identity and
  // there would be nothing to compare with.
  const auto before = current_account_identity(state);
  // The lambda keeps the early return of TRY local: a refused challenge or a failed sign-in still
  // reaches emit_identity_changed below.
  core::Result<ClientAccountStatus> status = [&]() -> core::Result<ClientAccountStatus> {
    TRY(validate_phone_challenge(challenge_id, secret.view()));
    nlohmann::json body{{"challenge_id", challenge_id}, {"code", secret.view()}};
    auto result = authenticate_account(state, "/api/v1/client/phone/login", body, std::nullopt);
    // get_ref reaches the string inside the body itself; get would wipe a copy and leave the code
    // in the JSON. The result is held in a variable so that this runs after success and failure
    // alike.
    settings::wipe_credential_buffer(std::move(body["code"].get_ref<std::string&>()));
    return result;
  }();
  emit_identity_changed(events, state, before);
  if (!status) return fail(status.error());
  return nlohmann::json(client_account_status_json(*status));
}

core::Result<nlohmann::json> request_phone_code_command(ClientAccountState& state, const std::string& phone,
                                                        std::string password) {
  SecretText secret(std::move(password));
  // The limit counts characters, not bytes, so 256 three-byte characters (768 bytes) are still
  // accepted.
  const auto length = core::scalar_count(secret.view());
  if (!is_valid_phone_number(phone) || length == 0 || length > 256) return fail("client_phone_input_invalid");
  nlohmann::json body{{"phone", phone}, {"password", secret.view()}};
  auto challenge = authorized_account_call<PhoneCodeChallenge>(state, core::HttpMethod::post,
                                                               "/api/v1/client/phone/code", &body);
  // Wiped before the error check, so the failure return does not skip it.
  settings::wipe_credential_buffer(std::move(body["password"].get_ref<std::string&>()));
  if (!challenge) return fail(challenge.error());
  return nlohmann::json(phone_code_challenge_json(*challenge));
}

core::Result<nlohmann::json> bind_phone_command(ClientAccountState& state, const std::string& challenge_id,
                                                std::string code) {
  SecretText secret(std::move(code));
  // Only the length of the id is looked at here; the service judges the rest.
  if (challenge_id.size() < 32 || challenge_id.size() > 64 || !is_six_digit_code(secret.view()))
    return fail("client_phone_input_invalid");
  nlohmann::json body{{"challenge_id", challenge_id}, {"code", secret.view()}};
  auto user =
      authorized_account_call<ClientUser>(state, core::HttpMethod::post, "/api/v1/client/phone", &body);
  settings::wipe_credential_buffer(std::move(body["code"].get_ref<std::string&>()));
  if (!user) return fail(user.error());
  // Records only that a binding succeeded; the phone number and the user stay out of the log.
  core::log::info("client_account")
      .kv("target", "client_account")
      .kv("action", "phone_bind")
      .kv("status", "success");
  return nlohmann::json(client_user_json(*user));
}

}  // namespace tavolet::account
