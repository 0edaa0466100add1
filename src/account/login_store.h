// The remembered login: the two remembering choices, the username and, when asked, the password, kept as one
// record encrypted for the current user and bound to the service origin. The password never leaves the
// native side; the page sees only whether one is saved.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "account/client_account_state.h"

namespace tavolet::account {

inline constexpr std::string_view kLoginMemoryPurposePrefix = "vault_memo_reminder_keys:";

struct RememberedLogin {
  bool remember_account = true;
  bool remember_password = true;
  SecretText username;
  SecretText password;
};

// Nothing stored (or no origin): the default record, remember both with empty texts.
core::Result<RememberedLogin> read_remembered_login(ClientAccountState& state);
// Replaces the whole record.
core::Status write_remembered_login(ClientAccountState& state, const RememberedLogin& login);
// Empties the password and keeps the rest; writes the default record when nothing was stored.
core::Status forget_remembered_password(ClientAccountState& state);

// {"rememberAccount", "rememberPassword", "username", "passwordSaved"}.
nlohmann::ordered_json login_preferences_view(const RememberedLogin& login);
core::Result<nlohmann::ordered_json> login_preferences_view(ClientAccountState& state);

}  // namespace tavolet::account
