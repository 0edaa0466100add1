/*
 * Sends one finished recording to a speech service and reduces the answer to trimmed text or an
 * error code. transcribe reads and checks the WAV before it builds anything, shapes the request by
 * provider kind, and hands it to detail::exchange for the network part. The kind fixed in the
 * constructor decides the body format, the status mapping and whether a plain text answer counts
 * as a transcript.
 */
#include "voice/providers/openai_compatible.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/version.h"

namespace tavolet::voice {
namespace {

constexpr std::string_view kTranscriptionsSuffix = "/audio/transcriptions";

// Statuses other than 401 take the shared mapping, so an account 403 still becomes
// voice_provider_auth_failed.
VoiceProviderError account_status_error(int status) {
  // The account's speech endpoint answers 401 when the session has expired.
  if (status == 401) return {"client_account_unauthorized", true};
  return map_provider_http_status(status);
}

// Drops only the empty segments at the end, so a trailing slash does not turn into a double slash
// when further segments are appended.
std::vector<std::string> trimmed_segments(const core::Url& url) {
  auto segments = url.path_segments();
  while (!segments.empty() && segments.back().empty()) segments.pop_back();
  return segments;
}

std::string joined_path(const std::vector<std::string>& segments) {
  std::string path;
  for (const auto& segment : segments) path.append("/").append(segment);
  return path;
}

}  // namespace

// For a path "/v1/" the trimmed segments are {"v1"}, the joined path "/v1" lacks the suffix, and
// the result is "/v1/audio/transcriptions". A path that already has the suffix is returned as
// validated, with any trailing slash kept.
VoiceProviderResult<core::Url> transcription_url(const core::Url& endpoint) {
  auto url = validate_voice_endpoint(endpoint.href());
  if (!url) return provider_fail(url.error().code());
  auto segments = trimmed_segments(*url);
  if (joined_path(segments).ends_with(kTranscriptionsSuffix)) return *url;
  segments.push_back("audio");
  segments.push_back("transcriptions");
  url->set_path_segments(std::move(segments));
  return *url;
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(core::Url endpoint, std::string model,
                                                   account::SecretText credential, VoiceProviderKind kind,
                                                   std::shared_ptr<core::HttpTransport> client)
    : endpoint_(std::move(endpoint)),
      model_(std::move(model)),
      credential_(std::move(credential)),
      kind_(kind),
      client_(std::move(client)),
      plain_text_fallback_(kind == VoiceProviderKind::OpenAiCompatible ||
                           kind == VoiceProviderKind::SelfHosted) {}

// Applies the general endpoint rule only; the upload path is not built until transcribe runs.
VoiceProviderResult<void> OpenAiCompatibleProvider::validate_endpoint() const {
  auto url = validate_voice_endpoint(endpoint_.href());
  if (!url) return provider_fail(url.error().code());
  return {};
}

VoiceProviderResult<TranscriptionResult> OpenAiCompatibleProvider::transcribe(TranscriptionRequest request) {
  auto wav = detail::read_recording(request, kMaxTranscriptionAudioBytes);
  if (!wav) return std::unexpected(wav.error());

  core::HttpRequest http;
  http.method = core::HttpMethod::post;
  // Declared after http so that it is destroyed first, while the headers it zeroes still exist.
  // This covers the early returns below as well.
  detail::WipeHeadersOnExit wipe{http};
  // The account endpoint is used exactly as given, with no path added, and receives neither the
  // model nor the language or hotwords.
  if (kind_ == VoiceProviderKind::Account) {
    http.url = endpoint_.href();
    http.headers.add("Content-Type", "audio/wav");
    http.body = std::move(*wav);
  } else {
    auto url = transcription_url(endpoint_);
    if (!url) return std::unexpected(url.error());
    http.url = url->href();
    http.multipart.push_back(
        core::MultipartPart{"file", std::move(*wav), std::nullopt, "audio.wav", "audio/wav"});
    http.multipart.push_back(core::MultipartPart{"model", model_, std::nullopt, "", ""});
    http.multipart.push_back(core::MultipartPart{"response_format", "json", std::nullopt, "", ""});
    if (request.language) {
      const auto language = core::trim_white_space(*request.language);
      if (!language.empty())
        http.multipart.push_back(
            core::MultipartPart{"language", std::string(language), std::nullopt, "", ""});
    }
    // Models without hotword support get no prompt part, and neither does an empty word list. Two
    // selected words "Anna" and "Oslo" would travel as "Anna, Oslo".
    const auto level = hotword_support_level(kind_, model_);
    if (level == "supported" || level == "conditional") {
      std::string prompt;
      for (const auto& word : build_hotword_prompt_words(request.hotwords)) {
        if (!prompt.empty()) prompt.append(", ");
        prompt.append(word);
      }
      if (!prompt.empty())
        http.multipart.push_back(core::MultipartPart{"prompt", std::move(prompt), std::nullopt, "", ""});
    }
  }
  http.headers.add("X-Pet-Version", core::kProductVersion);
  detail::add_bearer(http, credential_.view());

  const auto status_error =
      kind_ == VoiceProviderKind::Account ? &account_status_error : &map_provider_http_status;
  auto body = detail::exchange(*client_, http, request.cancellation, status_error);
  if (!body) return std::unexpected(body.error());

  std::string candidate;
  // With exceptions turned off, malformed JSON yields a discarded value. That is not an object, so
  // has_text is false without a separate check.
  const auto json = nlohmann::json::parse(*body, nullptr, false);
  const bool has_text = json.is_object() && json.contains("text") && json["text"].is_string();
  if (has_text)
    candidate = json["text"].get<std::string>();
  else if (plain_text_fallback_)
    candidate = detail::decode_utf8_lossy(*body);
  // Without the plain text fallback the candidate stays empty when no string "text" was found, so
  // such an answer ends as voice_transcript_empty, just like a blank transcript.
  const auto text = core::trim_white_space(candidate);
  if (text.empty()) return provider_fail("voice_transcript_empty");
  return TranscriptionResult{std::string(text), request.language};
}

}  // namespace tavolet::voice
