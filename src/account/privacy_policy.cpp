/*
 * Serves the privacy policy from a SQLite cache with one row per origin, or refreshes it from the
 * service. A refresh reads the cached policy, asks the service, checks the reply against the
 * content limits and the cached version, and stores it before returning it. If the reply is not
 * acceptable, the cached policy is returned instead, marked as cached. Cached text passes through
 * the same reader and the same limits as a reply, so a damaged row is reported as invalid and not
 * shown. The policy lock covers a whole refresh, while the store lock is taken only around each
 * database access.
 */
#include "account/privacy_policy.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "account/account_refresh.h"
#include "account/record_reader.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace tavolet::account {

using core::fail;

namespace {

bool blank(std::string_view text) {
  return core::trim_white_space(text).empty();
}

// Both bounds matter: text made only of white space is refused as well as text that is too long.
// The length is taken from the untrimmed text.
bool text_within(std::string_view text, std::size_t max_scalars) {
  return !blank(text) && core::scalar_count(text) <= max_scalars;
}

// Makes the cache match the service's answer: a policy replaces the row of this origin, and no
// policy deletes it, so a withdrawn policy does not come back from the cache later.
core::Status store_policy(ClientAccountState& state, const std::optional<PrivacyPolicy>& policy) {
  auto store = TRY_OR(state.store().lock(), "privacy_policy_storage_failed");
  try {
    if (policy) {
      // ON CONFLICT(origin) needs a unique key on origin in the table; without one SQLite refuses
      // the statement. The word excluded names the row that could not be inserted, so its body
      // replaces the old one.
      SQLite::Statement upsert(
          **store,
          "INSERT INTO privacy_policy_cache(origin,body) VALUES(?,?) ON CONFLICT(origin) DO "
          "UPDATE SET body=excluded.body");
      upsert.bind(1, state.origin_text());
      upsert.bind(2, privacy_policy_json(*policy).dump());
      upsert.exec();
    } else {
      SQLite::Statement remove(**store, "DELETE FROM privacy_policy_cache WHERE origin=?");
      remove.bind(1, state.origin_text());
      remove.exec();
    }
  } catch (const std::exception&) {
    // SQLiteCpp reports errors by throwing, and dump throws on text that is not valid UTF-8; both
    // end here as one error code.
    return fail("privacy_policy_storage_failed");
  }
  return core::ok();
}

// The policy key is present even without a policy, with null as its value. Conversion to
// nlohmann::json sorts the keys by name, so the field order survives only in the stored text.
nlohmann::json view(const std::optional<PrivacyPolicy>& policy, bool cached) {
  return nlohmann::json{
      {"policy", policy ? nlohmann::json(privacy_policy_json(*policy)) : nlohmann::json(nullptr)},
      {"cached", cached}};
}

}  // namespace

std::optional<PrivacyPolicy> read_privacy_policy(const nlohmann::json& value) {
  detail::ServiceObject in(value);
  PrivacyPolicy out;
  in.required(out.version, "version");
  in.required(out.title, "title");
  in.required(out.body, "body");
  in.required(out.operator_name, "operatorName", "operator_name");
  in.required(out.contact_email, "contactEmail", "contact_email");
  in.required(out.effective_date, "effectiveDate", "effective_date");
  in.required(out.published_at, "publishedAt", "published_at");
  // A failed read marks the whole record as bad and later reads leave that mark, so one check at
  // the end covers all seven fields.
  if (!in.ok()) return std::nullopt;
  return out;
}

