// Every change a guest makes to its catalogue, which lives only in this database: the first filling, an
// import, an edit and a deletion, each one transaction under an operation id, checked against the revision
// the page last saw and answered from its receipt when it is repeated.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace SQLite {
class Database;
}

namespace tavolet::navigation {

inline constexpr std::string_view kNavigationLocalModule = "navigation::local";
inline constexpr std::size_t kMaxGuestMutationEntries = 500;
inline constexpr std::size_t kMaxGuestMutationCategories = 1000;

// kind: "initialize", "import", "update" or "delete". The caller holds the store lock. The answer is
// {"imported","reasons","revision","skipped"} or the receipt of an earlier call with the same id.
core::Result<nlohmann::json> apply_guest_navigation_mutation(SQLite::Database& db, std::string_view operation_id,
                                                             std::string_view kind, const nlohmann::json& body);

// Appends the category after the guest's last one; an existing one stays where it is.
core::Status ensure_guest_navigation_category(SQLite::Database& db, std::string_view name);

// Byte for byte.
bool contains_navigation_category(const std::vector<std::string>& names, std::string_view name);

}  // namespace tavolet::navigation
