// A guest who signs in is asked once whether its catalogue goes into the account. The status says whether
// that question is due; the merge carries out the answer: "merge" sends the guest's sites in blocks, "skip"
// leaves them out. Every block is a change of its own with an id derived from the merge's, so a merge that
// broke off (a lost connection, a conflict, a crash) continues where it stopped when the page sends the same
// id again. The guest catalogue itself is never changed by it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.h"
#include "navigation/entry_commands.h"

namespace tavolet::shell {
class CommandRegistry;
}

namespace tavolet::navigation {

inline constexpr std::string_view kMergeProgressEvent = "navigation://merge-progress";
inline constexpr std::string_view kMergePartial = "navigation_merge_partial";
inline constexpr std::string_view kGuestChanged = "navigation_guest_changed";

core::Result<nlohmann::json> get_navigation_merge_status(const EntryContext& context, std::uint64_t generation);

// decision: "merge" or "skip"; guest_revision: the status's `guestRevision`.
core::Result<nlohmann::json> run_guest_merge(const EntryContext& context, std::string_view operation_id,
                                             std::uint64_t guest_revision, std::string_view decision,
                                             std::uint64_t generation);

core::Status register_guest_merge_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::navigation
