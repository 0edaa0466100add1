/*
 * Finds programs through desktop entries and offers them as candidates for the catalogue. A run
 * checks the caller's generation, takes the candidate lock without waiting, scans the entries,
 * links built-in tools to what was found, marks the programs already known and then replaces the
 * stored set. Callers get ids, names and the added flag, while the paths stay in the stored set,
 * where an id is later turned back into its path. The tools database and the navigation store are
 * locked one after the other, never together, and the account's generation lock comes last.
 */
#include "navigation/desktop_discovery.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "desktop_programs/desktop_detection.h"
#include "desktop_programs/tool_state.h"
#include "navigation/identity.h"
#include "navigation/store.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"

namespace tavolet::navigation {
namespace {

using nlohmann::json;

// Folds only A to Z, so the bytes of a UTF-8 character are compared as they are. In
// "MyUninstaller" the needle "uninstall" matches at offset 2. An empty needle matches every text.
bool contains_ascii_nocase(std::string_view text, std::string_view needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) same = lower(text[i + j]) == lower(needle[j]);
    if (same) return true;
  }
  return false;
}

// The limit is held against core::scalar_count, not against the bytes, so a Chinese name is not
// cut short by its longer encoding. Entries that name an uninstaller, in English or Chinese, are
// never offered.
bool name_allowed(std::string_view name, std::size_t max_name) {
  if (name.empty() || core::scalar_count(name) > max_name) return false;
  return !contains_ascii_nocase(name, "uninstall") && name.find("卸载") == std::string_view::npos;
}

}  // namespace

// The executable path is left out on purpose of the output: the caller refers to a candidate by
// its id alone. The insertion order of the keys lasts only while the value stays an ordered_json.
nlohmann::ordered_json desktop_candidates_json(const std::vector<DesktopCandidate>& candidates) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& candidate : candidates) {
    nlohmann::ordered_json item;
    item["id"] = candidate.id;
    item["name"] = candidate.name;
    item["added"] = candidate.added;
    list.push_back(std::move(item));
  }
  return list;
}

// The validated path, not the entry's own text, is what gets tested and returned, so two spellings
// that validate to one path end up as one program in the scan.
std::optional<std::string> resolve_shortcut_executable(const platform::DesktopEntry& entry) {
  if (entry.program.empty()) return std::nullopt;
  auto canonical = desktop_programs::validate_desktop_executable(entry.program);
  if (!canonical || !desktop_programs::is_windows_executable(*canonical)) return std::nullopt;
  return std::move(*canonical);
}

// The walk's callbacks share the locals below: one decides whether to go on, the other judges a
// single entry. Reaching a limit ends the walk without an error, so the candidates found up to
// then are still sorted and answered as a success.
core::Result<ShortcutScan> scan_start_menu_shortcuts(const std::vector<platform::DesktopEntryRoot>& roots,
                                                     std::optional<std::string_view> path_variable,
                                                     const ScanLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  // A given variable replaces the process's PATH even when it is empty; only nullopt falls back to
  // the environment.
  const std::string search =
      path_variable ? std::string(*path_variable) : platform::process_environment("PATH").value_or("");
  ShortcutScan scan;
  struct Seen {
    // Position in scan.candidates. It holds because the walk only appends; the sort after the walk
    // makes it meaningless.
    std::size_t index;
    // Whether the present name came from an entry whose Exec has only field codes. Once true, no
    // later entry renames the candidate.
    bool only_field_codes;
  };
  // Keyed by the lower-cased canonical path, while `resolved` is keyed by the program as the entry
  // gives it. A nullopt in `resolved` remembers a rejection, so a bad program is not validated
  // again either.
  std::map<std::string, Seen> by_program;
  std::map<std::string, std::optional<std::string>> resolved;
  std::size_t entries = 0;
  std::optional<core::Error> failure;
  platform::walk_desktop_entries(
      roots, {.counted =
                  [&] {
                    // The count rises before the test: with the default of 1500, the 1500th call
                    // ends the walk.
                    if (++entries >= limits.max_entries) return platform::WalkStep::stop;
                    // The budget is looked at only between steps, so one slow entry can overrun
                    // it. The steady clock keeps changes of the system time out of the measure.
                    if (std::chrono::steady_clock::now() - started > limits.budget)
                      return platform::WalkStep::stop;
                    if (scan.candidates.size() >= limits.max_candidates) return platform::WalkStep::stop;
                    return platform::WalkStep::go_on;
                  },
              .entry =
                  [&](const platform::DesktopEntryFile& file) {
                    auto entry = platform::read_desktop_entry(file.file, search);
                    if (!entry || !entry->application || entry->hidden || entry->terminal)
                      return platform::WalkStep::go_on;
                    // Tested before the program is resolved, so a refused name costs no file
                    // check.
                    if (!name_allowed(entry->name, limits.max_name)) return platform::WalkStep::go_on;
                    // Many entries name one program: it is judged once a scan.
                    auto judged = resolved.find(entry->program);
                    if (judged == resolved.end())
                      judged = resolved.emplace(entry->program, resolve_shortcut_executable(*entry)).first;
                    const auto& program = judged->second;
                    if (!program) return platform::WalkStep::go_on;
                    // Lower case serves the comparison only; the path stored in scan.executables
                    // keeps its own case.
                    const auto key = core::to_lower(*program);
                    if (auto seen = by_program.find(key); seen != by_program.end()) {
                      // The entry that starts the program as it is, without arguments of its own, names it.
                      if (!seen->second.only_field_codes && entry->exec_only_field_codes) {
                        scan.candidates[seen->second.index].name = entry->name;
                        seen->second.only_field_codes = true;
                      }
                      return platform::WalkStep::go_on;
                    }
                    auto id = core::uuid_v4();
                    if (!id) {
                      // A callback can answer only a step, so the error leaves the walk through
                      // this variable and fails the whole scan afterwards.
                      failure = id.error();
                      return platform::WalkStep::stop;
                    }
                    // The size is read before the push_back below, which makes it the index of the
                    // new candidate. Swapping the two would point one past it.
                    by_program.emplace(key, Seen{scan.candidates.size(), entry->exec_only_field_codes});
                    scan.executables.emplace(*id, *program);
                    scan.candidates.push_back({*id, entry->name, false});
                    return platform::WalkStep::go_on;
                  },
              .unlistable = {}});
  if (failure) return core::fail(std::string(kDesktopDiscoveryFailed));
  std::vector<std::pair<std::string, DesktopCandidate>> keyed;
  keyed.reserve(scan.candidates.size());
  // The lower-cased key is computed before emplace_back moves the candidate's contents, so the
  // name is still there to be read.
  for (auto& candidate : scan.candidates)
    keyed.emplace_back(core::to_lower(candidate.name), std::move(candidate));
  // Stable, so candidates whose names differ only in case keep the order in which the walk met
  // them.
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
  scan.candidates.clear();
  for (auto& [key, candidate] : keyed) scan.candidates.push_back(std::move(candidate));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  core::log::info(kDiscoveryModule)
      .kv("target", "desktop_discovery")
      .kv("action", "scan")
      .kv("status", "success")
      .kv("count", scan.candidates.size())
      .kv("elapsed_ms", static_cast<std::int64_t>(elapsed));
  return scan;
}

