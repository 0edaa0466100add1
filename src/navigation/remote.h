// The catalogue's exchanges with the makers' service: one page, a whole catalogue read as one consistent
// snapshot (page by page, restarted once when the service's catalogue moves underneath), the replacement of
// an account's local copy by such a snapshot, the cloud refresh that combines both, and the service's error
// replies turned into the codes the page understands.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_identity.h"
#include "core/error.h"
#include "navigation/records.h"

namespace SQLite {
class Database;
}
namespace tavolet::account {
class ClientAccountState;
}

namespace tavolet::navigation {

struct NavigationState;

inline constexpr std::string_view kNavigationRemoteModule = "navigation::remote";
inline constexpr std::uint32_t kNavigationPageSize = 100;
inline constexpr std::uint64_t kMaxNavigationCatalogue = 10'000;

enum class PageSource { account, initial, market };
enum class RefreshMode { ordinary, saved };

// For every reply outside 200..299 (body null when absent or unparsable): the service error text.
std::string map_navigation_service_error(int status, const nlohmann::json& body);

core::Result<NavigationPage> fetch_navigation_page(account::ClientAccountState& account, PageSource source,
                                                   std::uint32_t page, const account::AccountIdentity& identity);
// The records of every page under the other members of the first.
core::Result<NavigationPage> fetch_navigation_pages(account::ClientAccountState& account, PageSource source,
                                                    const account::AccountIdentity& identity);
core::Result<NavigationSnapshot> fetch_navigation_snapshot(account::ClientAccountState& account,
                                                           PageSource source,
                                                           const account::AccountIdentity& identity);

// One transaction; on any failure the previous copy stays.
core::Status replace_navigation_namespace(SQLite::Database& db, std::string_view namespace_name,
                                          const NavigationSnapshot& snapshot);

// Fetches the account's catalogue and stores it for the captured namespace. In the saved mode the service
// already holds a change, so failures say that only the local copy is behind.
core::Result<NavigationSnapshot> refresh_cloud_navigation_cache(NavigationState& navigation,
                                                                account::ClientAccountState& account,
                                                                const account::AccountIdentity& identity,
                                                                RefreshMode mode);

nlohmann::json navigation_strings_to_json(const std::vector<std::string>& texts);
// The member "categories" of an object reply, when there is one.
const nlohmann::json* navigation_reply_categories(const nlohmann::json& reply);

}  // namespace tavolet::navigation
