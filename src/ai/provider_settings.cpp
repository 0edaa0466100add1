/*
 * Keeps the choice of language-model provider in a single SQLite row, with the API key stored
 * encrypted. Opening the store creates the table or adds its missing column; after that, each
 * read, save or clear takes the store's lock and works on the connection behind it. Functions that
 * are handed a connection expect that lock to be held already, which lets a save read its result
 * back without locking again. The view tells whether a key is present and readable but does not
 * carry it; read_custom_ai_provider decrypts it for a request.
 */
#include "ai/provider_settings.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "settings/connection.h"
#include "settings/credential.h"

namespace tavolet::ai {
namespace {

using core::fail;
using core::Result;
using Bytes = std::vector<std::uint8_t>;

// These limits count bytes, not characters, and apply after surrounding white space is trimmed.
constexpr std::size_t kMaxModelBytes = 160;
constexpr std::size_t kMinKeyBytes = 8;
constexpr std::size_t kMaxKeyBytes = 8192;

// Protection failures keep their meaning under this module's prefix: "credential_x" becomes "ai_x", any
// other text e "ai_credential_e".
core::Error credential_failure(const core::Error& error) {
  constexpr std::string_view prefix = "credential_";
  if (std::string_view(error.code()).starts_with(prefix))
    return core::Error("ai_" + error.code().substr(prefix.size()), error.detail());
  return core::Error("ai_credential_" + error.code(), error.detail());
}

std::string_view provider_label(AiBackendKind kind) {
  switch (kind) {
    case AiBackendKind::openai:
      return "OpenAI";
    case AiBackendKind::deepseek:
      return "DeepSeek";
    default:
      return kCustomProviderLabel;
  }
}

// The view borrows the bytes, so it must not be used after they are wiped or moved.
std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The key is still the encrypted blob here; nothing stands for a NULL column.
struct StoredRow {
  std::string provider_id;
  std::string endpoint;
  std::string model;
  std::optional<Bytes> key;
};

// Row 1, or nothing; throws the database's failures.
std::optional<StoredRow> read_row(SQLite::Database& db) {
  SQLite::Statement query(db,
                          "SELECT provider_id, endpoint, model, encrypted_api_key FROM ai_provider_settings "
                          "WHERE singleton_id = 1");
  if (!query.executeStep()) return std::nullopt;
  StoredRow row{query.getColumn(0).getString(), query.getColumn(1).getString(),
                query.getColumn(2).getString(), std::nullopt};
  const auto key = query.getColumn(3);
  if (!key.isNull()) {
    // SQLite owns this memory only until the statement moves on or ends, so the bytes are copied
    // into the row.
    const auto* data = static_cast<const std::uint8_t*>(key.getBlob());
    row.key = Bytes(data, data + key.getBytes());
  }
  return row;
}

// Nothing means that no row exists; both callers then carry on as for "custom".
std::optional<std::string> read_service_source(SQLite::Database& db) {
  SQLite::Statement query(db, "SELECT service_source FROM ai_provider_settings WHERE singleton_id = 1");
  if (!query.executeStep()) return std::nullopt;
  return query.getColumn(0).getString();
}

// The one case in which a provider works without a key: a custom service on this machine over
// plain HTTP.
bool is_custom_loopback(AiBackendKind kind, const std::string& endpoint) {
  return kind == AiBackendKind::custom && is_loopback_http_endpoint(endpoint);
}

// 1 to 160 bytes of UTF-8 without C0 controls, DEL or C1 controls.
bool is_valid_model(std::string_view model) {
  if (model.empty() || model.size() > kMaxModelBytes || !core::is_valid_utf8(model)) return false;
  for (std::size_t i = 0; i < model.size(); ++i) {
    const auto byte = static_cast<unsigned char>(model[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F are encoded C2 80 to C2 9F.
    if (byte == 0xc2 && i + 1 < model.size() && static_cast<unsigned char>(model[i + 1]) <= 0x9f)
      return false;
  }
  return true;
}

Result<std::string> normalize_custom_endpoint(std::string_view text) {
  auto url = TRY_OR(core::Url::parse(core::trim_white_space(text)), "ai_endpoint_invalid");
  // Plain HTTP is admitted for this machine alone; an endpoint on another host needs https.
  const bool allowed = url.scheme() == "https" || is_loopback_http_endpoint(url.href());
  if (!allowed || !url.has_host() || url.host().empty() || url.has_userinfo() || url.query() ||
      url.fragment())
    return fail("ai_endpoint_invalid");
  // The parsed form is stored rather than the typed text, so a later save compares like with like
  // when it decides whether to keep the key.
  return url.href();
}

// Wipes the caller's key argument whichever way the save ends.
struct WipeOnExit {
  // A reference, so the string must outlive this object; store_ai_provider_settings points it at
  // its own parameter, which outlives its locals.
  std::string& text;
  ~WipeOnExit() { settings::wipe_credential_buffer(std::move(text)); }
};

// Checks provider, model and endpoint and prepares the key blob before the transaction starts, so
// refused input leaves the row as it was. The caller must hold the store's lock.
Result<AiProviderSettingsView> save_custom(ProviderSettingsState& state, SQLite::Database& db,
                                           AiProviderSettingsInput& input) {
  const auto kind = TRY(parse_ai_provider_id(input.provider_id));
  const std::string model(core::trim_white_space(input.model));
  if (!is_valid_model(model)) return fail("ai_model_invalid");
  std::string endpoint;
  // The two named services use the endpoints of the state and ignore the one in the input; only a
  // custom provider's endpoint is taken from the user.
  switch (kind) {
    case AiBackendKind::openai:
      endpoint = state.openai_endpoint();
      break;
    case AiBackendKind::deepseek:
      endpoint = state.deepseek_endpoint();
      break;
    default:
      endpoint = TRY(normalize_custom_endpoint(input.endpoint));
      break;
  }

  std::optional<Bytes> key_blob;
  const auto key = core::trim_white_space(input.api_key);
  try {
    if (!key.empty()) {
      if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes) return fail("ai_credential_invalid");
      auto protected_key =
          settings::protect_credential(state.credentials(), kAiProviderKeyPurpose, core::as_bytes(key));
      if (!protected_key) return fail(credential_failure(protected_key.error()));
      key_blob = std::move(*protected_key);
    } else {
      // An empty key field means "keep the stored key", but only while provider and endpoint both
      // stay the same. A key saved for deepseek is dropped when openai is saved without one, so it
      // does not go to a service it was not entered for. Changing just the model keeps it.
      SQLite::Statement query(
          db,
          "SELECT provider_id, endpoint, encrypted_api_key FROM ai_provider_settings WHERE singleton_id = 1");
      if (query.executeStep() && query.getColumn(0).getString() == input.provider_id &&
          query.getColumn(1).getString() == endpoint && !query.getColumn(2).isNull()) {
        const auto column = query.getColumn(2);
        const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
        key_blob = Bytes(data, data + column.getBytes());
      }
    }

    // Rolls back when destroyed without a commit, so an exception from the statement leaves the
    // old row in place.
    SQLite::Transaction transaction(db);
    // An update sets service_source back to 'custom' explicitly; a fresh row gets the same value
    // from the column's default.
    SQLite::Statement upsert(
        db,
        "INSERT INTO ai_provider_settings (singleton_id, provider_id, endpoint, model, "
        "encrypted_api_key) VALUES (1, ?1, ?2, ?3, ?4) ON CONFLICT(singleton_id) DO UPDATE "
        "SET provider_id = excluded.provider_id, endpoint = excluded.endpoint, model = "
        "excluded.model, encrypted_api_key = excluded.encrypted_api_key, service_source = "
        "'custom'");
    upsert.bind(1, std::string(ai_backend_kind_name(kind)));
    upsert.bind(2, endpoint);
    upsert.bind(3, model);
    // Binding without a value writes NULL, which also removes a key left from the previous
    // provider.
    if (key_blob)
      upsert.bind(4, key_blob->data(), static_cast<int>(key_blob->size()));
    else
      upsert.bind(4);
    upsert.exec();
    transaction.commit();
  } catch (const std::exception& error) {
    return std::unexpected(settings::sqlite_error(error));
  }
  // Read back from the database, so the caller sees what was stored; an error from here comes
  // after the commit.
  return read_ai_provider_settings_view(state, db);
}

// Switches the source to the account and leaves the own provider, its model and its key in the
// row, ready for a switch back. The caller must hold the store's lock.
Result<AiProviderSettingsView> save_account(ProviderSettingsState& state, SQLite::Database& db) {
  try {
    SQLite::Transaction transaction(db);
    // The update below needs a row to act on, and the provider columns may not be NULL, so
    // defaults are put in first. With a row already there, OR IGNORE makes this do nothing.
    SQLite::Statement insert(
        db,
        "INSERT OR IGNORE INTO ai_provider_settings (singleton_id, provider_id, endpoint, "
        "model) VALUES (1, ?1, ?2, ?3)");
    insert.bind(1, "openai");
    insert.bind(2, state.openai_endpoint());
    insert.bind(3, std::string(kDefaultAiModel));
    insert.exec();
    SQLite::Statement update(db,
                             "UPDATE ai_provider_settings SET service_source = ?1 WHERE singleton_id = 1");
    update.bind(1, "account");
    update.exec();
    transaction.commit();
  } catch (const std::exception& error) {
    return std::unexpected(settings::sqlite_error(error));
  }
  return read_ai_provider_settings_view(state, db);
}

}  // namespace

ProviderSettingsState::ProviderSettingsState(std::unique_ptr<SQLite::Database> connection,
                                             ProviderSettingsOptions options)
    : options_(std::move(options)), store_(std::string(kProviderStoreLockFailed), std::move(connection)) {}

ProviderSettingsState::~ProviderSettingsState() = default;

nlohmann::ordered_json ai_provider_settings_view_json(const AiProviderSettingsView& view) {
  // The ordered type keeps the keys in the order they are added here.
  nlohmann::ordered_json out;
  out["serviceSource"] = view.service_source;
  out["providerId"] = view.provider_id;
  out["providerLabel"] = view.provider_label;
  out["endpoint"] = view.endpoint;
  out["model"] = view.model;
  out["credentialConfigured"] = view.credential_configured;
  // The key is present in every view, with null when there is no issue.
  out["credentialIssue"] = view.credential_issue ? nlohmann::ordered_json(*view.credential_issue) : nullptr;
  return out;
}

// What is shown before the first save. The values are matched to the view's fields by position, so
// a reordered struct needs a reordered list.
AiProviderSettingsView default_ai_provider_view(const ProviderSettingsState& state) {
  return {"custom", "openai", "OpenAI", state.openai_endpoint(), std::string(kDefaultAiModel),
          false,    "missing"};
}

Result<std::shared_ptr<ProviderSettingsState>> open_provider_settings_store(
    const std::filesystem::path& database, ProviderSettingsOptions options) {
  // Every read and save of the key goes through it; without one the store cannot keep its promise.
  if (!options.credentials) return fail("credential_protection_unavailable");
  auto db = TRY(settings::open_store_connection(database));
  try {
    // The CHECK on singleton_id admits only row 1. The service_source column is left out here and
    // added below, so a new table and an existing one without it take the same path.
    db->exec(
        "CREATE TABLE IF NOT EXISTS ai_provider_settings (singleton_id INTEGER PRIMARY KEY CHECK "
        "(singleton_id = "
        "1), provider_id TEXT NOT NULL, endpoint TEXT NOT NULL, model TEXT NOT NULL, encrypted_api_key "
        "BLOB)");
    // SQLite cannot add a column "if not exists", and adding it twice is an error, so the table's
    // columns are looked up first.
    SQLite::Statement exists(
        *db,
        "SELECT EXISTS(SELECT 1 FROM pragma_table_info('ai_provider_settings') WHERE name = "
        "'service_source')");
    exists.executeStep();
    const bool has_source = exists.getColumn(0).getInt() != 0;
    // Ends the read so that it is not still pending when the table is altered.
    exists.reset();
    if (!has_source)
      db->exec("ALTER TABLE ai_provider_settings ADD COLUMN service_source TEXT NOT NULL DEFAULT 'custom'");
  } catch (const std::exception& error) {
    return std::unexpected(settings::sqlite_error(error));
  }
  return std::make_shared<ProviderSettingsState>(std::move(db), std::move(options));
}

// The match is exact and case-sensitive. Stored ids pass through here too, so a row with an
// unknown id makes reading the settings fail. "account" is refused because it is a source, not a
// provider.
Result<AiBackendKind> parse_ai_provider_id(std::string_view text) {
  if (text == "openai") return AiBackendKind::openai;
  if (text == "deepseek") return AiBackendKind::deepseek;
  if (text == "custom") return AiBackendKind::custom;
  return fail("ai_provider_invalid");
}

bool is_loopback_http_endpoint(std::string_view text) {
  auto url = core::Url::parse(text);
  if (!url || url->scheme() != "http") return false;
  // Whole hosts are compared after parsing, so a name that merely begins with "localhost" does not
  // pass, nor does another 127.x address. IPv6 hosts carry their brackets.
  const auto& host = url->host();
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  return !url->has_userinfo() && !url->query() && !url->fragment();
}

// Returns the key in plain bytes; the caller has to wipe them, as both callers here do.
Result<std::vector<std::uint8_t>> decrypt_ai_provider_key(platform::CredentialProtection& credentials,
                                                          std::span<const std::uint8_t> blob) {
  auto key = settings::unprotect_credential(credentials, kAiProviderKeyPurpose, blob);
  if (!key) return fail(credential_failure(key.error()));
  return std::move(*key);
}

Result<AiProviderSettingsView> read_ai_provider_settings_view(const ProviderSettingsState& state,
                                                              SQLite::Database& connection) {
  try {
    auto row = read_row(connection);
    if (!row) return default_ai_provider_view(state);
    const auto kind = TRY(parse_ai_provider_id(row->provider_id));
    AiProviderSettingsView view;
    // A stored key counts as configured even when it cannot be used; the issue "unreadable" tells
    // the two apart. Without a key, a custom service on this machine is configured with no issue,
    // and everything else is "missing".
    if (row->key) {
      view.credential_configured = true;
      // Decrypted just to find out whether it can be read, then wiped.
      auto key = decrypt_ai_provider_key(state.credentials(), *row->key);
      if (!key || !core::is_valid_utf8(as_text(*key))) view.credential_issue = "unreadable";
      if (key) settings::wipe_credential_buffer(std::move(*key));
    } else if (is_custom_loopback(kind, row->endpoint)) {
      view.credential_configured = true;
    } else {
      view.credential_issue = "missing";
    }
    view.service_source = read_service_source(connection).value_or("custom");
    view.provider_id = row->provider_id;
    view.provider_label = std::string(provider_label(kind));
    // Moved only now, because the check for a keyless local service above still needed the
    // endpoint.
    view.endpoint = std::move(row->endpoint);
    view.model = std::move(row->model);
    return view;
  } catch (const std::exception& error) {
    return std::unexpected(settings::sqlite_error(error));
  }
}

// For callers that do not hold the lock; the saves and the clear hold it and call
// read_ai_provider_settings_view directly.
Result<AiProviderSettingsView> with_provider_settings(ProviderSettingsState& state) {
  auto store = TRY(state.store().lock());
  return read_ai_provider_settings_view(state, **store);
}

Result<ResolvedAiProvider> read_custom_ai_provider(ProviderSettingsState& state) {
  auto store = TRY(state.store().lock());
  auto& db = **store;
  std::optional<StoredRow> row;
  try {
    // Tested before the row is read, so with the account as source the own provider is refused
    // even if its key is still stored.
    if (read_service_source(db) == "account") return fail("ai_account_service_unavailable");
    row = read_row(db);
  } catch (const std::exception& error) {
    return std::unexpected(settings::sqlite_error(error));
  }
  if (!row) return fail("ai_provider_not_configured");
  const auto kind = TRY(parse_ai_provider_id(row->provider_id));
  // The endpoint is moved out of the row here, which is why the check for a keyless service below
  // looks at provider.endpoint.
  ResolvedAiProvider provider{std::move(row->endpoint), std::move(row->model), {}, kind};
  if (row->key) {
    auto key = TRY(decrypt_ai_provider_key(state.credentials(), *row->key));
    // The result is kept in a flag so that the bytes can be wiped before the function fails on a
    // key that is not text; wiping comes after the copy into SecretText on the good path.
    const bool text = core::is_valid_utf8(as_text(key));
    if (text) provider.api_key = account::SecretText(std::string(as_text(key)));
    settings::wipe_credential_buffer(std::move(key));
    if (!text) return fail("ai_credential_invalid");
  } else if (!is_custom_loopback(kind, provider.endpoint)) {
    return fail("ai_provider_not_configured");
  }
  return provider;
}

Result<AiProviderSettingsView> store_ai_provider_settings(ProviderSettingsState& state,
                                                          AiProviderSettingsInput input) {
  // Set up before the lock is taken, so the key is wiped even when locking fails or the source is
  // refused. It covers this function's own copy of the input, not the string the caller may still
  // hold.
  WipeOnExit wipe{input.api_key};
  auto store = TRY(state.store().lock());
  // An input without a source is saved as the user's own provider.
  const std::string source = input.service_source.value_or("custom");
  if (source != "account" && source != "custom") return fail("ai_source_invalid");
  auto view = source == "account" ? save_account(state, **store) : save_custom(state, **store, input);
  if (!view) {
    // Only failures of the save itself are logged; a failed lock or an invalid source has already
    // returned above.
    core::log::error(kProviderSettingsModule)
        .kv("target", "provider_settings")
        .kv("action", "save")
        .kv("status", "error")
        .kv("code", view.error());
    return view;
  }
  core::log::info(kProviderSettingsModule)
      .kv("target", "provider_settings")
      .kv("action", "save")
      .kv("status", "success")
      .kv("provider", view->provider_id)
      .kv("configured", view->credential_configured);
  return view;
}

// Removes the key alone; provider, endpoint, model and source stay. Without a row the update
// changes nothing and the default view comes back. A custom service on this machine still counts
// as configured afterwards, since it needs no key.
Result<AiProviderSettingsView> clear_ai_provider_credential(ProviderSettingsState& state) {
  auto store = TRY(state.store().lock());
  try {
    (*store)->exec("UPDATE ai_provider_settings SET encrypted_api_key = NULL WHERE singleton_id = 1");
  } catch (const std::exception& error) {
    return std::unexpected(settings::sqlite_error(error));
  }
  auto view = TRY(read_ai_provider_settings_view(state, **store));
  core::log::info(kProviderSettingsModule)
      .kv("target", "provider_settings")
      .kv("action", "clear_credential")
      .kv("status", "success");
  return view;
}

// Just records the refusal; turning the call away is left to the caller.
void log_provider_settings_caller_denied(std::string_view window_label) {
  core::log::error(kProviderSettingsModule)
      .kv("target", "provider_settings")
      .kv("action", "authorize")
      .kv("status", "denied")
      .kv("window_label", window_label);
}

}  // namespace tavolet::ai