core::Result<ShortcutScan> scan_start_menu_shortcuts() {
  return scan_start_menu_shortcuts(platform::desktop_entry_roots());
}

std::vector<BuiltinDesktopTool> builtin_desktop_tools() {
  std::vector<BuiltinDesktopTool> tools;
  for (const auto& tool : desktop_programs::builtin_tools())
    if (const auto* spec = tool.desktop_spec()) tools.push_back({tool.id, spec});
  return tools;
}

// A saved path that still matches its tool is left alone; a missing or no longer matching one is
// replaced. The map is ordered by candidate id, so among several matching programs the lowest id
// is taken, not the first name. An error ends the loop, and links saved for earlier tools are not
// undone here.
core::Result<std::size_t> bind_builtin_tools_from_shortcuts(
    SQLite::Database& db, std::span<const BuiltinDesktopTool> tools,
    const std::map<std::string, std::string>& executables, std::int64_t now_ms) {
  std::size_t linked = 0;
  for (const auto& tool : tools) {
    auto saved = TRY(desktop_programs::load_desktop_tool_path(db, tool.id));
    if (saved && desktop_programs::tool_executable_matches(*saved, *tool.spec)) continue;
    for (const auto& [id, path] : executables) {
      if (!desktop_programs::tool_executable_matches(path, *tool.spec)) continue;
      TRY(desktop_programs::save_desktop_tool_path(db, tool.id, path, now_ms));
      ++linked;
      // `recovered` is true when a saved path existed but did not match, false when the tool had
      // none.
      core::log::info(kDiscoveryModule)
          .kv("target", "desktop_discovery")
          .kv("action", "bind_builtin")
          .kv("status", "success")
          .kv("tool_id", tool.id)
          .kv("recovered", saved.has_value());
      break;
    }
  }
  return linked;
}

