/*
 * Answers a market request in one of two ways: from the default catalogue, where the stored page
 * can stand in for the service, or from the service's market, whose entries are then remembered in
 * memory. The identity captured at the entry point goes with the request to the end, and it is
 * compared with the current one after the service has answered and before that answer is used. The
 * store and the remembered entries have separate locks, taken for local work and not held while
 * the service is asked.
 */
#include "navigation/market.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "account/navigation_channel.h"
#include "core/log.h"
#include "navigation/defaults.h"
#include "navigation/entry_rules.h"
#include "navigation/guest_mutations.h"
#include "navigation/identity.h"
#include "navigation/remote.h"
#include "navigation/store.h"
#include "platform/window_labels.h"

namespace tavolet::navigation {
namespace {

using account::AccountIdentity;

core::Status same_identity(account::ClientAccountState& account, const AccountIdentity& captured) {
  auto now = TRY(account::current_account_identity(account));
  return ensure_navigation_identity(captured, now);
}

// The stored page comes in as local and goes back unchanged when there is nothing to build from. A
// failed step comes back as an error; whether local then stands in is decided by defaults_mode.
core::Result<NavigationPage> refresh_defaults(NavigationState& navigation, account::ClientAccountState& account,
                                              const AccountIdentity& captured, NavigationPage local) {
  auto fetched = TRY(fetch_navigation_pages(account, PageSource::market, captured));
  auto built = TRY(build_navigation_defaults_page(fetched.records, fetched.revision, fetched.source));
  // A market that holds none of the curated sites has no defaults to give: stored, its empty page would
  // take every default site from the user (a new user's tools page would list none) until the market
  // gained one. The sites already known stay, and nothing is written, so a later market can still fill it.
  if (built.records.empty()) {
    // Checked although nothing is written: the account may have changed during the fetch, and then
    // the error must come back instead of a page.
    TRY(same_identity(account, captured));
    return local;
  }
  // The service's own categories lead; the built page's follow where the service does not name them.
  std::vector<std::string> categories = fetched.categories;
  // With service categories A, B and built ones B, C the result is A, B, C. The search runs over
  // the growing list, so a name repeated in the built page is added once.
  for (const auto& name : built.categories)
    if (!contains_navigation_category(categories, name)) categories.push_back(name);
  built.categories = std::move(categories);
  // Validation follows the merge so that it covers the category list that will be stored.
  auto page = TRY(validate_navigation_defaults_page(std::move(built)));
  TRY(same_identity(account, captured));
  auto guard = TRY(navigation.store.lock());
  return store_navigation_defaults_for_identity(account, captured, **guard, page);
}

core::Result<NavigationPage> defaults_mode(NavigationState& navigation, account::ClientAccountState& account,
                                           const AccountIdentity& captured, const MarketRequest& request) {
  // The defaults come as one whole page, so a search, another category or other paging is refused
  // rather than ignored.
  if (!request.query.empty() || request.cat != kRecentCategory || request.page != 1 || request.page_size != 100)
    return core::fail("navigation_invalid_request");
  NavigationPage local;
  {
    // The scope releases the lock before refresh_defaults, which waits for the service and then
    // takes the same lock to store its page.
    auto guard = TRY(navigation.store.lock());
    local = TRY(load_navigation_defaults(**guard, account.origin_text()));
  }
  // Tested first, so cache_only wins over refresh and no request is sent.
  if (request.cache_only) return local;
  if (!request.refresh && local.source == "cache") return local;
  auto refreshed = refresh_defaults(navigation, account, captured, local);
  if (refreshed) {
    core::log::info(kNavigationRecentModule)
        .kv("target", "navigation_defaults")
        .kv("action", "read")
        .kv("status", "success")
        .kv("count", std::to_string(refreshed->total));
    return refreshed;
  }
  // An identity change must not fall back: local was read before the change.
  if (refreshed.error().text() == kNavigationIdentityChanged) return refreshed;
  core::log::warn(kNavigationRecentModule)
      .kv("target", "navigation_defaults")
      .kv("action", "read")
      .kv("status", "fallback")
      .kv("code", refreshed.error().text());
  // A refresh that was asked for reports its failure; one started only because the page was not
  // from the cache gives the local page.
  if (request.refresh) return refreshed;
  return local;
}

core::Result<NavigationPage> market_mode(NavigationState& navigation, account::ClientAccountState& account,
                                         const AccountIdentity& captured, const MarketRequest& request) {
  NavigationPage page;
  std::size_t limit = 100;
  if (request.complete) {
    if (!request.query.empty() || !request.cat.empty() || request.page != 1 || request.page_size != 100)
      return core::fail("navigation_invalid_request");
    page = TRY(fetch_navigation_pages(account, PageSource::market, captured));
    limit = kMaxNavigationCatalogue;
  } else {
    auto reply = TRY(account::send_navigation_request(
        account, captured, account::nav::Market{request.query, request.cat, request.page, request.page_size},
        std::nullopt, map_navigation_service_error));
    page = TRY_OR(navigation_page_from_json(reply), std::string(kNavigationResponseInvalid));
  }
  TRY(same_identity(account, captured));
  // A single page may hold 100 records and the complete market kMaxNavigationCatalogue; one more
  // refuses the answer before it is remembered.
  if (page.records.size() > limit) return core::fail(std::string(kNavigationResponseInvalid));
  TRY(remember_market_entries(navigation, page.records));
  return page;
}

}  // namespace

// The new map is built apart and moved in under the lock at the end, so a bad record leaves the
// former entries in place. An empty list clears them.
core::Status remember_market_entries(NavigationState& navigation, const std::vector<NavigationRecord>& records) {
  std::map<std::string, std::shared_ptr<const MarketEntry>> entries;
  for (const auto& record : records) {
    const auto& entry = record.entry;
    // Only the verdict is used; the entry is kept as received.
    TRY(validate_navigation_draft({entry.name, entry.url, entry.note, entry.cat}));
    if (entry.id.empty() || entries.contains(entry.id)) return core::fail(std::string(kNavigationResponseInvalid));
    entries.emplace(entry.id, std::make_shared<const MarketEntry>(MarketEntry{
                                  entry.id, entry.name, entry.url, entry.note, entry.cat, record.revision,
                                  record.published, record.initial}));
  }
  auto guard = TRY(navigation.market_entries.lock());
  *guard = std::move(entries);
  return core::ok();
}

core::Result<NavigationPage> get_navigation_market(std::string_view window_label, NavigationState& navigation,
                                                   account::ClientAccountState& account,
                                                   const MarketRequest& request) {
  const auto captured = TRY(navigation_request_guard(window_label, account, request.generation));
  // When defaults is set, complete is not looked at.
  if (request.defaults) return defaults_mode(navigation, account, captured, request);
  return market_mode(navigation, account, captured, request);
}

}  // namespace tavolet::navigation
