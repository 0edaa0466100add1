/*
 * Builds one flat list of tools out of two stores and marks its rows with a namespace's
 * preferences. The worker captures the account identity, runs the detection pass if it is due,
 * builds the list and then compares the identity with a fresh one; a failed comparison throws the
 * finished list away. The build reads the launcher's tables first and gives up that lock before it
 * takes the navigation store's, so it does not hold the two together. Programs, browsers and
 * desktop applications come before the web entries, because the entries are checked against the
 * ids already listed.
 */
#include "tools/tool_catalog.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "account/client_account_state.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "desktop_programs/tool_state.h"
#include "navigation/defaults.h"
#include "navigation/identity.h"
#include "navigation/local.h"
#include "navigation/store.h"

namespace tavolet::tools {
namespace {

constexpr std::string_view kStorageFailed = navigation::kNavigationStorageFailed;

std::vector<std::string> texts(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

// Pieces between Unicode white space, empty ones dropped.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 sequence. A sequence cut off by the end of the
    // text gives a shorter unit, as substr stops there, which is why the loop below runs to
    // unit.size() and not to length.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const auto unit = text.substr(i, length);
    char32_t code = lead;
    if (length > 1) {
      // The mask keeps the lead byte's payload bits. For the ideographic space E3 80 80 the length
      // is 3, 0xFF >> 4 is 0x0F and 0xE3 becomes 3; two steps of six bits then give 0x3000.
      code = lead & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < unit.size(); ++k) code = (code << 6) | (static_cast<unsigned char>(unit[k]) & 0x3F);
    }
    if (core::is_white_space(code)) {
      // A moved-from string has an unspecified value, so the clear() that follows is needed before
      // the next piece starts.
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(unit);
    }
    i += length;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// A stored path that matches the spec wins and makes the row "linked"; the system is searched only
// when there is no such path or it fails the check. With detect off neither check runs, so the row
// is "missing_path" when a path is stored and "not_installed" otherwise.
LauncherTool builtin_desktop_tool(const desktop_programs::BuiltinTool& tool,
                                  const desktop_programs::DesktopToolSpec& spec,
                                  const std::optional<std::string>& stored, bool detect,
                                  const DesktopToolChecks& checks) {
  LauncherTool row;
  row.id = std::string(tool.id);
  row.name = std::string(tool.name);
  row.aliases = texts(tool.aliases);
  row.keywords = texts(tool.keywords);
  row.category = std::string(tool.category);
  row.kind = "app";
  row.relinkable = true;
  // The icon host is taken from the download page, and stays empty when there is no page or its
  // address is not plain https.
  if (const auto page = desktop_programs::builtin_tool_download_page(tool.id))
    row.icon_host = icon_host_for_url(*page);
  if (detect && stored && checks.tool_executable_matches(*stored, spec)) {
    row.status = "installed";
    row.detection_source = "linked";
  } else if (detect && checks.detect_builtin_tool_path(spec)) {
    row.status = "installed";
    row.detection_source = "system";
  } else {
    row.status = stored ? "missing_path" : "not_installed";
  }
  row.available = row.status == "installed";
  return row;
}

// Fills what browsers, desktop applications and web entries have in common; status is empty and
// available false until the caller sets them.
LauncherTool app_row(std::string id, std::string name, std::string category, std::string kind) {
  LauncherTool row;
  row.id = std::move(id);
  row.name = std::move(name);
  row.category = std::move(category);
  row.kind = std::move(kind);
  return row;
}

}  // namespace

nlohmann::ordered_json launcher_tool_json(const LauncherTool& tool) {
  nlohmann::ordered_json out;
  out["id"] = tool.id;
  out["name"] = tool.name;
  out["aliases"] = tool.aliases;
  out["keywords"] = tool.keywords;
  out["category"] = tool.category;
  out["kind"] = tool.kind;
  out["available"] = tool.available;
  out["favorite"] = tool.favorite;
  // This key and "detectionSource" are written as null when there is no value, while "iconHost" is
  // left out altogether.
  out["recentRank"] = tool.recent_rank ? nlohmann::ordered_json(*tool.recent_rank) : nullptr;
  out["custom"] = tool.custom;
  out["selected"] = tool.selected;
  out["relinkable"] = tool.relinkable;
  out["status"] = tool.status;
  out["detectionSource"] =
      tool.detection_source ? nlohmann::ordered_json(*tool.detection_source) : nullptr;
  if (tool.icon_host) out["iconHost"] = *tool.icon_host;
  return out;
}

core::Result<std::vector<ToolPreference>> load_navigation_preferences(SQLite::Database& db,
                                                                      std::string_view namespace_name) {
  try {
    // SQLite sorts NULL below every other value, so the descending order puts tools that were
    // never launched last.
    SQLite::Statement query(db,
                            "SELECT tool_id,favorite,last_launched_at,selected FROM navigation_preferences "
                            "WHERE namespace=? ORDER BY last_launched_at DESC,tool_id");
    query.bind(1, std::string(namespace_name));
    std::vector<ToolPreference> rows;
    while (query.executeStep()) {
      // SQLite would quietly convert a value of another type, text to 0 for instance, so the types
      // are checked before anything is read. One bad row fails the whole load.
      if (!query.getColumn(0).isText() || !query.getColumn(1).isInteger() || !query.getColumn(3).isInteger() ||
          !(query.getColumn(2).isNull() || query.getColumn(2).isInteger()))
        return core::fail(std::string(kStorageFailed));
      ToolPreference row;
      row.tool_id = query.getColumn(0).getString();
      row.favorite = query.getColumn(1).getInt64() != 0;
      if (!query.getColumn(2).isNull()) row.last_launched_at = query.getColumn(2).getInt64();
      row.selected = query.getColumn(3).getInt64() != 0;
      rows.push_back(std::move(row));
    }
    return rows;
  } catch (const std::exception&) {
    return core::fail(std::string(kStorageFailed));
  }
}

std::optional<std::string> icon_host_for_url(std::string_view url) {
  auto parsed = core::Url::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->has_userinfo() || parsed->port() || !parsed->has_host())
    return std::nullopt;
  return parsed->host();
}

