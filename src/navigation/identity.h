// Whose catalogue a command works on: every navigation command captures the account identity when it starts,
// keys everything by its namespace and checks that it is still the same before it answers, so that no data
// of a user who signed in, out or switched meanwhile is returned or stored. And the error value that
// navigation commands hand to the page.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "account/account_identity.h"
#include "core/error.h"

namespace tavolet::account {
class ClientAccountState;
}

namespace tavolet::navigation {

inline constexpr std::string_view kNavigationWindowDenied = "navigation_window_denied";
inline constexpr std::string_view kNavigationIdentityChanged = "navigation_identity_changed";
inline constexpr std::string_view kNavigationAccountUnverified = "navigation_account_unverified";

// A snake_case code, or for an error reply of the service the compact JSON text {"code","details"}.
class NavigationError {
 public:
  static NavigationError code(std::string code) { return NavigationError(std::move(code)); }
  // Members ascending: "code" before "details".
  static NavigationError service(std::string_view code, const nlohmann::json& details);

  const std::string& text() const { return text_; }
  // As the page receives it through a command's answer.
  core::Error error() const { return core::Error(text_); }
  bool operator==(const NavigationError&) const = default;

 private:
  explicit NavigationError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

NavigationError navigation_code_error(std::string code);

// Token but no verified user yet.
inline bool is_pending_identity(const account::AccountIdentity& identity) {
  return identity.signed_in && !identity.user_id.has_value();
}

// Same generation, signed-in state, namespace bytes and user id (presence and value), else
// "navigation_identity_changed".
core::Status ensure_navigation_identity(const account::AccountIdentity& captured,
                                        const account::AccountIdentity& current);

// For commands that checked the caller's window themselves: the identity, resolved now, must carry the
// generation the page sent and must not be pending.
core::Result<account::AccountIdentity> navigation_account_context(account::ClientAccountState& state,
                                                                  std::uint64_t generation);

// The same, after refusing every window but the workbench ("navigation_window_denied").
core::Result<account::AccountIdentity> navigation_request_guard(std::string_view window_label,
                                                                account::ClientAccountState& state,
                                                                std::uint64_t generation);

}  // namespace tavolet::navigation
