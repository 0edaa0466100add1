// Speech provider profiles: which outside speech-to-text service voice input uses for the engine modes
// "cloud" and "self_hosted", with its endpoint, model and an API credential that exists on disk only as a
// protected blob bound to the profile's id. The page sees a "configured" flag, never the credential.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/url.h"
#include "voice/voice_store.h"

namespace tavolet::platform {
class CredentialProtection;
}

namespace tavolet::voice {

// The provider identifiers in their fixed order; Account (9) is the makers' service, never a profile kind.
enum class VoiceProviderKind {
  Doubao = 0,
  Qwen = 1,
  OpenAi = 2,
  Gemini = 3,
  OpenRouter = 4,
  Mimo = 5,
  Groq = 6,
  OpenAiCompatible = 7,
  SelfHosted = 8,
  Account = 9,
};

// "doubao", ..., "self_hosted"; "account" for the internal kind.
std::string_view voice_provider_kind_word(VoiceProviderKind kind);
// Exact, case-sensitive; the nine profile words only. "voice_provider_invalid".
core::Result<VoiceProviderKind> parse_voice_provider_kind(std::string_view word);

// "supported", "conditional", "unsupported" or "account_unsupported"; the model compared byte for byte.
std::string_view hotword_support_level(int kind, std::string_view model);
inline std::string_view hotword_support_level(VoiceProviderKind kind, std::string_view model) {
  return hotword_support_level(static_cast<int>(kind), model);
}

// The endpoint rule: an absolute https address, or plain http to this machine; no user name, password,
// query or fragment. "voice_endpoint_invalid" / "voice_endpoint_insecure". The answer's href() is the
// normalised endpoint that is stored and compared.
core::Result<core::Url> validate_voice_endpoint(std::string_view text);

inline constexpr std::size_t kMaxVoiceModelBytes = 160;
inline constexpr std::size_t kMinVoiceCredentialBytes = 8;
inline constexpr std::size_t kMaxVoiceCredentialBytes = 16384;

// The purpose label a profile's credential is bound to: "lumen_ink_dossier:" + the id in decimal.
std::string voice_credential_purpose(std::int64_t profile_id);

struct VoiceProviderProfile {
  std::int64_t profile_id = 0;
  std::string provider_id;
  std::string endpoint;
  std::string model;
  bool credential_configured = false;
  bool operator==(const VoiceProviderProfile&) const = default;
};

// {"profileId", "providerId", "endpoint", "model", "credentialConfigured"}.
nlohmann::ordered_json voice_provider_profile_json(const VoiceProviderProfile& profile);

// Most recently saved first (updated_at, then profile_id, both descending). Takes the store lock.
core::Result<std::vector<VoiceProviderProfile>> read_voice_provider_profiles(VoiceStore& store);
// The single row of that id on a locked connection; the SQLite text when it is missing.
core::Result<VoiceProviderProfile> read_voice_provider_profile(SQLite::Database& db, std::int64_t profile_id);

// The protected blob of a profile, for the recognition route to open with voice_credential_purpose; none
// when the profile holds no credential. "voice_provider_profile_not_found" when there is no such profile.
core::Result<std::optional<std::vector<std::uint8_t>>> read_voice_provider_credential_blob(
    VoiceStore& store, std::int64_t profile_id);

struct VoiceProviderProfileInput {
  std::optional<std::int64_t> profile_id;
  std::string provider_id;
  std::string endpoint;
  std::string model;
  std::string credential;  // empty or blank: no new credential
};

// Validates, protects the credential and saves, all or nothing; answers the row read back. The input's
// credential is wiped whichever way the save ends.
core::Result<VoiceProviderProfile> store_voice_provider_profile(VoiceStore& store,
                                                                platform::CredentialProtection& protection,
                                                                VoiceProviderProfileInput& input,
                                                                std::int64_t now_ms);

}  // namespace tavolet::voice
