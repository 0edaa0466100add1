#include "voice/providers/speech_provider.h"

#include <sodium.h>

#include <fstream>
#include <system_error>

namespace tavolet::voice {

inline constexpr std::uint64_t kMinWavBytes = 44;

VoiceProviderError map_provider_http_status(int status) {
  if (status == 401 || status == 403) return {"voice_provider_auth_failed", true};
  if (status == 402) return {"voice_provider_quota_exhausted", true};
  if (status == 429) return {"voice_provider_rate_limited", true};
  if (status >= 400 && status <= 499) return {"voice_provider_request_rejected", true};
  return {"voice_provider_unavailable", true};
}

namespace detail {

VoiceProviderResult<std::string> read_recording(const TranscriptionRequest& request,
                                                std::uint64_t max_bytes) {
  if (request.cancellation.is_cancelled()) return provider_fail("voice_cancelled");
  std::error_code ec;
  const auto status = std::filesystem::status(request.audio_path, ec);
  if (ec || !std::filesystem::exists(status)) return provider_fail("voice_audio_not_found");
  const auto size = std::filesystem::file_size(request.audio_path, ec);
  if (ec) return provider_fail("voice_audio_not_found");
  if (size < kMinWavBytes || size > max_bytes) return provider_fail("voice_audio_invalid", false);

  std::ifstream in(request.audio_path, std::ios::binary);
  if (!in) return provider_fail("voice_audio_read_failed");
  // The size read above bounds what is read: a file that grew since is cut there and a shorter one is
  // checked as what was read.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return provider_fail("voice_audio_read_failed");
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() < kMinWavBytes || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return provider_fail("voice_audio_invalid", false);
  return bytes;
}

VoiceProviderResult<std::string> exchange(core::HttpTransport& client, const core::HttpRequest& request,
                                          const core::CancellationToken& token, StatusError status_error) {
  if (token.is_cancelled()) return provider_fail("voice_cancelled");
  std::optional<int> status;
  bool too_large = false;
  std::string body;
  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    status = head.status;
    if (head.status < 200 || head.status > 299) return false;  // the status alone answers
    if (head.content_length && *head.content_length > kMaxTranscriptionAnswerBytes) {
      too_large = true;
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxTranscriptionAnswerBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = client.stream(request, handler, token.stop_token());
  if (token.is_cancelled()) return provider_fail("voice_cancelled");
  if (too_large) return provider_fail("voice_provider_response_too_large", false);
  if (!sent) {
    switch (sent.error().kind) {
      case core::HttpErrorKind::cancelled:
        return provider_fail("voice_cancelled");
      case core::HttpErrorKind::timeout:
        if (!status) return provider_fail("voice_provider_timeout");
        break;
      case core::HttpErrorKind::connect:
      case core::HttpErrorKind::tls:
        if (!status) return provider_fail("voice_provider_connect_failed");
        break;
      default:
        break;
    }
    return provider_fail("voice_provider_interrupted");
  }
  const int code = sent->status;
  if (code >= 300 && code <= 399) return provider_fail("voice_provider_redirect_rejected", false);
  if (code < 200 || code > 299) return std::unexpected(status_error(code));
  return body;
}

WipeHeadersOnExit::~WipeHeadersOnExit() {
  // HttpHeaders offers its values read-only; the storage is the request's own.
  for (const auto& field : request.headers.fields())
    sodium_memzero(const_cast<char*>(field.second.data()), field.second.size());
}

void add_bearer(core::HttpRequest& request, std::string_view credential) {
  if (credential.empty()) return;
  std::string value;
  value.reserve(7 + credential.size());
  value.append("Bearer ").append(credential);
  request.headers.add("Authorization", std::move(value));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const auto continuation = [&](std::size_t k) { return k < bytes.size() && (at(k) & 0xC0) == 0x80; };
  while (i < bytes.size()) {
    const unsigned char c = at(i);
    std::size_t length = 0;
    bool ok = false;
    if (c < 0x80) {
      length = 1;
      ok = true;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      ok = continuation(i + 1);
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      ok = continuation(i + 1) && continuation(i + 2) && !(c == 0xE0 && at(i + 1) < 0xA0) &&
           !(c == 0xED && at(i + 1) >= 0xA0);
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      ok = continuation(i + 1) && continuation(i + 2) && continuation(i + 3) &&
           !(c == 0xF0 && at(i + 1) < 0x90) && !(c == 0xF4 && at(i + 1) >= 0x90);
    }
    if (ok) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips the lead byte and the continuation bytes that belong to it (one replacement per sequence).
      ++i;
      while (length > 1 && continuation(i)) {
        ++i;
        --length;
      }
    }
  }
  return out;
}

}  // namespace detail

}  // namespace tavolet::voice
