// Where model and component downloads may come from and how they are fetched: one kind of blocking HTTPS
// client, and the rule every download address must pass before a request is sent. Translation models and
// converter components use these as well as the OCR models.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/url.h"

namespace tavolet::ocr {

inline constexpr std::chrono::seconds kModelDownloadConnectTimeout{15};
inline constexpr std::chrono::seconds kModelDownloadRequestTimeout{600};

// A client with a 15 s connect and 600 s request time-out that never follows a redirect (a 3xx answer is
// the caller's to refuse). It trusts the makers' service's CA file when one is configured. Built anew for
// each installation run. "model_download_client_failed" when it cannot be built.
core::Result<std::shared_ptr<core::HttpTransport>> build_model_download_client();

// The parsed address when it is on the makers' service origin exactly (https, its host, its port), carries
// no user name, password, query or fragment, has a path beginning "/models/" and no "%" anywhere in the
// path; "model_download_source_invalid" otherwise. The request goes to the address answered here.
core::Result<core::Url> validate_model_download_url(std::string_view url);
// The same against a given origin (the makers' service origin from the built-in settings above).
core::Result<core::Url> validate_model_download_url(std::string_view url, std::string_view service_origin);

}  // namespace tavolet::ocr
