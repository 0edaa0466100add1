#include "community/account_deletion.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <nlohmann/json.hpp>

#include "account/account_api.h"
#include "account/account_identity.h"
#include "account/account_refresh.h"
#include "account/phone.h"
#include "core/log.h"
#include "settings/credential.h"

namespace tavolet::community {

using core::fail;

namespace {

constexpr std::array<const char*, 8> kCatalogueTables = {
    "navigation_entries",     "navigation_state",      "navigation_categories",   "navigation_preferences",
    "navigation_operations",  "navigation_merge_choices", "navigation_desktop_apps", "navigation_manual_orders"};

// Namespaces whose account the service has deleted and whose rows are still to go.
constexpr const char* kCleanupTable =
    "CREATE TABLE IF NOT EXISTS account_deletion_cleanup(namespace TEXT PRIMARY KEY)";

void record_cleanup(account::ClientAccountState& state, const std::string& name) {
  auto store = state.store().lock();
  if (!store) return;
  try {
    (**store)->exec(kCleanupTable);
    SQLite::Statement insert(***store, "INSERT OR IGNORE INTO account_deletion_cleanup(namespace) VALUES(?)");
    insert.bind(1, name);
    insert.exec();
  } catch (const std::exception&) {
    core::log::warn("client_account::community")
        .kv("target", "client_account")
        .kv("action", "delete_record")
        .kv("status", "error");
  }
}

// One transaction: the namespace's rows of each catalogue table that exists, and its cleanup record. A
// failed existence query rolls back like a failed DELETE: reporting success would leave the rows behind.
core::Status remove_namespace_rows(SQLite::Database& db, const std::string& name) {
  try {
    db.exec("BEGIN");
  } catch (const std::exception&) {
    return fail("client_account_store_clear_failed");
  }
  try {
    for (const char* table : kCatalogueTables) {
      SQLite::Statement exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)");
      exists.bind(1, table);
      if (!exists.executeStep()) throw std::runtime_error("no answer");
      if (exists.getColumn(0).getInt() == 0) continue;
      // The name comes from the fixed list above, never from outside.
      SQLite::Statement remove(db, std::string("DELETE FROM ") + table + " WHERE namespace=?");
      remove.bind(1, name);
      remove.exec();
    }
    SQLite::Statement exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                 "name='account_deletion_cleanup')");
    if (exists.executeStep() && exists.getColumn(0).getInt() != 0) {
      SQLite::Statement forget(db, "DELETE FROM account_deletion_cleanup WHERE namespace=?");
      forget.bind(1, name);
      forget.exec();
    }
    db.exec("COMMIT");
  } catch (const std::exception&) {
    try {
      db.exec("ROLLBACK");
    } catch (const std::exception&) {
    }
    return fail("client_account_store_clear_failed");
  }
  return core::ok();
}

core::Result<nlohmann::json> delete_account(account::ClientAccountState& state, const std::string& password,
                                            const std::string& challenge_id, const std::string& code) {
  if (password.size() > 1024) return fail("client_account_input_invalid");
  if (!challenge_id.empty()) TRY(account::validate_phone_challenge(challenge_id, code));
  auto held = state.request_lock().lock();
  const std::uint64_t generation = state.generation();
  const auto identity = TRY(account::current_account_identity(state));
  auto token = TRY(account::read_session_token(state));
  if (!token) return fail("client_account_session_expired");
  nlohmann::json body{{"confirmation", kDeletionConfirmation},
                            {"password", password},
                            {"challenge_id", challenge_id},
                            {"code", code}};
  auto reply = account::call_account_api<nlohmann::json>(state, core::HttpMethod::post,
                                                         "/api/v1/client/account/delete", &token->view(), &body);
  // The request body held copies of the secrets too.
  for (const char* key : {"password", "code"}) settings::wipe_credential_buffer(std::move(body[key].get_ref<std::string&>()));
  if (!reply) return fail(std::string(account::account_error_code_name(reply.error())));
  if (state.generation() != generation) return fail("client_account_cancelled");
  const auto ok = reply->is_object() ? reply->find("ok") : reply->end();
  if (!reply->is_object() || ok == reply->end() || !ok->is_boolean() || !ok->get<bool>())
    return fail("client_account_response_invalid");

  // The service has deleted the account: from here on what is done stays done.
  record_cleanup(state, identity.namespace_name);
  TRY(account::advance_account_generation(state));
  TRY(account::clear_account_session(state));
  {
    auto store = TRY(state.store().lock());
    TRY(remove_namespace_rows(**store, identity.namespace_name));
  }
  core::log::info("client_account::community")
      .kv("target", "client_account")
      .kv("action", "delete")
      .kv("status", "success");
  auto status = account::signed_out_status(state);
  status.configured = true;
  status.connection_status = "signed_out";
  return nlohmann::json(account::client_account_status_json(status));
}

}  // namespace

core::Result<nlohmann::json> request_account_deletion_code(account::ClientAccountState& state) {
  const nlohmann::json body = nlohmann::json::object();
  auto challenge = TRY(account::authorized_account_call<account::PhoneCodeChallenge>(
      state, core::HttpMethod::post, "/api/v1/client/account/deletion/code", &body));
  return nlohmann::json(account::phone_code_challenge_json(challenge));
}

core::Result<nlohmann::json> delete_client_account(account::ClientAccountState& state, shell::EventSink& events,
                                                   std::string password, std::string challenge_id,
                                                   std::string code) {
  const auto before = account::current_account_identity(state);
  auto answer = delete_account(state, password, challenge_id, code);
  settings::wipe_credential_buffer(std::move(password));
  settings::wipe_credential_buffer(std::move(code));
  account::emit_identity_changed(events, state, before);
  return answer;
}

void clean_deleted_account_namespaces(account::ClientAccountState& state) {
  const auto current = account::current_account_identity(state);
  std::vector<std::string> names;
  {
    auto store = state.store().lock();
    if (!store) return;
    try {
      SQLite::Statement exists(***store, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                         "name='account_deletion_cleanup')");
      if (!exists.executeStep() || exists.getColumn(0).getInt() == 0) return;
      SQLite::Statement list(***store, "SELECT namespace FROM account_deletion_cleanup ORDER BY namespace");
      while (list.executeStep()) names.push_back(list.getColumn(0).getString());
    } catch (const std::exception&) {
      return;
    }
  }
  for (const auto& name : names) {
    // The account signed in now is never cleaned, whatever was recorded.
    if (!current || current->namespace_name == name) continue;
    auto store = state.store().lock();
    if (!store) return;
    if (!remove_namespace_rows(***store, name))
      core::log::warn("client_account::community")
          .kv("target", "client_account")
          .kv("action", "delete_cleanup")
          .kv("status", "error");
  }
}

}  // namespace tavolet::community
