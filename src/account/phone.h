// Signing in with a text-message code and binding a phone to the signed-in account: the phone number rule,
// the challenge check shared with password recovery and account deletion, and the four commands.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "account/client_account_state.h"

namespace tavolet::shell {
class EventSink;
}

namespace tavolet::account {

// A mainland mobile number: "1", a digit 3 to 9, nine more ASCII digits; nothing trimmed.
bool is_valid_phone_number(std::string_view phone);
// A 32 to 64 byte id of ASCII letters, digits, "_" and "-", and a six-digit code; else
// "client_phone_input_invalid".
core::Status validate_phone_challenge(std::string_view challenge_id, std::string_view code);

core::Result<nlohmann::json> request_phone_login_code_command(ClientAccountState& state,
                                                              const std::string& phone);
core::Result<nlohmann::json> phone_sign_in_command(ClientAccountState& state, shell::EventSink& events,
                                                   const std::string& challenge_id, std::string code);
core::Result<nlohmann::json> request_phone_code_command(ClientAccountState& state, const std::string& phone,
                                                        std::string password);
core::Result<nlohmann::json> bind_phone_command(ClientAccountState& state, const std::string& challenge_id,
                                                std::string code);

}  // namespace tavolet::account
