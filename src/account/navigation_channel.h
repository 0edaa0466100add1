// The navigation catalogue's way to the makers' service: a closed set of catalogue endpoints turned into
// routes, and one request on such a route under the request lock, checked against the caller's account
// identity before sending and after the reply. Failures are navigation error texts: a bare code, or the
// compact JSON {"code", "details"} of an error reply as the catalogue maps it.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "account/account_identity.h"

namespace tavolet::account {

inline constexpr std::size_t kMaxNavigationBodyBytes = 524'288;
inline constexpr std::uint64_t kMaxNavigationReplyBytes = 1'048'576;

namespace nav {
struct AccountPage {
  std::uint32_t page = 1;
};
struct InitialPage {
  std::uint32_t page = 1;
};
struct Market {
  std::string query;
  std::string cat;
  std::uint32_t page = 1;
  std::uint32_t page_size = 100;
};
struct CheckUrls {};
struct Initialize {};
struct Import {};
struct Merge {};
struct MarketAdd {};
struct UpdateEntry {
  std::string id;
};
struct DeleteEntry {
  std::string id;
};
struct AccountCategories {};
struct PublicCategories {};
struct CreateCategory {};
struct CleanupAck {};
}  // namespace nav

using NavigationEndpoint =
    std::variant<nav::AccountPage, nav::InitialPage, nav::Market, nav::CheckUrls, nav::Initialize,
                 nav::Import, nav::Merge, nav::MarketAdd, nav::UpdateEntry, nav::DeleteEntry,
                 nav::AccountCategories, nav::PublicCategories, nav::CreateCategory, nav::CleanupAck>;

struct NavigationRoute {
  std::string path;  // begins with "/", with its query when it has one
  core::HttpMethod method = core::HttpMethod::get;
  bool requires_token = false;
  bool operator==(const NavigationRoute&) const = default;
};

// "navigation_invalid_request" for a page, page size, query or category out of range;
// "navigation_invalid_id" for an entry id that is not a UUID. No input or output.
core::Result<NavigationRoute> navigation_api_path(const NavigationEndpoint& endpoint);

// The catalogue's mapping of an error reply (status outside 200..299; the reply parsed, or null) to its
// error text. The catalogue owns the mapping; the channel only calls it.
using NavigationErrorMapper = std::function<std::string(int status, const nlohmann::json& reply)>;

// Answers the reply's JSON value (never null) or the error text as the error's code. Never retries.
core::Result<nlohmann::json> send_navigation_request(ClientAccountState& state,
                                                     const AccountIdentity& identity,
                                                     const NavigationEndpoint& endpoint,
                                                     const std::optional<nlohmann::json>& body,
                                                     const NavigationErrorMapper& map_error,
                                                     std::stop_token stop = {});

}  // namespace tavolet::account
