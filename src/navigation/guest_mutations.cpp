/*
 * Applies a guest's changes to the stored catalogue. apply_guest_navigation_mutation opens the
 * transaction and apply_in works inside it: it records the operation, answers from a receipt if
 * there is one, compares revisions, hands the body to the function for the kind, then writes the
 * new revision and the receipt and commits. The functions for the kinds write rows as they go and
 * report through an Outcome, so they rely on the rollback when they fail halfway.
 */
#include "navigation/guest_mutations.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "navigation/entry_rules.h"
#include "navigation/identity.h"
#include "navigation/local.h"
#include "navigation/operations.h"
#include "navigation/store.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

std::unexpected<core::Error> code(std::string_view text) {
  return core::fail(std::string(text));
}

const std::string kGuest(kGuestNamespace);
// The subselect gives one more than the namespace's highest position: 5 after a highest of 4, and
// 0 when there are no rows, where MAX is NULL and COALESCE puts -1. OR IGNORE passes over a row
// that would break a uniqueness constraint.
constexpr const char* kEnsureCategory =
    "INSERT OR IGNORE INTO navigation_categories(namespace,name,position) VALUES(?,?,"
    "(SELECT COALESCE(MAX(position),-1)+1 FROM navigation_categories WHERE namespace=?))";

// Throws what SQLiteCpp throws; the callers turn it into the storage code.
void ensure_category(SQLite::Statement& insert, const std::string& name) {
  insert.bind(1, kGuest);
  insert.bind(2, name);
  insert.bind(3, kGuest);
  insert.exec();
  // SQLite refuses to bind to a statement that has been stepped and not reset, and import_entries
  // uses this one for entry after entry.
  insert.reset();
}

struct Outcome {
  std::int64_t imported = 0;
  json reasons = json::array();
  // What is added to the catalogue's revision: 0 or 1, however many rows changed.
  std::int64_t step = 0;
};

