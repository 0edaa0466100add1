/*
 * Works out which account the app is acting as, and makes authorized calls on its behalf. The
 * identity is put together from the configured origin, the stored session row and the session
 * token. The generation number ties the steps together: it is read first and compared again
 * afterwards, so a result that spans a change of account is refused. To announce a change, a
 * caller takes the identity before it and passes that to emit_identity_changed, which compares it
 * with the current one.
 */
#include "account/account_identity.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"

namespace tavolet::account {

using core::fail;

// A missing user id is written as an explicit null, so the key is present for guests too.
nlohmann::ordered_json account_identity_json(const AccountIdentity& identity) {
  return nlohmann::ordered_json{{"namespace", identity.namespace_name},
                                {"generation", identity.generation},
                                {"signedIn", identity.signed_in},
                                {"userId", identity.user_id ? nlohmann::ordered_json(*identity.user_id)
                                                            : nlohmann::ordered_json(nullptr)}};
}

namespace {

struct StoredRow {
  std::string origin;
  std::optional<std::int64_t> user_id;
};

// There are three outcomes: an error when the store cannot be read, an empty optional when there
// is no session row, and the row itself. The store lock is a local, so it is released on return,
// before the caller goes on to read the token.
core::Result<std::optional<StoredRow>> read_session_row(ClientAccountState& state) {
  auto store = TRY(state.store().lock());
  try {
    SQLite::Statement read(**store, "SELECT origin,user_id FROM client_account_session WHERE id=1");
    if (!read.executeStep()) return std::optional<StoredRow>();
    StoredRow row{read.getColumn(0).getString(), std::nullopt};
    if (!read.getColumn(1).isNull()) row.user_id = read.getColumn(1).getInt64();
    return std::optional<StoredRow>(std::move(row));
  } catch (const std::exception&) {
    return fail("client_account_store_read_failed");
  }
}

AccountIdentity guest(std::uint64_t generation) {
  return AccountIdentity{"guest", generation, false, std::nullopt};
}

}  // namespace

core::Result<AccountIdentity> current_account_identity(ClientAccountState& state) {
  const std::uint64_t generation = state.generation();
  if (!state.configured()) return guest(generation);
  const auto row = TRY(read_session_row(state));
  auto token = TRY(read_session_token(state));
  if (!token) return guest(generation);
  token.reset();  // only its presence matters

  AccountIdentity identity;
  // A user id counts only when its row was stored for the origin now configured; an id from
  // another service would name a different person. User 42 gives "account:", the origin, then
  // ":42".
  if (row && row->origin == state.origin_text() && row->user_id) {
    identity = AccountIdentity{"account:" + state.origin_text() + ":" + std::to_string(*row->user_id),
                               generation, true, row->user_id};
  } else {
    // There is a token but no matching user id yet, so this counts as signed in, under a namespace
    // separate from any account's.
    identity = AccountIdentity{"pending:" + state.origin_text(), generation, true, std::nullopt};
  }
  // The row and the token are read in separate steps. If the generation moved in between, they may
  // belong to different sessions, so no identity is answered.
  if (state.generation() != generation) return fail("navigation_identity_changed");
  return identity;
}

core::Result<std::uint64_t> advance_account_generation(ClientAccountState& state) {
  auto held = TRY(state.generation_lock().lock());
  // fetch_add answers the old value, so the + 1 returns the new one: a counter at 7 becomes 8 and
  // 8 is returned. If the lock cannot be taken the counter is left alone.
  return state.generation_counter().fetch_add(1) + 1;
}

nlohmann::ordered_json identity_changed_event(const AccountIdentity& identity) {
  return account_identity_json(identity);
}

void emit_identity_changed(shell::EventSink& events, ClientAccountState& state,
                           const core::Result<AccountIdentity>& before) {
  auto now = current_account_identity(state);
  if (!now) return;
  // When the earlier identity could not be read there is nothing to compare, so the event is sent.
  // When the current one cannot be read, the line above ends without an event.
  if (before && *before == *now) return;
  events.emit_to(platform::kWorkbenchLabel, kIdentityChangedEvent,
                 nlohmann::json(identity_changed_event(*now)));
}

void emit_identity_changed(shell::AppContext& app, ClientAccountState& state,
                           const core::Result<AccountIdentity>& before) {
  emit_identity_changed(app.events(), state, before);
}

core::Result<std::string> authorized_account_call_raw(ClientAccountState& state, core::HttpMethod method,
                                                      std::string_view path, const nlohmann::json* body,
                                                      std::stop_token stop) {
  // Held until the function returns, network call included, so calls made through here run one at
  // a time.
  auto held = state.request_lock().lock();
  if (!state.configured()) return fail("client_account_unconfigured");
  const std::uint64_t generation = state.generation();
  auto token = TRY(read_session_token(state));
  if (!token) return fail("client_account_session_expired");

  auto reply = call_account_api_raw(state, method, path, &token->view(), body, std::move(stop));
  // Checked before the reply is looked at, so even a successful answer is dropped if the account
  // changed meanwhile. It also keeps a 401 for the old token from clearing the session that
  // replaced it.
  if (state.generation() != generation) return fail("client_account_cancelled");
  if (reply) return std::move(*reply);

  core::log::warn("client_account")
      .kv("target", "client_account")
      .kv("action", "profile_update")
      .kv("status", "error")
      .kv("code", account_error_code_name(reply.error()));
  if (reply.error() == AccountApiErrorKind::Unauthorized) {
    // The caller gets the same answer even if clearing fails, since the service has already
    // refused the token.
    core::ignore_error(clear_account_session(state), "the session has expired whether or not it clears");
    return fail("client_account_session_expired");
  }
  return fail(std::string(account_error_command_code(reply.error())));
}

}  // namespace tavolet::account
