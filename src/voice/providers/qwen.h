// Qwen's speech model on the DashScope service, through its OpenAI-compatible chat completions interface:
// the WAV travels as a base64 data URL in an "input_audio" content part and the transcript comes back as the
// assistant's message. Only the service's own hosts (built-in settings) are ever sent a recording.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/client_account_state.h"
#include "core/url.h"
#include "voice/providers/speech_provider.h"

namespace tavolet::voice {

inline constexpr std::uint64_t kMaxQwenAudioBytes = 7'500'000;
inline constexpr std::string_view kQwenSpeechModel = "qwen3-asr-flash";

// The chat completions URL of a DashScope endpoint: the endpoint rule, then a domain host of the service
// ("voice_provider_endpoint_not_allowed"), then a path ending "/compatible-mode/v1" (completed with
// "/chat/completions") or "/chat/completions" ("voice_provider_endpoint_invalid" otherwise).
VoiceProviderResult<core::Url> qwen_chat_url(const core::Url& endpoint);

// Every object with its keys in ascending order; "voice_audio_invalid" for a WAV above 7,500,000 bytes.
VoiceProviderResult<nlohmann::json> build_qwen_request_body(std::string_view model, std::string_view wav,
                                                            const std::optional<std::string>& language,
                                                            const std::vector<std::string>& hotwords);

// The transcript candidate of a success answer (untrimmed): the message content as a string or as the
// joined "text" members of an array, else "/output/text", else "/output/output/sentence/text".
std::string qwen_answer_text(const nlohmann::json& answer);

class QwenProvider final : public SpeechRecognitionProvider {
 public:
  // endpoint: the chat completions URL that qwen_chat_url made of the route's endpoint.
  QwenProvider(core::Url endpoint, std::string model, account::SecretText credential,
               std::shared_ptr<core::HttpTransport> client);

  VoiceProviderResult<TranscriptionResult> transcribe(TranscriptionRequest request) override;
  VoiceProviderResult<void> validate_endpoint() const override;

 private:
  core::Url endpoint_;
  std::string model_;
  account::SecretText credential_;
  std::shared_ptr<core::HttpTransport> client_;
};

}  // namespace tavolet::voice
