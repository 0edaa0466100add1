#include "community/account_deletion.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "account/account_api.h"
#include "account/account_identity.h"
#include "account/account_refresh.h"
#include "account/login_store.h"
#include "account/phone.h"
#include "core/log.h"
#include "settings/credential.h"

namespace tavolet::community {

using core::fail;

namespace {

constexpr std::array<const char*, 8> kCatalogueTables = {
    "navigation_entries",      "navigation_state",        "navigation_categories",
    "navigation_preferences",  "navigation_operations",   "navigation_merge_choices",
    "navigation_desktop_apps", "navigation_manual_orders"};

// Namespaces whose account the service has deleted and whose rows are still to go, with the remembered
// login's stored record when it was that account's (the same bytes, so a login written since is kept).
constexpr const char* kCleanupTable =
    "CREATE TABLE IF NOT EXISTS account_deletion_cleanup(namespace TEXT PRIMARY KEY,login BLOB)";

// A table left by an earlier version has no login column.
bool has_login_column(SQLite::Database& db) {
  SQLite::Statement columns(db, "PRAGMA table_info(account_deletion_cleanup)");
  while (columns.executeStep())
    if (columns.getColumn(1).getString() == "login") return true;
  return false;
}

bool table_exists(SQLite::Database& db, const char* table) {
  SQLite::Statement exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)");
  exists.bind(1, table);
  if (!exists.executeStep()) throw std::runtime_error("no answer");
  return exists.getColumn(0).getInt() != 0;
}

// The stored record of the remembered login when it is the deleted account's: this origin and its user name.
std::optional<std::vector<std::uint8_t>> deleted_accounts_login(account::ClientAccountState& state,
                                                                const std::string& username) {
  if (username.empty()) return std::nullopt;
  auto login = account::read_remembered_login(state);
  if (!login || login->username.view() != username) return std::nullopt;
  auto store = state.store().lock();
  if (!store) return std::nullopt;
  try {
    SQLite::Statement read(***store,
                           "SELECT ciphertext FROM client_login_preferences WHERE id=1 AND origin=?");
    read.bind(1, state.origin_text());
    if (!read.executeStep()) return std::nullopt;
    const auto column = read.getColumn(0);
    const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
    return std::vector<std::uint8_t>(bytes, bytes + column.getBytes());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void record_cleanup(account::ClientAccountState& state, const std::string& name,
                    const std::optional<std::vector<std::uint8_t>>& login) {
  auto store = state.store().lock();
  if (!store) return;
  // The namespace is recorded even when the login column cannot be added: its rows matter most.
  bool with_login = false;
  try {
    (**store)->exec(kCleanupTable);
    with_login = has_login_column(***store);
    if (!with_login && login) {
      (**store)->exec("ALTER TABLE account_deletion_cleanup ADD COLUMN login BLOB");
      with_login = true;
    }
  } catch (const std::exception&) {
  }
  try {
    // The record and the end of the session are committed together: a start after a crash between the two
    // would find the deleted account still signed in, and the account signed in is never cleaned.
    SQLite::Transaction together(***store);
    SQLite::Statement insert(
        ***store, with_login ? "INSERT INTO account_deletion_cleanup(namespace,login) VALUES(?,?) "
                               "ON CONFLICT(namespace) DO UPDATE SET login=coalesce(excluded.login,login)"
                             : "INSERT OR IGNORE INTO account_deletion_cleanup(namespace) VALUES(?)");
    insert.bind(1, name);
    if (with_login && login) insert.bind(2, login->data(), static_cast<int>(login->size()));
    insert.exec();
    // A session that cannot go here is ended by the regular step after this one, which answers its failure.
    try {
      (**store)->exec("DELETE FROM client_account_session");
    } catch (const std::exception&) {
    }
    together.commit();
  } catch (const std::exception&) {
    core::log::warn("client_account::community")
        .kv("target", "client_account")
        .kv("action", "delete_record")
        .kv("status", "error");
  }
}

// Every other table of the file keyed by an account namespace (one added after the catalogue's eight, such as
// what a later version keeps per account), so that no row of the deleted account is left behind by a list
// that was not brought up to date. The cleanup record itself goes last, below.
std::vector<std::string> other_namespace_tables(SQLite::Database& db) {
  std::vector<std::string> tables;
  SQLite::Statement list(db,
                         "SELECT m.name FROM sqlite_master AS m, pragma_table_info(m.name) AS c "
                         "WHERE m.type='table' AND c.name='namespace' ORDER BY m.name");
  while (list.executeStep()) {
    std::string table = list.getColumn(0).getString();
    const bool listed =
        std::find(kCatalogueTables.begin(), kCatalogueTables.end(), table) != kCatalogueTables.end();
    if (!listed && table != "account_deletion_cleanup") tables.push_back(std::move(table));
  }
  return tables;
}

// A name read from the file's schema, quoted as an identifier so that whatever it holds stays a name.
std::string quoted_identifier(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// One transaction: the namespace's rows of each catalogue table that exists, the remembered login recorded
// as the deleted account's and the cleanup record. A failed existence query rolls back like a failed DELETE:
// reporting success would leave the rows behind.
core::Status remove_namespace_rows(SQLite::Database& db, const std::string& name) {
  try {
    db.exec("BEGIN");
  } catch (const std::exception&) {
    return fail("client_account_store_clear_failed");
  }
  try {
    for (const char* table : kCatalogueTables) {
      if (!table_exists(db, table)) continue;
      // The name comes from the fixed list above, never from outside.
      SQLite::Statement remove(db, std::string("DELETE FROM ") + table + " WHERE namespace=?");
      remove.bind(1, name);
      remove.exec();
    }
    for (const auto& table : other_namespace_tables(db)) {
      SQLite::Statement remove(db, "DELETE FROM " + quoted_identifier(table) + " WHERE namespace=?");
      remove.bind(1, name);
      remove.exec();
    }
    if (table_exists(db, "account_deletion_cleanup")) {
      if (has_login_column(db) && table_exists(db, "client_login_preferences")) {
        SQLite::Statement forget_login(
            db,
            "DELETE FROM client_login_preferences WHERE ciphertext=(SELECT login FROM "
            "account_deletion_cleanup WHERE namespace=?)");
        forget_login.bind(1, name);
        forget_login.exec();
      }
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
  // The account's user name tells whether the remembered login is this account's, to be forgotten with it;
  // it is asked for only when a login with a name is remembered here.
  std::string username;
  if (auto remembered = account::read_remembered_login(state);
      remembered && !remembered->username.view().empty()) {
    auto me = account::call_account_api<account::ClientUser>(state, core::HttpMethod::get,
                                                             "/api/v1/client/me", &token->view(), nullptr);
    if (!me) return fail(std::string(account::account_error_code_name(me.error())));
    username = me->username;
  }
  nlohmann::json body{{"confirmation", kDeletionConfirmation},
                      {"password", password},
                      {"challenge_id", challenge_id},
                      {"code", code}};
  auto reply = account::call_account_api<nlohmann::json>(
      state, core::HttpMethod::post, "/api/v1/client/account/delete", &token->view(), &body);
  // The request body held copies of the secrets too.
  for (const char* key : {"password", "code"})
    settings::wipe_credential_buffer(std::move(body[key].get_ref<std::string&>()));
  if (!reply) return fail(std::string(account::account_error_code_name(reply.error())));
  if (state.generation() != generation) return fail("client_account_cancelled");
  const auto ok = reply->is_object() ? reply->find("ok") : reply->end();
  if (!reply->is_object() || ok == reply->end() || !ok->is_boolean() || !ok->get<bool>())
    return fail("client_account_response_invalid");

  // The service has deleted the account: from here on what is done stays done.
  record_cleanup(state, identity.namespace_name, deleted_accounts_login(state, username));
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

core::Result<nlohmann::json> delete_client_account(account::ClientAccountState& state,
                                                   shell::EventSink& events, std::string password,
                                                   std::string challenge_id, std::string code) {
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
      SQLite::Statement exists(***store,
                               "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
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
