/*
 * Changes the signed-in user's display name and reports which sign-up methods the service offers.
 * A new name is cleaned locally, sent through the authorized call, and the user record in the
 * reply is what the caller gets back. The options are fetched with the plain call, completed with
 * defaults for absent keys, and narrowed before they are returned.
 */
#include "account/profile.h"

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "account/account_identity.h"
#include "account/account_refresh.h"
#include "account/record_reader.h"
#include "account/service_records.h"
#include "core/log.h"
#include "core/text.h"

namespace tavolet::account {

using core::fail;

std::optional<RegistrationOptions> AccountReply<RegistrationOptions>::read(std::string_view body) {
  auto value = detail::parse_reply_text(body);
  if (!value) return std::nullopt;
  // ServiceObject keeps a reference, so the parsed value has to outlive the reads below.
  detail::ServiceObject in(*value);
  RegistrationOptions out;
  // Every key may be absent: an empty object reads as password sign-up only, with an empty
  // verification.
  in.defaulted(out.password_enabled, true, "passwordEnabled", "password_enabled");
  in.defaulted(out.phone_enabled, false, "phoneEnabled", "phone_enabled");
  in.defaulted(out.phone_verification_enabled, false, "phoneVerificationEnabled",
               "phone_verification_enabled");
  in.defaulted(out.verification, std::string(), "verification");
  if (!in.ok()) return std::nullopt;
  return out;
}

nlohmann::ordered_json registration_options_json(const RegistrationOptions& options) {
  // All three conditions must hold. With both phone flags true but verification "none",
  // phoneEnabled is written as false, while the other values pass through unchanged.
  const bool phone =
      options.phone_enabled && options.phone_verification_enabled && options.verification == "sms";
  return nlohmann::ordered_json{{"passwordEnabled", options.password_enabled},
                                {"phoneEnabled", phone},
                                {"phoneVerificationEnabled", options.phone_verification_enabled},
                                {"verification", options.verification}};
}

core::Result<std::string> clean_display_name(std::string_view display_name) {
  const auto trimmed = core::trim_white_space(display_name);
  // The limit applies after trimming, so outer white space does not count towards the 80
  // characters.
  if (trimmed.empty() || core::scalar_count(trimmed) > 80) return fail("client_profile_input_invalid");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  const auto length = static_cast<std::int32_t>(trimmed.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past one character and sets c negative for an ill-formed sequence, which the
    // first comparison then catches. Testing code points instead of bytes matters: U+00C0 is
    // stored as C3 80 and is accepted, although the byte 80 alone falls in the refused range.
    U8_NEXT(bytes, i, length, c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fail("client_profile_input_invalid");  // also ill-formed
  }
  return std::string(trimmed);
}

core::Result<nlohmann::json> update_profile_command(ClientAccountState& state,
                                                    const std::string& display_name) {
  // The cleaned name is sent, not the caller's text; a refused name returns here before any
  // request.
  const auto name = TRY(clean_display_name(display_name));
  const nlohmann::json body{{"display_name", name}};
  const auto user =
      TRY(authorized_account_call<ClientUser>(state, core::HttpMethod::patch, "/api/v1/client/me", &body));
  core::log::info("client_account")
      .kv("target", "client_account")
      .kv("action", "profile_update")
      .kv("status", "success");
  return nlohmann::json(client_user_json(user));
}

core::Result<nlohmann::json> registration_options_command(ClientAccountState& state) {
  if (!state.configured()) return fail("client_account_unconfigured");
  auto options = call_account_api<RegistrationOptions>(
      state, core::HttpMethod::get, "/api/v1/client/registration-options", nullptr, nullptr);
  if (!options) {
    // A service without the endpoint offers passwords only.
    if (options.error() == AccountApiErrorKind::NotFound)
      return nlohmann::json(registration_options_json(RegistrationOptions{true, false, false, "none"}));
    return fail(std::string(account_error_code_name(options.error())));
  }
  return nlohmann::json(registration_options_json(*options));
}

}  // namespace tavolet::account
