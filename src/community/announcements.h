// The makers' notices shown in the workbench: the list last received, which alone decides the addresses
// the page may open or have fetched, the image cache that lives as long as that list, and the one-permit
// lock that fetches one notice image at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_api.h"
#include "core/error.h"
#include "core/fifo_mutex.h"
#include "core/guarded.h"
#include "core/url.h"
#include "tools/tool_icons.h"

namespace tavolet::platform {
class Opener;
}

namespace tavolet::community {

inline constexpr std::size_t kMaxAnnouncements = 50;
inline constexpr std::size_t kMaxTitleCharacters = 120;
inline constexpr std::size_t kMaxBodyCharacters = 4000;
inline constexpr std::size_t kMaxAddressBytes = 2048;
inline constexpr std::size_t kImageCacheEntries = 10;

struct Announcement {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  std::string severity;
  std::string content_kind = "announcement";  // "announcement", "news" or "advertisement"
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  std::string updated_at;
};

struct AnnouncementsResponse {
  std::vector<Announcement> items;
};

// {"id", "title", "body", "severity", "contentKind", "startsAt", "endsAt", "updatedAt"} in this order.
nlohmann::ordered_json announcement_json(const Announcement& announcement);

// Downloads and fits an image: the guarded site-icon downloader under a deadline on its runtime's clock,
// then the fitting on the runtime's blocking pool.
struct AnnouncementImageFetcher {
  tools::IconDownloader downloader;
  std::chrono::milliseconds deadline{15'000};
  // Image bytes to a PNG (the fitting below); replaceable so that a failing decoder can be shown.
  std::function<core::Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> fit;
};

class AnnouncementState {
 public:
  explicit AnnouncementState(AnnouncementImageFetcher fetcher) : fetcher_(std::move(fetcher)) {}

  core::Guarded<std::vector<Announcement>>& notices() { return notices_; }
  core::Guarded<std::map<std::string, std::string>>& image_cache() { return image_cache_; }
  core::FifoMutex& image_fetch_lock() { return image_fetch_lock_; }
  const AnnouncementImageFetcher& fetcher() const { return fetcher_; }

 private:
  AnnouncementImageFetcher fetcher_;
  core::Guarded<std::vector<Announcement>> notices_{"announcement_state_failed"};
  core::Guarded<std::map<std::string, std::string>> image_cache_{"announcement_state_failed"};
  core::FifoMutex image_fetch_lock_;
};

// https, at most 2048 bytes, a host, no user information, and the text exactly as given inside the body of
// a current notice. "announcement_url_invalid", "announcement_url_not_in_notice", "announcement_state_failed".
core::Result<core::Url> validate_announcement_url(AnnouncementState& state, std::string_view address);

// Reads the public list (no token), keeps it and empties the image cache; answers the list as the page
// receives it.
core::Result<nlohmann::json> get_public_announcements(account::ClientAccountState& account,
                                                      AnnouncementState& state);
core::Result<nlohmann::json> open_announcement_link(AnnouncementState& state, platform::Opener& opener,
                                                    std::string_view url);

}  // namespace tavolet::community

namespace tavolet::account {
template <>
struct AccountReply<community::AnnouncementsResponse> {
  static std::optional<community::AnnouncementsResponse> read(std::string_view body);
};
}  // namespace tavolet::account
