/*
 * Wraps a recording in a JSON chat request, sends it to an allowed host and extracts the
 * transcript from the answer. qwen_chat_url is the gate for both validate_endpoint and transcribe,
 * so a stored endpoint is judged by the same rule that applies just before sending. transcribe
 * runs in a fixed order: read the file, build the body, release the raw audio, resolve the URL,
 * send, then parse.
 */
#include "voice/providers/qwen.h"

#include <nlohmann/json.hpp>

#include "core/builtin_settings.h"
#include "core/encoding.h"
#include "core/text.h"
#include "voice/hotword_store.h"
#include "voice/provider_profiles.h"

namespace tavolet::voice {
namespace {

using nlohmann::json;

// Changes only A to Z and ignores the locale; other bytes, including those of UTF-8 sequences,
// pass unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// IP address hosts are refused before any comparison. Both sides are lowercased, so the case used
// in the settings does not matter.
bool allowed_host(const core::Url& url) {
  if (url.host_kind() != core::HostKind::domain) return false;
  const auto settings = core::builtin_settings();
  const auto host = ascii_lower(url.host());
  const auto main = ascii_lower(settings->dashscope_host);
  const auto intl = ascii_lower(settings->dashscope_intl_host);
  const auto suffix = ascii_lower(settings->dashscope_domain_suffix);
  // An unset value allows nothing; a suffix always begins with its dot, so "evil-aliyuncs.com" is no
  // subdomain of "aliyuncs.com".
  if (!main.empty() && host == main) return true;
  if (!intl.empty() && host == intl) return true;
  // With a suffix ".example.com" the host "a.example.com" passes but "example.com" does not, as it
  // lacks the dot; the bare domain needs one of the exact matches above. The size test keeps a
  // lone "." from matching a host that ends in a dot.
  return suffix.size() > 1 && suffix.front() == '.' && host.ends_with(suffix);
}

// Gives two results: the joined path for the suffix tests, and the trimmed segments in the out
// parameter, replacing its contents, for the caller to extend.
std::string joined_trimmed_path(const core::Url& url, std::vector<std::string>& segments) {
  segments = url.path_segments();
  while (!segments.empty() && segments.back().empty()) segments.pop_back();
  std::string path;
  for (const auto& segment : segments) path.append("/").append(segment);
  return path;
}

// An empty result tells the caller to leave out the system message.
std::string joined_hotwords(const std::vector<std::string>& hotwords) {
  std::string text;
  for (const auto& word : build_hotword_prompt_words(hotwords)) {
    if (!text.empty()) text.append(", ");
    text.append(word);
  }
  return text;
}

}  // namespace

// Can be applied to its own result: "/compatible-mode/v1" becomes
// "/compatible-mode/v1/chat/completions", and a second pass returns that unchanged. transcribe
// depends on this, since its endpoint may already be complete. A refused host is not recoverable,
// while a wrong path is.
VoiceProviderResult<core::Url> qwen_chat_url(const core::Url& endpoint) {
  auto url = validate_voice_endpoint(endpoint.href());
  if (!url) return provider_fail(url.error().code());
  if (!allowed_host(*url)) return provider_fail("voice_provider_endpoint_not_allowed", false);
  std::vector<std::string> segments;
  const auto path = joined_trimmed_path(*url, segments);
  if (path.ends_with("/chat/completions")) return *url;
  if (!path.ends_with("/compatible-mode/v1")) return provider_fail("voice_provider_endpoint_invalid");
  segments.push_back("chat");
  segments.push_back("completions");
  url->set_path_segments(std::move(segments));
  return *url;
}

VoiceProviderResult<json> build_qwen_request_body(std::string_view model, std::string_view wav,
                                                  const std::optional<std::string>& language,
                                                  const std::vector<std::string>& hotwords) {
  // The limit counts raw WAV bytes, before encoding. A recording of exactly 7,500,000 bytes is
  // accepted and grows to 10,000,000 base64 characters.
  if (wav.size() > kMaxQwenAudioBytes) return provider_fail("voice_audio_invalid", false);
  // nlohmann::json keeps object members sorted by key, which is the order the service is sent.
  json messages = json::array();
  const auto hotword_text = joined_hotwords(hotwords);
  if (!hotword_text.empty()) messages.push_back({{"role", "system"}, {"content", hotword_text}});
  json audio_part = {{"type", "input_audio"},
                     {"input_audio", {{"data", "data:audio/wav;base64," + core::base64_encode(wav)}}}};
  // json::array is spelled out so that the content is an array holding one part, not the part
  // itself.
  messages.push_back({{"role", "user"}, {"content", json::array({std::move(audio_part)})}});
  json options = {{"enable_itn", false}};
  // A hint that is blank after trimming is treated like a missing one, and the key is left out.
  if (language) {
    const auto trimmed = core::trim_white_space(*language);
    if (!trimmed.empty()) options["language"] = std::string(trimmed);
  }
  return json{{"model", std::string(model)},
              {"messages", std::move(messages)},
              {"stream", false},
              {"asr_options", std::move(options)}};
}

// Tries the known answer shapes in order. The contains test comes before at, which would throw on
// a missing path; a content value that is neither string nor array, such as null, falls through to
// the later paths.
std::string qwen_answer_text(const json& answer) {
  const auto at = [&](const char* pointer) -> const json* {
    const json::json_pointer path(pointer);
    return answer.contains(path) ? &answer.at(path) : nullptr;
  };
  if (const auto* content = at("/choices/0/message/content")) {
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) {
      // An array is the answer even when none of its parts holds text: no later path is tried.
      std::string text;
      // Parts are joined in order with no separator, and those without a string "text" are
      // skipped: texts "ab" and "cd" give "abcd".
      for (const auto& part : *content)
        if (part.is_object() && part.contains("text") && part["text"].is_string())
          text.append(part["text"].get_ref<const std::string&>());
      return text;
    }
  }
  if (const auto* text = at("/output/text"); text && text->is_string()) return text->get<std::string>();
  if (const auto* text = at("/output/output/sentence/text"); text && text->is_string())
    return text->get<std::string>();
  return {};
}

