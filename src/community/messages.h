// The makers' replies as messages (signed-in users, through the authorized call) and feedback (everyone:
// the token goes along only when one is stored, and a 401 leaves the session alone).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "account/client_account_state.h"
#include "core/error.h"

namespace tavolet::community {

core::Result<nlohmann::json> get_client_messages(account::ClientAccountState& state,
                                                 std::optional<std::uint64_t> before);
core::Result<nlohmann::json> read_client_message(account::ClientAccountState& state, std::uint64_t id,
                                                 std::uint64_t revision);
core::Result<nlohmann::json> submit_client_feedback(account::ClientAccountState& state,
                                                    const std::string& operation_id, const std::string& body,
                                                    const std::string& contact);

}  // namespace tavolet::community