// The non-negative integer as written (a float such as 4.0 is not one).
std::optional<std::uint64_t> exact_revision(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("expectedRevision");
  if (it == body.end()) return std::nullopt;
  // A parsed 7 is held as unsigned, a value built in code from a signed int as signed; both pass.
  // -1, 7.0 and "7" give nullopt, which apply_in treats like a stale revision.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The pointer leads into body and lives no longer than it. A key whose value is null gives a
// pointer to that null, so "entries": null is refused as a non-array, while a missing key means
// nothing to import.
const json* member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// The JSON becomes drafts before the first row is written, but validation runs between the
// inserts. An invalid draft at index 3 can thus fail the call after earlier ones were written, and
// the rollback takes those back.
core::Status import_entries(SQLite::Database& db, const json& body, bool initialized, Outcome& outcome) {
  const json* entries = member(body, "entries");
  std::vector<NavigationDraft> drafts;
  if (entries != nullptr) {
    if (!entries->is_array()) return code("navigation_invalid_entry");
    if (entries->size() > kMaxGuestMutationEntries) return code("navigation_payload_too_large");
    drafts.reserve(entries->size());
    for (const auto& entry : *entries) drafts.push_back(TRY(navigation_draft_from_json(entry, "navigation_invalid_entry")));
  }
  try {
    SQLite::Statement insert(db,
                             "INSERT INTO navigation_entries(namespace,id,name,url,note,cat,position) "
                             "VALUES('guest',?,?,?,?,?,(SELECT COALESCE(MAX(position),-1)+1 FROM "
                             "navigation_entries WHERE namespace='guest'))");
    // The lookup by address, prepared once for the whole call (find_guest_entry_name_by_url's statement).
    SQLite::Statement existing_name(db, "SELECT name FROM navigation_entries WHERE namespace='guest' AND url=?");
    SQLite::Statement category(db, kEnsureCategory);
    for (std::size_t index = 0; index < drafts.size(); ++index) {
      auto draft = TRY(validate_navigation_draft(drafts[index]));
      // The lookup also sees rows inserted earlier in this call, so of the addresses A, B, A in an
      // empty catalogue the third is skipped with index 2 and imported ends at 2.
      existing_name.bind(1, draft.url);
      std::optional<std::string> existing;
      if (existing_name.executeStep()) {
        auto column = existing_name.getColumn(0);
        if (!column.isText()) return code(kNavigationStorageFailed);
        existing = column.getString();
      }
      existing_name.reset();
      if (existing) {
        outcome.reasons.push_back(
            json{{"index", index}, {"code", "navigation_own_duplicate"}, {"existingName", *existing}});
        continue;
      }
      const auto id = TRY_OR(core::uuid_v4(), "navigation_storage_failed");
      insert.bind(1, id);
      insert.bind(2, draft.name);
      insert.bind(3, draft.url);
      insert.bind(4, draft.note);
      insert.bind(5, draft.cat);
      insert.exec();
      insert.reset();
      // Reached only after an insert, so a skipped duplicate does not bring in its category.
      ensure_category(category, draft.cat);
      ++outcome.imported;
    }
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  // An import that skipped everything leaves the revision alone, but the first filling counts as a
  // change even with no entries.
  outcome.step = (outcome.imported > 0 || !initialized) ? 1 : 0;
  return core::ok();
}

// On an initialized catalogue this succeeds without reading the body, and the answer carries the
// current revision with nothing imported. Otherwise the listed categories are written before the
// entries, so they take the first positions in their given order.
core::Status initialize(SQLite::Database& db, const json& body, bool initialized, Outcome& outcome) {
  if (initialized) return core::ok();
  if (const json* categories = member(body, "categories")) {
    if (!categories->is_array()) return code("navigation_invalid_entry");
    for (const auto& name : *categories)
      if (!name.is_string()) return code("navigation_invalid_entry");
    if (categories->size() > kMaxGuestMutationCategories) return code("navigation_payload_too_large");
    for (const auto& value : *categories) {
      const auto& name = value.get_ref<const std::string&>();
      // A name must already be in canonical form; it is refused rather than rewritten. The UTF-8
      // check stands first so that characters are counted only in valid text.
      if (!core::is_valid_utf8(name) || core::scalar_count(name) > kMaxCategoryChars ||
          canonical_navigation_category(name) != name)
        return code("navigation_invalid_entry");
      TRY(ensure_guest_navigation_category(db, name));
    }
  }
  return import_entries(db, body, initialized, outcome);
}

core::Result<std::string> entry_id(const json& body) {
  const json* id = member(body, "entryId");
  if (id == nullptr || !id->is_string()) return code("navigation_invalid_id");
  return id->get<std::string>();
}

core::Status update(SQLite::Database& db, const json& body, Outcome& outcome) {
  const auto id = TRY(entry_id(body));
  const json* draft_value = member(body, "draft");
  if (draft_value == nullptr) return code("navigation_invalid_entry");
  auto draft = TRY(navigation_draft_from_json(*draft_value, "navigation_invalid_entry"));
  draft = TRY(validate_navigation_draft(draft));
  // An import skips an address already in use; an edit fails on it, with the other entry's name in
  // the details.
  if (auto other = TRY(find_other_guest_entry_name_by_url(db, draft.url, id)))
    return core::fail(NavigationError::service("navigation_own_duplicate", json{{"existingName", *other}}).text());
  try {
    SQLite::Statement change(db,
                             "UPDATE navigation_entries SET name=?,url=?,note=?,cat=?,revision=revision+1 "
                             "WHERE namespace='guest' AND id=?");
    change.bind(1, draft.name);
    change.bind(2, draft.url);
    change.bind(3, draft.note);
    change.bind(4, draft.cat);
    change.bind(5, id);
    // SQLite counts a matched row as changed even if the new values equal the old, so 0 means that
    // no guest entry has this id.
    if (change.exec() == 0) return code("navigation_not_found");
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  TRY(ensure_guest_navigation_category(db, draft.cat));
  outcome.step = 1;
  return core::ok();
}

core::Status remove(SQLite::Database& db, const json& body, Outcome& outcome) {
  const auto id = TRY(entry_id(body));
  try {
    SQLite::Statement drop(db, "DELETE FROM navigation_entries WHERE namespace='guest' AND id=?");
    drop.bind(1, id);
    if (drop.exec() == 0) return code("navigation_not_found");
    // The guest's preferences for the entry go with it. There may be none, so the number of
    // deleted rows is not checked.
    SQLite::Statement preferences(db, "DELETE FROM navigation_preferences WHERE namespace='guest' AND tool_id=?");
    preferences.bind(1, id);
    preferences.exec();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  outcome.step = 1;
  return core::ok();
}

core::Result<json> apply_in(SQLite::Database& db, SQLite::Transaction& transaction, std::string_view operation_id,
                            std::string_view kind, const json& body) {
  json payload = json::object();
  payload["kind"] = std::string(kind);
  payload["body"] = body;
  TRY(record_navigation_operation(db, kGuest, operation_id, payload));
  // The receipt must be looked for before the revisions are compared: a repeated call still
  // carries the old number, say 4 where its first run made it 5, and would end in a conflict.
  // Returning here leaves the transaction uncommitted.
  if (auto receipt = TRY(load_navigation_receipt(db, kGuest, operation_id))) return std::move(*receipt);

  const auto snapshot = TRY(load_navigation_snapshot(db, kGuest));
  const std::uint64_t revision = snapshot.page.revision;
  if (kind != "initialize") {
    auto expected = exact_revision(body);
    // A missing or malformed expectedRevision is answered like an outdated one, with the current
    // revision in the details. "initialize" is exempt from the comparison.
    if (!expected || *expected != revision)
      return core::fail(NavigationError::service("navigation_revision_conflict", json{{"revision", revision}}).text());
  }
  Outcome outcome;
  if (kind == "initialize") TRY(initialize(db, body, snapshot.page.initialized, outcome));
  else if (kind == "import") TRY(import_entries(db, body, snapshot.page.initialized, outcome));
  else if (kind == "update") TRY(update(db, body, outcome));
  else if (kind == "delete") TRY(remove(db, body, outcome));
  else return code("navigation_invalid_request");

  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The column holds a signed 64-bit integer. At its maximum, 9223372036854775807, a step of 1 is
  // refused and a step of 0 still passes; subtracting on the right keeps the comparison itself
  // from overflowing.
  if (revision > kMax - static_cast<std::uint64_t>(outcome.step)) return code(kNavigationStorageCorrupt);
  const std::uint64_t next = revision + static_cast<std::uint64_t>(outcome.step);
  json result = json::object();
  result["imported"] = outcome.imported;
  // The size has to be read before the next line moves the array away.
  result["skipped"] = outcome.reasons.size();
  result["reasons"] = std::move(outcome.reasons);
  result["revision"] = next;
  try {
    // Written for each kind, so an import or an edit marks the catalogue as initialized too.
    SQLite::Statement state(db, "UPDATE navigation_state SET revision=?,initialized=1 WHERE namespace='guest'");
    state.bind(1, static_cast<std::int64_t>(next));
    state.exec();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  // Stored in the same transaction as the change, so neither can be kept without the other.
  TRY(store_navigation_receipt(db, kGuest, operation_id, result));
  try {
    transaction.commit();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  core::log::info(kNavigationLocalModule)
      .kv("target", "navigation")
      .kv("action", "local_mutation")
      .kv("status", "success")
      .kv("kind", kind)
      .kv("count", outcome.imported);
  return result;
}

}  // namespace

// The transaction is held out here so that it outlives apply_in. Exceptions that the steps do not
// catch themselves become a storage error here.
core::Result<json> apply_guest_navigation_mutation(SQLite::Database& db, std::string_view operation_id,
                                                   std::string_view kind, const json& body) {
  std::optional<SQLite::Transaction> transaction;
  try {
    transaction.emplace(db);
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  // Anything but a commit leaves the transaction to roll back when it goes.
  try {
    return apply_in(db, *transaction, operation_id, kind, body);
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

// Prepares a statement for the one call; on a connection with an open transaction the row belongs
// to that transaction.
core::Status ensure_guest_navigation_category(SQLite::Database& db, std::string_view name) {
  try {
    SQLite::Statement insert(db, kEnsureCategory);
    ensure_category(insert, std::string(name));
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  return core::ok();
}

bool contains_navigation_category(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::any_of(names, [&](const std::string& each) { return each == name; });
}

}  // namespace tavolet::navigation
