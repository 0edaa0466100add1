/*
 * Brings what a guest set up on this computer into the account that signed in, or records that the
 * guest declined, behind one command that reports the state and one that acts on it. The acting
 * command refreshes the cloud copy, fixes its plan in an opening transaction, sends blocks in
 * order while carrying the newest revision forward, and ends in a closing transaction. The store
 * lock is held for the local steps and released before a block is sent, so identity and guest
 * revision are compared again after such gaps. An operation id is tied to one decision and one
 * guest revision: a finished one answers its stored receipt, an unfinished one runs again on its
 * recorded plan.
 */
#include "navigation/guest_merge.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/client_account_state.h"
#include "account/navigation_channel.h"
#include "core/log.h"
#include "core/uuid.h"
#include "navigation/desktop_apps.h"
#include "navigation/entry_rules.h"
#include "navigation/identity.h"
#include "navigation/local.h"
#include "navigation/operations.h"
#include "navigation/remote.h"
#include "navigation/snapshot_command.h"
#include "navigation/store.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/event_sink.h"

namespace tavolet::navigation {
namespace {

using account::AccountIdentity;
using nlohmann::json;

// Joined with the block's index and the merge's id to derive a block's own id, as in
// "navigation-merge:0". Changing it would give the blocks of an unfinished merge new ids when it
// resumes.
constexpr std::string_view kBlockPrefix = "navigation-merge:";

// The unexpected value converts to a Status as well as to a Result of some type, so functions with
// either return type can use it.
std::unexpected<core::Error> code(std::string_view text) {
  return core::fail(std::string(text));
}

// Negative numbers, fractions and values that are not numbers give nullopt; 3.0 is a float in JSON
// terms and is refused too.
std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The unsigned case has to come first: nlohmann counts unsigned values as integers as well, and
  // one above the int64 range would turn negative in this test.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// For counts that are only reported: a missing or malformed member counts as 0 and does not fail
// the merge. The revision is read more strictly in run_guest_merge.
std::uint64_t count_member(const json& reply, const char* name) {
  if (!reply.is_object()) return 0;
  auto it = reply.find(name);
  return it == reply.end() ? 0 : non_negative(*it).value_or(0);
}

// Compares the identity captured at the start of a request with the current one, so that a
// sign-out or account switch in between ends the work with an error.
core::Status same_identity(account::ClientAccountState& account, const AccountIdentity& captured) {
  auto now = TRY(account::current_account_identity(account));
  return ensure_navigation_identity(captured, now);
}

// Call it with the store lock held. The lock is given up between blocks, so a guest edit can fall
// in between, and the entries already read would then no longer match the revision the user
// decided on.
core::Status guest_unchanged(SQLite::Database& db, std::uint64_t guest_revision) {
  auto guest = TRY(load_navigation_snapshot(db, kGuestNamespace));
  if (guest.page.revision != guest_revision) return code(kGuestChanged);
  return core::ok();
}

// The recorded answer for one namespace and one guest revision. It is written unfinished when a
// merge opens, and close_merge sets completed.
struct Choice {
  std::string operation_id;
  std::string decision;
  bool completed = false;
};

// No row is a success with an empty optional, while a database exception becomes a storage error;
// callers must keep the two apart. The revision is bound as a signed 64-bit value, so it must be
// checked against that range first.
core::Result<std::optional<Choice>> read_choice(SQLite::Database& db, std::string_view namespace_name,
                                                std::uint64_t guest_revision) {
  try {
    SQLite::Statement select(db,
                             "SELECT operation_id,decision,completed FROM navigation_merge_choices WHERE namespace=? "
                             "AND guest_revision=?");
    select.bind(1, std::string(namespace_name));
    select.bind(2, static_cast<std::int64_t>(guest_revision));
    if (!select.executeStep()) return std::optional<Choice>();
    return std::optional<Choice>(
        Choice{select.getColumn(0).getString(), select.getColumn(1).getString(), select.getColumn(2).getInt64() != 0});
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

// ---- The guest's tools ---------------------------------------------------------------------------------
// What a guest set up on the tools page lives in this database only, per namespace: the programs it added,
// and its favourites, recency and chosen tools (its first-run choice among them). A merge copies them into
// the account's namespace here; nothing of it goes to the service and the guest's rows stay as they are.

bool has_table(SQLite::Database& db, const char* table) {
  // Preparing a statement on a table that does not exist throws in SQLiteCpp, so the caller asks
  // here before it reads an optional table.
  SQLite::Statement exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)");
  exists.bind(1, table);
  return exists.executeStep() && exists.getColumn(0).getInt() != 0;
}

struct GuestApp {
  std::string id, name, category, path;
};

// An empty last_launched_at means never launched. Presence is what is tested, so a stored time of
// 0 still counts as a launch.
struct GuestPreference {
  std::string tool_id;
  bool favorite = false;
  std::optional<std::int64_t> last_launched_at;
  bool selected = false;
};

struct GuestTools {
  std::vector<GuestApp> apps;
  std::map<std::string, std::string> site_urls;  // the guest's site id -> its address
  std::vector<GuestPreference> preferences;      // the first-run choice folded in as selection
  std::size_t tool_count = 0;                    // chosen, starred or launched tools that are neither program nor site
};

// Reads programs and sites first, because the last loop needs both sets of ids to tell which
// preferences belong to neither. It lets SQLite exceptions through: both callers run it inside a
// try block that turns them into storage errors.
GuestTools load_guest_tools(SQLite::Database& db) {
  const std::string guest(kGuestNamespace);
  GuestTools out;
  std::set<std::string> apps;
  SQLite::Statement app_rows(db,
                             "SELECT id,name,category,executable_path FROM navigation_desktop_apps WHERE namespace=? "
                             "ORDER BY name,id");
  app_rows.bind(1, guest);
  while (app_rows.executeStep()) {
    out.apps.push_back({app_rows.getColumn(0).getString(), app_rows.getColumn(1).getString(),
                        app_rows.getColumn(2).getString(), app_rows.getColumn(3).getString()});
    apps.insert(out.apps.back().id);
  }
  SQLite::Statement site_rows(db, "SELECT id,url FROM navigation_entries WHERE namespace=?");
  site_rows.bind(1, guest);
  while (site_rows.executeStep()) out.site_urls[site_rows.getColumn(0).getString()] = site_rows.getColumn(1).getString();

  // Keyed by tool id so that the two sources of preferences meet in one row per tool; it also
  // leaves the result sorted by id.
  std::map<std::string, GuestPreference> by_id;
  SQLite::Statement rows(db,
                         "SELECT tool_id,favorite,last_launched_at,selected FROM navigation_preferences WHERE "
                         "namespace=? ORDER BY tool_id");
  rows.bind(1, guest);
  while (rows.executeStep()) {
    GuestPreference row{rows.getColumn(0).getString(), rows.getColumn(1).getInt64() != 0, std::nullopt,
                        rows.getColumn(3).getInt64() != 0};
    if (!rows.getColumn(2).isNull()) row.last_launched_at = rows.getColumn(2).getInt64();
    by_id[row.tool_id] = std::move(row);
  }
  // The launcher's own record of the guest's first-run choice, for a tool the catalogue has no row of. Where
  // it has one, that row is the later word: a tool chosen at first run and hidden since stays hidden.
  if (has_table(db, "tool_preferences")) {
    SQLite::Statement chosen(db, "SELECT tool_id FROM tool_preferences WHERE selected=1");
    while (chosen.executeStep()) {
      const auto id = chosen.getColumn(0).getString();
      by_id.try_emplace(id, GuestPreference{id, false, std::nullopt, true});
    }
  }
  // With one added program, one site and one starred tool that is neither, tool_count ends at 1. A
  // row that is not selected, starred or launched is not counted but still goes into preferences.
  for (auto& [id, row] : by_id) {
    if ((row.selected || row.favorite || row.last_launched_at) && !apps.contains(id) && !out.site_urls.contains(id))
      ++out.tool_count;
    out.preferences.push_back(std::move(row));
  }
  return out;
}

// The account's sites by address, as the blocks left its local copy: a guest's site comes back under the
// id the service gave it, or under the account's own site of that address when the service skipped it.
std::map<std::string, std::string> account_sites_by_url(SQLite::Database& db, const std::string& ns) {
  // When several of the account's sites share an address, the order by id together with
  // try_emplace keeps the lowest id, so the choice is the same on each run.
  std::map<std::string, std::string> out;
  SQLite::Statement sites(db, "SELECT id,url FROM navigation_entries WHERE namespace=? ORDER BY id");
  sites.bind(1, ns);
  while (sites.executeStep()) {
    const auto url = sites.getColumn(1).getString();
    // An address the rule rejects is kept as it is stored. copy_guest_tools builds its lookup key
    // in the same way, and the two must stay alike or equal addresses would miss each other.
    out.try_emplace(normalize_navigation_url(url).value_or(url), sites.getColumn(0).getString());
  }
  return out;
}

// Inside the closing transaction. A program whose path the account already has is not added again: the
// guest's favourite and recency of it go to the account's program of that path. Those of a site go to the
// account's site of the same address; a site the account does not have takes nothing with it.
core::Status copy_guest_tools(SQLite::Database& db, const std::string& ns) {
  // Works in two passes: the programs first, which fills app_ids, then the preferences, whose ids
  // are translated through that map and through the account's sites.
  const auto tools = load_guest_tools(db);
  const auto account_sites = account_sites_by_url(db, ns);
  std::map<std::string, std::string> app_ids;  // the guest's program id -> the account's
  for (const auto& app : tools.apps) {
    // NOCASE folds ASCII letters only: "C:\Tools\A.exe" finds "c:\tools\a.exe", but an accented
    // capital does not match its small letter.
    SQLite::Statement existing(db,
                               "SELECT id FROM navigation_desktop_apps WHERE namespace=? AND executable_path=? "
                               "COLLATE NOCASE");
    existing.bind(1, ns);
    existing.bind(2, app.path);
    if (existing.executeStep()) {
      app_ids[app.id] = existing.getColumn(0).getString();
      continue;
    }
    // Counted again for each program, since the inserts of earlier rounds raise the number. A
    // program left out here gets no entry in app_ids, and its preferences are dropped below.
    SQLite::Statement count(db, "SELECT COUNT(*) FROM navigation_desktop_apps WHERE namespace=?");
    count.bind(1, ns);
    if (!count.executeStep() || count.getColumn(0).getInt64() >= static_cast<std::int64_t>(kMaxDesktopApps))
      continue;  // the account's list is full: the guest keeps this one
    // The copy gets a fresh id instead of the guest's, so the mapping in app_ids is what connects
    // the guest's preferences to it.
    const auto id = "app:" + TRY_OR(core::uuid_v4(), std::string(kNavigationStorageFailed));
    SQLite::Statement insert(db,
                             "INSERT INTO navigation_desktop_apps(namespace,id,name,category,executable_path) "
                             "VALUES(?,?,?,?,?)");
    insert.bind(1, ns);
    insert.bind(2, id);
    insert.bind(3, app.name);
    insert.bind(4, app.category);
    insert.bind(5, app.path);
    insert.exec();
    app_ids[app.id] = id;
  }
  // Needed beside app_ids to tell a program that was left out, whose preference is skipped, from a
  // tool that is no program at all, whose preference keeps its id.
  std::set<std::string> guest_apps;
  for (const auto& app : tools.apps) guest_apps.insert(app.id);
  // Combines and never takes away: a star or selection on either side stays, and the later launch
  // wins, so 100 and 250 give 250. NULL has its own branches because SQLite's max() with several
  // arguments answers NULL as soon as one of them is NULL.
  SQLite::Statement upsert(
      db,
      "INSERT INTO navigation_preferences(namespace,tool_id,favorite,last_launched_at,selected) VALUES(?,?,?,?,?) "
      "ON CONFLICT(namespace,tool_id) DO UPDATE SET favorite=max(favorite,excluded.favorite),"
      "last_launched_at=CASE WHEN excluded.last_launched_at IS NULL THEN last_launched_at WHEN last_launched_at IS "
      "NULL THEN excluded.last_launched_at ELSE max(last_launched_at,excluded.last_launched_at) END,"
      "selected=max(selected,excluded.selected)");
  // An id that is neither a guest program nor a guest site passes through unchanged, as it means
  // the same tool in both namespaces.
  for (const auto& row : tools.preferences) {
    std::string id = row.tool_id;
    if (guest_apps.contains(id)) {
      auto mapped = app_ids.find(id);
      if (mapped == app_ids.end()) continue;
      id = mapped->second;
    } else if (auto site = tools.site_urls.find(id); site != tools.site_urls.end()) {
      auto mapped = account_sites.find(normalize_navigation_url(site->second).value_or(site->second));
      if (mapped == account_sites.end()) continue;
      id = mapped->second;
    }
    upsert.bind(1, ns);
    upsert.bind(2, id);
    upsert.bind(3, row.favorite ? 1 : 0);
    // The empty case must bind NULL explicitly: a reset keeps the earlier bindings, and the row
    // would otherwise take the launch time of the one before.
    if (row.last_launched_at)
      upsert.bind(4, *row.last_launched_at);
    else
      upsert.bind(4);
    upsert.bind(5, row.selected ? 1 : 0);
    upsert.exec();
    // A statement that has been run must be reset before its parameters can be bound again for the
    // next row.
    upsert.reset();
  }
  return core::ok();
}

// What open_merge hands to the sending loop. body is the recorded form, which a resumed merge
// reads back; the other members are read afresh on each run.
struct Plan {
  json body;
  // Whether the guest began a catalogue of sites at all. One that never did is asked about its tools
  // alone, which stay on this computer: the service hears nothing of it, as it did not before.
  bool guest_catalogue = false;
  std::vector<NavigationDraft> guest_entries;
  // Set when this operation already finished; run_guest_merge then answers it and sends nothing.
  std::optional<json> receipt;
};

// The opening transaction: the guest is still at the revision the page saw, the plan is recorded once and
// the choice with it. Answers the guest's entries for the blocks and the receipt of a finished merge.
core::Result<Plan> open_merge(NavigationState& navigation, const AccountIdentity& captured,
                              std::string_view operation_id, std::uint64_t guest_revision, std::string_view decision,
                              const NavigationSnapshot& cloud) {
  // Taken once for the whole function, so the snapshot, the recorded plan and the choice cannot
  // change between the steps.
  auto guard = TRY(navigation.store.lock());
  auto& db = **guard;
  const std::string& ns = captured.namespace_name;
  try {
    SQLite::Transaction transaction(db);
    auto guest = TRY(load_navigation_snapshot(db, kGuestNamespace));
    if (guest.page.revision != guest_revision) return code(kGuestChanged);
    Plan plan;
    // The id has been used before, so it must stand for the same decision and guest revision. A
    // missing key reads as null, which equals neither, and is refused as well.
    if (auto recorded = TRY(load_navigation_operation_payload(db, ns, operation_id))) {
      if (!recorded->is_object() || recorded->value("decision", json()) != decision ||
          recorded->value("guestRevision", json()) != guest_revision)
        return code("navigation_operation_reused");
      // The recorded plan wins over the fresh cloud state. If an earlier run set up an empty
      // account with block 0 and then broke off, cloud now says initialized, but the plan still
      // says false and block 0 takes the same route again.
      plan.body = std::move(*recorded);
    } else {
      plan.body = json{{"decision", decision},
                       {"guestRevision", guest_revision},
                       {"targetInitialized", cloud.page.initialized},
                       {"revision", cloud.page.revision}};
    }
    plan.receipt = TRY(load_navigation_receipt(db, ns, operation_id));
    // A finished operation writes nothing more; without a receipt, the plan and the choice are
    // recorded before anything is sent.
    if (!plan.receipt) {
      TRY(record_navigation_operation(db, ns, operation_id, plan.body));
      SQLite::Statement select(
          db, "SELECT operation_id,decision FROM navigation_merge_choices WHERE namespace=? AND guest_revision=?");
      select.bind(1, ns);
      select.bind(2, static_cast<std::int64_t>(guest_revision));
      // A guest revision belongs to the first operation that claimed it. Another id or another
      // decision is refused, and leaving before the commit rolls back the plan recorded just
      // above.
      if (select.executeStep() &&
          (select.getColumn(0).getString() != operation_id || select.getColumn(1).getString() != decision))
        return code("navigation_operation_reused");
      // On a resumed merge the row is already there and has passed the comparison above, so the
      // insert is ignored and its completed flag is left alone.
      SQLite::Statement insert(db,
                               "INSERT OR IGNORE INTO navigation_merge_choices(namespace,guest_revision,operation_id,"
                               "decision) VALUES(?,?,?,?)");
      insert.bind(1, ns);
      insert.bind(2, static_cast<std::int64_t>(guest_revision));
      insert.bind(3, std::string(operation_id));
      insert.bind(4, std::string(decision));
      insert.exec();
    }
    transaction.commit();
    plan.guest_catalogue = guest.page.initialized || guest.page.total != 0;
    for (const auto& record : guest.page.records)
      plan.guest_entries.push_back({record.entry.name, record.entry.url, record.entry.note, record.entry.cat});
    return plan;
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

// The receipt, and for a merge the guest's tools, in one transaction: a merge resumed after a crash finds
// either both or neither. The tools are written under the catalogue store lock and the account generation
// lock with the identity compared, as every catalogue write is.
core::Status close_merge(NavigationState& navigation, account::ClientAccountState& account,
                         const AccountIdentity& captured, std::string_view operation_id, std::uint64_t guest_revision,
                         std::string_view decision, const json& result) {
  auto guard = TRY(navigation.store.lock());
  auto& db = **guard;
  // Taken after the store lock and held through the commit, so the identity compared on the next
  // line still holds when the rows are written.
  auto generation_guard = TRY(account.generation_lock().lock());
  TRY(same_identity(account, captured));
  try {
    SQLite::Transaction transaction(db);
    // The last block was sent without the store lock, so the guest may have changed since. The
    // error leaves the choice unfinished and copies no tools.
    TRY(guest_unchanged(db, guest_revision));
    TRY(store_navigation_receipt(db, captured.namespace_name, operation_id, result));
    if (decision == "merge") TRY(copy_guest_tools(db, captured.namespace_name));
    // This ends the question for this guest revision only. A later guest change brings a new
    // revision that has no choice row, and the status asks again.
    SQLite::Statement update(db,
                             "UPDATE navigation_merge_choices SET completed=1 WHERE namespace=? AND guest_revision=? "
                             "AND operation_id=?");
    update.bind(1, captured.namespace_name);
    update.bind(2, static_cast<std::int64_t>(guest_revision));
    update.bind(3, std::string(operation_id));
    update.exec();
    transaction.commit();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  return core::ok();
}

// imported and skipped are running totals over the blocks so far, not those of the last block.
// Namespace and generation tell the receiver which identity they belong to.
json progress_payload(const AccountIdentity& captured, std::uint64_t imported, std::uint64_t skipped,
                      std::size_t completed_blocks) {
  return json{{"namespace", captured.namespace_name},
              {"generation", captured.generation},
              {"imported", imported},
              {"skipped", skipped},
              {"completedBlocks", completed_blocks}};
}

}  // namespace

// Reads both snapshots, the choice and the tools under one store lock, so the answer describes a
// single moment.
core::Result<json> get_navigation_merge_status(const EntryContext& context, std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  // For a guest there is no account to merge into, and the reply carries just this one key.
  if (!captured.signed_in) return json{{"required", false}};
  auto guard = TRY(context.navigation.store.lock());
  auto& db = **guard;
  auto guest = TRY(load_navigation_snapshot(db, kGuestNamespace));
  auto target = TRY(load_navigation_snapshot(db, captured.namespace_name));
  // read_choice binds the revision as a signed 64-bit number; a larger one would wrap to a
  // negative value and look up the wrong row.
  if (guest.page.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return code(kNavigationStorageCorrupt);
  auto choice = TRY(read_choice(db, captured.namespace_name, guest.page.revision));
  GuestTools tools;
  try {
    tools = load_guest_tools(db);
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  // Programs or used tools are enough for the question to come up, even when the guest never had a
  // site.
  const bool has_guest =
      guest.page.initialized || guest.page.total != 0 || !tools.apps.empty() || tools.tool_count != 0;
  json status = json::object();
  status["required"] = has_guest && (!choice || !choice->completed);
  status["guestCount"] = guest.page.total;
  status["guestPrograms"] = tools.apps.size();
  status["guestTools"] = tools.tool_count;
  status["guestInitialized"] = guest.page.initialized;
  status["guestRevision"] = guest.page.revision;
  status["targetInitialized"] = target.page.initialized;
  // The id is given only while the merge is unfinished, so that the page can resume it. With a
  // finished "merge", required is false and operationId null, but decision still says "merge".
  status["operationId"] = choice && !choice->completed ? json(choice->operation_id) : json();
  status["decision"] = choice ? json(choice->decision) : json();
  return status;
}

// Can be called again with the same arguments after a failure. Each run starts at block 0 with its
// counts at zero and adds them up anew from the replies.
core::Result<json> run_guest_merge(const EntryContext& context, std::string_view operation_id,
                                   std::uint64_t guest_revision, std::string_view decision,
                                   std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  if (!captured.signed_in || (decision != "merge" && decision != "skip")) return code("navigation_invalid_request");
  if (!core::parse_uuid(operation_id)) return code("navigation_invalid_operation");
  if (guest_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return code("navigation_invalid_request");

  // Must come before open_merge: a new plan records from this copy whether the account already has
  // a catalogue, and the first block is based on its revision.
  auto cloud = TRY(refresh_cloud_navigation_cache(context.navigation, context.account, captured, RefreshMode::ordinary));
  auto plan = TRY(open_merge(context.navigation, captured, operation_id, guest_revision, decision, cloud));
  if (plan.receipt) return std::move(*plan.receipt);

  // The plan may come from the database, so the member is checked for presence and type;
  // get<bool>() on another type would throw.
  const auto target_initialized = plan.body.find("targetInitialized");
  if (target_initialized == plan.body.end() || !target_initialized->is_boolean())
    return code("navigation_operation_corrupt");
  const bool initialized = target_initialized->get<bool>();
  // Starts from the refreshed revision and not from the one in the plan, which may be out of date
  // when a merge is resumed.
  std::uint64_t base_revision = cloud.page.revision;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;

  // "skip" still gets one empty block, so the loop runs once and can set up an account that has no
  // catalogue yet.
  std::vector<std::vector<NavigationDraft>> blocks;
  if (decision == "skip")
    blocks.emplace_back();
  else
    blocks = TRY(split_navigation_import_batches(plan.guest_entries));

  const std::string& ns = captured.namespace_name;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    TRY(same_identity(context.account, captured));
    // The inner scope ends the store lock before the request goes out, so the store is not blocked
    // while the network is waited for.
    RebasedOperation send;
    {
      auto guard = TRY(context.navigation.store.lock());
      TRY(guest_unchanged(**guard, guest_revision));
      // The index alone tells the blocks of one merge apart, so it must mean the same entries on
      // each run; the guest check just above keeps the list they are cut from unchanged.
      const auto block_id = TRY(derive_operation_id(operation_id, std::string(kBlockPrefix) + std::to_string(i)));
      send = TRY(resolve_rebased_operation(**guard, ns, block_id, base_revision));
    }
    json reply;
    // Nothing needs to be sent here: declining leaves an existing catalogue as it is, and a guest
    // without sites has none to offer. The local reply has the shape of a real one, so the
    // counting and progress below need no special case.
    if ((decision == "skip" && initialized) || !plan.guest_catalogue) {
      reply = json{{"imported", 0}, {"skipped", 0}, {"revision", base_revision}};
    } else {
      json body = json::object();
      body["operationId"] = send.operation_id;
      std::optional<account::NavigationEndpoint> endpoint;
      // Only the first block can create the catalogue. With three blocks and a new account, block
      // 0 goes to Initialize and blocks 1 and 2 to Merge; with an existing catalogue all three go
      // to Merge. Declining on a new account sends the mode "seed" without entries.
      if (i == 0 && !initialized) {
        endpoint = account::nav::Initialize{};
        body["mode"] = decision == "skip" ? "seed" : "merge";
        if (decision == "merge") body["entries"] = navigation_drafts_to_json(blocks[i]);
      } else {
        endpoint = account::nav::Merge{};
        body["entries"] = navigation_drafts_to_json(blocks[i]);
        body["expectedRevision"] = send.expected_revision;
      }
      auto sent = send_navigation_operation(context.navigation, context.account, captured, *endpoint,
                                            send.operation_id, body);
      if (!sent) {
        // Passed on unchanged and before the stored operation is touched, since the captured
        // account is no longer the current one.
        if (sent.error().text() == kNavigationIdentityChanged) return std::unexpected(sent.error());
        {
          // The lock has to be taken again because the earlier one ended before the send. If this
          // step itself fails, its error is returned instead of the partial one.
          auto guard = TRY(context.navigation.store.lock());
          TRY(rebase_rejected_operation(**guard, ns, send.operation_id, sent.error().text()));
        }
        core::log::error(kNavigationCommandsModule)
            .kv("target", "navigation")
            .kv("action", "merge")
            .kv("status", "partial")
            .kv("completed_blocks", i);
        // i is the number of blocks finished before this one: a failure at index 2 reports 2, with
        // the counts of blocks 0 and 1.
        return std::unexpected(
            NavigationError::service(kMergePartial,
                                     json{{"completedBlocks", i}, {"imported", imported}, {"skipped", skipped}})
                .error());
      }
      reply = std::move(*sent);
    }
    imported += count_member(reply, "imported");
    skipped += count_member(reply, "skipped");
    // Unlike the counts, a missing or unusable revision stops the merge, as the next block's
    // expected revision is built on it.
    const auto revision = reply.is_object() && reply.contains("revision") ? non_negative(reply["revision"]) : std::nullopt;
    if (!revision) return code("navigation_response_invalid");
    // The revision never moves back. With a base of 12, a reply that carries 9 leaves it at 12.
    base_revision = std::max(base_revision, *revision);
    (void)context.events.emit_checked(kMergeProgressEvent, progress_payload(captured, imported, skipped, i + 1));
  }

  // The same object is stored as the receipt and returned, so repeating a finished operation gives
  // the same answer. reasons is an empty array in both cases.
  json result = json::object();
  result["imported"] = imported;
  result["skipped"] = skipped;
  result["reasons"] = json::array();
  result["revision"] = base_revision;
  // Comes after the last block, so a merge that breaks off earlier has no receipt and stays open.
  // The success log and the change event follow only once this has been committed.
  TRY(close_merge(context.navigation, context.account, captured, operation_id, guest_revision, decision, result));
  core::log::info(kNavigationCommandsModule)
      .kv("target", "navigation")
      .kv("action", "merge")
      .kv("status", "success")
      .kv("count", imported);
  (void)emit_library_changed(context.events, captured);
  return result;
}

// If the first command cannot be registered, its error is returned and the second is not tried.
core::Status register_guest_merge_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  using App = std::reference_wrapper<shell::AppContext>;
  // Being static and constexpr, it can be used inside the handlers below without a capture.
  static constexpr auto find = &find_navigation_command_states;

  TRY(registry.add(
      "get_navigation_merge_status",
      [](shell::Caller caller, App app, std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "get_navigation_merge_status"));
        return get_navigation_merge_status(
            EntryContext{*found.navigation, *found.account, app.get().events(), caller.label}, generation);
      },
      param::window(), param::app(), param::arg<std::uint64_t>("generation")));

  // The parameter descriptions follow the handler's arguments in order and type. The handler owns
  // its strings, so the views passed on to run_guest_merge stay valid for the whole call.
  return registry.add(
      "merge_guest_navigation",
      [](shell::Caller caller, App app, std::string operation_id, std::uint64_t guest_revision, std::string decision,
         std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "merge_guest_navigation"));
        return run_guest_merge(EntryContext{*found.navigation, *found.account, app.get().events(), caller.label},
                               operation_id, guest_revision, decision, generation);
      },
      param::window(), param::app(), param::arg<std::string>("operationId"),
      param::arg<std::uint64_t>("guestRevision"), param::arg<std::string>("decision"),
      param::arg<std::uint64_t>("generation"));
}

}  // namespace tavolet::navigation
