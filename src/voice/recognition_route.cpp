/*
 * Turns a saved profile or an account endpoint into a route, and a route into a provider object
 * that carries its own HTTP transport. For a profile, the row is picked from a list, then read
 * again and decrypted under the store's connection lock, so that address, model and credential
 * come from one saved state. The factory applies the address and model rules when the provider is
 * built, whichever source the route came from. Failures travel back as code strings, except in the
 * hotword snapshot, which falls back to an empty list.
 */
#include "voice/recognition_route.h"

#include <algorithm>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "account/guest.h"
#include "core/builtin_settings.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/connection.h"
#include "settings/credential.h"
#include "voice/providers/openai_compatible.h"
#include "voice/providers/qwen.h"

namespace tavolet::voice {
namespace {

// A transport supplied in the options wins outright: the proxy, timeout and CA choices below do
// not touch it. Without one, each call makes a new client.
VoiceProviderResult<std::shared_ptr<core::HttpTransport>> speech_client(const SpeechClientOptions& options,
                                                                        VoiceProviderKind kind,
                                                                        const core::Url& endpoint) {
  if (options.transport) return options.transport;
  core::HttpClientOptions client;
  // A server on this machine (a self-hosted recogniser) is reached directly, never through a proxy.
  if (core::is_loopback(endpoint)) client.proxy = core::ProxyMode::none;
  client.connect_timeout = options.connect_timeout;
  client.total_timeout = options.total_timeout;
  client.redirects = core::RedirectPolicy{};  // never followed
  // Set before the account fallback, which fills in the service's CA file only while this is still
  // unset; a caller's own file therefore takes precedence.
  client.ca_file = options.ca_file;
  // The makers' service may run under a private CA (a staging service); its CA file reaches every client
  // that talks to it.
  if (!client.ca_file && kind == VoiceProviderKind::Account) {
    const auto settings = core::builtin_settings();
    if (!settings->service_ca_file.empty()) client.ca_file = settings->service_ca_file;
  }
  auto made = core::make_http_client(std::move(client));
  if (!made) return provider_fail("voice_provider_client_failed");
  return *made;
}

// The profile read again under the lock; the statement's layout is part of the statement.
constexpr const char* kRouteProfileQuery =
    "SELECT provider_id, endpoint, model, encrypted_credential\n                 FROM "
    "voice_provider_profiles WHERE "
    "profile_id = ?1";

}  // namespace

core::Result<VoiceRecognitionRoute> resolve_voice_recognition_route(
    VoiceStore& store, VoiceEngineMode mode, platform::CredentialProtection& protection) {
  if (mode == VoiceEngineMode::Local) return core::fail("voice_local_model_not_installed");
  // The account engine's route comes from the account client; no profile serves it.
  if (mode == VoiceEngineMode::Account) return core::fail("voice_provider_not_configured");
  const auto profiles = TRY(read_voice_provider_profiles(store));
  const bool self_hosted = mode == VoiceEngineMode::SelfHosted;
  const VoiceProviderProfile* chosen = nullptr;
  // Both sides are booleans, so SelfHosted mode accepts just "self_hosted" profiles and the
  // remaining mode accepts just the others: a "groq" profile gives false == false and matches for
  // cloud. The first match wins, so the order of the list decides between several.
  for (const auto& profile : profiles) {
    if ((profile.provider_id == "self_hosted") == self_hosted) {
      chosen = &profile;
      break;
    }
  }
  if (!chosen) return core::fail("voice_provider_not_configured");

  // Held from the read through the decryption, so that a save in between cannot pair one profile's
  // endpoint with another's credential.
  auto db = TRY(store.connection.lock());
  std::string provider_id;
  std::string endpoint_text;
  std::string model;
  // Stays without a value when the column is NULL, which differs from a stored blob of zero
  // length: the latter still goes on to decryption.
  std::optional<std::vector<std::uint8_t>> blob;
  try {
    SQLite::Statement row(**db, kRouteProfileQuery);
    row.bind(1, chosen->profile_id);
    // The list was read before this lock was taken, so the chosen profile may have been deleted
    // since; then there is no row.
    if (!row.executeStep()) return core::fail("voice_provider_profile_not_found");
    provider_id = row.getColumn(0).getString();
    endpoint_text = row.getColumn(1).getString();
    model = row.getColumn(2).getString();
    const auto column = row.getColumn(3);
    if (!column.isNull()) {
      const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
      // Copied because SQLite's pointer is good only while the statement stands on this row, and
      // the statement ends with the try block.
      blob.emplace(bytes, bytes + column.getBytes());
    }
  } catch (const std::exception& error) {
    return core::fail(settings::sqlite_error(error));
  }
  // Parsed from the row just read rather than from the listed profile, so that the kind matches
  // the endpoint and blob beside it.
  const auto kind = TRY(parse_voice_provider_kind(provider_id));
  auto endpoint = TRY(validate_voice_endpoint(endpoint_text));
  if (!blob) {
    if (kind != VoiceProviderKind::SelfHosted) return core::fail("voice_provider_credential_missing");
    return VoiceRecognitionRoute{std::move(endpoint), std::move(model), account::SecretText(), kind};
  }
  auto secret =
      TRY(settings::unprotect_credential(protection, voice_credential_purpose(chosen->profile_id), *blob));
  // The copy has to precede the wipe, which takes the buffer over. Both come before the UTF-8
  // check, so its early return does not skip the wipe.
  std::string text(secret.begin(), secret.end());
  settings::wipe_credential_buffer(std::move(secret));
  account::SecretText credential(std::move(text));
  if (!core::is_valid_utf8(credential.view())) return core::fail("voice_provider_credential_invalid");
  return VoiceRecognitionRoute{std::move(endpoint), std::move(model), std::move(credential), kind};
}

std::vector<std::string> snapshot_voice_hotwords(VoiceStore& store, VoiceProviderKind kind,
                                                 std::string_view model) {
  // Asked first, so that a model without hint support costs no read of the store.
  const auto level = hotword_support_level(kind, model);
  if (level != "supported" && level != "conditional") return {};
  auto hotwords = read_voice_hotwords(store);
  if (!hotwords) {
    core::log::error(kHotwordStoreModule)
        .kv("target", "voice_hotwords")
        .kv("action", "snapshot")
        .kv("status", "failed");
    return {};
  }
  std::vector<std::string> enabled;
  for (auto& hotword : *hotwords)
    if (hotword.enabled) enabled.push_back(std::move(hotword.word));
  // The count logged below is that of the finished prompt words, which need not equal the number
  // of enabled hotwords. The words themselves are not logged.
  auto words = build_hotword_prompt_words(enabled);
  core::log::debug(kHotwordStoreModule)
      .kv("target", "voice_hotwords")
      .kv("action", "snapshot")
      .kv("count", words.size());
  return words;
}

VoiceRecognitionRoute account_recognition_route(account::AccountAsrEndpoint endpoint) {
  return VoiceRecognitionRoute{std::move(endpoint.url), std::move(endpoint.model), std::move(endpoint.token),
                               VoiceProviderKind::Account};
}

VoiceProviderResult<std::unique_ptr<SpeechRecognitionProvider>> build_speech_provider(
    VoiceRecognitionRoute route, const SpeechClientOptions& options) {
  // The route is taken over: its credential is wiped when it goes out of scope unless a provider took it.
  switch (route.provider) {
    case VoiceProviderKind::OpenAi:
    case VoiceProviderKind::Groq:
    case VoiceProviderKind::OpenAiCompatible:
    case VoiceProviderKind::SelfHosted:
    case VoiceProviderKind::Account: {
      // Just the verdict is used here; the provider receives route.endpoint itself.
      auto endpoint = validate_voice_endpoint(route.endpoint.href());
      if (!endpoint) return provider_fail(endpoint.error().code());
      // Trimming serves the emptiness test alone, while the limit counts the untrimmed bytes: a
      // model of three blanks fails, 160 bytes pass and 161 fail.
      if (core::trim_white_space(route.model).empty() || route.model.size() > kMaxSpeechModelBytes)
        return provider_fail("voice_provider_model_invalid");
      // Must come before the moves below, since the loopback test in speech_client reads
      // route.endpoint.
      auto client = speech_client(options, route.provider, route.endpoint);
      if (!client) return std::unexpected(client.error());
      return std::make_unique<OpenAiCompatibleProvider>(std::move(route.endpoint), std::move(route.model),
                                                        std::move(route.credential), route.provider,
                                                        std::move(*client));
    }
    case VoiceProviderKind::Qwen: {
      // One call both checks the address and derives the URL that the provider gets. The client is
      // still chosen by the route's own endpoint.
      auto url = qwen_chat_url(route.endpoint);
      if (!url) return std::unexpected(url.error());
      if (core::trim_white_space(route.model) != kQwenSpeechModel)
        return provider_fail("voice_provider_model_invalid");
      auto client = speech_client(options, route.provider, route.endpoint);
      if (!client) return std::unexpected(client.error());
      return std::make_unique<QwenProvider>(std::move(*url), std::move(route.model),
                                            std::move(route.credential), std::move(*client));
    }
    default:
      return provider_fail("voice_provider_protocol_not_ready");
  }
}

// Because it goes through build_speech_provider, the model rule applies as well: a profile with a
// good address and a blank model fails with "voice_provider_model_invalid" before
// validate_endpoint is reached. The credential column plays no part in the answer.
VoiceProviderResult<void> check_voice_profile_endpoint(VoiceStore& store, std::int64_t profile_id) {
  auto profiles = read_voice_provider_profiles(store);
  if (!profiles) return provider_fail(profiles.error().text());
  const auto profile = std::ranges::find(*profiles, profile_id, &VoiceProviderProfile::profile_id);
  if (profile == profiles->end()) return provider_fail("voice_provider_profile_not_found");
  auto kind = parse_voice_provider_kind(profile->provider_id);
  if (!kind) return provider_fail(kind.error().code());
  auto endpoint = validate_voice_endpoint(profile->endpoint);
  if (!endpoint) return provider_fail(endpoint.error().code());
  auto provider = build_speech_provider(
      VoiceRecognitionRoute{std::move(*endpoint), profile->model, account::SecretText(), *kind});
  if (!provider) return std::unexpected(provider.error());
  return (*provider)->validate_endpoint();
}

}  // namespace tavolet::voice