core::Result<std::vector<LauncherTool>> build_tool_catalog(const CatalogSources& sources,
                                                           const account::AccountIdentity& identity,
                                                           bool detect) {
  std::vector<LauncherTool> list;
  std::unordered_set<std::string> builtin_desktop_ids;
  std::vector<std::pair<LauncherTool, std::string>> browsers;  // with their paths, for the shadowing below
  {
    auto db = TRY(sources.tools.connection.lock());
    for (const auto& tool : desktop_programs::builtin_tools()) {
      const auto* spec = tool.desktop_spec();
      if (!spec) continue;
      // Noted before the skip below, so that a web entry with the id of a program not offered here
      // stays out of the list too.
      builtin_desktop_ids.insert(std::string(tool.id));
      // A program with no build for this platform can never be found here: it is not offered, neither in
      // the list nor in the first-run choice, where it would only lead to another system's download page.
      if (spec->executable_names.empty()) continue;
      auto stored = TRY(sources.checks.load_desktop_tool_path(**db, tool.id));
      list.push_back(builtin_desktop_tool(tool, *spec, stored, detect, sources.checks));
    }
    try {
      SQLite::Statement query(**db,
                              "SELECT id,name,executable_path FROM detected_browser_apps "
                              "ORDER BY name COLLATE NOCASE,id");
      while (query.executeStep()) {
        auto path = query.getColumn(2).getString();
        // With detect on, a remembered browser is listed only while its path passes the check;
        // with detect off the stored row is taken as it is.
        if (detect && !sources.checks.is_windows_executable(path)) continue;
        auto row = app_row(query.getColumn(0).getString(), query.getColumn(1).getString(), "其他", "app");
        row.keywords = {"浏览器", "browser"};
        row.status = "installed";
        row.available = true;
        row.detection_source = "system";
        browsers.emplace_back(std::move(row), std::move(path));
      }
    } catch (const std::exception&) {
      return core::fail(std::string(desktop_programs::kBrowserCacheFailed));
    }
  }
  std::map<std::string, std::string> browser_paths;
  {
    auto db = TRY(sources.tools.connection.lock());
    browser_paths = TRY(desktop_programs::load_detected_browser_paths(**db));
  }

  // Held until the return, so preferences, desktop applications, entries and defaults are all read
  // under one lock. The checks of the applications' files below run under it as well.
  auto store = TRY(sources.navigation.store.lock());
  auto& db = **store;
  const auto preferences = TRY(load_navigation_preferences(db, identity.namespace_name));
  // This map and the vector after it point into preferences, which therefore has to stay unchanged
  // and alive until the last row is marked.
  std::unordered_map<std::string, const ToolPreference*> by_id;
  std::vector<const ToolPreference*> launched;
  for (const auto& p : preferences) {
    by_id.emplace(p.tool_id, &p);
    if (p.last_launched_at) launched.push_back(&p);
  }
  // Ranks start at 1 with the latest launch, and equal times go by id: b at 500, c at 700 and a at
  // 500 give c 1, a 2 and b 3.
  std::sort(launched.begin(), launched.end(), [](const ToolPreference* a, const ToolPreference* b) {
    if (*a->last_launched_at != *b->last_launched_at) return *a->last_launched_at > *b->last_launched_at;
    return a->tool_id < b->tool_id;
  });
  std::unordered_map<std::string, std::uint64_t> ranks;
  for (std::size_t i = 0; i < launched.size(); ++i) ranks.emplace(launched[i]->tool_id, i + 1);

  std::vector<std::tuple<std::string, std::string, std::string, std::string>> apps;
  // Paths are lower-cased here and again at the lookup, so a difference in letter case alone does
  // not hide that two rows are the same program.
  std::unordered_set<std::string> app_paths;
  try {
    SQLite::Statement paths(db, "SELECT executable_path FROM navigation_desktop_apps WHERE namespace=?");
    paths.bind(1, identity.namespace_name);
    while (paths.executeStep()) app_paths.insert(core::to_lower(paths.getColumn(0).getString()));
    SQLite::Statement rows(db,
                           "SELECT id,name,category,executable_path FROM navigation_desktop_apps "
                           "WHERE namespace=? ORDER BY name,id");
    rows.bind(1, identity.namespace_name);
    while (rows.executeStep())
      apps.emplace_back(rows.getColumn(0).getString(), rows.getColumn(1).getString(),
                        rows.getColumn(2).getString(), rows.getColumn(3).getString());
  } catch (const std::exception&) {
    return core::fail(std::string(kStorageFailed));
  }
  // A browser without an entry in browser_paths stays in the list, since there is no path to
  // compare.
  for (auto& [row, path] : browsers) {
    // The catalogue's desktop application takes the place of a browser with the same program.
    if (auto it = browser_paths.find(row.id);
        it != browser_paths.end() && app_paths.contains(core::to_lower(it->second)))
      continue;
    list.push_back(std::move(row));
  }
  for (auto& [id, name, category, path] : apps) {
    auto row = app_row(id, name, category, "app");
    row.custom = true;
    row.relinkable = true;
    row.detection_source = "linked";
    // Checked even with detect off, unlike the built-in programs, so a cache-only list still tells
    // whether these files are usable.
    row.available = static_cast<bool>(sources.checks.validate_desktop_executable(path));
    row.status = row.available ? "installed" : "missing_path";
    list.push_back(std::move(row));
  }
  // Desktop applications and web entries count as selected without any stored preference; built-in
  // programs and browsers need one that says so. A tool that was never launched gets no rank.
  auto mark = [&](LauncherTool& row, bool always_selected) {
    const auto it = by_id.find(row.id);
    const ToolPreference* preference = it == by_id.end() ? nullptr : it->second;
    row.favorite = preference && preference->favorite;
    row.selected = always_selected || (preference && preference->selected);
    if (auto rank = ranks.find(row.id); rank != ranks.end()) row.recent_rank = rank->second;
  };
  for (auto& row : list) mark(row, row.custom);

  const auto snapshot = TRY(navigation::load_navigation_snapshot(db, identity.namespace_name));
  std::unordered_set<std::string> listed;
  for (const auto& row : list) listed.insert(row.id);
  const auto defaults = TRY(navigation::load_navigation_defaults(db, sources.defaults_origin));
  auto add_entries = [&](const std::vector<navigation::NavigationRecord>& records) {
    for (const auto& record : records) {
      const auto& entry = record.entry;
      if (builtin_desktop_ids.contains(entry.id) || listed.contains(entry.id)) continue;
      auto row = app_row(entry.id, entry.name, entry.cat, "web");
      row.keywords = split_white_space(entry.note);
      row.available = true;
      row.custom = true;
      row.status = "web";
      row.icon_host = icon_host_for_url(entry.url);
      mark(row, true);
      list.push_back(std::move(row));
    }
  };
  add_entries(snapshot.page.records);
  add_entries(defaults.records);
  return list;
}

