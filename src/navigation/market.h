// The workbench's one command for the service's market and the default catalogue: one market page or the
// whole market, remembered so that a guest can add one of its entries later; or the default catalogue, from
// the database at once or refreshed from the service and written back to the cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "navigation/records.h"

namespace tavolet::account {
class ClientAccountState;
}

namespace tavolet::navigation {

struct NavigationState;

struct MarketEntry {
  std::string id;
  std::string name;
  std::string url;
  std::string note;
  std::string cat;
  std::uint64_t revision = 0;
  std::optional<bool> published;
  std::optional<bool> initial;
};

struct MarketRequest {
  std::string query;
  std::string cat;
  std::uint32_t page = 1;
  std::uint32_t page_size = 100;
  std::uint64_t generation = 0;
  bool defaults = false;
  bool cache_only = false;
  bool refresh = false;
  bool complete = false;
};

// Every record must pass the draft rules and carry a non-empty id of its own; then the whole map is replaced.
core::Status remember_market_entries(NavigationState& navigation, const std::vector<NavigationRecord>& records);

core::Result<NavigationPage> get_navigation_market(std::string_view window_label, NavigationState& navigation,
                                                   account::ClientAccountState& account,
                                                   const MarketRequest& request);

}  // namespace tavolet::navigation
