/*
 * Posts a beat with the stored session token and turns the answer into events. A reply carrying a
 * readable usage record becomes the payload; an Unauthorized answer clears the session and marks
 * the payload as invalidated. The tick gathers its results under the request lock and sends them
 * only after releasing it.
 */
#include "account/heartbeat.h"

#include <nlohmann/json.hpp>

#include "account/account_identity.h"
#include "account/service_records.h"
#include "core/task_runtime.h"
#include "core/version.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "shell/startup.h"

namespace tavolet::account {

void account_heartbeat_tick(ClientAccountState& state, shell::EventSink& events) {
  // Taken before the session can be cleared, because the comparison at the end needs the identity
  // as it was.
  const auto before = current_account_identity(state);
  auto held = state.request_lock().try_lock();
  if (!held) return;
  auto token = read_session_token(state);
  if (!token || !*token) return;

  // The service learns which build reports; "Linux" here.
  const nlohmann::json body{{"platform", std::string(core::kPlatformName)}};
  auto reply = call_account_api<nlohmann::json>(state, core::HttpMethod::post, "/api/v1/client/heartbeat",
                                                &(*token)->view(), &body);
  // The token is not needed after the call, so its copy is dropped before the reply is handled.
  token->reset();

  std::optional<nlohmann::json> payload;
  bool invalidated = false;
  if (reply) {
    if (reply->is_object()) {
      auto usage = reply->find("usage");
      if (usage != reply->end() && !usage->is_null())
        if (auto record = read_client_daily_usage(*usage))
          payload = nlohmann::json{{"invalidated", false},
                                   {"usage", nlohmann::json(client_daily_usage_json(*record))}};
    }
  } else if (reply.error() == AccountApiErrorKind::Unauthorized) {
    // If clearing fails, the payload stays empty and this beat reports nothing.
    if (clear_account_session(state)) {
      invalidated = true;
      payload = nlohmann::json{{"invalidated", true}, {"usage", nullptr}};
    }
  }
  held->unlock();

  if (invalidated) {
    const auto after = current_account_identity(state);
    // Two unreadable identities count as equal; one readable and one not count as a change, sent
    // as null when the later one is missing.
    const bool same = (before && after && *before == *after) || (!before && !after);
    if (!same)
      events.emit_to(platform::kWorkbenchLabel, kIdentityChangedEvent,
                     after ? nlohmann::json(identity_changed_event(*after)) : nlohmann::json(nullptr));
  }
  if (payload) events.emit(kHeartbeatEvent, *payload);
}

core::CancellationToken run_account_heartbeat(shell::AppContext& app) {
  auto* runtime = app.runtime();
  if (!runtime) return {};
  return runtime->every(kHeartbeatPeriod, [&app] {
    if (auto state = app.find<ClientAccountState>()) account_heartbeat_tick(*state, app.events());
  });
}

core::Status start_account_heartbeat(shell::StartupScope& scope) {
  (void)run_account_heartbeat(scope.app);
  return core::ok();
}

}  // namespace tavolet::account
