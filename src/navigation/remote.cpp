/*
 * Service replies pass through here on their way to the workbench and to the local tables. A page
 * is requested, decoded and accepted while the account is still the one captured at the start;
 * pages are joined into one catalogue, labelled with that identity, and can then replace the
 * namespace's rows in one transaction. The captured identity runs through the whole chain and is
 * compared again after each wait on the service, because the user may sign in or out meanwhile.
 * Service failures become fixed codes with filtered details. The store lock is taken after the
 * last request, so no request runs under it.
 */
#include "navigation/remote.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "account/navigation_channel.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "navigation/entry_rules.h"
#include "navigation/identity.h"
#include "navigation/store.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

// A code from the service is passed on when it stands in this list; otherwise the one chosen from
// the HTTP status stays. A new service code therefore needs an entry here before callers can see
// it.
constexpr std::array<std::string_view, 12> kKeptServiceCodes{
    "navigation_not_found",          "navigation_invalid_url",
    "navigation_rate_limited",       "navigation_own_duplicate",
    "navigation_invalid_entry",      "navigation_not_initialized",
    "navigation_invalid_request",    "navigation_system_duplicate",
    "navigation_operation_reused",   "navigation_revision_conflict",
    "navigation_payload_too_large",  "navigation_system_confirmation_required",
};
// SQLite integers are signed 64-bit while revisions are unsigned here. Anything above
// 9223372036854775807 would turn negative in the cast before binding, so it is refused first.
constexpr std::uint64_t kMaxStoredInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::size_t kMaxDetailUrls = 500;
constexpr std::size_t kMaxExistingNameChars = 80;

// The fallback when the body names no kept code. Statuses without a case of their own, 409 and 500
// among them, count as the service being unavailable.
std::string_view status_code(int status) {
  switch (status) {
    case 401: return "client_account_unauthorized";
    case 404: return "navigation_not_found";
    case 413: return "navigation_payload_too_large";
    case 422: return "navigation_invalid_request";
    case 426: return "client_account_update_required";
    case 429: return "navigation_rate_limited";
    default: return "navigation_unavailable";
  }
}

// The market case breaks out to the final return, so the function yields an endpoint on every path
// while the switch still names each source. The market endpoint is the one that carries the page
// size.
account::NavigationEndpoint page_endpoint(PageSource source, std::uint32_t page) {
  switch (source) {
    case PageSource::account: return account::nav::AccountPage{page};
    case PageSource::initial: return account::nav::InitialPage{page};
    case PageSource::market: break;
  }
  return account::nav::Market{"", "", page, kNavigationPageSize};
}

// Fails when the current identity cannot be read as well as when it no longer matches the captured
// one. Callers pass either error on unchanged.
core::Status same_identity(account::ClientAccountState& account, const account::AccountIdentity& captured) {
  auto now = TRY(account::current_account_identity(account));
  return ensure_navigation_identity(captured, now);
}

std::unexpected<core::Error> code(std::string_view text) {
  return core::fail(std::string(text));
}

}  // namespace

// Builds the error text from a code and a details object holding known, checked members. Example:
// status 409 with code "navigation_revision_conflict" keeps that code, while 409 with an unlisted
// code gives "navigation_unavailable". The body may be null or of another type, hence the type
// test before each lookup.
std::string map_navigation_service_error(int status, const json& body) {
  std::string_view chosen = status_code(status);
  if (body.is_object()) {
    auto it = body.find("code");
    if (it != body.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      for (auto kept : kKeptServiceCodes)
        if (text == kept) chosen = kept;
    }
  }
  json details = json::object();
  const json* from = nullptr;
  if (body.is_object()) {
    auto it = body.find("details");
    if (it != body.end() && it->is_object()) from = &*it;
  }
  if (from != nullptr) {
    if (auto it = from->find("revision"); it != from->end()) {
      // The parser stores non-negative integers as unsigned, but a value built in code may be
      // signed, so both forms are accepted. Negative, fractional and textual revisions are left
      // out of the details.
      if (it->is_number_unsigned()) details["revision"] = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) details["revision"] = it->get<std::int64_t>();
    }
    if (auto it = from->find("existingName"); it != from->end() && it->is_string()) {
      const auto& name = it->get_ref<const std::string&>();
      // Validity is tested before the characters are counted. A name over 80 characters is dropped
      // whole, not cut, and the rest of the details survive.
      if (core::is_valid_utf8(name) && core::scalar_count(name) <= kMaxExistingNameChars)
        details["existingName"] = clean_generated_text(name);
    }
    // A list of more than 500 is dropped as a whole, but within an accepted list a bad element is
    // skipped alone. Three elements of which one is a number leave at most two addresses, and the
    // result may be an empty array.
    if (auto it = from->find("urls"); it != from->end() && it->is_array() && it->size() <= kMaxDetailUrls) {
      json urls = json::array();
      for (const auto& element : *it) {
        if (!element.is_string()) continue;
        if (auto url = normalize_navigation_url(element.get_ref<const std::string&>())) urls.push_back(*url);
      }
      details["urls"] = std::move(urls);
    }
  }
  return NavigationError::service(chosen, details).text();
}

