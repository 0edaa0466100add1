// The workbench's step-by-step changes and queries of the user's own catalogue: fill an empty one, add a
// market entry, edit and delete an entry, acknowledge the cleanup notice, check addresses against the
// market, list and create categories. A guest's catalogue changes in this database alone; an account's
// through the service, whose answer then refreshes the local copy. Every change that succeeds, a repeated
// one included, is announced to every window.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_identity.h"
#include "core/error.h"
#include "navigation/entry_rules.h"

namespace tavolet::account {
class ClientAccountState;
}
namespace tavolet::shell {
class AppContext;
class CommandRegistry;
class EventSink;
struct Caller;
}  // namespace tavolet::shell

namespace tavolet::navigation {

struct NavigationState;

inline constexpr std::string_view kLibraryChangedEvent = "navigation://library-changed";
inline constexpr std::size_t kMaxCheckedUrls = 500;

// The identity as payload; a failure is the caller's to ignore.
core::Status emit_library_changed(shell::EventSink& events, const account::AccountIdentity& identity);

// The states a catalogue command of the workbench works with, looked up after the window check so that
// another window learns nothing of them ("navigation_window_denied"), and held for the command's whole run.
struct NavigationCommandStates {
  std::shared_ptr<NavigationState> navigation;
  std::shared_ptr<account::ClientAccountState> account;
};
core::Result<NavigationCommandStates> find_navigation_command_states(const shell::Caller& caller,
                                                                     shell::AppContext& app,
                                                                     std::string_view command);

// What every command of this family works with.
struct EntryContext {
  NavigationState& navigation;
  account::ClientAccountState& account;
  shell::EventSink& events;
  std::string_view window_label;
};

core::Result<nlohmann::json> initialize_navigation(const EntryContext& context, std::string_view operation_id,
                                                   std::uint64_t generation);
core::Result<nlohmann::json> add_market_navigation(const EntryContext& context, std::string_view entry_id,
                                                   std::string_view operation_id, std::uint64_t expected_revision,
                                                   std::uint64_t generation);
core::Result<nlohmann::json> update_navigation_entry(const EntryContext& context, std::string_view entry_id,
                                                     const NavigationDraft& draft, std::string_view operation_id,
                                                     std::uint64_t expected_revision, std::uint64_t generation);
core::Result<nlohmann::json> delete_navigation_entry(const EntryContext& context, std::string_view entry_id,
                                                     std::string_view operation_id, std::uint64_t expected_revision,
                                                     std::uint64_t generation);
core::Status ack_navigation_cleanup(const EntryContext& context, std::uint64_t generation);
core::Result<nlohmann::json> check_navigation_urls(const EntryContext& context, const std::vector<std::string>& urls,
                                                   std::uint64_t generation);
// Pasted or typed entries; for a guest, market addresses need the user's confirmation first.
core::Result<nlohmann::json> import_navigation_entries(const EntryContext& context,
                                                       const std::vector<NavigationDraft>& entries,
                                                       const std::vector<std::string>& confirmed_system_urls,
                                                       std::string_view operation_id,
                                                       std::uint64_t expected_revision, std::uint64_t generation);
// The addresses of a check reply's duplicates that are not among the confirmed ones, repeats kept.
std::vector<std::string> unconfirmed_system_urls(const nlohmann::json& duplicates,
                                                 const std::vector<std::string>& confirmed);
core::Result<nlohmann::json> get_navigation_categories(const EntryContext& context, std::uint64_t generation);
core::Result<nlohmann::json> create_navigation_category(const EntryContext& context, std::string_view name,
                                                        std::uint64_t expected_revision, std::uint64_t generation);

core::Status register_navigation_entry_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::navigation
