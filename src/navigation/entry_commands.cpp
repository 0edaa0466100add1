/*
 * Serves the workbench's commands on navigation entries and categories. Each operation first
 * passes the request guard, which yields the identity it works for, and then splits: a signed-in
 * account goes through the service, a guest through the local database. Requests that wait on the
 * network are followed by another identity check or a cache refresh for the captured identity,
 * before their result is used. Successful changes to the library end in one event to the windows.
 * The registration at the end finds the shared states, parses the arguments and hands over to
 * these operations.
 */
#include "navigation/entry_commands.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <limits>

#include "account/client_account_state.h"
#include "account/navigation_channel.h"
#include "core/text.h"
#include "navigation/guest_mutations.h"
#include "navigation/identity.h"
#include "navigation/local.h"
#include "navigation/market.h"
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

// Meant for the moment after a network wait, during which the user may have signed in, signed out
// or switched. The captured identity is compared with the present one, and a difference fails the
// operation.
core::Status same_identity(account::ClientAccountState& account, const AccountIdentity& captured) {
  auto now = TRY(account::current_account_identity(account));
  return ensure_navigation_identity(captured, now);
}

// Holds the store lock for the whole mutation, so callers must not hold it themselves when they
// come here.
core::Result<json> guest_change(NavigationState& navigation, std::string_view operation_id, std::string_view kind,
                                const json& body) {
  auto guard = TRY(navigation.store.lock());
  return apply_guest_navigation_mutation(**guard, operation_id, kind, body);
}

// The frame's last step: a success is announced (its failure ignored), then answered.
core::Result<json> announced(const EntryContext& context, const AccountIdentity& captured,
                             core::Result<json> answer) {
  // By now the change is made, so a failed event must not turn it into an error that invites a
  // repeat. The event carries the captured identity, the one the change belongs to.
  if (answer) (void)emit_library_changed(context.events, captured);
  return answer;
}

// Exactly one of the two bodies is used, chosen by signed_in. Callers that have already handled
// the guest case pass an empty kind and a null body for it. The operation id goes along separately
// in both branches, even where the account body holds it too.
core::Result<json> change(const EntryContext& context, const AccountIdentity& captured,
                          const account::NavigationEndpoint& endpoint, std::string_view operation_id,
                          const json& account_body, std::string_view guest_kind, const json& guest_body) {
  if (captured.signed_in)
    return announced(context, captured,
                     send_navigation_operation(context.navigation, context.account, captured, endpoint,
                                               operation_id, account_body));
  return announced(context, captured, guest_change(context.navigation, operation_id, guest_kind, guest_body));
}

// The lock ends with this function. Callers work on the returned snapshot and may go to the
// network without blocking the store.
core::Result<NavigationSnapshot> read_guest(NavigationState& navigation) {
  auto guard = TRY(navigation.store.lock());
  return load_navigation_snapshot(**guard, kGuestNamespace);
}