core::Result<NavigationPage> fetch_navigation_page(account::ClientAccountState& account, PageSource source,
                                                   std::uint32_t page, const account::AccountIdentity& identity) {
  auto reply = TRY(account::send_navigation_request(account, identity, page_endpoint(source, page), std::nullopt,
                                                    map_navigation_service_error));
  // The decoder's own error text is replaced by one code, which account_path in the snapshot
  // command compares by its exact text.
  auto decoded = navigation_page_from_json(reply);
  if (!decoded) return code("navigation_response_invalid");
  // The account may have changed while the reply was under way. Without this check a page read for
  // one user could be handed on under another.
  TRY(same_identity(account, identity));
  return std::move(*decoded);
}

// Takes page 1 as the base and appends the following pages until its total is reached. A total of
// 250 gives pages of 100, 100 and 50; a total of 0 skips the loop and returns an empty catalogue.
// A moved catalogue starts the second attempt; every other failure returns at once.
core::Result<NavigationPage> fetch_navigation_pages(account::ClientAccountState& account, PageSource source,
                                                    const account::AccountIdentity& identity) {
  constexpr int kAttempts = 2;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    NavigationPage base = TRY(fetch_navigation_page(account, source, 1, identity));
    // Tested before any further request, so one attempt asks for at most 100 pages of 100 records.
    if (base.total > kMaxNavigationCatalogue) return code("navigation_catalog_too_large");
    if (base.page != 1 || base.page_size != kNavigationPageSize ||
        base.records.size() != std::min<std::uint64_t>(base.total, kNavigationPageSize))
      return code("navigation_response_invalid");

    bool changed = false;
    std::uint32_t next = 2;
    while (base.records.size() < base.total) {
      NavigationPage page = TRY(fetch_navigation_page(account, source, next, identity));
      // This comes before the stricter checks below: a catalogue that changed between two pages
      // may well differ in categories or page length too, and must lead to a restart instead of an
      // incomplete snapshot.
      if (page.revision != base.revision || page.total != base.total) {
        changed = true;
        break;
      }
      const std::uint64_t left = base.total - base.records.size();
      // The page must hold exactly what is still missing, up to 100. As at least one record is
      // missing here, each accepted page moves the loop forward and it ends.
      if (page.page != next || page.page_size != kNavigationPageSize || page.categories != base.categories ||
          page.source != base.source || page.records.size() != std::min<std::uint64_t>(left, kNavigationPageSize))
        return code("navigation_snapshot_incomplete");
      for (auto& record : page.records) base.records.push_back(std::move(record));
      ++next;
    }
    if (!changed) {
      if (base.records.size() != base.total) return code("navigation_snapshot_incomplete");
      // The set holds views into the records' own strings, which works because base.records no
      // longer grows at this point. An id repeated across two pages means that records shifted
      // between the requests, so the total alone proves nothing.
      std::unordered_set<std::string_view> ids;
      ids.reserve(base.records.size());
      for (const auto& record : base.records)
        if (record.entry.id.empty() || !ids.insert(record.entry.id).second)
          return code("navigation_snapshot_incomplete");
      return base;
    }
    core::log::debug(kNavigationRemoteModule)
        .kv("target", "navigation")
        .kv("action", "paginate")
        .kv("status", "revision_changed")
        .kv("attempt", attempt);
  }
  return code("navigation_revision_conflict");
}

core::Result<NavigationSnapshot> fetch_navigation_snapshot(account::ClientAccountState& account,
                                                           PageSource source,
                                                           const account::AccountIdentity& identity) {
  NavigationSnapshot snapshot;
  snapshot.page = TRY(fetch_navigation_pages(account, source, identity));
  snapshot.namespace_name = identity.namespace_name;
  snapshot.generation = identity.generation;
  snapshot.signed_in = identity.signed_in;
  snapshot.user_id = identity.user_id;
  return snapshot;
}

