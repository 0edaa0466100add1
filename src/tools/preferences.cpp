/*
 * Stores which tools a user has marked as favourite or selected, and the choice made at
 * onboarding. Writes go to navigation_preferences, keyed by namespace and tool id; guest
 * onboarding also fills the tool_preferences and launcher_preferences tables. The public
 * operations read the account identity first, check the tool id against what that identity may
 * use, and only then write. The set of tools open to selection is loaded under the tool store's
 * lock, which is released before the navigation store is locked.
 */
#include "tools/preferences.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "core/log.h"
#include "desktop_programs/tool_state.h"
#include "navigation/desktop_apps.h"
#include "navigation/identity.h"
#include "tools/tool_catalog.h"

namespace tavolet::tools {
namespace {

constexpr std::string_view kStorageFailed = navigation::kNavigationStorageFailed;

// Only selected is updated on conflict, so a favourite mark or launch time in the same row is
// kept.
constexpr const char* kStoreSelected =
    "INSERT INTO navigation_preferences(namespace,tool_id,selected) VALUES(?,?,?) "
    "ON CONFLICT(namespace,tool_id) DO UPDATE SET selected=excluded.selected";

// The lock is held just for the load and the set is returned by value, so callers can lock either
// store afterwards.
core::Result<std::set<std::string>> onboarding_ids(desktop_programs::ToolState& tools) {
  auto db = TRY(tools.connection.lock());
  return load_onboarding_tool_ids(**db);
}

// Writes a row for each allowed id, not only the chosen ones, so that an earlier selection is
// switched off. With a, b, c, d allowed and a, c chosen, the rows become 1, 0, 1, 0. It stops at
// the first failure, so callers run it inside a transaction to avoid half a choice.
core::Status write_selection(SQLite::Database& db, std::string_view namespace_name,
                             const std::set<std::string>& allowed, const std::set<std::string>& chosen) {
  for (const auto& id : allowed) TRY(store_tool_selected(db, namespace_name, id, chosen.contains(id)));
  return core::ok();
}

}  // namespace

// Joins the built-in tools with the browsers of the last saved detection; the set drops ids that
// occur in both. The caller holds the lock of db.
core::Result<std::set<std::string>> load_onboarding_tool_ids(SQLite::Database& db) {
  std::set<std::string> ids;
  for (const auto& tool : desktop_programs::builtin_tools()) ids.insert(std::string(tool.id));
  for (auto& [id, path] : TRY(desktop_programs::load_detected_browser_paths(db))) ids.insert(id);
  return ids;
}

core::Status store_tool_selected(SQLite::Database& db, std::string_view namespace_name, std::string_view tool_id,
                                 bool selected) {
  try {
    SQLite::Statement insert(db, kStoreSelected);
    insert.bind(1, std::string(namespace_name));
    insert.bind(2, std::string(tool_id));
    insert.bind(3, selected ? 1 : 0);
    insert.exec();
    return core::ok();
  } catch (const std::exception&) {
    return core::fail(std::string(kStorageFailed));
  }
}

// Replaces the guest's whole choice. All checks run before the transaction starts, so a refused
// list changes nothing. The caller holds the lock of db.
core::Status save_launcher_onboarding(SQLite::Database& db, const std::vector<std::string>& tool_ids) {
  // Duplicates are removed before counting: a, a, b is two tools and is refused.
  const std::set<std::string> distinct(tool_ids.begin(), tool_ids.end());
  if (distinct.size() < 3) return core::fail(std::string(kAtLeastThreeTools));
  for (const auto& id : distinct) {
    if (desktop_programs::builtin_tool_by_id(id)) continue;
    if (id.size() < 8 || !id.starts_with("browser:"))
      return core::fail(std::string(desktop_programs::kToolNotFound));
    // The prefix alone is not enough: the browser must also be among the detected ones.
    try {
      SQLite::Statement exists(db, "SELECT EXISTS(SELECT 1 FROM detected_browser_apps WHERE id=?)");
      exists.bind(1, id);
      if (!exists.executeStep() || exists.getColumn(0).getInt() == 0)
        return core::fail(std::string(desktop_programs::kToolNotFound));
    } catch (const std::exception&) {
      return core::fail(std::string(desktop_programs::kStorageError));
    }
  }
  std::set<std::string> allowed;
  if (auto ids = load_onboarding_tool_ids(db)) allowed = std::move(*ids);
  else
    return core::fail(std::string(desktop_programs::kStorageError));
  try {
    // Leaving the block without commit, by return or by exception, rolls back the delete, the
    // inserts and the onboarding flag together.
    SQLite::Transaction transaction(db);
    db.exec("DELETE FROM tool_preferences");
    SQLite::Statement insert(db, "INSERT INTO tool_preferences (tool_id, selected) VALUES (?1, 1)");
    for (const auto& id : distinct) {
      insert.bind(1, id);
      insert.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // readies it for the next id.
      insert.reset();
    }
    db.exec(
        "INSERT INTO launcher_preferences (key, value) VALUES ('onboarding_completed', '1')\n"
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    // The list reads the choice from the guest namespace's preferences: written in the same transaction.
    if (!write_selection(db, navigation::kGuestNamespace, allowed, distinct))
      return core::fail(std::string(desktop_programs::kStorageError));
    transaction.commit();
    return core::ok();
  } catch (const std::exception&) {
    return core::fail(std::string(desktop_programs::kStorageError));
  }
}

// Marks a tool as favourite or clears the mark. The identity is checked twice: against the
// caller's generation, if one was given, and again just before the write, since the account can
// change while the tool is being looked up.
core::Status set_tool_favorite(const PreferenceRequest& request, const std::string& tool_id, bool favorite,
                               std::optional<std::uint64_t> generation) {
  const auto identity = TRY(account::current_account_identity(request.account));
  if (generation && *generation != identity.generation)
    return core::fail(std::string(navigation::kNavigationIdentityChanged));
  if (!desktop_programs::builtin_tool_by_id(tool_id)) {
    bool is_app = false;
    {
      // The block ends the hold on the store before resolve_launch_target below, which takes the
      // same lock itself.
      auto db = TRY(request.sources.navigation.store.lock());
      is_app = TRY(navigation::desktop_app_exists(**db, identity.namespace_name, tool_id));
    }
    // Only an id that is neither built-in nor a stored app has to resolve to a launch target. A
    // stored app is accepted by its row alone, so it can be marked or unmarked even when its
    // executable is missing.
    if (!is_app) TRY(resolve_launch_target(request.sources, identity, tool_id));
  }
  auto written = [&]() -> core::Status {
    auto db = TRY(request.sources.navigation.store.lock());
    // Taken after the store lock and held until the lambda returns, so the generation stays
    // guarded from the comparison through to the end of the write. Keep this order of the two
    // locks.
    auto generation_guard = TRY(request.account.generation_lock().lock());
    const auto current = TRY(account::current_account_identity(request.account));
    TRY(navigation::ensure_navigation_identity(identity, current));
    try {
      // A new row starts unselected, because marking a favourite is not an onboarding choice. An
      // existing row keeps its selected value: selected 1, favourite 0 becomes 1 and 1.
      SQLite::Statement insert(**db,
                               "INSERT INTO navigation_preferences(namespace,tool_id,favorite,selected) "
                               "VALUES(?,?,?,0) ON CONFLICT(namespace,tool_id) DO UPDATE SET "
                               "favorite=excluded.favorite");
      insert.bind(1, identity.namespace_name);
      insert.bind(2, tool_id);
      insert.bind(3, favorite ? 1 : 0);
      insert.exec();
    } catch (const std::exception&) {
      return core::fail(std::string(kStorageFailed));
    }
    return core::ok();
  }();
  if (!written) {
    core::log::error()
        .kv("target", "launcher")
        .kv("action", "set_favorite")
        .kv("status", "error")
        .kv("tool_id", tool_id)
        .kv("code", written.error());
    return written;
  }
  core::log::info()
      .kv("target", "launcher")
      .kv("action", "set_favorite")
      .kv("status", "success")
      .kv("tool_id", tool_id)
      .kv("favorite", favorite);
  return core::ok();
}

// Stores one selection and tells the workbench. Only built-in tools and detected browsers can be
// selected; other ids are refused before the store is touched.
core::Status set_tool_selected(const PreferenceRequest& request, const std::string& tool_id, bool selected) {
  const auto identity = TRY(account::current_account_identity(request.account));
  const auto allowed = TRY(onboarding_ids(request.sources.tools));
  if (!allowed.contains(tool_id)) return core::fail(std::string(kToolSelectionNotAllowed));
  {
    auto db = TRY(request.sources.navigation.store.lock());
    TRY(store_tool_selected(**db, identity.namespace_name, tool_id, selected));
  }
  // Namespace and generation are those the write was made under, so a listener can tell whether
  // the event belongs to the account it is showing.
  nlohmann::ordered_json payload;
  payload["toolId"] = tool_id;
  payload["selected"] = selected;
  payload["namespace"] = identity.namespace_name;
  payload["generation"] = identity.generation;
  // The choice is already stored, so a failed notification is logged and the call still succeeds.
  if (auto emitted = request.emit_to_workbench(kSelectionChangedEvent, payload); !emitted)
    core::log::error()
        .kv("target", "launcher")
        .kv("action", "notify_tool_selection")
        .kv("status", "error")
        .kv("tool_id", tool_id)
        .kv("error", emitted.error());
  core::log::info()
      .kv("target", "launcher")
      .kv("action", "set_tool_selected")
      .kv("status", "success")
      .kv("tool_id", tool_id)
      .kv("selected", selected);
  return core::ok();
}

// A guest's state is read from the tool store. A signed-in account counts as onboarded from the
// start, so only its selected tools are looked up.
core::Result<navigation::LauncherOnboardingState> get_launcher_onboarding_state(const PreferenceRequest& request) {
  const auto identity = TRY(account::current_account_identity(request.account));
  if (!identity.signed_in) {
    auto db = TRY(request.sources.tools.connection.lock());
    return navigation::load_launcher_onboarding_state(**db);
  }
  const auto allowed = TRY(onboarding_ids(request.sources.tools));
  auto db = TRY(request.sources.navigation.store.lock());
  navigation::LauncherOnboardingState state;
  state.completed = true;
  // Rows can outlast the tools they name. A selected browser that is no longer detected is left
  // out here, while its row stays in place.
  for (const auto& row : TRY(load_navigation_preferences(**db, identity.namespace_name)))
    if (row.selected && allowed.contains(row.tool_id)) state.selected_tool_ids.push_back(row.tool_id);
  return state;
}

// Checks the whole list before writing, then stores it by account kind. The minimum of three
// distinct tools comes from save_launcher_onboarding and so applies to guests; a signed-in account
// may send fewer, and an empty list deselects all allowed tools.
core::Status complete_launcher_onboarding(const PreferenceRequest& request,
                                          const std::vector<std::string>& tool_ids) {
  const auto identity = TRY(account::current_account_identity(request.account));
  const auto allowed = TRY(onboarding_ids(request.sources.tools));
  for (const auto& id : tool_ids)
    if (!allowed.contains(id)) return core::fail(std::string(desktop_programs::kToolNotFound));
  if (identity.signed_in) {
    auto db = TRY(request.sources.navigation.store.lock());
    // One transaction: a failing row leaves the namespace's earlier choice whole.
    try {
      SQLite::Transaction transaction(**db);
      // A failure returned through TRY leaves the block before commit, and the transaction's
      // destructor then rolls back the rows already written.
      TRY(write_selection(**db, identity.namespace_name, allowed,
                          std::set<std::string>(tool_ids.begin(), tool_ids.end())));
      transaction.commit();
    } catch (const std::exception&) {
      return core::fail(std::string(kStorageFailed));
    }
  } else {
    // The guest's rows are written through the tool store's connection, which lets
    // save_launcher_onboarding cover its three tables with one transaction.
    auto db = TRY(request.sources.tools.connection.lock());
    if (auto saved = save_launcher_onboarding(**db, tool_ids); !saved) {
      core::log::error()
          .kv("target", "launcher")
          .kv("action", "complete_onboarding")
          .kv("status", "error")
          .kv("code", saved.error());
      return saved;
    }
  }
  core::log::info()
      .kv("target", "launcher")
      .kv("action", "complete_onboarding")
      .kv("status", "success")
      .kv("tool_count", tool_ids.size());
  return core::ok();
}

}  // namespace tavolet::tools
