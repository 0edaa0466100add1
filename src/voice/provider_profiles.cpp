/*
 * Keeps the voice provider profiles in SQLite and holds the rules their values must pass before
 * they are stored. A save runs in a fixed order: provider word, endpoint, model and credential are
 * checked first, then the store lock is taken and one transaction writes the row together with its
 * protected credential. The saved row is read back under the same lock, so the caller gets what
 * the database holds. Profiles carry only a flag saying whether a credential is present; the
 * protected bytes come out through a separate read. Database exceptions are turned into error
 * results and don't leave these functions.
 */
#include "voice/provider_profiles.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/text.h"
#include "settings/connection.h"
#include "settings/credential.h"
#include "voice/text_rules.h"

namespace tavolet::voice {

using core::fail;
using core::Result;
using nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Indexed by the numeric value of VoiceProviderKind, so the order here must follow the
// enumerators. "account" has to stay last: the parser stops before the last entry, and the word
// lookup falls back to it.
constexpr std::array<std::string_view, 10> kWords{"doubao",      "qwen",   "openai", "gemini",
                                                  "openrouter",  "mimo",   "groq",   "openai_compatible",
                                                  "self_hosted", "account"};

constexpr std::string_view kPurposePrefix = "lumen_ink_dossier:";

bool one_of(std::string_view model, std::initializer_list<std::string_view> models) {
  for (auto m : models)
    if (m == model) return true;
  return false;
}

// `first` is the column where provider_id sits; endpoint, model and credential_configured must
// follow it in that order. The list query passes 1 because its column 0 is the id, the single-row
// query passes 0.
VoiceProviderProfile profile_from_row(std::int64_t id, const SQLite::Statement& row, int first) {
  VoiceProviderProfile profile;
  profile.profile_id = id;
  profile.provider_id = row.getColumn(first).getString();
  profile.endpoint = row.getColumn(first + 1).getString();
  profile.model = row.getColumn(first + 2).getString();
  profile.credential_configured = row.getColumn(first + 3).getInt64() != 0;
  return profile;
}

// Copies the bytes, since SQLite's own pointer is good only until the statement steps, resets or
// is finalised.
Bytes blob_of(const SQLite::Column& column) {
  const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
  return Bytes(data, data + column.getBytes());
}

// Wipes the page's credential argument whichever way the save ends.
struct WipeOnExit {
  // A reference, so the caller's own string is what gets wiped, not a copy of it.
  std::string& text;
  ~WipeOnExit() { settings::wipe_credential_buffer(std::move(text)); }
};

Result<Bytes> protect_for(platform::CredentialProtection& protection, std::int64_t profile_id,
                          std::string_view credential) {
  return settings::protect_credential(protection, voice_credential_purpose(profile_id),
                                      core::as_bytes(credential));
}

}  // namespace

// A value outside the table, a negative one included (it becomes a huge index), answers the last
// word, "account".
std::string_view voice_provider_kind_word(VoiceProviderKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kWords.size() ? kWords[index] : kWords.back();
}

// Exact, case-sensitive match over indexes 0 to 8. "account" at index 9 is refused like an unknown
// word, so a profile can't be saved under it.
Result<VoiceProviderKind> parse_voice_provider_kind(std::string_view word) {
  for (std::size_t i = 0; i + 1 < kWords.size(); ++i)
    if (kWords[i] == word) return static_cast<VoiceProviderKind>(i);
  return fail("voice_provider_invalid");
}

// The answer depends on provider and model together: "whisper-1" is "supported" for OpenAi but
// "unsupported" for Groq. Model names must match exactly. An integer that fits no case lands in
// the default.
std::string_view hotword_support_level(int kind, std::string_view model) {
  switch (static_cast<VoiceProviderKind>(kind)) {
    case VoiceProviderKind::Qwen:
      return model == "qwen3-asr-flash" ? "supported" : "unsupported";
    case VoiceProviderKind::OpenAi:
      return one_of(model, {"whisper-1", "gpt-4o-transcribe", "gpt-4o-mini-transcribe"}) ? "supported"
                                                                                         : "unsupported";
    case VoiceProviderKind::Groq:
      return one_of(model, {"whisper-large-v3", "whisper-large-v3-turbo"}) ? "supported" : "unsupported";
    case VoiceProviderKind::OpenAiCompatible:
    case VoiceProviderKind::SelfHosted:
      return "conditional";
    case VoiceProviderKind::Account:
      return "account_unsupported";
    default:
      return "unsupported";
  }
}

