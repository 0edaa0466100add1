// Where a recording goes and with which credential (the route), which object talks to that service (the
// provider factory) and which hotwords travel with it. Dictation and meeting transcription both call these
// three for every request; nothing here knows of a session.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/client_account_state.h"
#include "core/url.h"
#include "voice/hotword_store.h"
#include "voice/provider_profiles.h"
#include "voice/providers/speech_provider.h"
#include "voice/voice_store.h"

namespace tavolet::account {
struct AccountAsrEndpoint;
}
namespace tavolet::platform {
class CredentialProtection;
}

namespace tavolet::voice {

struct VoiceRecognitionRoute {
  core::Url endpoint;
  std::string model;
  account::SecretText credential;  // empty: no credential (a self-hosted server without a key)
  VoiceProviderKind provider = VoiceProviderKind::SelfHosted;
};

// Engine modes local, cloud and self_hosted: the newest profile of the mode's kind with its credential
// opened ("voice_local_model_not_installed", "voice_provider_not_configured", "voice_store_lock_failed",
// "voice_provider_profile_not_found", the profile rules' codes, "voice_provider_credential_missing", the
// credential protection's codes, "voice_provider_credential_invalid", or the database's text). The account
// engine's route comes from the account client instead (account_recognition_route); asked here, it is
// "voice_provider_not_configured".
core::Result<VoiceRecognitionRoute> resolve_voice_recognition_route(
    VoiceStore& store, VoiceEngineMode mode, platform::CredentialProtection& protection);

// The enabled hotwords a request of this provider and model carries (none for a model that takes no hint);
// never fails: a read failure is logged and gives none.
std::vector<std::string> snapshot_voice_hotwords(VoiceStore& store, VoiceProviderKind kind,
                                                 std::string_view model);

// The account engine's route: the service's speech URL, the account's model and its session token.
VoiceRecognitionRoute account_recognition_route(account::AccountAsrEndpoint endpoint);

inline constexpr std::size_t kMaxSpeechModelBytes = 160;

// An OpenAiCompatibleProvider for openai, groq, openai_compatible, self_hosted and account, a QwenProvider
// for qwen (model "qwen3-asr-flash" only), "voice_provider_protocol_not_ready" for the other kinds. The
// route's credential is wiped whatever the answer.
VoiceProviderResult<std::unique_ptr<SpeechRecognitionProvider>> build_speech_provider(
    VoiceRecognitionRoute route, const SpeechClientOptions& options = {});

// The settings page's check of a saved profile: its provider is built as recognition builds it (without the
// credential, since nothing is sent) and asked for its endpoint rule. No network traffic.
VoiceProviderResult<void> check_voice_profile_endpoint(VoiceStore& store, std::int64_t profile_id);

}  // namespace tavolet::voice
