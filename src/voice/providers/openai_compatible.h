// The OpenAI audio transcription protocol (a multipart upload to .../audio/transcriptions) for OpenAI, Groq,
// any OpenAI-compatible service and a self-hosted server, and the account's speech endpoint of the makers'
// service, which takes the recording as the raw request body.
#pragma once

#include <memory>
#include <string>

#include "account/client_account_state.h"
#include "core/url.h"
#include "voice/hotword_store.h"
#include "voice/provider_profiles.h"
#include "voice/providers/speech_provider.h"

namespace tavolet::voice {

inline constexpr std::uint64_t kMaxTranscriptionAudioBytes = 16'777'216;

// The endpoint with "/audio/transcriptions" appended to its path unless the path (without trailing "/")
// already ends with it; the endpoint rule's codes otherwise.
VoiceProviderResult<core::Url> transcription_url(const core::Url& endpoint);

class OpenAiCompatibleProvider final : public SpeechRecognitionProvider {
 public:
  // Takes the credential over (empty: no Authorization header); build_speech_provider checks the rest.
  OpenAiCompatibleProvider(core::Url endpoint, std::string model, account::SecretText credential,
                           VoiceProviderKind kind, std::shared_ptr<core::HttpTransport> client);

  VoiceProviderResult<TranscriptionResult> transcribe(TranscriptionRequest request) override;
  VoiceProviderResult<void> validate_endpoint() const override;

  VoiceProviderKind kind() const { return kind_; }
  // A success body that is not JSON with a string "text" is the transcript itself (the self-hosted kinds,
  // whose servers often answer plain text whatever was asked).
  bool plain_text_fallback() const { return plain_text_fallback_; }

 private:
  core::Url endpoint_;
  std::string model_;
  account::SecretText credential_;
  VoiceProviderKind kind_;
  std::shared_ptr<core::HttpTransport> client_;
  bool plain_text_fallback_;
};

}  // namespace tavolet::voice