namespace {

using CandidateGuard = core::Guarded<std::shared_ptr<const DesktopCandidateSet>>::Guard;

// The guard parameter makes the caller hold the candidate lock. The generation lock is kept from
// the identity check through the assignment. A new set replaces the pointer instead of the old set
// being edited, so a reader holding the former pointer keeps a consistent one.
core::Status store_held(CandidateGuard& held, account::ClientAccountState& account,
                        const account::AccountIdentity& captured,
                        std::map<std::string, std::string> executables) {
  auto generation = TRY_OR(account.generation_lock().lock(), "client_account_store_lock_failed");
  auto now = TRY(account::current_account_identity(account));
  TRY(ensure_navigation_identity(captured, now));
  *held = std::make_shared<const DesktopCandidateSet>(DesktopCandidateSet{captured, std::move(executables)});
  return core::ok();
}

core::Result<std::vector<DesktopCandidate>> discover(const DiscoveryContext& context,
                                                     const account::AccountIdentity& captured,
                                                     CandidateGuard& held) {
  auto scan = TRY(context.scan ? context.scan() : scan_start_menu_shortcuts());
  std::set<std::string> known;
  {
    auto tools_db = TRY_OR(context.tools.connection.lock(), std::string(desktop_programs::kStorageError));
    const auto desktop_tools = builtin_desktop_tools();
    // Binding precedes collecting, so that the known programs are read from a database that
    // already has the new links.
    TRY(bind_builtin_tools_from_shortcuts(**tools_db, desktop_tools, scan.executables, core::now_unix_ms()));
    known = TRY(desktop_programs::collect_builtin_tool_executables(**tools_db));
  }
  {
    auto store = TRY_OR(context.navigation.store.lock(), std::string(kNavigationStorageFailed));
    try {
      SQLite::Statement query(**store,
                              "SELECT executable_path FROM navigation_desktop_apps WHERE namespace=?");
      // Only the captured namespace counts: a program added under another account is still offered
      // as not added.
      query.bind(1, captured.namespace_name);
      while (query.executeStep()) known.insert(core::to_lower(query.getColumn(0).getString()));
    } catch (const std::exception&) {
      return core::fail(std::string(kNavigationStorageFailed));
    }
  }
  for (auto& candidate : scan.candidates) {
    auto it = scan.executables.find(candidate.id);
    // Both sides must be lower-cased: the store's paths are folded above, and the built-in tools'
    // paths have to arrive that way.
    candidate.added = it != scan.executables.end() && known.contains(core::to_lower(it->second));
  }
  // Stored before the candidates are returned, so every id the caller receives can be looked up.
  // If the identity changed during the scan, this fails and no candidates are answered.
  TRY(store_held(held, context.account, captured, scan.executables));
  return std::move(scan.candidates);
}

}  // namespace

// Waits for the candidate lock, unlike run_desktop_discovery, which gives up at once when it is
// taken.
core::Status store_desktop_candidates(NavigationState& navigation, account::ClientAccountState& account,
                                      const account::AccountIdentity& captured,
                                      std::map<std::string, std::string> executables) {
  auto held = TRY_OR(navigation.desktop_candidates.lock(), std::string(kNavigationStorageFailed));
  return store_held(held, account, captured, std::move(executables));
}

// Returns a copy, so the path outlives a replacement of the set.
std::optional<std::string> find_candidate_executable(const DesktopCandidateSet& set, std::string_view id) {
  auto it = set.executables.find(std::string(id));
  if (it == set.executables.end()) return std::nullopt;
  return it->second;
}

core::Result<std::vector<DesktopCandidate>> run_desktop_discovery(const DiscoveryContext& context,
                                                                  std::uint64_t generation) {
  const auto captured = TRY(account::current_account_identity(context.account));
  // A request from before an account change is turned away here, before the lock and the scan.
  if (captured.generation != generation) return core::fail(std::string(kNavigationIdentityChanged));
  // One discovery at a time: a second asks again later rather than waiting behind the first.
  auto held = TRY_OR(context.navigation.desktop_candidates.try_lock(), std::string(kDesktopDiscoveryBusy));
  try {
    return discover(context, captured, held);
  } catch (...) {
    // Caught while the lock is held, so that the broken-off run leaves it usable and the stored set as it
    // was.
    return core::fail(std::string(kDesktopDiscoveryFailed));
  }
}

// The run catches what the discovery itself throws; this outer catch covers the identity check,
// the locking and the building of the JSON.
core::Result<json> list_desktop_app_candidates(const DiscoveryContext& context, std::uint64_t generation) {
  try {
    auto candidates = TRY(run_desktop_discovery(context, generation));
    return json(desktop_candidates_json(candidates));
  } catch (...) {
    return core::fail(std::string(kDesktopDiscoveryFailed));
  }
}

core::Status register_desktop_discovery_commands(shell::CommandRegistry& registry) {
  namespace param = shell::param;
  return registry.add(
      "list_desktop_app_candidates",
      [](shell::Caller caller, std::reference_wrapper<shell::AppContext> app,
         std::uint64_t generation) -> core::Result<json> {
        // Other windows are refused before any state is looked up.
        if (caller.label != platform::kWorkbenchLabel)
          return core::fail(std::string(kNavigationWindowDenied));
        auto navigation = TRY(app.get().state<NavigationState>("state", "list_desktop_app_candidates"));
        auto tools =
            TRY(app.get().state<desktop_programs::ToolState>("toolState", "list_desktop_app_candidates"));
        auto account =
            TRY(app.get().state<account::ClientAccountState>("accountState", "list_desktop_app_candidates"));
        // The empty scanner selects the scan over the desktop's own folders.
        return list_desktop_app_candidates({*navigation, *tools, *account, {}}, generation);
      },
      param::window(), param::app(), param::arg<std::uint64_t>("generation"));
}

}  // namespace tavolet::navigation
