/*
 * Keeps one login record as encrypted JSON in a single database row. Writing turns the record into
 * JSON, encrypts it and replaces the row; reading selects the row for the current origin, decrypts
 * it and checks its shape. The same purpose text, built from the origin, is used in both
 * directions. Plaintext buffers are wiped on the way, and the page's view is derived without the
 * password itself.
 */
#include "account/login_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/json.h"
#include "settings/credential.h"

namespace tavolet::account {

using core::fail;

namespace {

std::string purpose(const ClientAccountState& state) {
  return std::string(kLoginMemoryPurposePrefix) + state.origin_text();
}

// All four fields must be present with the right type; a damaged record is an error, never
// silently a default one.
core::Result<RememberedLogin> parse_login(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("client_login_memory_read_failed");
  auto field = [&](const char* key) -> nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  auto* account = field("remember_account");
  auto* password_flag = field("remember_password");
  auto* username = field("username");
  auto* password = field("password");
  if (!account || !account->is_boolean() || !password_flag || !password_flag->is_boolean() || !username ||
      !username->is_string() || !password || !password->is_string())
    return fail("client_login_memory_read_failed");
  RememberedLogin login;
  login.remember_account = account->get<bool>();
  login.remember_password = password_flag->get<bool>();
  login.username = SecretText(std::move(username->get_ref<std::string&>()));
  login.password = SecretText(std::move(password->get_ref<std::string&>()));
  return login;
}

}  // namespace

core::Result<RememberedLogin> read_remembered_login(ClientAccountState& state) {
  if (!state.configured()) return RememberedLogin{};
  auto store = TRY_OR(state.store().lock(), "client_login_memory_read_failed");
  std::vector<std::uint8_t> ciphertext;
  try {
    SQLite::Statement read(**store,
                           "SELECT ciphertext FROM client_login_preferences WHERE id=1 AND origin=?");
    read.bind(1, state.origin_text());
    // No row for this origin, which includes a row last written under another origin: the default
    // record, not an error.
    if (!read.executeStep()) return RememberedLogin{};
    const auto column = read.getColumn(0);
    const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
    // SQLite's blob pointer is valid only while the statement stays on this row, so the bytes are
    // copied out before the statement ends.
    ciphertext.assign(bytes, bytes + column.getBytes());
  } catch (const std::exception&) {
    return fail("client_login_memory_read_failed");
  }
  auto plain = TRY(settings::unprotect_credential(state.credentials(), purpose(state), ciphertext));
  std::string text(plain.begin(), plain.end());
  settings::wipe_credential_buffer(std::move(plain));
  // The result is held until the text is wiped, so a failed parse wipes it too.
  auto login = parse_login(text);
  settings::wipe_credential_buffer(std::move(text));
  return login;
}

core::Status write_remembered_login(ClientAccountState& state, const RememberedLogin& login) {
  if (!state.configured()) return fail("client_account_unconfigured");
  nlohmann::ordered_json record{{"remember_account", login.remember_account},
                                {"remember_password", login.remember_password},
                                {"username", login.username.view()},
                                {"password", login.password.view()}};
  // The outcome is looked at only after both secrets in the JSON value are wiped, so a failed
  // serialisation does not skip the wiping.
  auto text = core::write_json(record, "client_login_memory_write_failed");
  // The copies inside the JSON value go with it.
  settings::wipe_credential_buffer(std::move(record["username"].get_ref<std::string&>()));
  settings::wipe_credential_buffer(std::move(record["password"].get_ref<std::string&>()));
  if (!text) return fail(text.error());
  auto blob = settings::protect_credential(
      state.credentials(), purpose(state),
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  // Wiped before the encryption result is checked, for the same reason.
  settings::wipe_credential_buffer(std::move(*text));
  if (!blob) return fail(blob.error());
  auto store = TRY_OR(state.store().lock(), "client_login_memory_write_failed");
  try {
    // The fixed id 1 keeps these writes to one row: with origin A stored, a write for origin B
    // replaces it, and a later read for A finds nothing.
    SQLite::Statement upsert(
        **store,
        "INSERT INTO client_login_preferences(id,origin,ciphertext) VALUES(1,?,?) ON "
        "CONFLICT(id) DO UPDATE SET origin=excluded.origin,ciphertext=excluded.ciphertext");
    upsert.bind(1, state.origin_text());
    upsert.bind(2, blob->data(), static_cast<int>(blob->size()));
    upsert.exec();
  } catch (const std::exception&) {
    return fail("client_login_memory_write_failed");
  }
  return core::ok();
}

core::Status forget_remembered_password(ClientAccountState& state) {
  auto login = TRY(read_remembered_login(state));
  // Only the text goes; a remember_password that was true stays true, so the view then answers
  // rememberPassword true with passwordSaved false.
  login.password = SecretText();
  return write_remembered_login(state, login);
}

nlohmann::ordered_json login_preferences_view(const RememberedLogin& login) {
  // The username is shown only when remember_account is set, and passwordSaved needs both the flag
  // and a non-empty password.
  return nlohmann::ordered_json{{"rememberAccount", login.remember_account},
                                {"rememberPassword", login.remember_password},
                                {"username", login.remember_account ? login.username.view() : std::string()},
                                {"passwordSaved", login.remember_password && !login.password.view().empty()}};
}

core::Result<nlohmann::ordered_json> login_preferences_view(ClientAccountState& state) {
  const auto login = TRY(read_remembered_login(state));
  return login_preferences_view(login);
}

}  // namespace tavolet::account
