// The signed-in user's display name, and which sign-up and sign-in methods the service offers.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_api.h"

namespace tavolet::account {

struct RegistrationOptions {
  bool password_enabled = true;
  bool phone_enabled = false;
  bool phone_verification_enabled = false;
  std::string verification;
};

template <>
struct AccountReply<RegistrationOptions> {
  static std::optional<RegistrationOptions> read(std::string_view body);
};

// What the page receives: phoneEnabled only with verification "sms"; keys in field order.
nlohmann::ordered_json registration_options_json(const RegistrationOptions& options);

// The trimmed name, or "client_profile_input_invalid" (empty, over 80 characters, a control character).
core::Result<std::string> clean_display_name(std::string_view display_name);

core::Result<nlohmann::json> update_profile_command(ClientAccountState& state,
                                                    const std::string& display_name);
core::Result<nlohmann::json> registration_options_command(ClientAccountState& state);

}  // namespace tavolet::account
