/*
 * Turns a tool id into a web address or a program path and opens it. launch_tool drives the work:
 * it reads the identity, finds the target in the market entries or through resolve_launch_target,
 * and passes it to the opener or to launch_desktop_app. After that come the usage event, the
 * recency row and the hiding of the workbench, in that order. A program is first looked for among
 * the open windows, by its canonical path or by the sessions that earlier starts left in
 * LauncherDesktopState. Store locks are dropped before the target is opened.
 */
#include "tools/launch.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "account/client_account_state.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "desktop_programs/tool_state.h"
#include "navigation/defaults.h"
#include "navigation/entry_rules.h"
#include "navigation/identity.h"
#include "navigation/market.h"
#include "navigation/store.h"
#include "platform/shell_services.h"

namespace tavolet::tools {
namespace {

constexpr std::string_view kStorageFailed = navigation::kNavigationStorageFailed;

core::Error fail_text(std::string_view code) { return core::Error(std::string(code)); }

// Resolves a detected browser when builtin is null, otherwise a built-in desktop program. A
// built-in must not be a web one, because its desktop spec is dereferenced unchecked;
// resolve_launch_target clears web built-ins before calling.
core::Result<LaunchTarget> resolve_desktop(const LaunchSources& sources, const std::string& tool_id,
                                           const desktop_programs::BuiltinTool* builtin) {
  auto db = TRY(sources.tools.connection.lock());
  if (!builtin) {
    std::optional<std::string> stored;
    try {
      SQLite::Statement query(**db, "SELECT executable_path FROM detected_browser_apps WHERE id=?");
      query.bind(1, tool_id);
      if (query.executeStep()) stored = query.getColumn(0).getString();
    } catch (const std::exception&) {
      return std::unexpected(fail_text(navigation::kLauncherStorageError));
    }
    if (!stored) return std::unexpected(fail_text(desktop_programs::kToolNotFound));
    // The path was stored by an earlier detection and the file may have gone since, so it is
    // checked again at launch. A known browser whose file fails gives kAppNotInstalled, an unknown
    // id kToolNotFound.
    auto canonical = sources.checks.validate_desktop_executable(*stored);
    if (!canonical || !sources.checks.is_windows_executable(*canonical))
      return std::unexpected(fail_text(kAppNotInstalled));
    return LaunchTarget{Executable{*canonical}};
  }
  const auto& spec = *builtin->desktop_spec();
  // Sources are tried in order: the saved path if it still matches the tool, fresh detection, then
  // the download page. A saved path that no longer matches falls through to detection, but a
  // failed read of the table ends the launch with its own error.
  auto saved = TRY(sources.checks.load_desktop_tool_path(**db, builtin->id));
  if (saved && sources.checks.tool_executable_matches(*saved, spec)) return LaunchTarget{Executable{*saved}};
  if (auto found = sources.checks.detect_builtin_tool_path(spec)) return LaunchTarget{Executable{*found}};
  if (auto page = desktop_programs::builtin_tool_download_page(builtin->id))
    return LaunchTarget{WebAddress{std::string(*page)}};
  return std::unexpected(fail_text(kAppNotInstalled));
}

}  // namespace

LauncherDesktopState::LauncherDesktopState(DesktopToolChecks checks_in,
                                           std::shared_ptr<platform::ProgramWindows> windows_in,
                                           std::shared_ptr<platform::ProgramStarter> starter_in,
                                           std::int64_t own_pid_in)
    : checks(std::move(checks_in)),
      windows(std::move(windows_in)),
      starter(std::move(starter_in)),
      own_pid(own_pid_in),
      started_sessions(std::string(kAppLaunchFailed)) {}

// The form of the id picks the table: "default:" the navigation defaults, "browser:" and desktop
// built-ins the tool store, "app:" the namespace's desktop apps, and the rest its navigation
// entries. Takes the store locks itself, so the caller must not be holding them.
core::Result<LaunchTarget> resolve_launch_target(const LaunchSources& sources,
                                                 const account::AccountIdentity& identity,
                                                 const std::string& tool_id) {
  if (tool_id.starts_with("default:")) {
    if (navigation::is_pending_identity(identity))
      return std::unexpected(fail_text(navigation::kNavigationAccountUnverified));
    auto db = TRY(sources.navigation.store.lock());
    const auto page = TRY(navigation::load_navigation_defaults(**db, sources.defaults_origin));
    for (const auto& record : page.records)
      if (record.entry.id == tool_id) return LaunchTarget{WebAddress{record.entry.url}};
    return std::unexpected(fail_text(desktop_programs::kToolNotFound));
  }
  // The pointer is cleared for a web built-in so that its id falls through to the navigation
  // entries at the end instead of reaching resolve_desktop.
  const auto* builtin = desktop_programs::builtin_tool_by_id(tool_id);
  if (builtin && builtin->is_web()) builtin = nullptr;  // web built-ins are catalogue entries now
  if (tool_id.starts_with("browser:") || builtin) return resolve_desktop(sources, tool_id, builtin);

  auto db = TRY(sources.navigation.store.lock());
  try {
    if (tool_id.starts_with("app:")) {
      SQLite::Statement query(**db,
                              "SELECT executable_path FROM navigation_desktop_apps WHERE namespace=? AND id=?");
      query.bind(1, identity.namespace_name);
      query.bind(2, tool_id);
      if (!query.executeStep()) return std::unexpected(fail_text(desktop_programs::kToolNotFound));
      const auto path = query.getColumn(0).getString();
      // The check's own error code passes through here, unlike for browsers, where a failed check
      // becomes kAppNotInstalled.
      return LaunchTarget{Executable{TRY(sources.checks.validate_desktop_executable(path))}};
    }
    // In a signed-in namespace an entry id has to parse as a UUID; one that does not is answered
    // as not found without a query. Guest ids skip this test.
    if (identity.signed_in && !core::parse_uuid(tool_id))
      return std::unexpected(fail_text(desktop_programs::kToolNotFound));
    SQLite::Statement query(**db, "SELECT url FROM navigation_entries WHERE namespace=? AND id=?");
    // Both lookups bind the namespace as well as the id, so an entry belonging to another account
    // is not found.
    query.bind(1, identity.namespace_name);
    query.bind(2, tool_id);
    if (!query.executeStep()) return std::unexpected(fail_text(desktop_programs::kToolNotFound));
    const auto url = query.getColumn(0).getString();
    return LaunchTarget{WebAddress{TRY(navigation::normalize_navigation_url(url))}};
  } catch (const std::exception&) {
    return std::unexpected(fail_text(kStorageFailed));
  }
}

std::optional<std::string> executable_match_key(const std::filesystem::path& path) {
  std::error_code ec;
  // Canonicalising follows symbolic links and needs the file to exist, so a link and its target
  // give the same key. The error_code overload reports failure without throwing.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return core::to_lower(canonical.string());
}

std::optional<platform::ProgramWindow> best_app_window(const std::vector<platform::ProgramWindow>& windows,
                                                       const std::string& key,
                                                       const std::vector<std::int64_t>& sessions,
                                                       std::int64_t own_pid) {
  std::optional<platform::ProgramWindow> best;
  // Scores are never negative, so starting at -1 lets the first window that passes the filters
  // win.
  std::int64_t best_score = -1;
  for (const auto& window : windows) {
    if (window.tool_or_owned) continue;
    if (window.restored_width < 120 || window.restored_height < 80) continue;
    // A window without a process id cannot be told apart from the launcher's own, so it is skipped
    // too.
    if (window.pid == 0 || static_cast<std::int64_t>(window.pid) == own_pid) continue;
    const bool same_program = !window.executable.empty() && executable_match_key(window.executable) == key;
    // A session of zero or below counts as unknown and does not match, even if the list holds the
    // same number.
    const bool started_session =
        window.session > 0 && std::find(sessions.begin(), sessions.end(), window.session) != sessions.end();
    if (!same_program && !started_session) continue;
    // The flags outweigh the area: 1920 x 1080 gives 2,073,600, far below 2^40 (about 1.1
    // trillion), so a small visible window beats a large hidden one. The foreground bit, 2^50, in
    // turn beats visibility. Width is widened to 64 bits before the multiplication.
    const std::int64_t score = (window.foreground ? (std::int64_t{1} << 50) : 0) +
                               (window.visible ? (std::int64_t{1} << 40) : 0) +
                               std::int64_t{window.restored_width} * window.restored_height;
    if (score > best_score) {
      best_score = score;
      best = window;
    }
  }
  return best;
}

// Brings an open window of the program forward, or starts the program and remembers its session
// for the next launch. Without a key, both the window search and the remembering are skipped and
// the program is simply started.
core::Status launch_desktop_app(LauncherDesktopState& desktop, const std::string& path) {
  const auto key = executable_match_key(path);
  if (key) {
    std::vector<std::int64_t> sessions;
    // The sessions are copied so that the lock is released before the windows are listed. If the
    // lock fails, the search goes on by path alone.
    if (auto started = desktop.started_sessions.lock()) {
      if (auto it = (*started)->find(*key); it != (*started)->end()) sessions = it->second;
    }
    // A list that cannot be read is treated like one without a match: the program is started.
    auto windows = desktop.windows->list();
    if (windows) {
      if (auto window = best_app_window(*windows, *key, sessions, desktop.own_pid)) {
        // A window manager that keeps the focus where it is still shows the request on the window.
        if (!desktop.windows->activate(window->id)) desktop.windows->demand_attention(window->id);
        core::log::info("desktop_launch")
            .kv("target", "launcher")
            .kv("action", "activate_existing")
            .kv("status", "accepted");
        return core::ok();
      }
    }
  }
  const auto session = desktop.starter->start(path);
  if (!session) return core::fail(std::string(kAppLaunchFailed));
  if (key) {
    // The program is already running at this point, so a failed lock only loses the session and
    // does not fail the launch.
    if (auto started = desktop.started_sessions.lock()) {
      auto& list = (**started)[*key];
      list.push_back(*session);
      // Old sessions whose programs have ended name nobody; keep the list short.
      if (list.size() > 16) list.erase(list.begin());
    }
  }
  return core::ok();
}

core::Status record_tool_launch(SQLite::Database& db, std::string_view namespace_name, std::string_view tool_id,
                                std::int64_t time_ms) {
  try {
    // On conflict only last_launched_at changes, so the row's favourite and selected values
    // survive a launch.
    SQLite::Statement insert(db,
                             "INSERT INTO navigation_preferences(namespace,tool_id,last_launched_at) "
                             "VALUES(?,?,?) ON CONFLICT(namespace,tool_id) DO UPDATE SET "
                             "last_launched_at=excluded.last_launched_at");
    insert.bind(1, std::string(namespace_name));
    insert.bind(2, std::string(tool_id));
    insert.bind(3, static_cast<std::int64_t>(time_ms));
    insert.exec();
    return core::ok();
  } catch (const std::exception&) {
    return core::fail(std::string(kStorageFailed));
  }
}

// Runs one launch from id to hidden workbench. The identity read at the start supplies the
// namespace for both the lookup and the recency row, so an account change during the launch does
// not split them.
core::Status launch_tool(const LaunchRequest& request, const std::string& tool_id, bool market) {
  const auto started = request.clock.now();
  const auto identity = TRY(account::current_account_identity(request.account));
  auto elapsed = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.clock.now() - started).count();
    // Clamped at zero because the duration is reported unsigned; a clock that stepped back 5 ms
    // would otherwise become a huge number.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
  };
  // Wrapped in a lambda so that each early return inside it still reaches the usage event below,
  // with its outcome.
  auto opened = [&]() -> core::Status {
    LaunchTarget target;
    if (market) {
      std::string url;
      {
        // Market entries are held in memory. The address is copied out so that the lock ends
        // before the opener runs.
        auto entries = request.sources.navigation.market_entries.lock();
        if (!entries) return core::fail(std::string(kStorageFailed));
        auto it = (*entries)->find(tool_id);
        if (it == (*entries)->end()) return core::fail(std::string(desktop_programs::kToolNotFound));
        url = it->second->url;
      }
      target = WebAddress{TRY(navigation::normalize_navigation_url(url))};
    } else {
      target = TRY(resolve_launch_target(request.sources, identity, tool_id));
    }
    if (const auto* web = std::get_if<WebAddress>(&target)) {
      if (auto status = request.opener.open_url(web->address); !status)
        return core::fail("web_launch_failed:" + status.error().text());
      return core::ok();
    }
    return launch_desktop_app(request.desktop, std::get<Executable>(target).path);
  }();
  // Recorded before the error is passed on, so failed launches are counted as well. The duration
  // covers finding and opening the target, not the writes that follow.
  request.record_event(static_cast<bool>(opened), elapsed());
  TRY(opened);
  // Market launches leave no recency row. For the others the time is taken after opening, so only
  // successful launches move a tool up.
  if (!market) {
    const auto now = request.clock.now_unix_ms();
    auto db = request.sources.navigation.store.lock();
    if (!db) return core::fail(std::string(kStorageFailed));
    // The prefix tells this failure apart from a failed launch: the tool is already open. The
    // function returns here with the workbench still showing.
    if (!record_tool_launch(***db, identity.namespace_name, tool_id, now))
      return core::fail("recent_store_write_failed:" + std::string(kStorageFailed));
  }
  TRY(request.hide_workbench());
  core::log::info().kv("target", "launcher").kv("action", "launch_tool").kv("status", "success").kv("tool_id",
                                                                                                    tool_id);
  return core::ok();
}

}  // namespace tavolet::tools
