// The user's own AI provider: one row of "ai_provider_settings" with the API key protected for the current
// user, the view the settings page shows (the key never leaves this module in the clear except inside a
// ResolvedAiProvider), the save and clear operations, and the rule for plain-HTTP endpoints on this machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_provider.h"
#include "core/error.h"
#include "core/guarded.h"

namespace SQLite {
class Database;
}
namespace tavolet::platform {
class CredentialProtection;
}

namespace tavolet::ai {

inline constexpr std::string_view kProviderSettingsModule = "tavolet_lib::provider_settings";
inline constexpr std::string_view kProviderStoreLockFailed = "ai_provider_store_lock_failed";
// The purpose label of the stored API key (11 ASCII bytes, its own among the program's labels).
inline constexpr std::string_view kAiProviderKeyPurpose = "ai-key-seal";
inline constexpr std::string_view kDefaultAiModel = "gpt-5-mini";
inline constexpr std::string_view kCustomProviderLabel = "自定义 AI 服务";

struct ProviderSettingsOptions {
  std::shared_ptr<platform::CredentialProtection> credentials;
  // The built-in endpoints written on save for the two named providers.
  std::string openai_endpoint;
  std::string deepseek_endpoint;
};

class ProviderSettingsState {
 public:
  ProviderSettingsState(std::unique_ptr<SQLite::Database> connection, ProviderSettingsOptions options);
  ~ProviderSettingsState();
  ProviderSettingsState(const ProviderSettingsState&) = delete;
  ProviderSettingsState& operator=(const ProviderSettingsState&) = delete;

  core::Guarded<std::unique_ptr<SQLite::Database>>& store() { return store_; }
  platform::CredentialProtection& credentials() const { return *options_.credentials; }
  const std::string& openai_endpoint() const { return options_.openai_endpoint; }
  const std::string& deepseek_endpoint() const { return options_.deepseek_endpoint; }

 private:
  ProviderSettingsOptions options_;
  core::Guarded<std::unique_ptr<SQLite::Database>> store_;
};

struct AiProviderSettingsView {
  std::string service_source;  // "custom" or "account"
  std::string provider_id;
  std::string provider_label;
  std::string endpoint;
  std::string model;
  bool credential_configured = false;
  std::optional<std::string> credential_issue;  // "unreadable", "missing" or none

  bool operator==(const AiProviderSettingsView&) const = default;
};

// The page's object: serviceSource, providerId, providerLabel, endpoint, model, credentialConfigured,
// credentialIssue, in this order.
nlohmann::ordered_json ai_provider_settings_view_json(const AiProviderSettingsView& view);

AiProviderSettingsView default_ai_provider_view(const ProviderSettingsState& state);

// Opens the store's own connection, creates the table and adds service_source to tables made before it.
// The error's code is the database's text, or "credential_protection_unavailable" without a protection.
core::Result<std::shared_ptr<ProviderSettingsState>> open_provider_settings_store(
    const std::filesystem::path& database, ProviderSettingsOptions options);

// Exactly "openai", "deepseek" or "custom"; anything else is "ai_provider_invalid".
core::Result<AiBackendKind> parse_ai_provider_id(std::string_view text);

// Plain http to "localhost", "127.0.0.1" or "[::1]" (any port and path) without credentials, query or
// fragment.
bool is_loopback_http_endpoint(std::string_view text);

// The stored key in the clear ("ai_decrypt_failed", "ai_purpose_invalid", ...). The caller wipes it.
core::Result<std::vector<std::uint8_t>> decrypt_ai_provider_key(platform::CredentialProtection& credentials,
                                                                std::span<const std::uint8_t> blob);

// Reads the view on a connection the caller holds locked.
core::Result<AiProviderSettingsView> read_ai_provider_settings_view(const ProviderSettingsState& state,
                                                                    SQLite::Database& connection);
// Takes the lock and reads the view.
core::Result<AiProviderSettingsView> with_provider_settings(ProviderSettingsState& state);

// The own provider with its decrypted key; "ai_account_service_unavailable" while the service source is
// "account", "ai_provider_not_configured" without a row or without a required key.
core::Result<ResolvedAiProvider> read_custom_ai_provider(ProviderSettingsState& state);

struct AiProviderSettingsInput {
  std::string provider_id;
  std::string endpoint;
  std::string model;
  std::string api_key;  // empty: keep the stored key when provider and endpoint are unchanged
  std::optional<std::string> service_source;
};

// The save of "save_ai_provider_settings" after the window check; writes its log records and wipes the key
// argument on every path.
core::Result<AiProviderSettingsView> store_ai_provider_settings(ProviderSettingsState& state,
                                                                AiProviderSettingsInput input);

// Drops the stored key; nothing else changes.
core::Result<AiProviderSettingsView> clear_ai_provider_credential(ProviderSettingsState& state);

// The record the provider settings commands write when their window check ("settings_window_required", the
// workbench only) refuses a caller.
void log_provider_settings_caller_denied(std::string_view window_label);

}  // namespace tavolet::ai