bool run_detection_pass_if_due(const CatalogWorkerRequest& request) {
  // A caller that finds the instant locked goes on at once instead of waiting for the other pass.
  // The guard lives to the end of the function and so covers the whole pass.
  auto instant = request.sources.navigation.last_tool_detection.try_lock();
  if (!instant) return false;
  const auto now = request.clock.now();
  // With a last pass at 100 s, 159 s is too early and 160 s is due. A time before the last pass
  // also counts as not due.
  if (auto& last = **instant; last && (now < *last || now - *last < kDetectionInterval)) return false;
  **instant = now;
  // The new instant is already stored here, so a pass that fails or throws also waits out the
  // interval. Its failure is logged and does not stop the list from being built.
  core::Status pass = core::ok();
  try {
    pass = request.sources.checks.detection_pass(request.sources.tools);
  } catch (const std::exception&) {
    pass = core::fail("tool_detection_failed");
  }
  if (!pass)
    core::log::warn()
        .kv("target", "launcher")
        .kv("action", "detect_shortcuts")
        .kv("status", "error")
        .kv("code", pass.error());
  return true;
}

namespace {

core::Result<std::vector<LauncherTool>> catalog_worker(const CatalogWorkerRequest& request) {
  const auto started = request.clock.now();
  const auto captured = TRY(account::current_account_identity(request.account));
  if (!request.cache_only) run_detection_pass_if_due(request);
  auto list = TRY(build_tool_catalog(request.sources, captured, !request.cache_only));
  // Detection and building take time in which the account can change, so the identity is read
  // afresh and not reused.
  const auto current = TRY(account::current_account_identity(request.account));
  TRY(navigation::ensure_navigation_identity(captured, current));
  core::log::debug()
      .kv("target", "launcher")
      .kv("action", "list_tools")
      .kv("status", "success")
      .kv("count", list.size())
      .kv("cache_only", request.cache_only)
      .kv("elapsed_ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(request.clock.now() - started).count());
  return list;
}

}  // namespace

// Errors returned by the worker pass through with their own codes; only an exception is turned
// into the general one.
core::Result<std::vector<LauncherTool>> run_tool_catalog_worker(const CatalogWorkerRequest& request) {
  // A worker that throws answers as one that failed; the page never waits for an answer that cannot come.
  try {
    return catalog_worker(request);
  } catch (const std::exception&) {
    return core::fail(std::string(kToolCatalogWorkerFailed));
  }
}

}  // namespace tavolet::tools
