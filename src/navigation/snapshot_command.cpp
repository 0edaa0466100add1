/*
 * Answers the workbench's request for a catalogue and registers the navigation commands. The
 * identity is captured first and decides the path: local copy alone, service mirror for a
 * signed-in account, or local copy with a first filling for a guest. The captured identity
 * accompanies every step and is compared with the current one before data is written or returned.
 * The store lock is held for short local steps and released before the service is asked.
 */
#include "navigation/snapshot_command.h"

#include <nlohmann/json.hpp>

#include "account/account_refresh.h"
#include "account/client_account_state.h"
#include "core/log.h"
#include "core/uuid.h"
#include "navigation/desktop_apps.h"
#include "navigation/desktop_discovery.h"
#include "navigation/entry_commands.h"
#include "navigation/guest_merge.h"
#include "navigation/guest_mutations.h"
#include "navigation/identity.h"
#include "navigation/local.h"
#include "navigation/manual_orders.h"
#include "navigation/operations.h"
#include "navigation/remote.h"
#include "navigation/store.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/event_sink.h"

namespace tavolet::navigation {
namespace {

using account::AccountIdentity;
using nlohmann::json;

void log_read(std::string_view action, std::string_view status) {
  core::log::debug(kNavigationCommandsModule).kv("target", "navigation").kv("action", action).kv("status", status);
}

// The guard ends with this function, so callers hold a finished copy and no lock when they go on
// to the account or the service.
core::Result<NavigationSnapshot> read_local(NavigationState& navigation, std::string_view namespace_name) {
  auto guard = TRY(navigation.store.lock());
  return load_navigation_snapshot(**guard, namespace_name);
}

// The stored rows supply the page, and the captured identity supplies the four members around it.
// Whatever the loader put into those members is overwritten.
NavigationSnapshot served_as(NavigationSnapshot snapshot, const AccountIdentity& identity) {
  snapshot.namespace_name = identity.namespace_name;
  snapshot.generation = identity.generation;
  snapshot.signed_in = identity.signed_in;
  snapshot.user_id = identity.user_id;
  return snapshot;
}

// The last look before answering: the identity must still be the one the snapshot was read for.
core::Result<NavigationSnapshot> final_check(account::ClientAccountState& account, const AccountIdentity& captured,
                                             NavigationSnapshot snapshot) {
  auto now = TRY(account::current_account_identity(account));
  TRY(ensure_navigation_identity(captured, now));
  return served_as(std::move(snapshot), captured);
}

// Runs for a guest whose local copy is not yet initialized. When the service cannot deliver, that
// copy is returned as it is and nothing is written, so it stays uninitialized and the next
// ordinary read tries again.
core::Result<NavigationSnapshot> guest_first_run(NavigationState& navigation, account::ClientAccountState& account,
                                                 shell::EventSink& events, const AccountIdentity& captured,
                                                 NavigationSnapshot local) {
  auto fetched = fetch_navigation_snapshot(account, PageSource::initial, captured);
  if (!fetched) {
    log_read("initial", "retry_available");
    return final_check(account, captured, std::move(local));
  }
  auto now = TRY(account::current_account_identity(account));
  // Checked before writing, not just before answering: if the user signed in during the fetch, the
  // guest's catalogue must not be filled on behalf of an identity that is gone.
  TRY(ensure_navigation_identity(captured, now));
  std::vector<NavigationDraft> drafts;
  drafts.reserve(fetched->page.records.size());
  // Ids and revisions of the initial records are left behind; the mutation receives the four draft
  // texts of each entry and the categories.
  for (const auto& record : fetched->page.records)
    drafts.push_back({record.entry.name, record.entry.url, record.entry.note, record.entry.cat});
  json body = json::object();
  body["entries"] = navigation_drafts_to_json(drafts);
  body["categories"] = navigation_strings_to_json(fetched->page.categories);
  NavigationSnapshot stored;
  {
    // Writing and reading back share one lock, so no other holder of it can change the catalogue
    // in between. The inner block releases it before the event is sent and the identity is checked
    // again.
    auto guard = TRY(navigation.store.lock());
    TRY(apply_guest_navigation_mutation(**guard, navigation_initial_operation_id(kGuestNamespace), "initialize",
                                        body));
    stored = TRY(load_navigation_snapshot(**guard, kGuestNamespace));
  }
  // The filled catalogue changed the guest's library: the tools list, read before it, reads again.
  (void)emit_library_changed(events, captured);
  return final_check(account, captured, std::move(stored));
}

// Tries the service first and falls back to the local copy. Seeding follows when the refresh
// succeeded and neither side has a catalogue yet.
core::Result<NavigationSnapshot> account_path(NavigationState& navigation, account::ClientAccountState& account,
                                              shell::EventSink& events, const AccountIdentity& captured) {
  auto refreshed = refresh_cloud_navigation_cache(navigation, account, captured, RefreshMode::ordinary);
  if (!refreshed) {
    // A failed refresh may simply mean that the account changed, so this is settled before the
    // local copy is considered. Otherwise the old account's entries could be shown to the new one.
    auto now = TRY(account::current_account_identity(account));
    if (!ensure_navigation_identity(captured, now)) {
      events.emit(account::kIdentityChangedEvent, json(account::identity_changed_event(now)));
      return core::fail(std::string(kNavigationIdentityChanged));
    }
    log_read("read", "cache_fallback");
    // A malformed reply is reported instead of being covered by the local copy. Other failures,
    // such as an unavailable service, go on to the fallback.
    if (refreshed.error().text() == "navigation_response_invalid") return std::unexpected(refreshed.error());
    auto local = TRY(read_local(navigation, captured.namespace_name));
    return final_check(account, captured, std::move(local));
  }
  auto guest = TRY(read_local(navigation, kGuestNamespace));
  // Seeding needs all three: the account uninitialized at the service, the guest copy
  // uninitialized, and no guest entries. A guest with a single entry already stops it, and the
  // refreshed account catalogue is returned as it stands.
  if (refreshed->page.initialized || guest.page.initialized || guest.page.total != 0) return std::move(*refreshed);
  const auto operation_id = navigation_initial_operation_id(captured.namespace_name);
  json body = json::object();
  // The same id goes into the body and into the call, and it depends on the namespace alone, so a
  // repeated attempt is recognizable as the same operation.
  body["operationId"] = operation_id;
  body["mode"] = "seed";
  TRY(send_navigation_operation(navigation, account, captured, account::nav::Initialize{}, operation_id, body));
  // The first refresh stored the catalogue as it was before seeding, so it is read again. A
  // failure here is returned as an error, without the local fallback used above.
  return refresh_cloud_navigation_cache(navigation, account, captured, RefreshMode::ordinary);
}

}  // namespace

// A version 5 id is a hash of its input: the same namespace gives the same id on every run and
// machine. Changing the prefix would give every namespace a new id.
std::string navigation_initial_operation_id(std::string_view namespace_name) {
  return core::uuid_v5(core::kUuidNamespaceUrl, "navigation-initial:" + std::string(namespace_name));
}

// The window is checked before the account is read. An account whose user id is still pending gets
// no catalogue on either path.
core::Result<NavigationSnapshot> get_navigation_snapshot(std::string_view window_label, NavigationState& navigation,
                                                         account::ClientAccountState& account,
                                                         shell::EventSink& events, bool cache_only) {
  if (window_label != platform::kWorkbenchLabel) return core::fail(std::string(kNavigationWindowDenied));
  AccountIdentity captured = TRY(account::current_account_identity(account));

  // This path never asks the service, neither to settle a pending identity nor to fill an
  // uninitialized copy, so the answer may be an empty catalogue.
  if (cache_only) {
    if (is_pending_identity(captured)) return core::fail(std::string(kNavigationAccountUnverified));
    auto local = TRY(read_local(navigation, captured.namespace_name));
    auto answer = TRY(final_check(account, captured, std::move(local)));
    log_read("read", "local_first");
    return answer;
  }

  if (is_pending_identity(captured)) {
    (void)account::refresh_account_status(account);  // only whether the user id became known counts
    // The refresh may have changed the identity, so the earlier capture is replaced. Keeping it
    // would make the later comparisons fail against the very change that was waited for.
    captured = TRY(account::current_account_identity(account));
  }
  if (is_pending_identity(captured)) return core::fail(std::string(kNavigationAccountUnverified));
  if (captured.signed_in) return account_path(navigation, account, events, captured);

  auto local = TRY(read_local(navigation, captured.namespace_name));
  if (!local.page.initialized) return guest_first_run(navigation, account, events, captured, std::move(local));
  return final_check(account, captured, std::move(local));
}

// The first registration that fails ends the function, and those after it are not attempted.
core::Status register_navigation_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  TRY(register_navigation_entry_commands(registry));
  TRY(register_desktop_discovery_commands(registry));
  TRY(register_desktop_apps_commands(registry));
  TRY(register_manual_order_commands(registry));
  TRY(register_guest_merge_commands(registry));
  // The states are looked up after the window check, so that another window learns nothing of them.
  return registry.add(
      "get_navigation_snapshot",
      [](shell::Caller caller, std::reference_wrapper<shell::AppContext> app,
         std::optional<bool> cache_only) -> core::Result<json> {
        if (caller.label != platform::kWorkbenchLabel) return core::fail(std::string(kNavigationWindowDenied));
        auto navigation = app.get().find<NavigationState>();
        auto account = app.get().find<account::ClientAccountState>();
        if (!navigation || !account)
          return core::fail(shell::state_not_managed_message("state", "get_navigation_snapshot"));
        // A missing cacheOnly counts as false and takes the full path. The label is passed on
        // because the function checks it again for callers that do not come through the registry.
        auto snapshot = TRY(get_navigation_snapshot(caller.label, *navigation, *account, app.get().events(),
                                                    cache_only.value_or(false)));
        return json(navigation_snapshot_json(snapshot));
      },
      param::window(), param::app(), param::opt<bool>("cacheOnly"));
}

}  // namespace tavolet::navigation
