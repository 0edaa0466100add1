/*
 * Opens the local account store and hands out the session token. Start-up validates the origin
 * setting, opens the database, creates and migrates its tables, drops what belongs to another
 * origin and only then builds the state object. From then on the origin is fixed: it selects the
 * session row and is part of the purpose the token is protected under. Decrypted text is kept in
 * SecretText or wiped by hand on the way there. SQLite exceptions are turned into short error
 * codes at each step.
 */
#include "account/client_account_state.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <utility>
#include <vector>

#include "core/builtin_settings.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/connection.h"
#include "settings/credential.h"

namespace tavolet::account {

using core::fail;

// The old secret is wiped before the new one moves in, and the self-check keeps an object from
// wiping its own value. The explicit clear is needed because a moved-from string may still hold
// text.
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    settings::wipe_credential_buffer(std::move(value_));
    value_ = std::move(other.value_);
    other.value_.clear();
  }
  return *this;
}

SecretText::~SecretText() {
  settings::wipe_credential_buffer(std::move(value_));
}

core::Result<ServiceOrigin> parse_service_origin(std::string_view setting) {
  const auto trimmed = core::trim_white_space(setting);
  if (trimmed.empty()) return ServiceOrigin(ServiceOriginUnconfigured{});
  auto url = TRY_OR(core::Url::parse(trimmed), "client_account_origin_invalid");
  // Only a bare https origin passes. A port is allowed, as it is not tested, but a path such as
  // "/v1", user info, a query or a fragment is refused, since service paths are appended to this
  // origin.
  const bool acceptable = url.scheme() == "https" && url.has_host() && !url.host().empty() &&
                          !url.has_userinfo() && url.path() == "/" && !url.query() && !url.fragment();
  if (!acceptable) return fail("client_account_origin_invalid");
  return ServiceOrigin(std::move(url));
}

core::Result<ServiceOrigin> parse_service_origin() {
  return parse_service_origin(core::builtin_settings()->service_origin);
}

std::string origin_string(const core::Url& origin) {
  // The parser already elides the default port, so an explicit 443 is gone here.
  return origin.origin();
}

// origin_text_ reads the member origin_, as the parameter has been moved from by then; this relies
// on origin_ being declared first in the class.
ClientAccountState::ClientAccountState(std::optional<core::Url> origin,
                                       std::shared_ptr<core::HttpTransport> http,
                                       std::unique_ptr<SQLite::Database> store,
                                       std::shared_ptr<platform::CredentialProtection> credentials)
    : origin_(std::move(origin)),
      origin_text_(origin_ ? origin_string(*origin_) : std::string()),
      http_(std::move(http)),
      credentials_(std::move(credentials)),
      store_("client_account_store_lock_failed", std::move(store)),
      generation_lock_("client_account_store_lock_failed") {}

// Defined here because the header only declares SQLite::Database, and destroying the unique_ptr
// needs the full type.
ClientAccountState::~ClientAccountState() = default;

std::string ClientAccountState::session_purpose() const {
  return std::string(kSessionPurposePrefix) + origin_text_;
}

namespace {

// The check on id limits the session and installation tables to one row each, while the policy
// cache holds one per origin. An existing table is left as it is, so a new column here also needs
// a migration step.
constexpr const char* kCreateAccountTables =
    "CREATE TABLE IF NOT EXISTS client_account_session ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), origin TEXT NOT NULL, token_ciphertext BLOB NOT NULL, "
    "user_id INTEGER);"
    "CREATE TABLE IF NOT EXISTS guest_installation (id INTEGER PRIMARY KEY CHECK(id=1), ciphertext BLOB NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS privacy_policy_cache (origin TEXT PRIMARY KEY, body TEXT NOT NULL);";

constexpr const char* kCreateLoginPreferences =
    "CREATE TABLE IF NOT EXISTS client_login_preferences ("
    "id INTEGER PRIMARY KEY CHECK(id=1), origin TEXT NOT NULL, ciphertext BLOB NOT NULL)";

core::Status migrate_user_id(SQLite::Database& db) {
  try {
    SQLite::Statement columns(db, "PRAGMA table_info(client_account_session)");
    bool has_user_id = false;
    while (columns.executeStep())
      if (columns.getColumn(1).getString() == "user_id") has_user_id = true;
    // Rows that predate the column get NULL, so their user id counts as not yet confirmed; a table
    // that has the column is not altered.
    if (!has_user_id) db.exec("ALTER TABLE client_account_session ADD COLUMN user_id INTEGER");
    return core::ok();
  } catch (const std::exception&) {
    return fail("client_account_store_init_failed");
  }
}

// Start-up: a remembered login or a session of another origin is dropped; nothing is dropped while the
// service is unconfigured.
core::Status drop_other_origins(SQLite::Database& db, const std::optional<std::string>& origin) {
  try {
    db.exec(kCreateLoginPreferences);
    if (origin) {
      SQLite::Statement drop(db, "DELETE FROM client_login_preferences WHERE origin<>?");
      drop.bind(1, *origin);
      drop.exec();
    }
  } catch (const std::exception&) {
    return fail("client_login_memory_write_failed");
  }
  std::optional<std::string> stored;
  try {
    SQLite::Statement read(db, "SELECT origin FROM client_account_session WHERE id = 1");
    if (read.executeStep()) stored = read.getColumn(0).getString();
  } catch (const std::exception&) {
    return fail("client_account_store_read_failed");
  }
  // An equal origin keeps the row and a different one deletes it. With an origin but no row, the
  // empty optional also compares unequal and the delete finds nothing to remove.
  if (origin && stored != origin) {
    try {
      db.exec("DELETE FROM client_account_session");
    } catch (const std::exception&) {
      return fail("client_account_store_clear_failed");
    }
  }
  return core::ok();
}

}  // namespace