// Everything is validated before the transaction opens, so a refused snapshot never touches the
// tables. The snapshot must carry the target namespace and all its records: a single page of a
// longer catalogue, say 100 of 250, is refused.
core::Status replace_navigation_namespace(SQLite::Database& db, std::string_view namespace_name,
                                          const NavigationSnapshot& snapshot) {
  const auto& page = snapshot.page;
  if (snapshot.namespace_name != namespace_name || page.total != page.records.size())
    return code("navigation_snapshot_incomplete");
  std::unordered_set<std::string_view> ids;
  ids.reserve(page.records.size());
  for (const auto& record : page.records) {
    const auto& entry = record.entry;
    if (entry.id.empty() || entry.id.size() > 64 || !ids.insert(entry.id).second)
      return code("navigation_response_invalid");
    if (snapshot.signed_in && !core::parse_uuid(entry.id)) return code("navigation_response_invalid");
    const NavigationDraft received{entry.name, entry.url, entry.note, entry.cat};
    auto validated = TRY(validate_navigation_draft(received));
    // Validation may return a tidied draft. A record that differs from its tidied form is refused,
    // not stored altered, so the local copy never departs silently from what the service holds.
    if (validated != received) return code("navigation_response_invalid");
    if (record.revision > kMaxStoredInteger) return code("navigation_response_invalid");
  }
  if (page.revision > kMaxStoredInteger) return code("navigation_response_invalid");

  const std::string name(namespace_name);
  try {
    // Leaving the block by an exception before commit rolls everything back, deletions included.
    SQLite::Transaction transaction(db);
    SQLite::Statement clear_entries(db, "DELETE FROM navigation_entries WHERE namespace=?");
    clear_entries.bind(1, name);
    clear_entries.exec();
    SQLite::Statement insert(db,
                             "INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision,position) "
                             "VALUES(?,?,?,?,?,?,?,?)");
    std::int64_t position = 0;
    for (const auto& record : page.records) {
      const auto& entry = record.entry;
      insert.bind(1, name);
      insert.bind(2, entry.id);
      insert.bind(3, entry.name);
      insert.bind(4, entry.url);
      insert.bind(5, entry.note);
      insert.bind(6, entry.cat);
      insert.bind(7, static_cast<std::int64_t>(record.revision));
      // Positions count from 0 in the order received, which keeps the service's order in the
      // table.
      insert.bind(8, position++);
      insert.exec();
      // A statement that has been stepped must be reset before its parameters can be bound again.
      insert.reset();
    }
    SQLite::Statement clear_categories(db, "DELETE FROM navigation_categories WHERE namespace=?");
    clear_categories.bind(1, name);
    clear_categories.exec();
    // A repeated category that the table refuses is skipped without failing the transaction. The
    // position still advances, so the numbers may have gaps while the order holds.
    SQLite::Statement category(db,
                               "INSERT OR IGNORE INTO navigation_categories(namespace,name,position) VALUES(?,?,?)");
    position = 0;
    for (const auto& cat : page.categories) {
      category.bind(1, name);
      category.bind(2, cat);
      category.bind(3, position++);
      category.exec();
      category.reset();
    }
    // A new namespace row starts with migration_completed at 1. For an existing row that column is
    // missing from the update list, so its stored value stays.
    SQLite::Statement state(db,
                            "INSERT INTO navigation_state(namespace,initialized,revision,cleanup_notice,"
                            "migration_completed) VALUES(?,?,?,?,1) ON CONFLICT(namespace) DO UPDATE SET "
                            "initialized=excluded.initialized,revision=excluded.revision,"
                            "cleanup_notice=excluded.cleanup_notice");
    state.bind(1, name);
    state.bind(2, page.initialized ? 1 : 0);
    state.bind(3, static_cast<std::int64_t>(page.revision));
    state.bind(4, page.cleanup_notice ? 1 : 0);
    state.exec();
    transaction.commit();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  core::log::debug(kNavigationStoreModule)
      .kv("target", "navigation")
      .kv("action", "cache_commit")
      .kv("status", "success")
      .kv("count", page.total);
  return core::ok();
}

core::Result<NavigationSnapshot> refresh_cloud_navigation_cache(NavigationState& navigation,
                                                                account::ClientAccountState& account,
                                                                const account::AccountIdentity& identity,
                                                                RefreshMode mode) {
  auto fetched = fetch_navigation_snapshot(account, PageSource::account, identity);
  if (!fetched) {
    // A changed identity keeps its own code even in saved mode, since the caller must tell it from
    // a copy that is merely behind.
    if (mode == RefreshMode::saved && fetched.error().text() != kNavigationIdentityChanged)
      return code("navigation_cloud_saved_sync_failed");
    return std::unexpected(fetched.error());
  }
  TRY(same_identity(account, identity));
  auto guard = TRY(navigation.store.lock());
  auto replaced = replace_navigation_namespace(**guard, identity.namespace_name, *fetched);
  if (!replaced) {
    if (mode == RefreshMode::saved) return code("navigation_cloud_saved_cache_failed");
    return std::unexpected(replaced.error());
  }
  return std::move(*fetched);
}

// Starting from an explicit array makes an empty list come out as [] and not null.
json navigation_strings_to_json(const std::vector<std::string>& texts) {
  json out = json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// The pointer leads into the reply and is valid while that object lives unchanged. The member's
// type is not checked, so it may be something other than an array.
const json* navigation_reply_categories(const json& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("categories");
  return it == reply.end() ? nullptr : &*it;
}

}  // namespace tavolet::navigation
