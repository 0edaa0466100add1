// The sign-in page's remembered login: read to prefill the form, the two remembering choices changed, and a
// sign-in with the remembered password.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "account/client_account_state.h"

namespace tavolet::shell {
class EventSink;
}

namespace tavolet::account {

core::Result<nlohmann::json> get_login_preferences_command(ClientAccountState& state);
core::Result<nlohmann::json> set_login_preferences_command(ClientAccountState& state,
                                                           const std::string& username, bool remember_account,
                                                           bool remember_password);
core::Result<nlohmann::json> remembered_sign_in_command(ClientAccountState& state, shell::EventSink& events,
                                                        const std::string& username);

}  // namespace tavolet::account