// Shape is checked before scheme, so a URL with user info, a query or a fragment is
// "voice_endpoint_invalid" even over https. Plain http passes only for a loopback host; any other
// scheme that parses gets "voice_endpoint_insecure".
Result<core::Url> validate_voice_endpoint(std::string_view text) {
  const auto trimmed = core::trim_white_space(text);
  auto parsed = core::Url::parse(trimmed);
  if (!parsed) return fail("voice_endpoint_invalid");
  const core::Url& url = *parsed;
  if (!url.has_host() || url.host().empty()) return fail("voice_endpoint_invalid");
  if (url.has_userinfo()) return fail("voice_endpoint_invalid");
  if (url.query() || url.fragment()) return fail("voice_endpoint_invalid");
  if (url.scheme() == "https") return url;
  if (url.scheme() == "http" && core::is_loopback(url)) return url;
  return fail("voice_endpoint_insecure");
}

// Profile 7 gives "lumen_ink_dossier:7". The id makes the label differ per profile, which is why
// it must be known before a credential can be protected.
std::string voice_credential_purpose(std::int64_t profile_id) {
  return std::string(kPurposePrefix) + std::to_string(profile_id);
}

ordered_json voice_provider_profile_json(const VoiceProviderProfile& profile) {
  return ordered_json{{"profileId", profile.profile_id},
                      {"providerId", profile.provider_id},
                      {"endpoint", profile.endpoint},
                      {"model", profile.model},
                      {"credentialConfigured", profile.credential_configured}};
}

