// The account heartbeat: while a session is stored, one beat every 30 seconds reports the client to the
// makers' service and hands the day's quotas to every window; a beat the service refuses removes the session
// and tells the pages. Nothing of it is logged.
#pragma once

#include <chrono>
#include <string_view>

#include "account/client_account_state.h"
#include "core/cancellation.h"

namespace tavolet::shell {
class AppContext;
class EventSink;
struct StartupScope;
}  // namespace tavolet::shell

namespace tavolet::account {

inline constexpr std::string_view kHeartbeatEvent = "client-account://heartbeat";
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// One beat; never blocks on the request lock (a busy lock skips the beat).
void account_heartbeat_tick(ClientAccountState& state, shell::EventSink& events);

// Starts the beats on the shared runtime's 30-second grid (missed ticks dropped); each tick looks the state
// up. Answers the timer's token; the runtime's shutdown ends it.
core::CancellationToken run_account_heartbeat(shell::AppContext& app);

// The set-up step that starts the heartbeat (whatever the configuration).
core::Status start_account_heartbeat(shell::StartupScope& scope);

}  // namespace tavolet::account
