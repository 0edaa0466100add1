#include "navigation/guest_merge.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "account/client_account_state.h"
#include "account/navigation_channel.h"
#include "core/log.h"
#include "core/uuid.h"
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

constexpr std::string_view kBlockPrefix = "navigation-merge:";

std::unexpected<core::Error> code(std::string_view text) {
  return core::fail(std::string(text));
}

std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t count_member(const json& reply, const char* name) {
  if (!reply.is_object()) return 0;
  auto it = reply.find(name);
  return it == reply.end() ? 0 : non_negative(*it).value_or(0);
}

core::Status same_identity(account::ClientAccountState& account, const AccountIdentity& captured) {
  auto now = TRY(account::current_account_identity(account));
  return ensure_navigation_identity(captured, now);
}

core::Status guest_unchanged(SQLite::Database& db, std::uint64_t guest_revision) {
  auto guest = TRY(load_navigation_snapshot(db, kGuestNamespace));
  if (guest.page.revision != guest_revision) return code(kGuestChanged);
  return core::ok();
}

struct Choice {
  std::string operation_id;
  std::string decision;
  bool completed = false;
};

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

struct Plan {
  json body;
  std::vector<NavigationDraft> guest_entries;
  std::optional<json> receipt;
};

// The opening transaction: the guest is still at the revision the page saw, the plan is recorded once and
// the choice with it. Answers the guest's entries for the blocks and the receipt of a finished merge.
core::Result<Plan> open_merge(NavigationState& navigation, const AccountIdentity& captured,
                              std::string_view operation_id, std::uint64_t guest_revision, std::string_view decision,
                              const NavigationSnapshot& cloud) {
  auto guard = TRY(navigation.store.lock());
  auto& db = **guard;
  const std::string& ns = captured.namespace_name;
  try {
    SQLite::Transaction transaction(db);
    auto guest = TRY(load_navigation_snapshot(db, kGuestNamespace));
    if (guest.page.revision != guest_revision) return code(kGuestChanged);
    Plan plan;
    if (auto recorded = TRY(load_navigation_operation_payload(db, ns, operation_id))) {
      if (!recorded->is_object() || recorded->value("decision", json()) != decision ||
          recorded->value("guestRevision", json()) != guest_revision)
        return code("navigation_operation_reused");
      plan.body = std::move(*recorded);
    } else {
      plan.body = json{{"decision", decision},
                       {"guestRevision", guest_revision},
                       {"targetInitialized", cloud.page.initialized},
                       {"revision", cloud.page.revision}};
    }
    plan.receipt = TRY(load_navigation_receipt(db, ns, operation_id));
    if (!plan.receipt) {
      TRY(record_navigation_operation(db, ns, operation_id, plan.body));
      SQLite::Statement select(
          db, "SELECT operation_id,decision FROM navigation_merge_choices WHERE namespace=? AND guest_revision=?");
      select.bind(1, ns);
      select.bind(2, static_cast<std::int64_t>(guest_revision));
      if (select.executeStep() &&
          (select.getColumn(0).getString() != operation_id || select.getColumn(1).getString() != decision))
        return code("navigation_operation_reused");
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
    for (const auto& record : guest.page.records)
      plan.guest_entries.push_back({record.entry.name, record.entry.url, record.entry.note, record.entry.cat});
    return plan;
  } catch (const std::exception& error) {
    return std::unexpected(navigation_storage_error(error));
  }
}

core::Status close_merge(NavigationState& navigation, const AccountIdentity& captured, std::string_view operation_id,
                         std::uint64_t guest_revision, const json& result) {
  auto guard = TRY(navigation.store.lock());
  auto& db = **guard;
  try {
    SQLite::Transaction transaction(db);
    TRY(guest_unchanged(db, guest_revision));
    TRY(store_navigation_receipt(db, captured.namespace_name, operation_id, result));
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

json progress_payload(const AccountIdentity& captured, std::uint64_t imported, std::uint64_t skipped,
                      std::size_t completed_blocks) {
  return json{{"namespace", captured.namespace_name},
              {"generation", captured.generation},
              {"imported", imported},
              {"skipped", skipped},
              {"completedBlocks", completed_blocks}};
}

}  // namespace

core::Result<json> get_navigation_merge_status(const EntryContext& context, std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  if (!captured.signed_in) return json{{"required", false}};
  auto guard = TRY(context.navigation.store.lock());
  auto& db = **guard;
  auto guest = TRY(load_navigation_snapshot(db, kGuestNamespace));
  auto target = TRY(load_navigation_snapshot(db, captured.namespace_name));
  if (guest.page.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return code(kNavigationStorageCorrupt);
  auto choice = TRY(read_choice(db, captured.namespace_name, guest.page.revision));
  const bool has_guest = guest.page.initialized || guest.page.total != 0;
  json status = json::object();
  status["required"] = has_guest && (!choice || !choice->completed);
  status["guestCount"] = guest.page.total;
  status["guestInitialized"] = guest.page.initialized;
  status["guestRevision"] = guest.page.revision;
  status["targetInitialized"] = target.page.initialized;
  status["operationId"] = choice && !choice->completed ? json(choice->operation_id) : json();
  status["decision"] = choice ? json(choice->decision) : json();
  return status;
}

core::Result<json> run_guest_merge(const EntryContext& context, std::string_view operation_id,
                                   std::uint64_t guest_revision, std::string_view decision,
                                   std::uint64_t generation) {
  const auto captured = TRY(navigation_request_guard(context.window_label, context.account, generation));
  if (!captured.signed_in || (decision != "merge" && decision != "skip")) return code("navigation_invalid_request");
  if (!core::parse_uuid(operation_id)) return code("navigation_invalid_operation");
  if (guest_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return code("navigation_invalid_request");

  auto cloud = TRY(refresh_cloud_navigation_cache(context.navigation, context.account, captured, RefreshMode::ordinary));
  auto plan = TRY(open_merge(context.navigation, captured, operation_id, guest_revision, decision, cloud));
  if (plan.receipt) return std::move(*plan.receipt);

  const auto target_initialized = plan.body.find("targetInitialized");
  if (target_initialized == plan.body.end() || !target_initialized->is_boolean())
    return code("navigation_operation_corrupt");
  const bool initialized = target_initialized->get<bool>();
  std::uint64_t base_revision = cloud.page.revision;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;

  std::vector<std::vector<NavigationDraft>> blocks;
  if (decision == "skip")
    blocks.emplace_back();
  else
    blocks = TRY(split_navigation_import_batches(plan.guest_entries));

  const std::string& ns = captured.namespace_name;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    TRY(same_identity(context.account, captured));
    RebasedOperation send;
    {
      auto guard = TRY(context.navigation.store.lock());
      TRY(guest_unchanged(**guard, guest_revision));
      const auto block_id = TRY(derive_operation_id(operation_id, std::string(kBlockPrefix) + std::to_string(i)));
      send = TRY(resolve_rebased_operation(**guard, ns, block_id, base_revision));
    }
    json reply;
    if (decision == "skip" && initialized) {
      reply = json{{"imported", 0}, {"skipped", 0}, {"revision", base_revision}};
    } else {
      json body = json::object();
      body["operationId"] = send.operation_id;
      std::optional<account::NavigationEndpoint> endpoint;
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
        if (sent.error().text() == kNavigationIdentityChanged) return std::unexpected(sent.error());
        {
          auto guard = TRY(context.navigation.store.lock());
          TRY(rebase_rejected_operation(**guard, ns, send.operation_id, sent.error().text()));
        }
        core::log::error(kNavigationCommandsModule)
            .kv("target", "navigation")
            .kv("action", "merge")
            .kv("status", "partial")
            .kv("completed_blocks", i);
        return std::unexpected(
            NavigationError::service(kMergePartial,
                                     json{{"completedBlocks", i}, {"imported", imported}, {"skipped", skipped}})
                .error());
      }
      reply = std::move(*sent);
    }
    imported += count_member(reply, "imported");
    skipped += count_member(reply, "skipped");
    const auto revision = reply.is_object() && reply.contains("revision") ? non_negative(reply["revision"]) : std::nullopt;
    if (!revision) return code("navigation_response_invalid");
    base_revision = std::max(base_revision, *revision);
    (void)context.events.emit_checked(kMergeProgressEvent, progress_payload(captured, imported, skipped, i + 1));
  }

  TRY(same_identity(context.account, captured));
  json result = json::object();
  result["imported"] = imported;
  result["skipped"] = skipped;
  result["reasons"] = json::array();
  result["revision"] = base_revision;
  TRY(close_merge(context.navigation, captured, operation_id, guest_revision, result));
  core::log::info(kNavigationCommandsModule)
      .kv("target", "navigation")
      .kv("action", "merge")
      .kv("status", "success")
      .kv("count", imported);
  (void)emit_library_changed(context.events, captured);
  return result;
}

core::Status register_guest_merge_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  using App = std::reference_wrapper<shell::AppContext>;
  static constexpr auto find = &find_navigation_command_states;

  TRY(registry.add(
      "get_navigation_merge_status",
      [](shell::Caller caller, App app, std::uint64_t generation) -> core::Result<json> {
        auto found = TRY(find(caller, app.get(), "get_navigation_merge_status"));
        return get_navigation_merge_status(
            EntryContext{*found.navigation, *found.account, app.get().events(), caller.label}, generation);
      },
      param::window(), param::app(), param::arg<std::uint64_t>("generation")));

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