// Check, insert and new revision form one transaction under one store lock. Every early return,
// through TRY or core::fail, destroys the transaction before its commit, which rolls back what was
// written so far.
core::Result<json> create_guest_category(NavigationState& navigation, const std::string& name,
                                         std::uint64_t expected_revision) {
  auto guard = TRY(navigation.store.lock());
  auto& db = **guard;
  try {
    SQLite::Transaction transaction(db);
    auto snapshot = TRY(load_navigation_snapshot(db, kGuestNamespace));
    std::uint64_t revision = snapshot.page.revision;
    // An existing name is a success whatever revision the caller expected: the present revision is
    // kept and answered, so repeating a creation changes nothing.
    if (!contains_navigation_category(snapshot.page.categories, name)) {
      // With revision 7 stored, an expected 7 creates the category and moves to 8, while an
      // expected 6 is a conflict and writes nothing.
      if (expected_revision != snapshot.page.revision) return core::fail("navigation_revision_conflict");
      TRY(ensure_guest_navigation_category(db, name));
      // SQLite integers are signed 64-bit. The largest value itself is refused too, because adding
      // one would no longer fit; the category inserted just above is then rolled back.
      if (expected_revision >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return core::fail(std::string(kNavigationStorageCorrupt));
      revision = expected_revision + 1;
    }
    SQLite::Statement update(db, "UPDATE navigation_state SET revision=? WHERE namespace='guest'");
    update.bind(1, static_cast<std::int64_t>(revision));
    update.exec();
    // Read again inside the transaction, so the answer lists the categories as stored, the new one
    // included. If this read fails, nothing is committed.
    auto stored = TRY(load_navigation_snapshot(db, kGuestNamespace));
    transaction.commit();
    json answer = json::object();
    answer["categories"] = navigation_strings_to_json(stored.page.categories);
    answer["revision"] = revision;
    return answer;
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

}  // namespace

// The payload is the identity alone, not the change; a window that wants the new content has to
// read it.
core::Status emit_library_changed(shell::EventSink& events, const AccountIdentity& identity) {
  return events.emit_checked(kLibraryChangedEvent, json(account::account_identity_json(identity)));
}

// For an account the service does the seeding. For a guest the initial page is fetched and written
// locally, unless the local page is initialized already, in which case neither a request nor an
// event is made.
core::Result<json> initialize_navigation(const EntryContext& context, std::string_view operation_id,
                                         std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  if (captured.signed_in) {
    json body = json::object();
    body["operationId"] = operation_id;
    body["mode"] = "seed";
    return change(context, captured, account::nav::Initialize{}, operation_id, body, "", json());
  }
  auto local = TRY(read_guest(context.navigation));
  if (local.page.initialized) {
    // Zero counts and the present revision tell the caller that nothing was imported. It is
    // returned directly rather than through announced, since no window has anything to reload.
    json answer = json::object();
    answer["imported"] = 0;
    answer["reasons"] = json::array();
    answer["revision"] = local.page.revision;
    answer["skipped"] = 0;
    return answer;
  }
  auto fetched = TRY(fetch_navigation_snapshot(context.account, PageSource::initial, captured));
  // Must stand before the write below: a page fetched for the guest is not to be stored once
  // somebody has signed in.
  TRY(same_identity(context.account, captured));
  std::vector<NavigationDraft> drafts;
  // Only name, address, note and category are carried over; whatever else the fetched records hold
  // stays behind.
  for (const auto& record : fetched.page.records)
    drafts.push_back({record.entry.name, record.entry.url, record.entry.note, record.entry.cat});
  json body = json::object();
  body["entries"] = navigation_drafts_to_json(drafts);
  body["categories"] = navigation_strings_to_json(fetched.page.categories);
  return announced(context, captured, guest_change(context.navigation, operation_id, "initialize", body));
}

// An account sends just the entry's id. A guest needs the entry's content, which comes from the
// market entries held in memory, so an id that is not among them fails with navigation_not_found
// even if the market has it.
core::Result<json> add_market_navigation(const EntryContext& context, std::string_view entry_id,
                                         std::string_view operation_id, std::uint64_t expected_revision,
                                         std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  if (captured.signed_in) {
    json body = json::object();
    body["entryId"] = entry_id;
    body["operationId"] = operation_id;
    body["expectedRevision"] = expected_revision;
    return change(context, captured, account::nav::MarketAdd{}, operation_id, body, "", json());
  }
  NavigationDraft draft;
  {
    // The draft is copied out in this block, so the market lock is released before guest_change
    // takes the store lock.
    auto guard = TRY(context.navigation.market_entries.lock());
    auto it = guard->find(std::string(entry_id));
    if (it == guard->end()) return core::fail("navigation_not_found");
    draft = {it->second->name, it->second->url, it->second->note, it->second->cat};
  }
  json body = json::object();
  body["expectedRevision"] = expected_revision;
  // A market entry is stored as an import of one entry, which lets it share the guest import path.
  body["entries"] = json::array({navigation_draft_to_json(draft)});
  return announced(context, captured, guest_change(context.navigation, operation_id, "import", body));
}

core::Result<json> update_navigation_entry(const EntryContext& context, std::string_view entry_id,
                                           const NavigationDraft& draft, std::string_view operation_id,
                                           std::uint64_t expected_revision, std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  // Validated before the split, so account and guest accept the same drafts, and both bodies carry
  // the validated form instead of the caller's.
  const auto valid = TRY(validate_navigation_draft(draft));
  json account_body = json::object();
  account_body["draft"] = navigation_draft_to_json(valid);
  account_body["operationId"] = operation_id;
  account_body["expectedRevision"] = expected_revision;
  json guest_body = json::object();
  guest_body["entryId"] = entry_id;
  guest_body["draft"] = navigation_draft_to_json(valid);
  guest_body["expectedRevision"] = expected_revision;
  // The account's entry id travels in the endpoint, the guest's in the body, which is why two
  // bodies are built.
  return change(context, captured, account::nav::UpdateEntry{std::string(entry_id)}, operation_id, account_body,
                "update", guest_body);
}

// Splits like update_navigation_entry, with no draft to validate. The expected revision goes along
// in both bodies, so a deletion is also tied to the state the caller saw.
core::Result<json> delete_navigation_entry(const EntryContext& context, std::string_view entry_id,
                                           std::string_view operation_id, std::uint64_t expected_revision,
                                           std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  json account_body = json::object();
  account_body["operationId"] = operation_id;
  account_body["expectedRevision"] = expected_revision;
  json guest_body = json::object();
  guest_body["entryId"] = entry_id;
  guest_body["expectedRevision"] = expected_revision;
  return change(context, captured, account::nav::DeleteEntry{std::string(entry_id)}, operation_id, account_body,
                "delete", guest_body);
}

// For an account the service is told first and the local notice is cleared last. If the request or
// the identity check fails, the notice stays and the acknowledgement can be sent again. A guest
// has only the local step.
core::Status ack_navigation_cleanup(const EntryContext& context, std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  if (captured.signed_in) {
    TRY(account::send_navigation_request(context.account, captured, account::nav::CleanupAck{}, json::object(),
                                         map_navigation_service_error));
    TRY(same_identity(context.account, captured));
  }
  auto guard = TRY(context.navigation.store.lock());
  try {
    // Clearing a notice that is already clear, or a namespace without a row, succeeds as well. No
    // event is sent.
    SQLite::Statement update(**guard, "UPDATE navigation_state SET cleanup_notice=0 WHERE namespace=?");
    update.bind(1, captured.namespace_name);
    update.exec();
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
  return core::ok();
}

// Guests ask the service too, so there is no split here. The list is bounded before any address is
// normalised, and a single address that cannot be normalised fails the whole call before a request
// is made. Nothing is stored, hence no event.
core::Result<json> check_navigation_urls(const EntryContext& context, const std::vector<std::string>& urls,
                                         std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  if (urls.size() > kMaxCheckedUrls) return core::fail("navigation_payload_too_large");
  std::vector<std::string> normalised;
  normalised.reserve(urls.size());
  for (const auto& url : urls) normalised.push_back(TRY(normalize_navigation_url(url)));
  json body = json::object();
  body["urls"] = navigation_strings_to_json(normalised);
  auto reply = TRY(account::send_navigation_request(context.account, captured, account::nav::CheckUrls{}, body,
                                                    map_navigation_service_error));
  TRY(same_identity(context.account, captured));
  return reply;
}

// Keeps the order of the duplicates and passes over items without a text address. Addresses are
// compared exactly, so the confirmed ones must be normalised first. With duplicates A and B and
// only B confirmed, the result is A.
std::vector<std::string> unconfirmed_system_urls(const json& duplicates, const std::vector<std::string>& confirmed) {
  std::vector<std::string> out;
  if (!duplicates.is_array()) return out;
  for (const auto& item : duplicates) {
    if (!item.is_object()) continue;
    auto url = item.find("url");
    if (url == item.end() || !url->is_string()) continue;
    const auto& text = url->get_ref<const std::string&>();
    if (std::find(confirmed.begin(), confirmed.end(), text) == confirmed.end()) out.push_back(text);
  }
  return out;
}

// An account sends everything in one operation. A guest goes through four steps: record the
// operation, look for a receipt, ask the service about duplicates, and write only when each
// reported address is confirmed.
core::Result<json> import_navigation_entries(const EntryContext& context, const std::vector<NavigationDraft>& entries,
                                             const std::vector<std::string>& confirmed_system_urls,
                                             std::string_view operation_id, std::uint64_t expected_revision,
                                             std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  // Both lists are bounded before their items are validated, so an oversized request is refused
  // without working through it.
  if (entries.size() > kMaxGuestMutationEntries || confirmed_system_urls.size() > kMaxCheckedUrls)
    return core::fail("navigation_payload_too_large");
  std::vector<NavigationDraft> valid;
  valid.reserve(entries.size());
  // One invalid draft refuses the whole import; at this point nothing has been recorded or sent.
  for (const auto& draft : entries) valid.push_back(TRY(validate_navigation_draft(draft)));
  std::vector<std::string> confirmed;
  confirmed.reserve(confirmed_system_urls.size());
  for (const auto& url : confirmed_system_urls) confirmed.push_back(TRY(normalize_navigation_url(url)));

  // The guest path records this body and later applies the very same one. The operation id is
  // added for the account only, since guest calls take it as an argument of its own.
  json body = json::object();
  body["entries"] = navigation_drafts_to_json(valid);
  body["confirmedSystemUrls"] = navigation_strings_to_json(confirmed);
  body["expectedRevision"] = expected_revision;
  if (captured.signed_in) {
    body["operationId"] = operation_id;
    // No separate duplicate check is sent for an account; the confirmed addresses travel with the
    // operation.
    return announced(context, captured,
                     send_navigation_operation(context.navigation, context.account, captured,
                                               account::nav::Import{}, operation_id, body));
  }
  {
    // The block ends the store lock before the request below, so a slow network does not block the
    // store, and before guest_change locks it again.
    auto guard = TRY(context.navigation.store.lock());
    json recorded = json::object();
    recorded["kind"] = "import";
    recorded["body"] = body;
    // Recorded ahead of the receipt lookup, so a failure to record ends the import before an older
    // answer could be returned.
    TRY(record_navigation_operation(**guard, kGuestNamespace, operation_id, recorded));
    // A completed import is answered from its receipt: no check, no event.
    if (auto receipt = TRY(load_navigation_receipt(**guard, kGuestNamespace, operation_id))) return std::move(*receipt);
  }
  std::vector<std::string> urls;
  urls.reserve(valid.size());
  for (const auto& draft : valid) urls.push_back(draft.url);
  json check = json::object();
  check["urls"] = navigation_strings_to_json(urls);
  auto reply = TRY(account::send_navigation_request(context.account, captured, account::nav::CheckUrls{}, check,
                                                    map_navigation_service_error));
  // Comes before the reply is read: an answer obtained under a former identity must not decide
  // what is written now.
  TRY(same_identity(context.account, captured));
  // This strictness matters, because unconfirmed_system_urls takes anything but an array for no
  // duplicates, and a malformed reply would let the import pass unconfirmed.
  if (!reply.is_object() || !reply.contains("duplicates") || !reply["duplicates"].is_array())
    return core::fail("navigation_response_invalid");
  // The error lists just the addresses still open, so the caller can ask the user about them and
  // send them as confirmed in the next call. Nothing has been imported by then.
  if (auto pending = unconfirmed_system_urls(reply["duplicates"], confirmed); !pending.empty()) {
    json details = json::object();
    details["urls"] = navigation_strings_to_json(pending);
    return std::unexpected(NavigationError::service("navigation_system_confirmation_required", details).error());
  }
  return announced(context, captured, guest_change(context.navigation, operation_id, "import", body));
}

// An account gets the service's reply unchanged. A guest gets the public categories joined with
// those in the local database.
core::Result<json> get_navigation_categories(const EntryContext& context, std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  const account::NavigationEndpoint endpoint =
      captured.signed_in ? account::NavigationEndpoint(account::nav::AccountCategories{})
                         : account::NavigationEndpoint(account::nav::PublicCategories{});
  auto reply = TRY(account::send_navigation_request(context.account, captured, endpoint, std::nullopt,
                                                    map_navigation_service_error));
  TRY(same_identity(context.account, captured));
  if (captured.signed_in) return reply;
  auto local = TRY(read_guest(context.navigation));
  // Checked before reply["categories"] is iterated and replaced; a reply of another shape is an
  // error, not an empty list.
  if (!reply.is_object() || !reply.contains("categories") || !reply["categories"].is_array())
    return core::fail("navigation_response_invalid");
  // Local categories lead and keep their order, and the service's follow where they are not there
  // yet. Local A, B and public B, C give A, B, C.
  json merged = navigation_strings_to_json(local.page.categories);
  for (const auto& item : reply["categories"])
    if (std::find(merged.begin(), merged.end(), item) == merged.end()) merged.push_back(item);
  // Only this member is replaced; other members of the reply reach the caller as they came.
  reply["categories"] = std::move(merged);
  return reply;
}

core::Result<json> create_navigation_category(const EntryContext& context, std::string_view name,
                                              std::uint64_t expected_revision, std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  const auto canonical = canonical_navigation_category(name);
  // The length is that of the canonical form, the one that gets stored or sent, and is counted in
  // characters by core::scalar_count.
  if (core::scalar_count(canonical) > kMaxCategoryChars) return core::fail(std::string(kNavigationFieldTooLong));
  if (captured.signed_in) {
    json body = json::object();
    body["name"] = canonical;
    body["expectedRevision"] = expected_revision;
    auto reply = TRY(account::send_navigation_request(context.account, captured, account::nav::CreateCategory{},
                                                      body, map_navigation_service_error));
    // Refreshed before the event goes out, so that a window which reloads on it finds the cache
    // already renewed.
    TRY(refresh_cloud_navigation_cache(context.navigation, context.account, captured, RefreshMode::saved));
    return announced(context, captured, std::move(reply));
  }
  return announced(context, captured, create_guest_category(context.navigation, canonical, expected_revision));
}

// The window is checked first, so another window learns nothing about the states. On success both
// pointers are non-null, which the commands below rely on when they dereference them. A lack of
// either state is reported under the same name.
core::Result<NavigationCommandStates> find_navigation_command_states(const shell::Caller& caller,
                                                                     shell::AppContext& app,
                                                                     std::string_view command) {
  if (caller.label != platform::kWorkbenchLabel) return core::fail(std::string(kNavigationWindowDenied));
  NavigationCommandStates found{app.find<NavigationState>(), app.find<account::ClientAccountState>()};
  if (!found.navigation || !found.account) return core::fail(shell::state_not_managed_message("state", command));
  return found;
}

// The commands are added one by one, and the first failure returns at once, leaving the later ones
// unregistered and the earlier ones in place. In each command the parameter list at the end has to
// follow the order of the lambda's parameters, as the values are handed over by position.
core::Status register_navigation_entry_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  using App = std::reference_wrapper<shell::AppContext>;
  using Found = NavigationCommandStates;
  // Static, so the lambdas can use it without a capture; `context` is a local and has to be
  // captured by copy, because the commands run after this function has returned.
  static constexpr auto find = &find_navigation_command_states;
  // Dereferences both states unchecked, so `found` must come from a successful
  // find_navigation_command_states.
  auto context = [](const shell::Caller& caller, shell::AppContext& app, const Found& found) {
    return EntryContext{*found.navigation, *found.account, app.events(), caller.label};
  };

  TRY(registry.add(
      "get_navigation_market",
      [](shell::Caller caller, App app, std::string query, std::string cat, std::uint32_t page,
         std::uint32_t page_size, std::uint64_t generation, std::optional<bool> defaults,
         std::optional<bool> cache_only, std::optional<bool> refresh,
         std::optional<bool> complete) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "get_navigation_market"));
        // Flags the caller leaves out count as false. The initialiser is positional and depends on
        // the order of MarketRequest's fields.
        MarketRequest request{std::move(query), std::move(cat), page, page_size, generation,
                              defaults.value_or(false), cache_only.value_or(false), refresh.value_or(false),
                              complete.value_or(false)};
        auto answer = TRY(get_navigation_market(caller.label, *found.navigation, *found.account, request));
        auto text = TRY(navigation_page_to_json(answer));
        // navigation_page_to_json yields text while a command answers a JSON value, hence the
        // parse.
        return json::parse(text);
      },
      param::window(), param::app(), param::arg<std::string>("query"), param::arg<std::string>("cat"),
      param::arg<std::uint32_t>("page"), param::arg<std::uint32_t>("pageSize"),
      param::arg<std::uint64_t>("generation"), param::opt<bool>("defaults"), param::opt<bool>("cacheOnly"),
      param::opt<bool>("refresh"), param::opt<bool>("complete")));

  TRY(registry.add(
      "initialize_navigation",
      [context](shell::Caller caller, App app, std::string operation_id,
                std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "initialize_navigation"));
        return initialize_navigation(context(caller, app.get(), found), operation_id, generation);
      },
      param::window(), param::app(), param::arg<std::string>("operationId"),
      param::arg<std::uint64_t>("generation")));

  // The entry id is passed on unchecked here; add_market_navigation finds out whether it exists.
  TRY(registry.add(
      "add_market_navigation",
      [context](shell::Caller caller, App app, std::string entry_id, std::string operation_id,
                std::uint64_t expected_revision, std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "add_market_navigation"));
        return add_market_navigation(context(caller, app.get(), found), entry_id, operation_id, expected_revision,
                                     generation);
      },
      param::window(), param::app(), param::arg<std::string>("entryId"), param::arg<std::string>("operationId"),
      param::arg<std::uint64_t>("expectedRevision"), param::arg<std::uint64_t>("generation")));

  TRY(registry.add(
      "update_navigation_entry",
      [context](shell::Caller caller, App app, std::string entry_id, json draft, std::string operation_id,
                std::uint64_t expected_revision, std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "update_navigation_entry"));
        // The draft arrives as plain JSON. One that cannot be read is refused with
        // navigation_invalid_entry, ahead of the generation check inside update_navigation_entry.
        auto parsed = TRY(navigation_draft_from_json(draft, "navigation_invalid_entry"));
        return update_navigation_entry(context(caller, app.get(), found), entry_id, parsed, operation_id,
                                       expected_revision, generation);
      },
      param::window(), param::app(), param::arg<std::string>("entryId"), param::arg<json>("draft"),
      param::arg<std::string>("operationId"), param::arg<std::uint64_t>("expectedRevision"),
      param::arg<std::uint64_t>("generation")));

  TRY(registry.add(
      "delete_navigation_entry",
      [context](shell::Caller caller, App app, std::string entry_id, std::string operation_id,
                std::uint64_t expected_revision, std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "delete_navigation_entry"));
        return delete_navigation_entry(context(caller, app.get(), found), entry_id, operation_id,
                                       expected_revision, generation);
      },
      param::window(), param::app(), param::arg<std::string>("entryId"), param::arg<std::string>("operationId"),
      param::arg<std::uint64_t>("expectedRevision"), param::arg<std::uint64_t>("generation")));

  // Answers only a status, as an acknowledgement has no content to return.
  TRY(registry.add(
      "ack_navigation_cleanup",
      [context](shell::Caller caller, App app, std::uint64_t generation) -> core::Status {
        auto found = TRY(find(caller, app.get(), "ack_navigation_cleanup"));
        return ack_navigation_cleanup(context(caller, app.get(), found), generation);
      },
      param::window(), param::app(), param::arg<std::uint64_t>("generation")));

  TRY(registry.add(
      "check_navigation_urls",
      [context](shell::Caller caller, App app, std::vector<std::string> urls,
                std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "check_navigation_urls"));
        return check_navigation_urls(context(caller, app.get(), found), urls, generation);
      },
      param::window(), param::app(), param::arg<std::vector<std::string>>("urls"),
      param::arg<std::uint64_t>("generation")));

  // A missing confirmedSystemUrls is the same as an empty list, which is the natural first call:
  // should addresses need confirming, the error names them and the caller tries again with the
  // list filled.
  TRY(registry.add(
      "import_navigation_entries",
      [context](shell::Caller caller, App app, std::vector<json> entries,
                std::optional<std::vector<std::string>> confirmed, std::string operation_id,
                std::uint64_t expected_revision, std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "import_navigation_entries"));
        std::vector<NavigationDraft> drafts;
        drafts.reserve(entries.size());
        // The first unreadable entry ends the command, so an import is never reduced to its
        // readable part.
        for (const auto& entry : entries) drafts.push_back(TRY(navigation_draft_from_json(entry, "navigation_invalid_entry")));
        return import_navigation_entries(context(caller, app.get(), found), drafts, confirmed.value_or(std::vector<std::string>{}),
                                         operation_id, expected_revision, generation);
      },
      param::window(), param::app(), param::arg<std::vector<json>>("entries"),
      param::opt<std::vector<std::string>>("confirmedSystemUrls"), param::arg<std::string>("operationId"),
      param::arg<std::uint64_t>("expectedRevision"), param::arg<std::uint64_t>("generation")));

  TRY(registry.add(
      "get_navigation_categories",
      [context](shell::Caller caller, App app, std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "get_navigation_categories"));
        return get_navigation_categories(context(caller, app.get(), found), generation);
      },
      param::window(), param::app(), param::arg<std::uint64_t>("generation")));

  // The last registration's status is the function's own result.
  return registry.add(
      "create_navigation_category",
      [context](shell::Caller caller, App app, std::string name, std::uint64_t expected_revision,
                std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "create_navigation_category"));
        return create_navigation_category(context(caller, app.get(), found), name, expected_revision, generation);
      },
      param::window(), param::app(), param::arg<std::string>("name"), param::arg<std::uint64_t>("expectedRevision"),
      param::arg<std::uint64_t>("generation"));
}

}  // namespace tavolet::navigation