QwenProvider::QwenProvider(core::Url endpoint, std::string model, account::SecretText credential,
                           std::shared_ptr<core::HttpTransport> client)
    : endpoint_(std::move(endpoint)),
      model_(std::move(model)),
      credential_(std::move(credential)),
      client_(std::move(client)) {}

VoiceProviderResult<void> QwenProvider::validate_endpoint() const {
  auto url = qwen_chat_url(endpoint_);
  if (!url) return std::unexpected(url.error());
  return {};
}

VoiceProviderResult<TranscriptionResult> QwenProvider::transcribe(TranscriptionRequest request) {
  auto wav = detail::read_recording(request, kMaxQwenAudioBytes);
  if (!wav) return std::unexpected(wav.error());
  auto body = build_qwen_request_body(model_, *wav, request.language, request.hotwords);
  if (!body) return std::unexpected(body.error());
  // The audio now lives in the body as base64. clear alone would keep the capacity, so
  // shrink_to_fit asks for the memory back before the long wait on the network.
  wav->clear();
  wav->shrink_to_fit();
  auto url = qwen_chat_url(endpoint_);
  if (!url) return std::unexpected(url.error());

  core::HttpRequest http;
  http.method = core::HttpMethod::post;
  // Must come after http, so that it is destroyed before the headers it zeroes.
  detail::WipeHeadersOnExit wipe{http};
  http.url = url->href();
  if (!core::set_json_body(http, *body)) return provider_fail("voice_provider_request_invalid", false);
  // The JSON tree is not read again, so its copy of the audio is dropped before sending.
  body->clear();
  detail::add_bearer(http, credential_.view());

  auto answer = detail::exchange(*client_, http, request.cancellation, &map_provider_http_status);
  if (!answer) return std::unexpected(answer.error());
  const auto parsed = json::parse(*answer, nullptr, false);
  // An answer that is not JSON is reported separately from valid JSON without a transcript, which
  // ends as voice_transcript_empty below.
  if (parsed.is_discarded()) return provider_fail("voice_provider_response_invalid");
  const auto candidate = qwen_answer_text(parsed);
  const auto text = core::trim_white_space(candidate);
  if (text.empty()) return provider_fail("voice_transcript_empty");
  return TranscriptionResult{std::string(text), request.language};
}

}  // namespace tavolet::voice
