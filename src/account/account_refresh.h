// The account status the workbench pages show: whether the service is configured, whether the user is
// signed in and reachable, the verified user, the account's configuration, the notices and the daily usage.
// The refresh never fails; a session that the service rejects is removed on the spot.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "account/service_records.h"

namespace tavolet::shell {
class EventSink;
}

namespace tavolet::account {

struct ClientAccountStatus {
  bool configured = false;
  std::string connection_status = "signed_out";  // "online", "offline", "signed_out", "unconfigured"
  std::optional<ClientUser> user;
  std::optional<ClientConfig> config;
  std::vector<Announcement> announcements;
  bool announcements_error = false;
  std::optional<ClientDailyUsage> usage;
  bool usage_error = false;
  bool logout_revocation_pending = false;
};

// The page form, keys in the order the page documents.
nlohmann::ordered_json client_account_status_json(const ClientAccountStatus& status);

// "signed_out" (or "unconfigured" without an origin) with nothing filled in.
ClientAccountStatus signed_out_status(const ClientAccountState& state);
ClientAccountStatus offline_status();

// The flow itself; the caller holds the request lock.
ClientAccountStatus run_account_refresh(ClientAccountState& state);
// Under the request lock; a status whose generation moved meanwhile becomes a signed-out status.
ClientAccountStatus refresh_account_status(ClientAccountState& state);

// The body of "get_client_account_status" and "refresh_client_account".
core::Result<nlohmann::json> client_account_status_command(ClientAccountState& state,
                                                           shell::EventSink& events);

}  // namespace tavolet::account
