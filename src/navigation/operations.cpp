/*
 * Carries catalogue changes through the navigation_operations table. A change is recorded,
 * answered from its receipt if it has one, otherwise sent and its reply stored; then the local
 * copy is refreshed. A revision conflict leaves a mark in the same table under an id derived from
 * the rejected one, and resolving follows the same derivation to find the id and revision of the
 * next attempt. The functions given a database handle take no lock themselves;
 * send_navigation_operation calls those it needs under the store's lock.
 */
#include "navigation/operations.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/digest.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"
#include "navigation/identity.h"
#include "navigation/remote.h"
#include "navigation/store.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

std::unexpected<core::Error> code(std::string_view text) {
  return core::fail(std::string(text));
}

// A signed integer is taken too if it is not negative, as JSON built in code may hold one; a
// floating value such as 3.0 gives nothing.
std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// One text column of the operation's row: none without a row or with null.
core::Result<std::optional<json>> load_column(SQLite::Database& db, const char* sql, std::string_view namespace_name,
                                              std::string_view operation_id) {
  std::optional<std::string> text;
  try {
    SQLite::Statement select(db, sql);
    select.bind(1, std::string(namespace_name));
    select.bind(2, std::string(operation_id));
    if (select.executeStep()) {
      auto column = select.getColumn(0);
      if (!column.isNull()) text = column.getString();
    }
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  // A missing row and a null column give the same empty result, but text that does not parse is an
  // error, so a damaged receipt cannot pass for an operation without an answer.
  if (!text) return std::optional<json>();
  auto parsed = core::parse_json(*text, "navigation_operation_corrupt");
  if (!parsed) return code("navigation_operation_corrupt");
  return std::optional<json>(std::move(*parsed));
}

}  // namespace

core::Result<std::string> navigation_json_text(const json& value) {
  return core::write_json(value, "navigation_invalid_entry");
}

