/*
 * Adds, edits, relinks and deletes the desktop programs that a user lists in the navigation
 * library. The registered command collects the application's state into a context and calls
 * manage_desktop_navigation, which checks window, action and identity; run then gathers the
 * details of the change, and apply_desktop_app_change writes it in one transaction. Choosing a
 * program may wait on a file dialog, so no lock is held meanwhile and the identity captured at the
 * start is compared again just before the write. Rows belong to the namespace of that identity,
 * and each statement on them names it.
 */
#include "navigation/desktop_apps.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "desktop_programs/desktop_detection.h"
#include "desktop_programs/tool_state.h"
#include "navigation/desktop_discovery.h"
#include "navigation/entry_commands.h"
#include "navigation/identity.h"
#include "navigation/store.h"
#include "platform/platform.h"
#include "platform/save_file_dialog.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

// U+0000..U+001F and U+007F..U+009F.
bool has_control_character(std::string_view text) {
  // Works on bytes, not decoded characters, so text that is not valid UTF-8 can be scanned too.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // UTF-8 writes U+0080..U+009F as C2 80..C2 9F, so U+0085 is C2 85, while the no-break space C2
    // A0 passes. The second byte is judged only after C2, because the same values end ordinary
    // characters: "一" is E4 B8 80. The bound on i keeps a final C2 from reading past the end.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Lets a closed dialog travel as a success without a path, apart from the errors.
struct ChosenExecutable {
  std::optional<std::string> path;  // none: the dialog was closed without a file
};

// Tries three sources in order: the path in the request, a discovered candidate, then the file
// dialog. The first one present decides, and its failure is returned rather than passed on to the
// next. A path of white space alone counts as absent.
core::Result<ChosenExecutable> choose_executable(const DesktopAppsContext& context,
                                                 const DesktopNavigationRequest& request,
                                                 const account::AccountIdentity& captured) {
  if (request.path && !core::trim_white_space(*request.path).empty()) {
    const std::string& path = *request.path;
    // Both tests look at the untrimmed text, so a path ending in a line feed is refused, not
    // trimmed into a good one.
    if (path.size() > kMaxDesktopPathBytes || has_control_character(path))
      return core::fail(std::string(desktop_programs::kDesktopInvalidExecutable));
    return ChosenExecutable{TRY(desktop_programs::validate_desktop_executable(core::trim_white_space(path)))};
  }
  if (request.candidate_id) {
    std::optional<std::string> executable;
    {
      // The block ends the lock before the executable is validated; the path is kept in a string
      // of its own for use after that.
      auto held = TRY_OR(context.navigation.desktop_candidates.lock(), std::string(kNavigationStorageFailed));
      const auto& set = *held;
      if (!set) return core::fail(std::string(kDesktopCandidateExpired));
      // Candidates gathered under another identity must not be used for this one.
      TRY(ensure_navigation_identity(set->identity, captured));
      executable = find_candidate_executable(*set, *request.candidate_id);
    }
    // An unknown candidate id gets the same answer as a candidate set that is gone.
    if (!executable) return core::fail(std::string(kDesktopCandidateExpired));
    return ChosenExecutable{TRY(desktop_programs::validate_desktop_executable(*executable))};
  }
  platform::OpenFileRequest asked;
  asked.parent_label = std::string(context.window_label);
  asked.title = std::string(kDesktopDialogTitle);
  asked.program_filter = std::string(kDesktopDialogFilter);
  auto answer = TRY(platform::show_open_file_dialog(context.ui, context.dialog, std::move(asked)));
  // No answer means the user closed the dialog, which is not an error.
  if (!answer) return ChosenExecutable{std::nullopt};
  // A location without a local path (a remote share) is no program this machine can start.
  if (!answer->path) return core::fail(std::string(desktop_programs::kDesktopInvalidExecutable));
  return ChosenExecutable{TRY(desktop_programs::validate_desktop_executable(answer->path->string()))};
}

// Fills in only the fields the action needs, then writes. Locks are taken in short blocks and none
// is held while the dialog is open.
core::Result<json> run(const DesktopAppsContext& context, const DesktopNavigationRequest& request,
                       DesktopNavigationAction action, const account::AccountIdentity& captured) {
  DesktopAppChange change;
  change.action = action;
  if (action == DesktopNavigationAction::add || action == DesktopNavigationAction::edit) {
    // The limits count code points, not bytes: a name of 80 Chinese characters, 240 bytes in
    // UTF-8, is accepted.
    change.name = TRY(clean_desktop_text(request.name, 80));
    change.category = TRY(clean_desktop_text(request.category, 60));
  }
  if (action != DesktopNavigationAction::add) {
    change.id = request.tool_id.value_or("");
    // Asked before the dialog opens, so nobody picks a file for an entry that is already gone. The
    // lock ends with this block, so the row can still vanish; the write checks again by its row
    // count.
    auto store = TRY_OR(context.navigation.store.lock(), std::string(kNavigationStorageFailed));
    if (!TRY(desktop_app_exists(**store, captured.namespace_name, change.id)))
      return core::fail(std::string(desktop_programs::kToolNotFound));
  }
  if (action == DesktopNavigationAction::add || action == DesktopNavigationAction::relink) {
    auto chosen = TRY(choose_executable(context, request, captured));
    if (!chosen.path) {
      core::log::debug(kDesktopModule)
          .kv("target", "navigation_desktop")
          .kv("action", desktop_action_log_name(action))
          .kv("status", "cancelled");
      // Cancelling answers JSON null, with nothing written and no event sent.
      return json(nullptr);
    }
    std::set<std::string> listed;
    {
      // The tools connection has its own lock, released here before the store lock is taken. The
      // test below looks up the chosen path in lower case, so it relies on the set holding
      // lower-case paths.
      auto tools_db = TRY_OR(context.tools.connection.lock(), std::string(kNavigationStorageFailed));
      listed = TRY(desktop_programs::collect_builtin_tool_executables(**tools_db));
    }
    // A program the launcher already lists as a built-in tool or a browser is not listed twice.
    if (listed.contains(core::to_lower(*chosen.path))) return core::fail(std::string(kDesktopAlreadyAdded));
    change.executable_path = std::move(chosen.path);
  }
  std::string id;
  {
    // Both locks stay held through the write, so the identity cannot change between the check and
    // the commit. Other code taking both must keep this order, store first and generation second,
    // or two threads can block each other.
    auto store = TRY_OR(context.navigation.store.lock(), std::string(kNavigationStorageFailed));
    auto generation = TRY_OR(context.account.generation_lock().lock(), "client_account_store_lock_failed");
    auto now = TRY(account::current_account_identity(context.account));
    TRY(ensure_navigation_identity(captured, now));
    id = TRY(apply_desktop_app_change(**store, captured.namespace_name, change));
  }
  // Sent after the locks are released and only once the change is committed, so a failure here
  // must not turn the answer into an error.
  core::ignore_error(emit_library_changed(context.events, captured),
                     "the change is made; a window missing it reloads");
  core::log::info(kDesktopModule)
      .kv("target", "navigation_desktop")
      .kv("action", desktop_action_log_name(action))
      .kv("status", "success")
      .kv("id", id);
  return json(id);
}

}  // namespace

