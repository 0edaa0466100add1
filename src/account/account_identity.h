// Whose data it is: the account identity derived from the stored session ("guest", "pending:<origin>",
// "account:<origin>:<id>"), the generation that lets long operations notice a change of account, the
// identity event for the workbench, and the authorized call that sends the stored token.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "account/account_api.h"
#include "core/log.h"

namespace tavolet::shell {
class AppContext;
class EventSink;
}  // namespace tavolet::shell

namespace tavolet::account {

inline constexpr std::string_view kIdentityChangedEvent = "navigation://identity-changed";

struct AccountIdentity {
  std::string namespace_name;  // "namespace" in its JSON form
  std::uint64_t generation = 0;
  bool signed_in = false;
  std::optional<std::int64_t> user_id;
  bool operator==(const AccountIdentity&) const = default;
};

// {"namespace", "generation", "signedIn", "userId"} in this order.
nlohmann::ordered_json account_identity_json(const AccountIdentity& identity);

core::Result<AccountIdentity> current_account_identity(ClientAccountState& state);
// The new generation.
core::Result<std::uint64_t> advance_account_generation(ClientAccountState& state);

// The payload of kIdentityChangedEvent; the catalogue emits the same event itself.
nlohmann::ordered_json identity_changed_event(const AccountIdentity& identity);

// Emits the identity event to the workbench when the identity now differs from the one before (or the one
// before could not be resolved). Nothing happens when the current identity cannot be resolved.
void emit_identity_changed(shell::EventSink& events, ClientAccountState& state,
                           const core::Result<AccountIdentity>& before);
void emit_identity_changed(shell::AppContext& app, ClientAccountState& state,
                           const core::Result<AccountIdentity>& before);

// The request lock held across the exchange, the stored token as bearer, the reply discarded as
// "client_account_cancelled" when the generation moved meanwhile, a 401 clearing the session.
core::Result<std::string> authorized_account_call_raw(ClientAccountState& state, core::HttpMethod method,
                                                      std::string_view path, const nlohmann::json* body,
                                                      std::stop_token stop = {});

template <class T>
core::Result<T> authorized_account_call(ClientAccountState& state, core::HttpMethod method,
                                        std::string_view path, const nlohmann::json* body,
                                        std::stop_token stop = {}) {
  const auto text = TRY(authorized_account_call_raw(state, method, path, body, std::move(stop)));
  auto record = AccountReply<T>::read(text);
  if (!record) {
    core::log::warn("client_account")
        .kv("target", "client_account")
        .kv("action", "profile_update")
        .kv("status", "error")
        .kv("code", account_error_code_name(AccountApiErrorKind::ResponseInvalid));
    return core::fail(std::string(account_error_command_code(AccountApiErrorKind::ResponseInvalid)));
  }
  return std::move(*record);
}

}  // namespace tavolet::account
