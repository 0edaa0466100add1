// One translation model file fetched from the makers' service mirror: the published attachment address is
// mapped to the mirror's address by record name, with a time budget for the whole download phase, ranged
// resumption and strict size checks.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http.h"
#include "core/url.h"
#include "translation/translation_engine.h"

namespace tavolet::translation {

inline constexpr const char* kTranslationMirrorPath = "/models/translation/firefox-v3-20261008/";
inline constexpr std::chrono::seconds kTranslationInstallBudget{900};
inline constexpr std::chrono::seconds kTranslationRequestTimeoutCap{600};
inline constexpr std::size_t kTranslationReadPiece = 65'536;

using DownloadUrlCheck = std::function<core::Result<core::Url>(std::string_view url)>;

struct TranslationFetchContext {
  std::vector<TranslationModelRecord> records;
  core::MonoTime started_at;
  std::shared_ptr<core::HttpTransport> client;
  std::shared_ptr<const core::Clock> clock = core::system_clock_ptr();
  std::string service_origin;  // "https://host"
  DownloadUrlCheck check_url;  // the download source rule
  std::stop_token stop;        // the worker's end: a transfer under way ends promptly
};

FetchResult fetch_translation_model(const TranslationFetchContext& context, const std::string& address,
                                    std::uint64_t resume_offset, FetchSink& sink,
                                    const FetchProgress& progress);

// The fetch operation of a translator load: loading never downloads.
FetchResult refuse_translation_download(const std::string& address, std::uint64_t resume_offset,
                                        FetchSink& sink, const FetchProgress& progress);

}  // namespace tavolet::translation