// Most recently saved first; profiles saved in the same millisecond are ordered by the higher id.
Result<std::vector<VoiceProviderProfile>> read_voice_provider_profiles(VoiceStore& store) {
  auto db = TRY(store.connection.lock());
  try {
    SQLite::Statement rows(**db,
                           "SELECT profile_id, provider_id, endpoint, model, credential_configured FROM "
                           "voice_provider_profiles ORDER BY updated_at DESC, profile_id DESC");
    std::vector<VoiceProviderProfile> profiles;
    while (rows.executeStep()) profiles.push_back(profile_from_row(rows.getColumn(0).getInt64(), rows, 1));
    return profiles;
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
}

// Takes the open database instead of the store, so a save can call it while it still holds the
// lock.
Result<VoiceProviderProfile> read_voice_provider_profile(SQLite::Database& db, std::int64_t profile_id) {
  try {
    SQLite::Statement row(db,
                          "SELECT provider_id, endpoint, model, credential_configured FROM "
                          "voice_provider_profiles WHERE profile_id = ?1");
    row.bind(1, profile_id);
    if (!row.executeStep()) return fail("Query did not return a row");
    return profile_from_row(profile_id, row, 0);
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
}

// Three outcomes: an error when the profile doesn't exist, an empty optional when it has no
// credential, otherwise the bytes still protected.
Result<std::optional<Bytes>> read_voice_provider_credential_blob(VoiceStore& store, std::int64_t profile_id) {
  auto db = TRY(store.connection.lock());
  try {
    SQLite::Statement row(**db,
                          "SELECT encrypted_credential FROM voice_provider_profiles WHERE profile_id = ?1");
    row.bind(1, profile_id);
    if (!row.executeStep()) return fail("voice_provider_profile_not_found");
    const auto column = row.getColumn(0);
    if (column.isNull()) return std::optional<Bytes>();
    return std::optional<Bytes>(blob_of(column));
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
}

Result<VoiceProviderProfile> store_voice_provider_profile(VoiceStore& store,
                                                          platform::CredentialProtection& protection,
                                                          VoiceProviderProfileInput& input,
                                                          std::int64_t now_ms) {
  // Declared before everything else, so it is destroyed last and also covers the early returns
  // below. The trimmed `credential` view points into this string and stays readable until then.
  WipeOnExit wipe{input.credential};
  const auto kind = TRY(parse_voice_provider_kind(input.provider_id));
  const auto provider = std::string(voice_provider_kind_word(kind));
  // The parsed URL's own spelling is stored, so the comparison with the stored endpoint further
  // down sets like against like.
  const std::string endpoint = TRY(validate_voice_endpoint(input.endpoint)).href();
  const std::string model(core::trim_white_space(input.model));
  if (model.empty() || model.size() > kMaxVoiceModelBytes || has_voice_control_character(model))
    return fail("voice_provider_model_invalid");
  // White space alone counts as no credential, which means "keep the stored one if allowed" on an
  // update and "none" on an insert. The length limits apply after trimming, in bytes.
  const std::string_view credential = core::trim_white_space(input.credential);
  if (!credential.empty() &&
      (credential.size() < kMinVoiceCredentialBytes || credential.size() > kMaxVoiceCredentialBytes))
    return fail("voice_provider_credential_invalid");

  auto db = TRY(store.connection.lock());
  std::int64_t profile_id = 0;
  try {
    // Any return before the commit leaves both the row and its credential as they were.
    DeferredTransaction transaction(**db);
    if (input.profile_id) {
      profile_id = *input.profile_id;
      std::optional<Bytes> blob;
      {
        SQLite::Statement stored(**db,
                                 "SELECT provider_id, endpoint, encrypted_credential FROM "
                                 "voice_provider_profiles WHERE profile_id = ?1");
        stored.bind(1, profile_id);
        if (!stored.executeStep()) return fail("voice_provider_profile_not_found");
        // A newly typed credential wins whether or not the provider or endpoint changed.
        if (!credential.empty()) {
          blob = TRY(protect_for(protection, profile_id, credential));
        } else if (stored.getColumn(0).getString() == provider &&
                   stored.getColumn(1).getString() == endpoint && !stored.getColumn(2).isNull()) {
          // A blob is bound to its profile, so it may stay only while the profile still names the same
          // service; a changed provider or endpoint would otherwise send the old key somewhere new.
          blob = blob_of(stored.getColumn(2));
        }
      }
      SQLite::Statement update(
          **db,
          "UPDATE voice_provider_profiles SET provider_id = ?1, endpoint = ?2, model = ?3, "
          "credential_configured = ?4, encrypted_credential = ?5, updated_at = ?6 "
          "WHERE profile_id = ?7");
      update.bind(1, provider);
      update.bind(2, endpoint);
      update.bind(3, model);
      // Flag and blob are written from the same optional, so they agree. Saving a changed endpoint
      // with a blank credential leaves `blob` empty: the flag becomes 0 and the stored credential
      // is cleared to NULL.
      update.bind(4, blob ? 1 : 0);
      if (blob)
        update.bind(5, blob->data(), static_cast<int>(blob->size()));
      else
        update.bind(5);
      update.bind(6, now_ms);
      update.bind(7, profile_id);
      update.exec();
    } else {
      SQLite::Statement insert(**db,
                               "INSERT INTO voice_provider_profiles (provider_id, endpoint, model, "
                               "credential_configured, encrypted_credential, updated_at) "
                               "VALUES (?1, ?2, ?3, 0, NULL, ?4)");
      insert.bind(1, provider);
      insert.bind(2, endpoint);
      insert.bind(3, model);
      insert.bind(4, now_ms);
      insert.exec();
      // The rowid belongs to this connection's latest insert, so it must be read before anything
      // else is inserted through it; the held lock spans both steps.
      profile_id = (*db)->getLastInsertRowid();
      if (!credential.empty()) {
        // The purpose label needs the new id, so the blob is made after the insert, inside the same
        // transaction: a failed protection rolls the new row back.
        const Bytes blob = TRY(protect_for(protection, profile_id, credential));
        SQLite::Statement update(**db,
                                 "UPDATE voice_provider_profiles SET credential_configured = 1, "
                                 "encrypted_credential = ?1 WHERE profile_id = ?2");
        update.bind(1, blob.data(), static_cast<int>(blob.size()));
        update.bind(2, profile_id);
        update.exec();
      }
    }
    transaction.commit();
  } catch (const std::exception& error) {
    return fail(settings::sqlite_error(error));
  }
  return read_voice_provider_profile(**db, profile_id);
}

}  // namespace tavolet::voice
