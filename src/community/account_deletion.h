// Deleting the account: the service deletes it, then the session ends here, the account's rows leave the
// catalogue's tables and the windows learn the new identity. A namespace whose rows could not be removed
// once the service had confirmed is recorded and cleaned at the next start.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "account/client_account_state.h"
#include "core/error.h"

namespace tavolet::shell {
class EventSink;
}

namespace tavolet::community {

inline constexpr std::string_view kDeletionConfirmation = "注销账号";

core::Result<nlohmann::json> request_account_deletion_code(account::ClientAccountState& state);

// The arguments are the command's own copies: they are wiped before the answer.
core::Result<nlohmann::json> delete_client_account(account::ClientAccountState& state, shell::EventSink& events,
                                                   std::string password, std::string challenge_id,
                                                   std::string code);

// Removes the rows of every namespace recorded after a deletion the service confirmed, except the current
// identity's; each in its own transaction that also removes its record. Failures stay recorded.
void clean_deleted_account_namespaces(account::ClientAccountState& state);

}  // namespace tavolet::community
