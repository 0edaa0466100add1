#include "community/announcement_images.h"

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/image_decode.h"
#include "core/log.h"
#include "core/png.h"
#include "core/task_runtime.h"

namespace tavolet::community {

using core::fail;

core::Result<std::vector<std::uint8_t>> fit_announcement_png(std::span<const std::uint8_t> bytes) {
  const core::ImageLimits limits{kMaxImageSide, kMaxImageSide, kMaxDecodedImageBytes};
  auto image = core::decode_image(bytes, limits);
  if (!image) return fail("announcement_image_invalid", image.error().text());
  const auto [width, height] = core::fit_into_box(image->width, image->height, kImageBox);
  auto png = core::encode_png(core::resample_area(*image, width, height));
  if (!png) return fail("announcement_image_invalid", png.error().text());
  if (png->size() > kMaxImagePngBytes) return fail("announcement_image_too_large");
  return png;
}

namespace {

// The code with the downloader's or the decoder's words beside it, for the log.
core::Result<std::string> fetch_with_detail(const AnnouncementImageFetcher& fetcher, const core::Url& address,
                                            std::stop_token stop) {
  auto* runtime = fetcher.downloader.runtime;
  if (!runtime) return fail("announcement_image_failed", "no runtime");
  // The download runs on the blocking pool so that the deadline is kept by this wait on the runtime's
  // clock; at the deadline the download is stopped, and nothing of it is used afterwards.
  std::stop_source cancel;
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
  auto downloader = fetcher.downloader;
  auto download = runtime->spawn_blocking([downloader, href = address.href(), token = cancel.get_token()] {
    return tools::download_tool_icon(downloader, href, token);
  });
  auto downloaded = download.wait_for(fetcher.deadline, stop);
  if (!downloaded) {
    cancel.request_stop();
    if (downloaded.error().code() == "reply_timed_out") return fail("announcement_image_timeout");
    return fail("announcement_image_failed", downloaded.error().code());
  }
  if (!*downloaded) return fail("announcement_image_failed", downloaded->error().code());

  // Decoding is not under the deadline; a decoder that throws delivers no result.
  auto fit = fetcher.fit ? fetcher.fit : decltype(fetcher.fit)(fit_announcement_png);
  auto decode = runtime->spawn_blocking(
      [fit, body = std::move((*downloaded)->body)]() -> core::Result<std::vector<std::uint8_t>> {
        try {
          return fit(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        } catch (...) {
          return fail("announcement_image_failed", "the decoder failed");
        }
      });
  auto fitted = decode.wait(stop);
  if (!fitted) return fail("announcement_image_failed", fitted.error().code());
  if (!*fitted) return std::unexpected((*fitted).error());
  return "data:image/png;base64," + core::base64_encode(**fitted);
}

}  // namespace

core::Result<std::string> fetch_announcement_image(const AnnouncementImageFetcher& fetcher,
                                                   const core::Url& address, std::stop_token stop) {
  auto fetched = fetch_with_detail(fetcher, address, stop);
  if (fetched) return fetched;
  // The downloader's and the decoder's words are for the log; the page, of a notice or of the contact card,
  // gets the bare code.
  core::log::warn("client_account::community")
      .kv("target", "announcements")
      .kv("action", "image")
      .kv("status", "error")
      .kv("code", fetched.error().code())
      .kv("detail", fetched.error().detail());
  return fail(fetched.error().code());
}

core::Result<nlohmann::json> get_announcement_image(AnnouncementState& state, std::string_view url) {
  const auto address = TRY(validate_announcement_url(state, url));
  auto permit = state.image_fetch_lock().lock();
  {
    auto cache = TRY(state.image_cache().lock());
    if (auto it = cache->find(std::string(url)); it != cache->end()) return nlohmann::json(it->second);
  }
  auto data_url = TRY(fetch_announcement_image(state.fetcher(), address));
  // The list may have been replaced during the download: an image of a notice that is gone is dropped.
  TRY(validate_announcement_url(state, url));
  {
    auto cache = TRY(state.image_cache().lock());
    if (cache->size() >= kImageCacheEntries) cache->clear();
    cache->emplace(std::string(url), data_url);
  }
  return nlohmann::json(std::move(data_url));
}

}  // namespace tavolet::community