// The match is exact and case-sensitive; any other text gives no action, and the request is
// refused before anything is read or written.
std::optional<DesktopNavigationAction> parse_desktop_action(std::string_view text) {
  if (text == "add") return DesktopNavigationAction::add;
  if (text == "edit") return DesktopNavigationAction::edit;
  if (text == "relink") return DesktopNavigationAction::relink;
  if (text == "delete") return DesktopNavigationAction::del;
  return std::nullopt;
}

// These names are for the log only: parse_desktop_action does not accept them, since "Add" is not
// "add".
std::string_view desktop_action_log_name(DesktopNavigationAction action) {
  switch (action) {
    case DesktopNavigationAction::add:
      return "Add";
    case DesktopNavigationAction::edit:
      return "Edit";
    case DesktopNavigationAction::relink:
      return "Relink";
    case DesktopNavigationAction::del:
      return "Delete";
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can
  // still warn about an unhandled action.
  return "Add";
}

// A missing, blank, overlong, malformed or control-bearing text gives one and the same error.
// Trimming comes before counting, so surrounding blanks do not use up the limit, and UTF-8
// validity is tested before the characters are counted.
core::Result<std::string> clean_desktop_text(const std::optional<std::string>& text, std::size_t limit) {
  const std::string_view trimmed = text ? core::trim_white_space(*text) : std::string_view();
  if (trimmed.empty() || !core::is_valid_utf8(trimmed) || core::scalar_count(trimmed) > limit ||
      has_control_character(trimmed))
    return core::fail(std::string(kDesktopInvalidFields));
  return std::string(trimmed);
}

core::Result<bool> desktop_app_exists(SQLite::Database& db, std::string_view namespace_name,
                                      std::string_view id) {
  try {
    SQLite::Statement query(
        db, "SELECT EXISTS(SELECT 1 FROM navigation_desktop_apps WHERE namespace=? AND id=?)");
    query.bind(1, std::string(namespace_name));
    query.bind(2, std::string(id));
    // SELECT EXISTS yields exactly one row, 0 or 1, so the result of the step needs no test.
    query.executeStep();
    return query.getColumn(0).getInt() != 0;
  } catch (const std::exception&) {
    return core::fail(std::string(kNavigationStorageFailed));
  }
}

// Makes one change in a transaction of its own and returns the id concerned. The caller must hold
// the store lock and have no transaction open on this connection, because SQLite does not nest
// BEGIN.
core::Result<std::string> apply_desktop_app_change(SQLite::Database& db, std::string_view namespace_name,
                                                   const DesktopAppChange& change) {
  const std::string ns(namespace_name);
  // The optional lets the transaction start inside a try block, where a failure becomes an error
  // value, and still live until the function returns.
  std::optional<SQLite::Transaction> transaction;
  try {
    transaction.emplace(db);
  } catch (const std::exception&) {
    return core::fail(std::string(kNavigationStorageFailed));
  }
  // Every failure below drops the transaction unfinished, which rolls it back.
  std::string id = change.id;
  try {
    switch (change.action) {
      case DesktopNavigationAction::add: {
        if (!change.name || !change.category) return core::fail(std::string(kDesktopInvalidFields));
        if (!change.executable_path)
          return core::fail(std::string(desktop_programs::kDesktopInvalidExecutable));
        // Validated here as well, since this function can be called without run; the path that
        // comes back is the one compared and stored.
        const auto path = TRY(desktop_programs::validate_desktop_executable(*change.executable_path));
        SQLite::Statement count(db, "SELECT COUNT(*) FROM navigation_desktop_apps WHERE namespace=?");
        count.bind(1, ns);
        count.executeStep();
        // Counted before the insert and per namespace: with one row fewer than the limit the add
        // still goes through and fills the last place.
        if (count.getColumn(0).getInt64() >= static_cast<std::int64_t>(kMaxDesktopApps))
          return core::fail(std::string(kDesktopLimitReached));
        // run leaves the id empty for an add, so a new one is made; a caller that supplies an id
        // keeps it.
        if (id.empty()) id = "app:" + TRY_OR(core::uuid_v4(), std::string(kNavigationStorageFailed));
        // NOCASE folds only the ASCII letters: C:\Apps\Tool.exe and c:\apps\tool.EXE are the same
        // program here, but paths that differ in Ä and ä are not.
        SQLite::Statement exists(db,
                                 "SELECT EXISTS(SELECT 1 FROM navigation_desktop_apps WHERE namespace=? AND "
                                 "executable_path=? COLLATE NOCASE)");
        exists.bind(1, ns);
        exists.bind(2, path);
        exists.executeStep();
        if (exists.getColumn(0).getInt() != 0) return core::fail(std::string(kDesktopAlreadyAdded));
        SQLite::Statement insert(
            db,
            "INSERT INTO navigation_desktop_apps(namespace,id,name,category,executable_path) "
            "VALUES(?,?,?,?,?)");
        insert.bind(1, ns);
        insert.bind(2, id);
        insert.bind(3, *change.name);
        insert.bind(4, *change.category);
        insert.bind(5, path);
        insert.exec();
        break;
      }
      case DesktopNavigationAction::edit: {
        if (!change.name || !change.category) return core::fail(std::string(kDesktopInvalidFields));
        SQLite::Statement update(
            db, "UPDATE navigation_desktop_apps SET name=?,category=? WHERE namespace=? AND id=?");
        update.bind(1, *change.name);
        update.bind(2, *change.category);
        update.bind(3, ns);
        update.bind(4, id);
        // exec returns the number of rows changed, so 0 means the entry is not in this namespace,
        // perhaps removed since the earlier check.
        if (update.exec() != 1) return core::fail(std::string(desktop_programs::kToolNotFound));
        break;
      }
      case DesktopNavigationAction::relink: {
        if (!change.executable_path)
          return core::fail(std::string(desktop_programs::kDesktopInvalidExecutable));
        // The entry itself is left out by id<>?, so linking it again to its present path is no
        // duplicate. The path is compared and stored as given; run passes one that is already
        // validated.
        SQLite::Statement exists(
            db,
            "SELECT EXISTS(SELECT 1 FROM navigation_desktop_apps WHERE namespace=? AND id<>? AND "
            "executable_path=? COLLATE NOCASE)");
        exists.bind(1, ns);
        exists.bind(2, id);
        exists.bind(3, *change.executable_path);
        exists.executeStep();
        if (exists.getColumn(0).getInt() != 0) return core::fail(std::string(kDesktopAlreadyAdded));
        SQLite::Statement update(
            db, "UPDATE navigation_desktop_apps SET executable_path=? WHERE namespace=? AND id=?");
        update.bind(1, *change.executable_path);
        update.bind(2, ns);
        update.bind(3, id);
        if (update.exec() != 1) return core::fail(std::string(desktop_programs::kToolNotFound));
        break;
      }
      case DesktopNavigationAction::del: {
        SQLite::Statement remove(db, "DELETE FROM navigation_desktop_apps WHERE namespace=? AND id=?");
        remove.bind(1, ns);
        remove.bind(2, id);
        if (remove.exec() != 1) return core::fail(std::string(desktop_programs::kToolNotFound));
        // Removed in the same transaction, so no preferences outlive their entry. The row count is
        // not tested, because an entry may have none.
        SQLite::Statement preferences(db,
                                      "DELETE FROM navigation_preferences WHERE namespace=? AND tool_id=?");
        preferences.bind(1, ns);
        preferences.bind(2, id);
        preferences.exec();
        break;
      }
    }
    // Only a case that ended in break gets here. The commit stays inside the try, since it can
    // fail like any other statement.
    transaction->commit();
  } catch (const std::exception&) {
    return core::fail(std::string(kNavigationStorageFailed));
  }
  return id;
}

// Answers the entry's id, or null when the dialog was cancelled. The refusals up to the identity
// check return unlogged; failures from run are logged with their code.
core::Result<json> manage_desktop_navigation(const DesktopAppsContext& context,
                                             const DesktopNavigationRequest& request) {
  if (context.window_label != platform::kWorkbenchLabel)
    return core::fail(std::string(kNavigationWindowDenied));
  const auto action = parse_desktop_action(request.action);
  if (!action) return core::fail(std::string(kDesktopInvalidFields));
  const auto captured = TRY(account::current_account_identity(context.account));
  // The window sends the generation it was working with: a request made at 4 is refused once the
  // account is at 5, before any dialog opens. A pending identity is refused even when the numbers
  // agree.
  if (captured.generation != request.generation || is_pending_identity(captured))
    return core::fail(std::string(kNavigationIdentityChanged));
  auto answer = run(context, request, *action, captured);
  if (!answer)
    core::log::error(kDesktopModule)
        .kv("target", "navigation_desktop")
        .kv("action", desktop_action_log_name(*action))
        .kv("status", "error")
        .kv("code", answer.error().text());
  return answer;
}

core::Status register_desktop_apps_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  // The parameter descriptions at the end must stay in the order of the handler's arguments.
  return registry.add(
      "manage_desktop_navigation",
      [](shell::Caller caller, std::reference_wrapper<shell::AppContext> app, std::string action,
         std::optional<std::string> tool_id, std::optional<std::string> name,
         std::optional<std::string> category, std::optional<std::string> path,
         std::optional<std::string> candidate_id, std::uint64_t generation) -> core::Result<json> {
        // Tested before the states are looked up, so another window gets the denial and not an
        // error about a missing state.
        if (caller.label != platform::kWorkbenchLabel)
          return core::fail(std::string(kNavigationWindowDenied));
        auto navigation = TRY(app.get().state<NavigationState>("state", "manage_desktop_navigation"));
        auto tools =
            TRY(app.get().state<desktop_programs::ToolState>("toolState", "manage_desktop_navigation"));
        auto account =
            TRY(app.get().state<account::ClientAccountState>("accountState", "manage_desktop_navigation"));
        auto& platform = app.get().platform();
        DesktopAppsContext context{*navigation,        *tools,       *account,
                                   app.get().events(), *platform.ui, platform.save_dialog,
                                   caller.label};
        // Filled by position: five neighbouring members are optional strings, so swapping two
        // would still compile and send a value to the wrong field.
        DesktopNavigationRequest request{std::move(action),   std::move(tool_id), std::move(name),
                                         std::move(category), std::move(path),    std::move(candidate_id),
                                         generation};
        return manage_desktop_navigation(context, request);
      },
      param::window(), param::app(), param::arg<std::string>("action"), param::opt<std::string>("toolId"),
      param::opt<std::string>("name"), param::opt<std::string>("category"), param::opt<std::string>("path"),
      param::opt<std::string>("candidateId"), param::arg<std::uint64_t>("generation"));
}

}  // namespace tavolet::navigation
