// The ledger of catalogue changes: every change carries an id chosen by the page, is recorded with the hash
// of its body before anything is sent, is refused when the id comes back with another body, and keeps the
// answer as its receipt so that a repeat is answered without being applied again. Also the ids derived from
// a parent operation, the marks a rejected operation leaves for its rebased retry, and the cutting of an
// import into blocks the service accepts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_identity.h"
#include "account/navigation_channel.h"
#include "core/error.h"
#include "navigation/entry_rules.h"

namespace SQLite {
class Database;
}
namespace tavolet::account {
class ClientAccountState;
}

namespace tavolet::navigation {

struct NavigationState;

inline constexpr std::size_t kMaxOperationPayloadBytes = 524'288;
inline constexpr std::size_t kMaxImportBlockDrafts = 500;
inline constexpr std::size_t kMaxImportBlockEstimate = 0x77fff;
inline constexpr int kMaxRebases = 64;
inline constexpr std::string_view kRevisionRejectedName = "navigation-revision-rejected";
inline constexpr std::string_view kRevisionRetryName = "navigation-revision-retry";

// Compact, keys in ascending byte order, UTF-8 kept as it is; "navigation_invalid_entry" for text that is
// not UTF-8.
core::Result<std::string> navigation_json_text(const nlohmann::json& value);

core::Status record_navigation_operation(SQLite::Database& db, std::string_view namespace_name,
                                         std::string_view operation_id, const nlohmann::json& body);
core::Result<std::optional<nlohmann::json>> load_navigation_receipt(SQLite::Database& db,
                                                                    std::string_view namespace_name,
                                                                    std::string_view operation_id);
core::Status store_navigation_receipt(SQLite::Database& db, std::string_view namespace_name,
                                      std::string_view operation_id, const nlohmann::json& reply);
core::Result<std::optional<nlohmann::json>> load_navigation_operation_payload(SQLite::Database& db,
                                                                              std::string_view namespace_name,
                                                                              std::string_view operation_id);

// Sends an account change once: a receipted id is answered from its receipt without a request. Either way
// the local copy is refreshed afterwards.
core::Result<nlohmann::json> send_navigation_operation(NavigationState& navigation,
                                                       account::ClientAccountState& account,
                                                       const account::AccountIdentity& identity,
                                                       const account::NavigationEndpoint& endpoint,
                                                       std::string_view operation_id, const nlohmann::json& body);

// Version 5 in the parent's namespace, hyphenated lower case; "navigation_invalid_operation".
core::Result<std::string> derive_operation_id(std::string_view parent_id, std::string_view name);

// Whether a rejection (an error text) leaves a rebased retry; records the mark when it does.
core::Result<bool> rebase_rejected_operation(SQLite::Database& db, std::string_view namespace_name,
                                             std::string_view operation_id, std::string_view error_text);

struct RebasedOperation {
  std::string operation_id;
  std::uint64_t expected_revision = 0;
  bool operator==(const RebasedOperation&) const = default;
};
// Follows the marks from the operation's own id: the id to send and the revision to send with it.
core::Result<RebasedOperation> resolve_rebased_operation(SQLite::Database& db, std::string_view namespace_name,
                                                         std::string_view operation_id,
                                                         std::uint64_t base_revision);

core::Result<std::vector<std::vector<NavigationDraft>>> split_navigation_import_batches(
    const std::vector<NavigationDraft>& drafts);

nlohmann::json navigation_draft_to_json(const NavigationDraft& draft);
nlohmann::json navigation_drafts_to_json(const std::vector<NavigationDraft>& drafts);

}  // namespace tavolet::navigation