// Recording the same id with the same body again succeeds and leaves the row, with its receipt, as
// it was. The bodies are compared by the hash of their text, whose sorted keys make the order of
// members irrelevant.
core::Status record_navigation_operation(SQLite::Database& db, std::string_view namespace_name,
                                         std::string_view operation_id, const json& body) {
  if (!core::parse_uuid(operation_id)) return code("navigation_invalid_operation");
  const auto payload = TRY(navigation_json_text(body));
  // Measured in bytes of the written text: 524,288 still passes.
  if (payload.size() > kMaxOperationPayloadBytes) return code("navigation_payload_too_large");
  const auto hash = core::sha256_hex(payload);
  try {
    SQLite::Statement select(db, "SELECT body_hash FROM navigation_operations WHERE namespace=? AND operation_id=?");
    select.bind(1, std::string(namespace_name));
    select.bind(2, std::string(operation_id));
    if (select.executeStep()) {
      if (select.getColumn(0).getString() == hash) return core::ok();
      return code("navigation_operation_reused");
    }
    // The receipt is not set here; store_navigation_receipt fills it once there is an answer.
    SQLite::Statement insert(
        db, "INSERT INTO navigation_operations(namespace,operation_id,body_hash,payload) VALUES(?,?,?,?)");
    insert.bind(1, std::string(namespace_name));
    insert.bind(2, std::string(operation_id));
    insert.bind(3, hash);
    insert.bind(4, payload);
    insert.exec();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  return core::ok();
}

core::Result<std::optional<json>> load_navigation_receipt(SQLite::Database& db, std::string_view namespace_name,
                                                          std::string_view operation_id) {
  return load_column(db, "SELECT receipt FROM navigation_operations WHERE namespace=? AND operation_id=?",
                     namespace_name, operation_id);
}

core::Result<std::optional<json>> load_navigation_operation_payload(SQLite::Database& db,
                                                                    std::string_view namespace_name,
                                                                    std::string_view operation_id) {
  return load_column(db, "SELECT payload FROM navigation_operations WHERE namespace=? AND operation_id=?",
                     namespace_name, operation_id);
}

core::Status store_navigation_receipt(SQLite::Database& db, std::string_view namespace_name,
                                      std::string_view operation_id, const json& reply) {
  auto text = navigation_json_text(reply);
  // The reply could not be written as text, which is reported as a storage failure and not as an
  // invalid entry of the caller's.
  if (!text) return code(kNavigationStorageFailed);
  try {
    // An id without a row updates nothing and still gives ok, so the operation has to be recorded
    // first.
    SQLite::Statement update(db, "UPDATE navigation_operations SET receipt=? WHERE namespace=? AND operation_id=?");
    update.bind(1, *text);
    update.bind(2, std::string(namespace_name));
    update.bind(3, std::string(operation_id));
    update.exec();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  return core::ok();
}

core::Result<json> send_navigation_operation(NavigationState& navigation, account::ClientAccountState& account,
                                             const account::AccountIdentity& identity,
                                             const account::NavigationEndpoint& endpoint,
                                             std::string_view operation_id, const json& body) {
  const auto route = TRY(account::navigation_api_path(endpoint));
  std::optional<json> receipt;
  {
    auto guard = TRY(navigation.store.lock());
    // The route is recorded with the body, so an id that comes back for another route is refused
    // like one with another body. The "body" level is also where resolve_rebased_operation looks
    // for expectedRevision.
    json recorded = json::object();
    recorded["body"] = body;
    recorded["route"] = route.path;
    // Recorded before sending, and the scope then frees the lock for the time of the request.
    TRY(record_navigation_operation(**guard, identity.namespace_name, operation_id, recorded));
    receipt = TRY(load_navigation_receipt(**guard, identity.namespace_name, operation_id));
  }
  json reply;
  if (receipt) {
    reply = std::move(*receipt);
  } else {
    // A failure here leaves the row without a receipt, so the same id and body can be sent again.
    reply = TRY(account::send_navigation_request(account, identity, endpoint, body, map_navigation_service_error));
    // The account may have changed while the service worked; its reply must not be stored or
    // returned then.
    auto now = TRY(account::current_account_identity(account));
    TRY(ensure_navigation_identity(identity, now));
    auto guard = TRY(navigation.store.lock());
    // The service has already accepted the change at this point, so a code of its own tells this
    // from a change that failed.
    if (!store_navigation_receipt(**guard, identity.namespace_name, operation_id, reply))
      return code("navigation_cloud_saved_cache_failed");
  }
  // An error here comes back although the change is done and receipted. A repeat with the same id
  // is answered from the receipt and tries the refresh again.
  TRY(refresh_cloud_navigation_cache(navigation, account, identity, RefreshMode::saved));
  return reply;
}

// The same parent and name give the same id each time, so a mark or a retry can be found again
// without a stored link.
core::Result<std::string> derive_operation_id(std::string_view parent_id, std::string_view name) {
  auto parent = core::parse_uuid(parent_id);
  if (!parent) return code("navigation_invalid_operation");
  return core::uuid_v5(*parent, name);
}

// False means that the rejection allows no rebase; an error means that the ledger could not be
// read or written. True needs a text such as
// {"code":"navigation_revision_conflict","details":{"revision":12}}, and the mark then holds 12.
core::Result<bool> rebase_rejected_operation(SQLite::Database& db, std::string_view namespace_name,
                                             std::string_view operation_id, std::string_view error_text) {
  auto error = core::parse_json(error_text, "navigation_operation_corrupt");
  if (!error || !error->is_object()) return false;
  auto code_member = error->find("code");
  auto details = error->find("details");
  if (code_member == error->end() || *code_member != "navigation_revision_conflict" || details == error->end() ||
      !details->is_object())
    return false;
  auto revision_member = details->find("revision");
  if (revision_member == details->end()) return false;
  auto revision = non_negative(*revision_member);
  if (!revision) return false;

  // An operation with a receipt was accepted, so a rejection of it contradicts the ledger.
  if (TRY(load_navigation_receipt(db, namespace_name, operation_id))) return code("navigation_operation_corrupt");
  const auto mark = TRY(derive_operation_id(operation_id, kRevisionRejectedName));
  // The first mark stays. Recording another revision under its id would be refused as a reused id.
  if (!TRY(load_navigation_operation_payload(db, namespace_name, mark)))
    TRY(record_navigation_operation(db, namespace_name, mark, json{{"revision", *revision}}));
  core::log::info("navigation::merge")
      .kv("target", "navigation")
      .kv("action", "merge_rebase")
      .kv("status", "retry_available");
  return true;
}

// With base revision 5 and a mark of 8 on the operation, the walk goes on to the derived retry id
// with revision 8. If that id has no mark, it is the one to send.
core::Result<RebasedOperation> resolve_rebased_operation(SQLite::Database& db, std::string_view namespace_name,
                                                         std::string_view operation_id,
                                                         std::uint64_t base_revision) {
  std::string current(operation_id);
  std::uint64_t revision = base_revision;
  for (int rebases = 0;;) {
    const auto mark_id = TRY(derive_operation_id(current, kRevisionRejectedName));
    auto mark = TRY(load_navigation_operation_payload(db, namespace_name, mark_id));
    if (!mark) {
      // An attempt already recorded keeps the revision it was recorded with; another one would
      // change the body, and the ledger would refuse the id.
      auto recorded = TRY(load_navigation_operation_payload(db, namespace_name, current));
      // "/body/expectedRevision", looked up member by member: a recorded body need not be an object.
      if (recorded && recorded->is_object())
        if (auto body = recorded->find("body"); body != recorded->end() && body->is_object())
          if (auto expected = body->find("expectedRevision"); expected != body->end())
            if (auto value = non_negative(*expected)) revision = *value;
      return RebasedOperation{current, revision};
    }
    std::optional<std::uint64_t> marked;
    if (mark->is_object())
      if (auto it = mark->find("revision"); it != mark->end()) marked = non_negative(*it);
    if (!marked) return code("navigation_operation_corrupt");
    // The caller may know a later revision than the mark: mark 8 and base 10 give 10.
    revision = std::max(*marked, base_revision);
    // The 64th mark met ends the walk as a conflict, so at most 63 rebases are followed.
    if (++rebases >= kMaxRebases) return code("navigation_revision_conflict");
    current = TRY(derive_operation_id(current, kRevisionRetryName));
  }
}

core::Result<std::vector<std::vector<NavigationDraft>>> split_navigation_import_batches(
    const std::vector<NavigationDraft>& drafts) {
  if (drafts.size() > kMaxNavigationCatalogue) return code("navigation_catalog_too_large");
  // Starts with one block, so an empty import gives one empty block, not none.
  std::vector<std::vector<NavigationDraft>> blocks(1);
  // Two bytes for the brackets, then each draft's length and one for a comma. Drafts of 100 and
  // 200 bytes come to 304, one more than the array they make.
  std::size_t estimate = 2;
  for (const auto& draft : drafts) {
    auto validated = TRY(validate_navigation_draft(draft));
    const auto text = TRY(navigation_json_text(navigation_draft_to_json(validated)));
    const std::size_t length = text.size();
    auto& block = blocks.back();
    // The test for an empty block lets a draft that is too long alone have its own block without
    // leaving an empty one before it. An estimate of exactly 491,519 still fits, 32,769 below the
    // payload limit.
    if (!block.empty() && (block.size() >= kMaxImportBlockDrafts || estimate + length + 1 > kMaxImportBlockEstimate)) {
      blocks.emplace_back();
      // The new block's two brackets, this draft and its comma.
      estimate = length + 3;
    } else {
      estimate += length + 1;
    }
    // Asks for the last block anew, because emplace_back may have moved the blocks and left the
    // reference above dangling.
    blocks.back().push_back(std::move(validated));
  }
  return blocks;
}

json navigation_draft_to_json(const NavigationDraft& draft) {
  return json{{"name", draft.name}, {"url", draft.url}, {"note", draft.note}, {"cat", draft.cat}};
}

json navigation_drafts_to_json(const std::vector<NavigationDraft>& drafts) {
  // Made an array at once so that no drafts give [] and not null.
  json out = json::array();
  for (const auto& draft : drafts) out.push_back(navigation_draft_to_json(draft));
  return out;
}

}  // namespace tavolet::navigation
