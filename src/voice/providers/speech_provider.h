// A speech provider turns the finished WAV recording of one utterance (or one meeting segment) into its
// transcript through a remote speech-to-text service. One provider is built per request from a recognition
// route, used for one transcribe call and dropped; it owns the route's credential and wipes it when dropped.
//
// transcribe blocks the calling thread (a blocking-pool task); the caller's cancellation token is checked
// before any work and races the send and every read of the answer, so a cancelled dictation or meeting job
// ends the request at its next wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.h"
#include "core/http.h"

namespace tavolet::voice {

struct TranscriptionRequest {
  std::filesystem::path audio_path;
  std::vector<std::string> hotwords;  // the caller's snapshot; each provider selects what it sends
  std::optional<std::string>
      language;  // a hint; the recognition job and meeting transcription leave it empty
  core::CancellationToken cancellation;
};

struct TranscriptionResult {
  std::string text;                     // trimmed of white space, never empty
  std::optional<std::string> language;  // the request's, unchanged
};

struct VoiceProviderError {
  std::string code;  // handed to the page unchanged
  bool recoverable = true;
  bool operator==(const VoiceProviderError&) const = default;
};

template <class T>
using VoiceProviderResult = std::expected<T, VoiceProviderError>;

inline std::unexpected<VoiceProviderError> provider_fail(std::string code, bool recoverable = true) {
  return std::unexpected(VoiceProviderError{std::move(code), recoverable});
}

class SpeechRecognitionProvider {
 public:
  virtual ~SpeechRecognitionProvider() = default;
  virtual VoiceProviderResult<TranscriptionResult> transcribe(TranscriptionRequest request) = 0;
  // Checks the stored endpoint by the provider's own rule, without network traffic.
  virtual VoiceProviderResult<void> validate_endpoint() const = 0;
};

// 401/403 auth failed, 402 quota exhausted, 429 rate limited, other 4xx rejected, anything else unavailable;
// every one recoverable.
VoiceProviderError map_provider_http_status(int status);

// The answer of a provider's HTTP client: connect time-out 10 s, the whole request 90 s, no redirects.
inline constexpr std::chrono::milliseconds kSpeechConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kSpeechRequestTimeout{90'000};
inline constexpr std::uint64_t kMaxTranscriptionAnswerBytes = 1'048'576;

// How build_speech_provider makes a provider's client. Tests shorten the time-outs, trust a local CA or
// hand in a transport of their own.
struct SpeechClientOptions {
  std::chrono::milliseconds connect_timeout = kSpeechConnectTimeout;
  std::chrono::milliseconds total_timeout = kSpeechRequestTimeout;
  std::optional<std::filesystem::path> ca_file = std::nullopt;
  std::shared_ptr<core::HttpTransport> transport = nullptr;
};

namespace detail {

// The recording, read whole after the checks shared by both providers: cancelled, file missing, size
// outside 44..max_bytes, unreadable, too short or not RIFF/WAVE.
VoiceProviderResult<std::string> read_recording(const TranscriptionRequest& request, std::uint64_t max_bytes);

// Sends the request racing the token and collects a 2xx answer of at most 1 MiB. A 3xx is refused, another
// status goes through status_error. Transport failures before the answer: time-out, connect failed, or
// interrupted; a failed read of the answer: interrupted.
using StatusError = VoiceProviderError (*)(int status);
VoiceProviderResult<std::string> exchange(core::HttpTransport& client, const core::HttpRequest& request,
                                          const core::CancellationToken& token, StatusError status_error);

// The headers of a sent request hold the bearer credential: zero-filled when the request is dropped.
struct WipeHeadersOnExit {
  core::HttpRequest& request;
  ~WipeHeadersOnExit();
};

// "Authorization: Bearer <credential>" when the credential is not empty.
void add_bearer(core::HttpRequest& request, std::string_view credential);

// Ill-formed sequences become U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace detail

}  // namespace tavolet::voice
