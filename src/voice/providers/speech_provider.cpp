/*
 * Holds the steps that speech providers share around their own request format: loading a checked
 * recording, exchanging a request for a bounded answer, and turning failures into codes with a
 * recoverable flag. A provider calls read_recording first, builds its request, adds the bearer
 * header and then calls exchange. Both of those calls test the cancellation token before doing any
 * work.
 */
#include "voice/providers/speech_provider.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavolet::voice {

inline constexpr std::uint64_t kMinWavBytes = 44;

// The specific codes are tested before the 4xx range that contains them. So 404 gives
// voice_provider_request_rejected, and 500 gives voice_provider_unavailable.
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
  // The recording is opened without following a link and checked on the open descriptor, so what is read
  // is the regular file the spool wrote, not whatever a name in the folder points at.
  const int fd = ::open(request.audio_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return provider_fail("voice_audio_not_found");
    // ELOOP is how O_NOFOLLOW reports that the last path component is a symbolic link.
    if (errno == ELOOP) return provider_fail("voice_audio_invalid", false);
    return provider_fail("voice_audio_read_failed");
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return provider_fail("voice_audio_read_failed");
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; this check
  // then refuses it.
  if (!S_ISREG(info.st_mode)) return provider_fail("voice_audio_invalid", false);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Both limits are inclusive, and they are tested before the buffer is allocated.
  if (size < kMinWavBytes || size > max_bytes) return provider_fail("voice_audio_invalid", false);

  // The size read above bounds what is read: a file that grew since is cut there and a shorter one is
  // checked as what was read.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // read may deliver less than asked, so each pass continues at offset got. A signal that
    // interrupts it before any data arrives only causes a retry, and zero means the file ended
    // early.
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return provider_fail("voice_audio_read_failed");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // The length is tested again because the file may have shrunk since fstat. It also has to come
  // first, as compare at offset 8 throws on a string shorter than that. Bytes 4 to 7, between the
  // two tags, are not checked.
  if (bytes.size() < kMinWavBytes || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return provider_fail("voice_audio_invalid", false);
  return bytes;
}

VoiceProviderResult<std::string> exchange(core::HttpTransport& client, const core::HttpRequest& request,
                                          const core::CancellationToken& token, StatusError status_error) {
  if (token.is_cancelled()) return provider_fail("voice_cancelled");
  // The callbacks record here why they stopped the stream, and the code after it reads that back.
  // A set status means that the answer's head had arrived.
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
    // Tested before appending, so body never exceeds the limit; exactly 1,048,576 bytes still
    // pass. This also covers answers that declare no length or a wrong one.
    if (body.size() + chunk.size() > kMaxTranscriptionAnswerBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = client.stream(request, handler, token.stop_token());
  // Cancellation is tested first because it can surface as a transport error or arrive just as the
  // answer completes. The size flag follows, since stopping the stream from a callback may itself
  // look like a failure.
  if (token.is_cancelled()) return provider_fail("voice_cancelled");
  if (too_large) return provider_fail("voice_provider_response_too_large", false);
  if (!sent) {
    // Once a head has arrived, the cause no longer matters: a time-out before it gives
    // voice_provider_timeout, a time-out after a 200 head gives voice_provider_interrupted.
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
  // Handled before status_error, whose shared mapping would report a 302 as a recoverable
  // voice_provider_unavailable.
  if (code >= 300 && code <= 399) return provider_fail("voice_provider_redirect_rejected", false);
  if (code < 200 || code > 299) return std::unexpected(status_error(code));
  return body;
}

// Overwrites every header value, not just the bearer one. sodium_memzero is used because a plain
// memset just before destruction may be optimised away.
WipeHeadersOnExit::~WipeHeadersOnExit() {
  // HttpHeaders offers its values read-only; the storage is the request's own.
  for (const auto& field : request.headers.fields())
    sodium_memzero(const_cast<char*>(field.second.data()), field.second.size());
}

void add_bearer(core::HttpRequest& request, std::string_view credential) {
  if (credential.empty()) return;
  std::string value;
  // The 7 is the length of "Bearer ". Reserving the full size keeps append from reallocating and
  // leaving part of the credential in freed memory.
  value.reserve(7 + credential.size());
  value.append("Bearer ").append(credential);
  request.headers.add("Authorization", std::move(value));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Includes the bounds check, so a sequence cut off at the end of the input fails here before its
  // later bytes are read.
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
      // A second byte below 0xA0 after 0xE0 would be an overlong form, and one from 0xA0 up after
      // 0xED would encode a surrogate.
      ok = continuation(i + 1) && continuation(i + 2) && !(c == 0xE0 && at(i + 1) < 0xA0) &&
           !(c == 0xED && at(i + 1) >= 0xA0);
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      // In the same way, 0xF0 excludes overlong forms and 0xF4 excludes values above U+10FFFF.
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
      // For E2 82 41 the length is 3: E2 and 82 are skipped under one replacement, and 41 is kept
      // as "A". A byte that cannot lead a sequence has length 0, so it alone is replaced.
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