std::optional<PrivacyPolicyResponse> AccountReply<PrivacyPolicyResponse>::read(std::string_view body) {
  auto value = detail::parse_reply_text(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto policy = value->find("policy");
  // A missing key is a malformed reply, while an explicit null means there is no policy. The two
  // must stay apart, because accepting "no policy" deletes the cached row.
  if (policy == value->end()) return std::nullopt;
  PrivacyPolicyResponse out;
  if (!policy->is_null()) {
    out.policy = read_privacy_policy(*policy);
    if (!out.policy) return std::nullopt;
  }
  return out;
}

nlohmann::ordered_json privacy_policy_json(const PrivacyPolicy& policy) {
  return nlohmann::ordered_json{{"version", policy.version},
                                {"title", policy.title},
                                {"body", policy.body},
                                {"operatorName", policy.operator_name},
                                {"contactEmail", policy.contact_email},
                                {"effectiveDate", policy.effective_date},
                                {"publishedAt", policy.published_at}};
}

// Title, body and operator name are limited in characters, the address and the dates in bytes. The
// dates are only checked for being present and short; their format is not examined.
bool validate_privacy_policy(const PrivacyPolicy& policy) {
  return policy.version > 0 && text_within(policy.title, 100) && text_within(policy.body, 24000) &&
         text_within(policy.operator_name, 120) && policy.contact_email.size() <= 254 &&
         policy.contact_email.find('@') != std::string::npos && !policy.effective_date.empty() &&
         policy.effective_date.size() <= 32 && !policy.published_at.empty() &&
         policy.published_at.size() <= 64;
}

core::Result<std::optional<PrivacyPolicy>> load_cached_privacy_policy(ClientAccountState& state) {
  if (!state.configured()) return std::optional<PrivacyPolicy>();
  // Declared outside the block so that the store lock is released before the text is parsed and
  // checked.
  std::string body;
  {
    auto store = TRY_OR(state.store().lock(), "privacy_policy_storage_failed");
    try {
      SQLite::Statement read(**store, "SELECT body FROM privacy_policy_cache WHERE origin=?");
      read.bind(1, state.origin_text());
      if (!read.executeStep()) return std::optional<PrivacyPolicy>();
      const auto column = read.getColumn(0);
      // SQLite can hold another type in a text column, and getString would convert it without
      // complaint; such a row counts as a storage failure.
      if (!column.isText()) return fail("privacy_policy_storage_failed");
      body = column.getString();
    } catch (const std::exception&) {
      return fail("privacy_policy_storage_failed");
    }
  }
  // Checked before parsing, so an oversized row costs no parsing work.
  if (body.size() > kMaxCachedPolicyBytes) return fail("privacy_policy_invalid");
  auto value = TRY_OR(core::parse_strict_json(body, "privacy_policy_invalid"), "privacy_policy_invalid");
  auto policy = read_privacy_policy(value);
  if (!policy || !validate_privacy_policy(*policy)) return fail("privacy_policy_invalid");
  return std::optional<PrivacyPolicy>(std::move(*policy));
}

core::Result<nlohmann::json> privacy_policy_command(ClientAccountState& state, bool cache_only) {
  // This path makes no request and does not wait for a running refresh. Unlike a refresh, it hands
  // a cache error to the caller.
  if (cache_only) {
    auto cached = TRY(load_cached_privacy_policy(state));
    return view(cached, true);
  }

  // Held from the cache read to the store. Otherwise two refreshes could both compare with the
  // same cached version, and the slower one could overwrite a newer policy with an older one.
  auto held = state.privacy_policy_lock().lock();
  std::optional<PrivacyPolicy> cached;
  if (auto loaded = load_cached_privacy_policy(state)) {
    cached = std::move(*loaded);
  } else {
    // A broken cache is only logged: cached stays empty, so the refresh goes on without a version
    // to compare with and can replace the bad row.
    core::log::warn("client_account")
        .kv("target", "privacy_policy")
        .kv("action", "read_cache")
        .kv("status", "invalid");
  }
  auto reply = call_account_api<PrivacyPolicyResponse>(state, core::HttpMethod::get, "/api/v1/privacy-policy",
                                                       nullptr, nullptr);
  // With version 7 cached, a valid version 6 is refused, while 7 and 8 are accepted; an equal
  // version is stored again, so text corrected under the same number gets through. A reply without
  // a policy is accepted whatever is cached.
  const bool accepted = reply && (!reply->policy || (validate_privacy_policy(*reply->policy) &&
                                                     (!cached || reply->policy->version >= cached->version)));
  if (!accepted) {
    core::log::warn("client_account")
        .kv("target", "privacy_policy")
        .kv("action", "refresh")
        .kv("status", "unavailable");
    if (cached) return view(cached, true);
    return fail("privacy_policy_unavailable");
  }
  // If storing fails, the command fails with the storage error and the new policy is not returned.
  TRY(store_policy(state, reply->policy));
  core::log::debug("client_account")
      .kv("target", "privacy_policy")
      .kv("action", "refresh")
      .kv("status", "success")
      .kv("published", reply->policy.has_value());
  return view(reply->policy, false);
}

}  // namespace tavolet::account
