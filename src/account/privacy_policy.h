// The makers' privacy policy: shown at once from the local cache of the configured origin, refreshed from
// the service, and kept only when it is valid and not older than the cached one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_api.h"

namespace tavolet::account {

inline constexpr std::size_t kMaxCachedPolicyBytes = 131072;

struct PrivacyPolicy {
  std::int64_t version = 0;
  std::string title;
  std::string body;
  std::string operator_name;
  std::string contact_email;
  std::string effective_date;
  std::string published_at;
  bool operator==(const PrivacyPolicy&) const = default;
};

struct PrivacyPolicyResponse {
  std::optional<PrivacyPolicy> policy;  // none: the service has no policy
};

template <>
struct AccountReply<PrivacyPolicyResponse> {
  static std::optional<PrivacyPolicyResponse> read(std::string_view body);
};

std::optional<PrivacyPolicy> read_privacy_policy(const nlohmann::json& value);
// Compact camelCase form, the seven keys in field order (also what the cache stores).
nlohmann::ordered_json privacy_policy_json(const PrivacyPolicy& policy);
bool validate_privacy_policy(const PrivacyPolicy& policy);

// Nothing (no origin, no row), the valid cached policy, "privacy_policy_storage_failed" or
// "privacy_policy_invalid".
core::Result<std::optional<PrivacyPolicy>> load_cached_privacy_policy(ClientAccountState& state);

// {"policy", "cached"}.
core::Result<nlohmann::json> privacy_policy_command(ClientAccountState& state, bool cache_only);

}  // namespace tavolet::account
