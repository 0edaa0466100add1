// The user's own order of the items of one category, for web entries and for desktop applications apart,
// kept per namespace in this database only (never sent to the service). Every save is checked against the
// catalogue of the moment and against the order's revision, so that two views cannot overwrite each other.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_identity.h"
#include "core/error.h"

namespace SQLite {
class Database;
}
namespace tavolet::account {
class ClientAccountState;
}
namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::navigation {

struct NavigationState;

inline constexpr std::string_view kOrderModule = "navigation::order";
inline constexpr std::string_view kOrderInvalid = "navigation_order_invalid";
inline constexpr std::string_view kOrderCorrupt = "navigation_order_corrupt";
inline constexpr std::string_view kOrderChanged = "navigation_order_changed";
inline constexpr std::string_view kOrderConflict = "navigation_order_conflict";
inline constexpr std::size_t kMaxOrders = 1000;
inline constexpr std::size_t kMaxOrderIds = 10000;
inline constexpr std::size_t kMaxNamespaceIds = 100000;
inline constexpr std::size_t kMaxOrderIdsBytes = 800000;

enum class ManualOrderKind { app, web };

struct ManualOrder {
  ManualOrderKind kind = ManualOrderKind::web;
  std::string category;
  std::vector<std::string> ids;
  std::uint64_t revision = 0;
  bool operator==(const ManualOrder&) const = default;
};
// {"kind","category","ids","revision"}.
nlohmann::ordered_json manual_order_json(const ManualOrder& order);
// Strict: the four keys, kind "app" or "web"; "navigation_order_invalid" otherwise.
core::Result<ManualOrder> manual_order_from_json(const nlohmann::json& value);

// The category and id rules; false when broken.
bool validate_manual_order(const ManualOrder& order);
// The ids as the compact JSON array that is stored.
std::string manual_order_ids_text(const std::vector<std::string>& ids);

// Every order of the namespace, each held to the rules and the namespace's limits.
core::Result<std::vector<ManualOrder>> read_manual_orders(SQLite::Database& db,
                                                          std::string_view namespace_name);

struct OrdersContext {
  NavigationState& navigation;
  account::ClientAccountState& account;
  std::string_view window_label;
};
core::Result<std::vector<ManualOrder>> get_navigation_orders(const OrdersContext& context,
                                                             std::uint64_t generation);
core::Result<ManualOrder> save_navigation_order(const OrdersContext& context, std::uint64_t generation,
                                                const ManualOrder& order);

core::Status register_manual_order_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::navigation
