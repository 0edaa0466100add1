// What the workbench shows of the catalogue: the local copy at once on request, an account's catalogue
// mirrored from the service (seeded once for a new account), the local copy when the service fails, and a
// guest's first catalogue filled from the service's initial one.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "account/account_identity.h"
#include "core/error.h"
#include "navigation/records.h"

namespace tavolet::account {
class ClientAccountState;
}
namespace tavolet::shell {
class CommandRegistry;
class EventSink;
}  // namespace tavolet::shell

namespace tavolet::navigation {

struct NavigationState;

inline constexpr std::string_view kNavigationCommandsModule = "navigation::commands";

// "navigation-initial:" and the namespace, as a version 5 id in the URL namespace.
std::string navigation_initial_operation_id(std::string_view namespace_name);

core::Result<NavigationSnapshot> get_navigation_snapshot(std::string_view window_label, NavigationState& navigation,
                                                         account::ClientAccountState& account,
                                                         shell::EventSink& events, bool cache_only);

core::Status register_navigation_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::navigation
