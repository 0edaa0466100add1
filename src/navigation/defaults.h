// The default catalogue: the curated AI sites every user is offered, compiled in as a list of presets, the
// reduction of any list of records (the service's market) to those sites, the rules every default page
// keeps (ids made from the address, so the same site has the same id everywhere), and its cache per
// service origin, which never makes the defaults unavailable: a broken cache answers the built-in page.
#pragma once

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

inline constexpr std::string_view kNavigationRecentModule = "navigation::recent";
inline constexpr std::string_view kNavigationDefaultsInvalid = "navigation_defaults_invalid";
inline constexpr std::string_view kNavigationResponseInvalid = "navigation_response_invalid";
inline constexpr std::string_view kRecentCategory = "最近使用";
inline constexpr std::string_view kCommonSitesCategory = "常用AI网站";
inline constexpr std::string_view kDefaultsCacheSuffix = "#office-v2";
inline constexpr std::size_t kMaxDefaultsPayloadBytes = 524'288;

struct Preset {
  std::string name;
  std::string url;
  std::string note;
  std::string cat;
  std::vector<std::string> aliases;
};

// The 20 presets as compiled in.
std::string_view builtin_presets_text();
core::Result<std::vector<Preset>> parse_builtin_presets();

// "default:" and the SHA-256 of the normalised address in lower-case hexadecimal.
std::string default_entry_id(std::string_view normalised_url);

core::Result<NavigationPage> validate_navigation_defaults_page(NavigationPage page);
core::Result<NavigationPage> build_navigation_defaults_page(const std::vector<NavigationRecord>& records,
                                                            std::uint64_t revision, std::string source);
core::Result<NavigationPage> builtin_navigation_defaults();

// The cache row's key: the service origin followed by the suffix.
std::string navigation_defaults_cache_key(std::string_view origin);

// The caller holds the store lock for these.
core::Result<std::optional<NavigationPage>> read_navigation_defaults_cache(SQLite::Database& db,
                                                                           std::string_view origin);
core::Result<NavigationPage> load_navigation_defaults(SQLite::Database& db, std::string_view origin);
core::Result<NavigationPage> store_navigation_defaults(SQLite::Database& db, std::string_view origin,
                                                       const NavigationPage& page);
// The store under the account's generation lock, after checking that the identity is still the captured one.
core::Result<NavigationPage> store_navigation_defaults_for_identity(account::ClientAccountState& account,
                                                                    const account::AccountIdentity& captured,
                                                                    SQLite::Database& db,
                                                                    const NavigationPage& page);

}  // namespace tavolet::navigation
