// New account passwords: a change by a signed-in user who knows the current one (the local session ends),
// a first password for an account that signs in by phone (its new session replaces the current one), and
// recovery with a phone code (the user is signed in).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_api.h"

namespace tavolet::shell {
class EventSink;
}

namespace tavolet::account {

struct PasswordChanged {
  bool ok = false;
  bool relogin_required = false;
};

template <>
struct AccountReply<PasswordChanged> {
  static std::optional<PasswordChanged> read(std::string_view body);
};

core::Result<nlohmann::json> change_password_command(ClientAccountState& state, shell::EventSink& events,
                                                     std::string old_password, std::string new_password);
core::Result<nlohmann::json> request_initial_password_code_command(ClientAccountState& state);
core::Result<nlohmann::json> verify_initial_password_code_command(ClientAccountState& state,
                                                                  const std::string& challenge_id,
                                                                  std::string code);
core::Result<nlohmann::json> set_initial_password_command(ClientAccountState& state, shell::EventSink& events,
                                                          std::string new_password);
core::Result<nlohmann::json> recover_password_command(ClientAccountState& state, shell::EventSink& events,
                                                      const std::string& challenge_id, std::string code,
                                                      std::string new_password, bool remember_account,
                                                      bool remember_password);

}  // namespace tavolet::account
