/*
 * Reads and saves the orders in which a user arranged the ids of a category, kept per namespace,
 * kind and category with a revision. Both commands go through enter, which checks the window and
 * the account and takes the locks they hold until they answer. A save is validated, then checked
 * against known ids, the stored revision and the namespace's limits in one transaction. A read
 * applies the same validation to stored rows, so whatever a save lets through must also pass a
 * read.
 */
#include "navigation/manual_orders.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <nlohmann/json.hpp>
#include <set>

#include "account/client_account_state.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop_programs/builtin_tools.h"
#include "navigation/defaults.h"
#include "navigation/identity.h"
#include "navigation/store.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

// A save stores the given revision plus one in a signed 64-bit column, so the given one must stay
// below this.
constexpr std::uint64_t kRevisionBound = 9223372036854775807ULL;  // 2^63 - 1

// The same words are used in the JSON and in the table's kind column, so changing one would orphan
// stored rows.
std::string_view kind_text(ManualOrderKind kind) {
  return kind == ManualOrderKind::app ? "app" : "web";
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F are written in UTF-8 as C2 followed by 80 to 9F. C2 85 is caught, C2 A0 (a
    // no-break space) is not. Those second bytes also occur inside other characters, so they count
    // only after C2.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool is_default_id(std::string_view id) {
  // Eight bytes of prefix and 64 lowercase hexadecimal digits make 72.
  if (id.size() != 72 || !id.starts_with("default:")) return false;
  for (char c : id.substr(8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool id_valid(std::string_view id) {
  if (id.empty() || has_control_character(id)) return false;
  // The limit is in bytes. Only the default form may exceed it, so another id of 72 bytes is
  // refused.
  return id.size() <= 64 || is_default_id(id);
}

core::Error corrupt() {
  return core::Error(std::string(kOrderCorrupt));
}

// The guard, then both locks and the identity once more; the caller keeps the locks to its answer.
struct Entry {
  account::AccountIdentity identity;
  // enter takes the store lock before the generation lock. Members are destroyed in reverse, so
  // the generation lock is released first.
  core::Guarded<std::unique_ptr<SQLite::Database>>::Guard store;
  core::Guarded<account::Unit>::Guard generation;
};

void log_order(core::log::Level level, std::string_view action, std::string_view status,
               std::optional<std::size_t> count = std::nullopt) {
  core::log::Line line(level, kOrderModule);
  line.kv("target", "navigation_order").kv("action", action).kv("status", status);
  if (count) line.kv("count", *count);
}

}  // namespace

// ordered_json keeps the members as inserted here. The commands convert the result to plain json,
// which sorts them by name.
nlohmann::ordered_json manual_order_json(const ManualOrder& order) {
  nlohmann::ordered_json out;
  out["kind"] = kind_text(order.kind);
  out["category"] = order.category;
  out["ids"] = order.ids;
  out["revision"] = order.revision;
  return out;
}

// Checks the shape only; lengths, duplicates and limits are left to validate_manual_order.
core::Result<ManualOrder> manual_order_from_json(const json& value) {
  auto invalid = [] { return core::fail(std::string(kOrderInvalid)); };
  // Four members, with the four names found below, leave no room for an unknown one. The names
  // must be checked before value["kind"] and the rest, since reading an absent key of a const
  // object is undefined.
  if (!value.is_object() || value.size() != 4) return invalid();
  for (const char* key : {"kind", "category", "ids", "revision"})
    if (!value.contains(key)) return invalid();
  ManualOrder order;
  const auto& kind = value["kind"];
  if (kind == "app")
    order.kind = ManualOrderKind::app;
  else if (kind == "web")
    order.kind = ManualOrderKind::web;
  else
    return invalid();
  if (!value["category"].is_string() || !value["ids"].is_array()) return invalid();
  order.category = value["category"].get<std::string>();
  for (const auto& id : value["ids"]) {
    if (!id.is_string()) return invalid();
    order.ids.push_back(id.get<std::string>());
  }
  const auto& revision = value["revision"];
  // Accepts an unsigned number or a signed one that is not negative, so the conversion below
  // cannot wrap. 3.0 and -1 are refused.
  if (!revision.is_number_unsigned() && !(revision.is_number_integer() && revision.get<std::int64_t>() >= 0))
    return invalid();
  order.revision = revision.get<std::uint64_t>();
  return order;
}

// Used both before a save and on each stored row, so tightening a rule here would turn rows
// already stored into damage on the next read.
bool validate_manual_order(const ManualOrder& order) {
  if (order.category.empty() || !core::is_valid_utf8(order.category)) return false;
  if (core::trim_white_space(order.category) != order.category) return false;
  if (core::scalar_count(order.category) > 60 || has_control_character(order.category)) return false;
  // An order without ids is invalid, so saving an empty list cannot be used to clear an order.
  if (order.ids.empty() || order.ids.size() > kMaxOrderIds) return false;
  // The views point into order.ids, which outlives the set.
  std::set<std::string_view> seen;
  for (const auto& id : order.ids) {
    if (!id_valid(id) || !seen.insert(id).second) return false;
  }
  return true;
}

// The text that goes into the ids column. Its size includes brackets, quotes, commas and escapes:
// the ids a and b make ["a","b"], 9 bytes. The byte limit applies to this text.
std::string manual_order_ids_text(const std::vector<std::string>& ids) {
  return json(ids).dump();
}

// One damaged row fails the whole read, and a save too, because save_in reads the orders through
// this function.
core::Result<std::vector<ManualOrder>> read_manual_orders(SQLite::Database& db,
                                                          std::string_view namespace_name) {
  std::vector<ManualOrder> orders;
  std::size_t total = 0;
  try {
    SQLite::Statement query(
        db,
        "SELECT kind,category,ids,revision FROM navigation_manual_orders WHERE namespace=? "
        "ORDER BY kind,category LIMIT 1001");
    query.bind(1, std::string(namespace_name));
    while (query.executeStep()) {
      // A row that arrives when kMaxOrders are already held is reported as damage instead of being
      // dropped. The LIMIT in the query must stay above kMaxOrders for that row to be seen.
      if (orders.size() >= kMaxOrders) return std::unexpected(corrupt());
      const auto kind = query.getColumn(0).getString();
      const auto category = query.getColumn(1).getString();
      const auto ids_text = query.getColumn(2).getString();
      const auto revision = query.getColumn(3).getInt64();
      // Checked before parsing, so an oversized text is not turned into JSON first.
      if (ids_text.size() > kMaxOrderIdsBytes) return std::unexpected(corrupt());
      ManualOrder order;
      if (kind == "app")
        order.kind = ManualOrderKind::app;
      else if (kind == "web")
        order.kind = ManualOrderKind::web;
      else
        return std::unexpected(corrupt());
      // Only white space may follow the array: a trailing comma or a second value is damage.
      json ids = json::parse(ids_text, nullptr, false);
      // With exceptions turned off, a text that does not parse comes back as a discarded value.
      if (ids.is_discarded() || !ids.is_array()) return std::unexpected(corrupt());
      for (const auto& id : ids) {
        if (!id.is_string()) return std::unexpected(corrupt());
        order.ids.push_back(id.get<std::string>());
      }
      // The first save stores 1; save_in uses 0 for an order that does not exist, so a stored 0
      // would be ambiguous.
      if (revision < 1) return std::unexpected(corrupt());
      order.category = category;
      order.revision = static_cast<std::uint64_t>(revision);
      if (!validate_manual_order(order)) return std::unexpected(corrupt());
      // Counted over the namespace, both kinds together, and not per order.
      total += order.ids.size();
      if (total > kMaxNamespaceIds) return std::unexpected(corrupt());
      orders.push_back(std::move(order));
    }
  } catch (const std::exception&) {
    return core::fail(std::string(kNavigationStorageFailed));
  }
  return orders;
}

namespace {

// The guard runs before any lock is taken, and the account may change while this waits for them.
// So the identity is resolved again with both locks held and must equal the first. Code that took
// the two locks in the opposite order could deadlock with this.
core::Result<Entry> enter(const OrdersContext& context, std::uint64_t generation) {
  auto guarded = TRY(navigation_request_guard(context.window_label, context.account, generation));
  auto store = TRY_OR(context.navigation.store.lock(), std::string(kNavigationStorageFailed));
  auto held = TRY_OR(context.account.generation_lock().lock(), "client_account_store_lock_failed");
  auto now = TRY(account::current_account_identity(context.account));
  TRY(ensure_navigation_identity(guarded, now));
  return Entry{std::move(guarded), std::move(store), std::move(held)};
}

// The ids an order of this kind may contain. For web these are the namespace's entries and the
// defaults for the account's origin; for app, the namespace's desktop apps and the built-in tools
// that have a desktop spec. An id of the other kind does not count.
core::Result<std::set<std::string>> known_ids(SQLite::Database& db,
                                              const account::ClientAccountState& account,
                                              std::string_view namespace_name, ManualOrderKind kind) {
  std::set<std::string> known;
  try {
    SQLite::Statement query(db, kind == ManualOrderKind::web
                                    ? "SELECT id FROM navigation_entries WHERE namespace=?"
                                    : "SELECT id FROM navigation_desktop_apps WHERE namespace=?");
    query.bind(1, std::string(namespace_name));
    while (query.executeStep()) known.insert(query.getColumn(0).getString());
  } catch (const std::exception&) {
    return core::fail(std::string(kNavigationStorageFailed));
  }
  if (kind == ManualOrderKind::web) {
    auto defaults = TRY(load_navigation_defaults(db, account.origin_text()));
    for (const auto& record : defaults.records) known.insert(record.entry.id);
  } else {
    for (const auto& tool : desktop_programs::builtin_tools())
      if (tool.desktop_spec() != nullptr) known.insert(std::string(tool.id));
  }
  return known;
}

// Expects an order that save_navigation_order has validated, with a revision below kRevisionBound,
// and the locks from enter. The checks and the write share one transaction.
core::Result<ManualOrder> save_in(SQLite::Database& db, const account::ClientAccountState& account,
                                  std::string_view namespace_name, const ManualOrder& order) {
  std::optional<SQLite::Transaction> transaction;
  try {
    transaction.emplace(db);
  } catch (const std::exception&) {
    return core::fail(std::string(kNavigationStorageFailed));
  }
  // From here an early answer drops the transaction unfinished, which rolls it back.
  const auto known = TRY(known_ids(db, account, namespace_name, order.kind));
  // An id that is no longer known fails the save before revisions are compared; it is not dropped
  // from the order.
  for (const auto& id : order.ids)
    if (!known.contains(id)) return core::fail(std::string(kOrderChanged));
  std::uint64_t stored_revision = 0;
  bool exists = false;
  try {
    SQLite::Statement query(
        db, "SELECT revision FROM navigation_manual_orders WHERE namespace=? AND kind=? AND category=?");
    query.bind(1, std::string(namespace_name));
    query.bind(2, std::string(kind_text(order.kind)));
    query.bind(3, order.category);
    if (query.executeStep()) {
      exists = true;
      stored_revision = static_cast<std::uint64_t>(query.getColumn(0).getInt64());
    }
  } catch (const std::exception&) {
    return core::fail(std::string(kNavigationStorageFailed));
  }
  // No row counts as revision 0, so a first save must send 0 and is stored as 1. A second page
  // that still sends 0 then gets the conflict instead of overwriting it.
  if (stored_revision != order.revision) return core::fail(std::string(kOrderConflict));
  const auto orders = TRY(read_manual_orders(db, namespace_name));
  // The limit on the number of orders concerns new ones only; an existing order can still be
  // replaced when it is reached.
  if (!exists && orders.size() >= kMaxOrders) return core::fail(std::string(kOrderInvalid));
  std::size_t total = order.ids.size();
  // The stored version of this order is left out because the new one replaces it. With orders of
  // 40 and 60 ids, saving 50 in place of the 40 counts 110, not 150.
  for (const auto& other : orders)
    if (other.kind != order.kind || other.category != order.category) total += other.ids.size();
  if (total > kMaxNamespaceIds) return core::fail(std::string(kOrderInvalid));
  ManualOrder stored = order;
  // Cannot overflow, since the caller refuses a revision at the bound.
  stored.revision = order.revision + 1;
  try {
    SQLite::Statement upsert(db,
                             "INSERT INTO navigation_manual_orders(namespace,kind,category,ids,revision) "
                             "VALUES(?,?,?,?,?) ON CONFLICT(namespace,kind,category) DO UPDATE SET "
                             "ids=excluded.ids,revision=excluded.revision");
    upsert.bind(1, std::string(namespace_name));
    upsert.bind(2, std::string(kind_text(order.kind)));
    upsert.bind(3, order.category);
    upsert.bind(4, manual_order_ids_text(order.ids));
    upsert.bind(5, static_cast<std::int64_t>(stored.revision));
    upsert.exec();
    transaction->commit();
  } catch (const std::exception&) {
    return core::fail(std::string(kNavigationStorageFailed));
  }
  return stored;
}

}  // namespace

core::Result<std::vector<ManualOrder>> get_navigation_orders(const OrdersContext& context,
                                                             std::uint64_t generation) {
  auto entry = TRY(enter(context, generation));
  // entry lives to the end of the function, so both locks are held while the rows are read and the
  // account cannot change generation in between.
  auto orders = read_manual_orders(**entry.store, entry.identity.namespace_name);
  log_order(orders ? core::log::Level::debug : core::log::Level::error, "read",
            orders ? "success" : "failed");
  return orders;
}

core::Result<ManualOrder> save_navigation_order(const OrdersContext& context, std::uint64_t generation,
                                                const ManualOrder& order) {
  auto entry = enter(context, generation);
  if (!entry) {
    // The guard's refusals and a broken store lock answer without a line; the rest is logged.
    const auto& code = entry.error().code();
    if (code != kNavigationWindowDenied && code != kNavigationAccountUnverified &&
        code != kNavigationStorageFailed)
      log_order(core::log::Level::error, "save", "failed", order.ids.size());
    return std::unexpected(entry.error());
  }
  // The lambda gathers the refusals and the outcome of the save into one result, so that a single
  // log line below covers them.
  auto saved = [&]() -> core::Result<ManualOrder> {
    // What the ids take when stored is bounded as a read bounds it: an order stored past the bound would make
    // every later read of the namespace fail.
    if (!validate_manual_order(order) || order.revision >= kRevisionBound ||
        manual_order_ids_text(order.ids).size() > kMaxOrderIdsBytes)
      return core::fail(std::string(kOrderInvalid));
    return save_in(**entry->store, context.account, entry->identity.namespace_name, order);
  }();
  log_order(saved ? core::log::Level::info : core::log::Level::error, "save", saved ? "success" : "failed",
            order.ids.size());
  return saved;
}

// If the first command cannot be added, its error is returned and the second is not tried.
core::Status register_manual_order_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  TRY(registry.add(
      "get_navigation_orders",
      [](shell::Caller caller, std::reference_wrapper<shell::AppContext> app,
         std::uint64_t generation) -> core::Result<json> {
        // The guard in enter compares the label again; here it is done early so that another
        // window is refused before any state is looked up.
        if (caller.label != platform::kWorkbenchLabel)
          return core::fail(std::string(kNavigationWindowDenied));
        auto navigation = TRY(app.get().state<NavigationState>("state", "get_navigation_orders"));
        auto account =
            TRY(app.get().state<account::ClientAccountState>("accountState", "get_navigation_orders"));
        auto orders = TRY(get_navigation_orders({*navigation, *account, caller.label}, generation));
        auto list = nlohmann::ordered_json::array();
        for (const auto& order : orders) list.push_back(manual_order_json(order));
        return json(list);
      },
      param::window(), param::app(), param::arg<std::uint64_t>("generation")));
  return registry.add(
      "save_navigation_order",
      [](shell::Caller caller, std::reference_wrapper<shell::AppContext> app, std::uint64_t generation,
         json order) -> core::Result<json> {
        if (caller.label != platform::kWorkbenchLabel)
          return core::fail(std::string(kNavigationWindowDenied));
        auto navigation = TRY(app.get().state<NavigationState>("state", "save_navigation_order"));
        auto account =
            TRY(app.get().state<account::ClientAccountState>("accountState", "save_navigation_order"));
        // An order of the wrong shape is refused here, before a lock is taken and without a line
        // from log_order.
        auto parsed = TRY(manual_order_from_json(order));
        auto saved = TRY(save_navigation_order({*navigation, *account, caller.label}, generation, parsed));
        return json(manual_order_json(saved));
      },
      param::window(), param::app(), param::arg<std::uint64_t>("generation"), param::arg<json>("order"));
}

}  // namespace tavolet::navigation
