/*
 * Builds the HTTP client for model downloads and decides which addresses it may be pointed at, by
 * comparing each with the configured service origin. Neither part sends a request, so the address
 * has to be validated before the client is used.
 */
#include "ocr/model_download.h"

#include "core/builtin_settings.h"

namespace tavolet::ocr {
namespace {

constexpr const char* kSourceInvalid = "model_download_source_invalid";

}  // namespace

core::Result<std::shared_ptr<core::HttpTransport>> build_model_download_client() {
  core::HttpClientOptions options;
  options.connect_timeout = kModelDownloadConnectTimeout;
  options.total_timeout = kModelDownloadRequestTimeout;
  options.redirects = core::RedirectPolicy{};  // never followed
  const auto settings = core::builtin_settings();
  // With no CA file configured, the option keeps the default that HttpClientOptions gives it.
  if (!settings->service_ca_file.empty()) options.ca_file = settings->service_ca_file;
  auto client = core::make_http_client(std::move(options));
  if (!client) return core::fail("model_download_client_failed");
  return std::move(*client);
}

core::Result<core::Url> validate_model_download_url(std::string_view url) {
  return validate_model_download_url(url, core::builtin_settings()->service_origin);
}

core::Result<core::Url> validate_model_download_url(std::string_view url, std::string_view service_origin) {
  auto parsed = core::Url::parse(url);
  if (!parsed) return core::fail(kSourceInvalid);
  // The configured origin is read the same way, so "https://Host:443" and "https://host" are one origin;
  // an origin that is unset, not https or carries anything beyond scheme, host and port admits nothing.
  const auto origin = core::Url::parse(service_origin);
  if (service_origin.empty() || !origin || origin->scheme() != "https" || origin->has_userinfo() ||
      origin->path() != "/" || origin->query() || origin->fragment())
    return core::fail(kSourceInvalid);
  // Comparing parsed origins instead of text prefixes keeps out a longer host name that merely
  // begins with the service's host name.
  if (parsed->scheme() != "https" || parsed->origin() != origin->origin()) return core::fail(kSourceInvalid);
  if (parsed->has_userinfo()) return core::fail(kSourceInvalid);
  if (parsed->query() || parsed->fragment()) return core::fail(kSourceInvalid);
  const std::string path = parsed->path();
  if (!path.starts_with("/models/")) return core::fail(kSourceInvalid);
  // A server may decode an escape such as %2e%2e into a step out of /models/, so a path with any
  // percent sign is refused whole.
  if (path.find('%') != std::string::npos) return core::fail(kSourceInvalid);
  return std::move(*parsed);
}

}  // namespace tavolet::ocr