core::Result<std::shared_ptr<ClientAccountState>> init_client_account_state(
    const std::filesystem::path& database, ClientAccountOptions options) {
  std::optional<core::Url> origin;
  auto parsed =
      options.service_origin ? parse_service_origin(*options.service_origin) : parse_service_origin();
  if (!parsed) {
    core::log::error("client_account")
        .kv("target", "client_account")
        .kv("action", "validate_origin")
        .kv("status", "disabled")
        .kv("code", parsed.error());
  } else if (auto* url = std::get_if<core::Url>(&*parsed)) {
    origin = std::move(*url);
  }
  // Checked before the database is opened, since credentials() later dereferences the pointer
  // without a test.
  if (!options.credentials) return fail("client_account_store_open_failed");

  std::unique_ptr<SQLite::Database> db =
      TRY_OR(settings::open_store_connection(database), "client_account_store_open_failed");
  try {
    db->exec(kCreateAccountTables);
  } catch (const std::exception&) {
    return fail("client_account_store_init_failed");
  }
  TRY(migrate_user_id(*db));
  TRY(drop_other_origins(*db, origin ? std::optional(origin_string(*origin)) : std::nullopt));

  std::shared_ptr<core::HttpTransport> http = std::move(options.transport);
  // A supplied transport is used as it is; the timeouts and ca_file apply only to the client built
  // here.
  if (!http) {
    core::HttpClientOptions client;
    client.connect_timeout = kAccountConnectTimeout;
    client.total_timeout = kAccountTotalTimeout;
    client.user_agent = std::nullopt;
    client.ca_file = options.ca_file;
    client.redirects = core::RedirectPolicy{};
    http = TRY_OR(core::make_http_client(std::move(client)), "client_account_http_init_failed");
  }

  core::log::info("client_account")
      .kv("target", "client_account")
      .kv("action", "initialize")
      .kv("status", "success")
      .kv("configured", origin.has_value());
  return std::make_shared<ClientAccountState>(std::move(origin), std::move(http), std::move(db),
                                              std::move(options.credentials));
}

core::Result<std::optional<SecretText>> read_session_token(ClientAccountState& state) {
  if (!state.configured()) return std::optional<SecretText>();
  auto store = TRY(state.store().lock());
  std::vector<std::uint8_t> ciphertext;
  try {
    SQLite::Statement read(**store,
                           "SELECT token_ciphertext FROM client_account_session WHERE id = 1 AND origin = ?");
    read.bind(1, state.origin_text());
    if (!read.executeStep()) return std::optional<SecretText>();
    const auto column = read.getColumn(0);
    const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
    // The blob belongs to the statement, so its bytes are copied before the statement is destroyed
    // at the end of the block. An empty blob is a null pointer with length 0 and leaves ciphertext
    // empty.
    ciphertext.assign(bytes, bytes + column.getBytes());
  } catch (const std::exception&) {
    return fail("client_account_store_read_failed");
  }
  auto plain = TRY(settings::unprotect_credential(state.credentials(), state.session_purpose(), ciphertext));
  std::string text(plain.begin(), plain.end());
  // The decrypted buffer is wiped before the check, so neither outcome leaves it behind; a
  // rejected text is wiped by hand because no SecretText owns it yet.
  settings::wipe_credential_buffer(std::move(plain));
  if (!core::is_valid_utf8(text)) {
    settings::wipe_credential_buffer(std::move(text));
    return fail("client_account_token_invalid");
  }
  return std::optional<SecretText>(SecretText(std::move(text)));
}

core::Status clear_account_session(ClientAccountState& state) {
  // The generation lock is held although the counter stays the same, so code that holds it does
  // not see the row vanish between its own steps.
  auto generation = TRY(state.generation_lock().lock());
  auto store = TRY(state.store().lock());
  try {
    (*store)->exec("DELETE FROM client_account_session");
  } catch (const std::exception&) {
    return fail("client_account_store_clear_failed");
  }
  return core::ok();
}

}  // namespace tavolet::account
