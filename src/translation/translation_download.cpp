/*
 * Streams one model file over HTTP into a FetchSink, from a given offset. The published address
 * only selects the record; the request goes to an address built from the service origin, the
 * mirror path and the record's name. The head handler must accept the status, size and range and
 * place the sink before the chunk handler writes. Both share total, so_far and refused by
 * reference, and a handler that stops the transfer leaves its reason in refused for the end of the
 * function. The retryable flag in a failure tells the caller's retry loop whether to go on.
 */
#include "translation/translation_download.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "core/log.h"

namespace tavolet::translation {
namespace {

constexpr const char* kLog = "tavolet_lib::local_translation";

FetchResult failure(std::string code, bool retryable) {
  return std::unexpected(FetchFailure{std::move(code), retryable});
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x21 && c <= 0x7e) || c == ' '; });
}

}  // namespace

// Not retryable, so a missing file fails on the first attempt without any waits.
FetchResult refuse_translation_download(const std::string&, std::uint64_t, FetchSink&, const FetchProgress&) {
  return failure("local_translation_models_missing", false);
}

FetchResult fetch_translation_model(const TranslationFetchContext& context, const std::string& address,
                                    std::uint64_t resume_offset, FetchSink& sink,
                                    const FetchProgress& progress) {
  const auto record =
      std::find_if(context.records.begin(), context.records.end(),
                   [&](const auto& candidate) { return published_attachment_address(candidate) == address; });
  if (record == context.records.end()) return failure("local_translation_model_source_invalid", false);

  const auto url = context.service_origin + kTranslationMirrorPath + record->name + ".zst";
  // The check sees the mirror address that will really be requested. An unset check refuses too.
  if (!context.check_url || !context.check_url(url))
    return failure("local_translation_model_source_invalid", false);

  const auto& clock = *context.clock;
  // Counted from the context's start, so all fetches and retries made with one context share the
  // 900 seconds.
  const auto elapsed = clock.now() - context.started_at;
  if (elapsed > kTranslationInstallBudget) return failure("local_translation_install_timeout", false);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(kTranslationInstallBudget - elapsed);

  core::HttpRequest request;
  request.method = core::HttpMethod::get;
  request.url = url;
  // After 400 seconds 500 are left and become the timeout; after 100 seconds the cap of 600
  // applies.
  request.total_timeout = std::min<std::chrono::milliseconds>(left, kTranslationRequestTimeoutCap);
  if (resume_offset > 0) request.headers.add("Range", "bytes=" + std::to_string(resume_offset) + "-");

  std::optional<FetchFailure> refused;
  std::uint64_t total = 0;
  std::uint64_t so_far = 0;
  bool resumed = false;

  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    if (head.status != 200 && head.status != 206) {
      // Only 429 and server errors may pass with time; a 404 would fail again.
      refused = FetchFailure{"local_translation_download_failed", head.status == 429 || head.status >= 500};
      return false;
    }
    resumed = head.status == 206;
    const std::uint64_t base = resumed ? resume_offset : 0;
    // The limit is tested by subtraction, before the addition below could wrap around.
    if (!head.content_length || *head.content_length > std::numeric_limits<std::uint64_t>::max() - base) {
      refused = FetchFailure{"local_translation_download_size_invalid", false};
      return false;
    }
    total = base + *head.content_length;
    if (total == 0 || total > kTranslationDownloadBytes) {
      refused = FetchFailure{"local_translation_download_size_invalid", false};
      return false;
    }
    if (resumed) {
      const auto range = head.headers.get("content-range");
      // With 1000 bytes held and 500 announced, total is 1500 and the header must read "bytes
      // 1000-1499/1500". Any other range would join the wrong bytes to the held ones.
      const auto expected =
          "bytes " + std::to_string(base) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
      if (!range || !visible_ascii(*range) || *range != expected) {
        refused = FetchFailure{"local_translation_download_range_invalid", false};
        return false;
      }
    }
    // A 200 answer restarts the file: the sink cuts the download file back to the base offset.
    if (!sink.seek(base)) {
      refused = FetchFailure{"local_translation_cache_write_failed", false};
      return false;
    }
    so_far = base;
    progress(base, total);
    core::log::debug(kLog)
        .kv("target", "local_translation")
        .kv("action", "domestic_download")
        .kv("status", "started")
        .kv("resume_bytes", base);
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      if (clock.now() - context.started_at >= kTranslationInstallBudget) {
        refused = FetchFailure{"local_translation_install_timeout", false};
        return false;
      }
      // Small pieces keep the time check and progress frequent: a chunk of 200,000 bytes makes
      // four, the last of 3,392.
      const auto piece = chunk.substr(0, kTranslationReadPiece);
      chunk.remove_prefix(piece.size());
      so_far += piece.size();
      // Counted before writing, so bytes beyond the announced size do not reach the sink.
      if (so_far > total) {
        refused = FetchFailure{"local_translation_download_size_invalid", false};
        return false;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
      if (!sink.write_all(std::span(bytes, piece.size()))) {
        refused = FetchFailure{"local_translation_cache_write_failed", false};
        return false;
      }
      progress(so_far, total);
    }
    return true;
  };

  auto answered = context.client->stream(request, handler, context.stop);
  // Looked at first, so that a handler's exact reason is not replaced by the general, retryable
  // failure below.
  if (refused) return std::unexpected(*refused);
  if (!answered) return failure("local_translation_download_failed", true);
  // A transfer that ended early may be retried, and the bytes already written let it resume.
  if (so_far != total) return failure("local_translation_download_failed", true);
  core::log::info(kLog)
      .kv("target", "local_translation")
      .kv("action", "domestic_download")
      .kv("status", "success")
      .kv("bytes", total);
  return FetchOutcome{total, resumed};
}

}  // namespace tavolet::translation
