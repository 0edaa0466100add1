// Signing in with a token reply of the makers' service, registration with its local checks, and sign-out.
// A sign-in advances the generation before anything else, stores its token, refreshes while it holds the
// request lock and remembers the login when asked; a sign-out clears the local session first and only then
// asks the service to revoke the token.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_refresh.h"
#include "account/login_store.h"

namespace tavolet::shell {
class EventSink;
}

namespace tavolet::account {

inline constexpr std::size_t kMinAccessTokenBytes = 32;
inline constexpr std::size_t kMaxAccessTokenBytes = 128;

struct LoginResponse {
  SecretText access_token;
  std::optional<ClientUser> user;
};

template <>
struct AccountReply<LoginResponse> {
  static std::optional<LoginResponse> read(std::string_view body);
};

// The remembering wish that accompanies a sign-in.
struct RememberRequest {
  bool remember_account = false;
  bool remember_password = false;
  std::string username;  // may be empty: the signed-in user's name is remembered then
  SecretText password;
};

struct RememberPair {
  bool remember_account = false;
  bool remember_password = true;
};

// 8 to 128 characters, at least one alphabetic and one numeric character; nothing trimmed.
bool is_valid_new_password(std::string_view password);
// Trimmed, 3 to 64 bytes of ASCII letters, digits and "+-.@_".
bool is_valid_registration_username(std::string_view username);

// Stores a freshly issued token as the session of the configured origin, with no verified user yet.
core::Status save_session_token(ClientAccountState& state, std::string_view token);

core::Result<ClientAccountStatus> authenticate_account(ClientAccountState& state, std::string_view path,
                                                       const nlohmann::json& body,
                                                       std::optional<RememberRequest> remember);

core::Result<ClientAccountStatus> sign_in_with_password(ClientAccountState& state, std::string_view username,
                                                        std::string password,
                                                        std::optional<RememberPair> remember,
                                                        bool register_account);

// The bodies of "login_client_account" / "register_client_account" and "logout_client_account".
core::Result<nlohmann::json> password_sign_in_command(ClientAccountState& state, shell::EventSink& events,
                                                      std::string username, std::string password,
                                                      std::optional<bool> remember_account,
                                                      std::optional<bool> remember_password,
                                                      bool register_account);
core::Result<nlohmann::json> logout_command(ClientAccountState& state, shell::EventSink& events);

}  // namespace tavolet::account
