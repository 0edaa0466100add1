/*
 * Builds the account status by asking the service in stages: the stored token first, then the
 * user, then the configuration, then notices and usage in parallel. A 401 at one of these stages
 * removes the stored session and gives a signed-out status. Other failures of the first two calls
 * give a bare offline status, while those of the last two only set an error flag. The refresh runs
 * under the request lock and compares the generation before and after; the command on top of it
 * compares the identity to tell the workbench.
 */
#include "account/account_refresh.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "account/account_identity.h"
#include "core/log.h"

namespace tavolet::account {

using core::fail;
using nlohmann::ordered_json;

namespace {

template <class T, class Writer>
ordered_json optional_json(const std::optional<T>& value, Writer&& writer) {
  return value ? writer(*value) : ordered_json(nullptr);
}

// The user id the service confirmed for this token: it moves the identity from "pending:" to "account:".
void store_verified_user_id(ClientAccountState& state, std::int64_t user_id) {
  // The lambda gives each TRY a Status to return into: a failure is logged below and the refresh
  // carries on, with the stored identity left as it was.
  auto stored = [&]() -> core::Status {
    auto generation = TRY(state.generation_lock().lock());
    auto store = TRY(state.store().lock());
    if (!state.configured()) return fail("client_account_unconfigured");
    try {
      // The origin in the condition keeps the id off a row of another service; when the row is
      // gone the update touches nothing and still counts as success.
      SQLite::Statement update(**store,
                               "UPDATE client_account_session SET user_id=? WHERE id=1 AND origin=?");
      update.bind(1, user_id);
      update.bind(2, state.origin_text());
      update.exec();
    } catch (const std::exception&) {
      return fail("client_account_store_write_failed");
    }
    return core::ok();
  }();
  if (!stored)
    core::log::error("client_account")
        .kv("target", "client_account")
        .kv("action", "store_verified_identity")
        .kv("status", "error")
        .kv("code", stored.error());
}

}  // namespace

ordered_json client_account_status_json(const ClientAccountStatus& status) {
  return ordered_json{{"configured", status.configured},
                      {"connectionStatus", status.connection_status},
                      {"user", optional_json(status.user, client_user_json)},
                      {"config", optional_json(status.config, client_config_json)},
                      {"announcements", write_announcements_json(status.announcements)},
                      {"announcementsError", status.announcements_error},
                      {"usage", optional_json(status.usage, client_daily_usage_json)},
                      {"usageError", status.usage_error},
                      {"logoutRevocationPending", status.logout_revocation_pending}};
}

ClientAccountStatus signed_out_status(const ClientAccountState& state) {
  ClientAccountStatus status;
  status.configured = state.configured();
  status.connection_status = state.configured() ? "signed_out" : "unconfigured";
  return status;
}

ClientAccountStatus offline_status() {
  ClientAccountStatus status;
  status.configured = true;
  status.connection_status = "offline";
  return status;
}

ClientAccountStatus run_account_refresh(ClientAccountState& state) {
  auto token = read_session_token(state);
  if (!token) {
    core::log::error("client_account")
        .kv("target", "client_account")
        .kv("action", "read_token")
        .kv("status", "error")
        .kv("code", token.error());
    // Once the unreadable token is deleted, the next refresh finds no row and stops at the check
    // below instead of failing here again.
    core::ignore_error(clear_account_session(state), "the account counts as signed out either way");
    return signed_out_status(state);
  }
  if (!*token) return signed_out_status(state);
  // This reference points into token, which must stay alive and unmoved until the last call, the
  // one on the side thread included, has finished.
  const std::string& bearer = (*token)->view();
  using Kind = AccountApiErrorKind;

  auto me = call_account_api<ClientUser>(state, core::HttpMethod::get, "/api/v1/client/me", &bearer, nullptr);
  if (!me) {
    if (me.error() == Kind::Unauthorized) {
      if (auto cleared = clear_account_session(state); !cleared)
        core::log::error("client_account")
            .kv("target", "client_account")
            .kv("action", "clear_unauthorized")
            .kv("status", "error")
            .kv("code", cleared.error());
      core::log::info("client_account")
          .kv("target", "client_account")
          .kv("action", "refresh")
          .kv("status", "unauthorized");
      return signed_out_status(state);
    }
    core::log::warn("client_account")
        .kv("target", "client_account")
        .kv("action", "me")
        .kv("status", "unavailable")
        .kv("code", account_error_code_name(me.error()));
    return offline_status();
  }
  // Stored before the configuration is asked for, so the user id is kept even when a later call
  // fails and the result is only offline.
  store_verified_user_id(state, me->id);

  auto config =
      call_account_api<ClientConfig>(state, core::HttpMethod::get, "/api/v1/client/config", &bearer, nullptr);
  if (!config) {
    if (config.error() == Kind::Unauthorized) {
      core::ignore_error(clear_account_session(state), "the account counts as signed out either way");
      return signed_out_status(state);
    }
    core::log::warn("client_account")
        .kv("target", "client_account")
        .kv("action", "config")
        .kv("status", "unavailable")
        .kv("code", account_error_code_name(config.error()));
    return offline_status();
  }

  // Notices and usage side by side; the refresh goes on when both have answered.
  AccountApiResult<ClientDailyUsage> usage = std::unexpected(Kind::Unavailable);
  AccountApiResult<AnnouncementsResponse> notices = std::unexpected(Kind::Unavailable);
  {
    // The jthread joins at the closing brace, so both results are complete before they are read.
    // Each thread writes only its own result; the token and the state are shared by reference.
    std::jthread side([&] {
      usage = call_account_api<ClientDailyUsage>(state, core::HttpMethod::get, "/api/v1/client/usage",
                                                 &bearer, nullptr);
    });
    notices = call_account_api<AnnouncementsResponse>(state, core::HttpMethod::get,
                                                      "/api/v1/client/announcements", &bearer, nullptr);
  }
  // Both results are checked before either is used: with usage answered and the notices refused by
  // a 401, the session still goes and the usage is thrown away.
  if ((!usage && usage.error() == Kind::Unauthorized) ||
      (!notices && notices.error() == Kind::Unauthorized)) {
    core::ignore_error(clear_account_session(state), "the account counts as signed out either way");
    return signed_out_status(state);
  }

  ClientAccountStatus status;
  status.configured = true;
  status.connection_status = "online";
  status.user = std::move(*me);
  status.config = std::move(*config);
  if (notices) {
    status.announcements = std::move(notices->items);
  } else {
    // A failed call and an empty list both leave announcements empty; only this flag tells them
    // apart.
    status.announcements_error = true;
    core::log::warn("client_account")
        .kv("target", "client_account")
        .kv("action", "announcements")
        .kv("status", "unavailable");
  }
  if (usage) {
    status.usage = std::move(*usage);
  } else {
    status.usage_error = true;
    core::log::warn("client_account")
        .kv("target", "client_account")
        .kv("action", "daily_usage")
        .kv("status", "unavailable");
  }
  return status;
}

ClientAccountStatus refresh_account_status(ClientAccountState& state) {
  auto held = state.request_lock().lock();
  // Read once the lock is held, so a change of account during the wait does not count. With 4 here
  // and 5 afterwards the answers belong to an earlier session and are dropped. Clearing the
  // session on a 401 leaves the counter alone.
  const auto generation = state.generation();
  auto status = run_account_refresh(state);
  if (state.generation() != generation) return signed_out_status(state);
  return status;
}

core::Result<nlohmann::json> client_account_status_command(ClientAccountState& state,
                                                           shell::EventSink& events) {
  // Taken first because the refresh itself can change the identity, by storing the verified user
  // id or deleting the session. A failed lookup is passed on as it is and does not end the
  // command.
  const auto before = current_account_identity(state);
  const auto status = refresh_account_status(state);
  emit_identity_changed(events, state, before);
  return nlohmann::json(client_account_status_json(status));
}

}  // namespace tavolet::account
