// The account client's managed state: the makers' service origin, the one HTTP client for every call to
// that service, the session store and the locks and generation counter that keep sign-in, sign-out and
// calls in flight consistent.
//
// Lock order everywhere: request lock, then generation lock, then store lock. Only the two FIFO locks are
// held across network traffic; the other two guard a few local statements.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/fifo_mutex.h"
#include "core/guarded.h"
#include "core/http.h"
#include "core/url.h"

namespace SQLite {
class Database;
}
namespace tavolet::platform {
class CredentialProtection;
}

namespace tavolet::account {

inline constexpr std::string_view kSessionPurposePrefix = "hoard_sealkey1:";
inline constexpr std::chrono::milliseconds kAccountConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kAccountTotalTimeout{8000};

// A secret text (a session token) that is zero-filled over its whole allocation when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}
  SecretText(SecretText&& other) noexcept : value_(std::move(other.value_)) { other.value_.clear(); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  const std::string& view() const { return value_; }

 private:
  std::string value_;
};

struct ServiceOriginUnconfigured {};
// Unconfigured, or the validated origin; "client_account_origin_invalid" otherwise.
using ServiceOrigin = std::variant<ServiceOriginUnconfigured, core::Url>;
core::Result<ServiceOrigin> parse_service_origin(std::string_view setting);
// The same for the built-in service origin setting in force.
core::Result<ServiceOrigin> parse_service_origin();

// "https://host" with ":port" only when the port is not 443.
std::string origin_string(const core::Url& origin);

struct ClientAccountOptions {
  // The service origin setting as it stands (blank: unconfigured); nullopt: the built-in setting in force.
  std::optional<std::string> service_origin = std::nullopt;
  std::shared_ptr<platform::CredentialProtection> credentials;
  // Trust these CAs instead of the system's (tests against a local HTTPS peer).
  std::optional<std::filesystem::path> ca_file = std::nullopt;
  // Replaces the libcurl client (unit tests with a scripted transport).
  std::shared_ptr<core::HttpTransport> transport = nullptr;
};

struct Unit {};

class ClientAccountState {
 public:
  ClientAccountState(std::optional<core::Url> origin, std::shared_ptr<core::HttpTransport> http,
                     std::unique_ptr<SQLite::Database> store,
                     std::shared_ptr<platform::CredentialProtection> credentials);
  ~ClientAccountState();
  ClientAccountState(const ClientAccountState&) = delete;
  ClientAccountState& operator=(const ClientAccountState&) = delete;

  bool configured() const { return origin_.has_value(); }
  const std::optional<core::Url>& service_origin() const { return origin_; }
  // Defined only when configured.
  const std::string& origin_text() const { return origin_text_; }
  // "hoard_sealkey1:" followed by the origin string.
  std::string session_purpose() const;

  core::HttpTransport& http() const { return *http_; }
  platform::CredentialProtection& credentials() const { return *credentials_; }

  core::Guarded<std::unique_ptr<SQLite::Database>>& store() { return store_; }
  core::FifoMutex& request_lock() { return request_lock_; }
  core::FifoMutex& privacy_policy_lock() { return privacy_policy_lock_; }
  core::Guarded<Unit>& generation_lock() { return generation_lock_; }
  // Read without a lock; increased only by advance_account_generation.
  std::uint64_t generation() const { return generation_.load(); }
  std::atomic<std::uint64_t>& generation_counter() { return generation_; }

 private:
  std::optional<core::Url> origin_;
  std::string origin_text_;
  std::shared_ptr<core::HttpTransport> http_;
  std::shared_ptr<platform::CredentialProtection> credentials_;
  core::Guarded<std::unique_ptr<SQLite::Database>> store_;
  core::FifoMutex request_lock_;
  core::FifoMutex privacy_policy_lock_;
  std::atomic<std::uint64_t> generation_{0};
  core::Guarded<Unit> generation_lock_;
};

// Opens the store at the database path, creates and migrates the account tables, drops rows of another
// origin and builds the HTTP client. An invalid origin is logged and the service runs unconfigured.
core::Result<std::shared_ptr<ClientAccountState>> init_client_account_state(
    const std::filesystem::path& database, ClientAccountOptions options);

// The stored token of the current origin; nothing when none is stored or the service is unconfigured.
core::Result<std::optional<SecretText>> read_session_token(ClientAccountState& state);

// Deletes the stored session (every row); the generation is not changed.
core::Status clear_account_session(ClientAccountState& state);

}  // namespace tavolet::account
