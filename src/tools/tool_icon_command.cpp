/*
 * Answers a page's request for a tool's icon and, at start-up, builds the state those answers
 * share. A request is resolved to a web address or an executable, and that target gives the key
 * which the cache file, the failure memory and the fetch lock have in common. get_tool_icon then
 * tries the cheap answers first and goes on to the lock, a permit and the fetch only when they
 * give nothing. Account and stop errors leave the command as errors, while a failed fetch is
 * remembered and answered null. The registered command supplies the identity reader, the resolver
 * and the stop token, so get_tool_icon itself knows nothing of the application context.
 */
#include "tools/tool_icon_command.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "core/builtin_settings.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "desktop_programs/builtin_tools.h"
#include "desktop_programs/tool_state.h"
#include "navigation/entry_rules.h"
#include "navigation/market.h"
#include "navigation/store.h"
#include "shell/command_registry.h"
#include "shell/startup.h"
#include "tools/launch.h"
#include "tools/shell_icon.h"
#include "tools/tool_icon_cache.h"
#include "tools/tool_icon_sources.h"

namespace tavolet::tools {
namespace {

using nlohmann::json;
namespace param = shell::param;

constexpr std::string_view kIdentityChanged = "navigation_identity_changed";

// Reads the identity afresh and compares it with the one the request began with. A failure to read
// it is passed on under its own code, so callers must not take every error here for a changed
// account.
core::Status check_identity(const ToolIconRequest& request, const account::AccountIdentity& captured) {
  auto now = TRY(request.identity());
  if (now != captured) return core::fail(std::string(kIdentityChanged));
  return core::ok();
}

json data_url(std::span<const std::uint8_t> png) {
  return json(icon_data_url(png));
}

// The permit goes with the fetch: a fetch that outlives the time limit still holds it until it ends, so
// that no more than the permitted fetches ever run at once.
core::Result<std::vector<std::uint8_t>> fetch_web_with_time_limit(ToolIconState& state,
                                                                  const ToolIconRequest& request,
                                                                  const std::string& address,
                                                                  IconPermits::Permit permit) {
  // Without a runtime the fetch runs on the calling thread with no overall time limit, and the
  // permit is given back when this function returns.
  if (!request.runtime) return fetch_web_icon(state.downloader, address, request.stop);
  auto cancel = std::make_shared<std::stop_source>();
  // The job owns copies of the downloader and the address and its own stop token, because it can
  // still be running after the wait below has given up and this function's references are gone.
  auto pending = request.runtime->spawn_blocking(
      [downloader = state.downloader, address, token = cancel->get_token(), permit = std::move(permit)] {
        return fetch_web_icon(downloader, address, token);
      });
  auto answer = pending.wait_until(state.clock->now() + state.web_fetch_timeout, request.stop);
  if (answer) return std::move(*answer);
  // The fetch is told to stop: it ends at its next check and nothing of it is kept.
  cancel->request_stop();
  // The order matters: get_tool_icon passes a stop on as an error, but remembers the other codes
  // as a failure of this key. A shutdown tested later would be recorded as a bad icon.
  if (request.stop.stop_requested()) return core::fail(std::string(kToolIconStopped));
  if (answer.error().code() == core::kReplyTimedOut) return core::fail("tool_icon_download_timeout");
  return core::fail("tool_icon_download_failed");
}

// Tells two kinds of failure apart. With worker_died false the extraction itself answered, so its
// error may be remembered for the key. With true no answer came back, which says nothing about the
// icon, and the command fails without recording anything.
struct ShellOutcome {
  core::Result<std::vector<std::uint8_t>> icon;
  bool worker_died = false;
};

ShellOutcome extract_on_pool(ToolIconState& state, const ToolIconRequest& request,
                             const std::filesystem::path& path) {
  if (!state.program_icons) return {core::fail("tool_icon_shell_item_failed")};
  if (!request.runtime) return {extract_shell_icon(*state.program_icons, path)};
  auto pending = request.runtime->spawn_blocking(
      [icons = state.program_icons, path] { return extract_shell_icon(*icons, path); });
  // Unlike the site fetch this wait has no deadline; it ends with an answer, a lost worker or a
  // stop request. The job holds its own share of program_icons and a copy of the path.
  auto answer = pending.wait(request.stop);
  if (answer) return {std::move(*answer)};
  if (request.stop.stop_requested()) return {core::fail(std::string(kToolIconStopped)), true};
  return {core::fail("tool_icon_worker_failed"), true};
}

}  // namespace

// The identity is captured before the target is resolved, and the later checks compare against
// that same value, so an icon resolved for one account is not answered to another.
core::Result<json> get_tool_icon(ToolIconState& state, const ToolIconRequest& request,
                                 const std::string& tool_id) {
  const auto captured = TRY(request.identity());
  auto target = TRY(request.resolve(captured, tool_id));
  if (!target) return json(nullptr);

  std::uint64_t key = 0;
  const auto* web = std::get_if<WebIconTarget>(&*target);
  const auto* program = std::get_if<ExecutableIconTarget>(&*target);
  if (web) {
    key = web_icon_key(TRY(first_icon_candidate(web->address)));
  } else {
    key = executable_icon_key(program->executable);
  }
  const auto file = icon_cache_file(state.cache_dir, key);

  if (auto cached = read_cached_icon(file)) {
    TRY(check_identity(request, captured));
    core::log::debug(kToolIconsModule)
        .kv("target", "tool_icon")
        .kv("action", "cache_hit")
        .kv("tool", tool_id);
    return data_url(*cached);
  }
  TRY(check_identity(request, captured));
  if (TRY(has_recent_icon_failure(state, key, state.clock->now()))) return json(nullptr);

  // The state's map keeps only a weak pointer, so this local is what keeps the mutex alive. It is
  // declared before held and therefore destroyed after it, which lets the mutex outlast its own
  // unlocking.
  auto lock = TRY(acquire_icon_fetch_lock(state, key));
  auto held = lock->lock(request.stop);
  if (!held) return core::fail(std::string(kToolIconStopped));

  // Whoever held the lock before may have cached the icon or remembered its failure meanwhile.
  TRY(check_identity(request, captured));
  if (auto cached = read_cached_icon(file)) return data_url(*cached);
  if (TRY(has_recent_icon_failure(state, key, state.clock->now()))) return json(nullptr);
  // Taken only after the key's lock, so requests queued for the same icon do not use up permits
  // that fetches of other icons could have.
  auto permit = (web ? state.web_fetch_permits : state.shell_icon_permits).acquire(request.stop);
  if (!permit) return core::fail(std::string(kToolIconStopped));

  TRY(check_identity(request, captured));
  if (auto cached = read_cached_icon(file)) return data_url(*cached);
  if (TRY(has_recent_icon_failure(state, key, state.clock->now()))) return json(nullptr);

  core::Result<std::vector<std::uint8_t>> fetched = core::fail("tool_icon_download_failed");
  if (web) {
    // The web permit moves into the fetch here. In the other branch it stays in this function and
    // is held until the return.
    fetched = fetch_web_with_time_limit(state, request, web->address, std::move(*permit));
    if (!fetched && fetched.error().code() == kToolIconStopped) return core::fail(fetched.error());
  } else {
    auto outcome = extract_on_pool(state, request, program->executable);
    if (outcome.worker_died) return core::fail(outcome.icon.error());
    fetched = std::move(outcome.icon);
  }

  // Comes before the failure is recorded and before the file is written, so a fetch that ends
  // under a different account leaves no trace in either.
  TRY(check_identity(request, captured));
  if (!fetched) {
    TRY(record_icon_failure(state, key, state.clock->now()));
    core::log::debug(kToolIconsModule)
        .kv("target", "tool_icon")
        .kv("action", "fallback")
        .kv("tool", tool_id)
        .kv("code", fetched.error().code());
    return json(nullptr);
  }
  // A failed write is only logged: the icon in hand is still answered, and a later request has to
  // fetch it again.
  if (auto written = write_icon_cache(file, *fetched); !written)
    core::log::error(kToolIconsModule)
        .kv("target", "tool_icon")
        .kv("action", "cache_write")
        .kv("status", "error");
  core::log::info(kToolIconsModule).kv("target", "tool_icon").kv("action", "loaded").kv("tool", tool_id);
  return data_url(*fetched);
}

core::Result<std::optional<IconTarget>> resolve_icon_target(shell::AppContext& app,
                                                            const account::AccountIdentity& identity,
                                                            const std::string& tool_id) {
  auto navigation = app.find<navigation::NavigationState>();
  auto tools = app.find<desktop_programs::ToolState>();
  auto desktop = app.find<LauncherDesktopState>();
  auto account = app.find<account::ClientAccountState>();
  // What a launch of the tool would start or open is what its icon shows; its failure is no answer of ours.
  if (navigation && tools && desktop && account) {
    const LaunchSources sources{*tools, *navigation, desktop->checks, account->origin_text()};
    // An error from the launch rules is dropped and the search goes on with the market entries.
    if (auto target = resolve_launch_target(sources, identity, tool_id)) {
      if (const auto* web = std::get_if<WebAddress>(&*target)) return IconTarget{WebIconTarget{web->address}};
      return IconTarget{ExecutableIconTarget{std::get<Executable>(*target).path}};
    }
  }
  // A market row the user has not added: the entry the market command last delivered.
  if (!navigation) return std::nullopt;
  // The shared pointer is copied out under the lock and used after it, so normalising the address
  // does not hold up other users of the market entries, and the entry survives its removal from
  // the map.
  std::shared_ptr<const navigation::MarketEntry> entry;
  {
    auto market = navigation->market_entries.lock();
    if (!market) return core::fail(std::string(navigation::kNavigationStorageFailed));
    if (auto it = (*market)->find(tool_id); it != (*market)->end()) entry = it->second;
  }
  if (!entry) return std::nullopt;
  return IconTarget{WebIconTarget{TRY(navigation::normalize_navigation_url(entry->url))}};
}

core::Status register_tool_icon_commands(shell::CommandRegistry& registry) {
  // The states are found in the body, so that a refused window learns nothing and costs nothing.
  return registry.add(
      "get_tool_icon",
      [](std::reference_wrapper<shell::AppContext> app, std::string tool_id) -> core::Result<json> {
        auto state = TRY(app.get().state<ToolIconState>("state", "get_tool_icon"));
        auto account = TRY(app.get().state<account::ClientAccountState>("accountState", "get_tool_icon"));
        ToolIconRequest request;
        // Reads the account at each call instead of storing a value, which is what gives the
        // repeated identity checks something to notice.
        request.identity = [account] { return account::current_account_identity(*account); };
        request.resolve = [app](const account::AccountIdentity& identity, const std::string& id) {
          return resolve_icon_target(app.get(), identity, id);
        };
        request.runtime = app.get().runtime();
        // Without a runtime the token stays default-made. Such a token is never asked to stop, so
        // the waits then last until they succeed.
        if (request.runtime) request.stop = request.runtime->stop_token();
        return get_tool_icon(*state, request, tool_id);
      },
      param::app(), param::arg<std::string>("toolId"));
}

void add_tool_icon_startup_step(shell::StartupHooks& hooks,
                                std::shared_ptr<platform::ProgramIcons> program_icons) {
  hooks.chain(
      shell::StartupStep::kToolIconState,
      [program_icons = std::move(program_icons)](shell::StartupScope& scope) -> core::Status {
        auto* runtime = scope.app.runtime();
        // Without a runtime the step succeeds but creates no ToolIconState. With one, settings
        // that cannot be turned into a downloader make the step fail.
        if (!runtime) return core::ok();
        auto settings = core::builtin_settings();
        auto downloader = TRY(icon_downloader_from_settings(*runtime, settings->tool_icon_test_hosts,
                                                            settings->tool_icon_ca_file));
        scope.app.manage(std::make_shared<ToolIconState>(
            scope.local_folder / "tool-icons", std::move(downloader), program_icons, runtime->clock_ptr()));
        return core::ok();
      });
}

}  // namespace tavolet::tools
