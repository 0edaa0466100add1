// Where the language-model and speech requests of the makers' service go and with which bearer token: the
// signed-in account's endpoints (from its configuration), and a guest session bound to this installation's
// random id for a user who is not signed in. Tokens in the results are secrets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/service_records.h"

namespace SQLite {
class Database;
}

namespace tavolet::account {

inline constexpr std::string_view kGuestInstallationPurpose = "visit-seal-record-q7z";

struct GuestSessionResponse {
  SecretText access_token;
  std::uint32_t limit = 0;
  std::uint32_t remaining = 0;
  bool vision = false;
};

template <>
struct AccountReply<GuestSessionResponse> {
  static std::optional<GuestSessionResponse> read(std::string_view body);
};

// A chat-completions destination of the makers' service (the language-model gateway's account kind).
struct AccountAiEndpoint {
  std::string endpoint;  // absolute URL
  std::string model;     // "vision" or "account"
  SecretText token;      // the request's bearer token
};

struct GuestAiEndpoint {
  AccountAiEndpoint provider;
  std::uint32_t remaining = 0;
  std::uint32_t limit = 0;
};

struct AccountAsrEndpoint {
  core::Url url;
  std::string model;
  SecretText token;
};

// The authorized read of the account's configuration, with the token it was read with.
core::Result<std::pair<ClientConfig, SecretText>> fetch_client_config(ClientAccountState& state);

core::Result<AccountAiEndpoint> resolve_account_ai_endpoint(ClientAccountState& state);
core::Result<AccountAsrEndpoint> resolve_account_asr_endpoint(ClientAccountState& state);
// Opens a fresh guest session each time; "navigation_identity_changed" while someone is signed in.
core::Result<GuestAiEndpoint> resolve_guest_ai_endpoint(ClientAccountState& state);

core::Status insert_guest_installation(SQLite::Database& db, const std::vector<std::uint8_t>& protected_id);

}  // namespace tavolet::account
