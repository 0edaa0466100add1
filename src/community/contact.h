// The community group's contact card: fetched from the service without a token (guests see it too),
// cached per service origin in "launcher.sqlite3" so that the last card still shows offline, and its QR
// image fetched and fitted like a notice image.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_api.h"
#include "community/announcements.h"
#include "core/error.h"
#include "core/url.h"

namespace tavolet::community {

inline constexpr std::size_t kMaxContactCacheValueBytes = 12'000;

struct ContactView {
  std::int64_t revision = 0;
  std::string group_name;
  std::string group_number;
  std::string image_url;
  std::string updated_at;
  bool cached = false;
};

// {"revision", "groupName", "groupNumber", "imageUrl", "updatedAt", "cached"} in this order.
nlohmann::ordered_json contact_view_json(const ContactView& view);
// Either spelling of each key, a key given twice refused, "cached" false by default.
std::optional<ContactView> read_contact_view(std::string_view text);

// "contact_image_invalid" unless the text is the service's own image path (resolved against the origin) or
// an absolute https address with a host and no user information, within 2048 bytes.
core::Result<core::Url> check_contact_image_url(const core::Url& origin, std::string_view text);
bool is_valid_contact_view(const core::Url& origin, const ContactView& view);

// No card, a valid card, or "client_account_unconfigured", "client_account_store_lock_failed",
// "contact_cache_failed".
core::Result<std::optional<ContactView>> read_contact_cache(account::ClientAccountState& state);

core::Result<nlohmann::json> get_contact_settings(account::ClientAccountState& state);
core::Result<nlohmann::json> get_contact_image(account::ClientAccountState& state,
                                               const AnnouncementImageFetcher& fetcher);

}  // namespace tavolet::community

namespace tavolet::account {
template <>
struct AccountReply<community::ContactView> {
  static std::optional<community::ContactView> read(std::string_view body);
};
}  // namespace tavolet::account
