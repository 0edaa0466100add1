/*
 * Makes the launcher's tool functions callable as application commands. A handler first collects
 * the shared states through sources_of, then builds a request from them, calls the function that
 * does the work, and answers JSON or the error it got. Relinking a tool is carried out here,
 * because it joins a desktop dialog with a database write. The start-up step at the end supplies
 * the launcher's desktop state and that dialog, so it has to run before the commands are used.
 */
#include "tools/commands.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "core/log.h"
#include "desktop_programs/tool_state.h"
#include "navigation/store.h"
#include "platform/platform.h"
#include "platform/save_file_dialog.h"
#include "settings/commands.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/event_sink.h"
#include "shell/startup.h"
#include "surfaces/primary_surface/window_ops.h"
#include "tools/launch.h"
#include "tools/preferences.h"
#include "tools/tool_catalog.h"

namespace tavolet::tools {
namespace {

using nlohmann::json;
using shell::AppContext;
namespace param = shell::param;

// One label serves as the target of preference events, the parent of the relink dialog and the
// window hidden through the launch callback; these must stay the same window.
constexpr std::string_view kWorkbench = "launcher";

// The dialog relinking asks with: the desktop's open dialog showing programs; a non-local pick is a
// location without a path, none when cancelled.
struct RelinkDialog {
  // Kept as a function in the context, so relinking does not depend on how the dialog is shown. It
  // may be unset, which relink_desktop_tool checks before calling.
  std::function<core::Result<std::optional<platform::OpenFileChoice>>(const std::string& title)> pick;
};
// Programs on Linux have no extension to filter by: the one filter shows the files the user may run.
constexpr std::string_view kProgramFilterName = "应用程序";

// Shared ownership keeps the four states alive for the length of a command, while the requests are
// built from what the pointers refer to.
struct Sources {
  std::shared_ptr<desktop_programs::ToolState> tools;
  std::shared_ptr<navigation::NavigationState> navigation;
  std::shared_ptr<account::ClientAccountState> account;
  std::shared_ptr<LauncherDesktopState> desktop;
};

// The first lookup that fails ends the command with its error, so a handler never works with a
// partly filled Sources. The command's name goes along with each lookup.
core::Result<Sources> sources_of(AppContext& app, std::string_view command) {
  Sources s;
  s.tools = TRY(app.state<desktop_programs::ToolState>("toolState", command));
  s.navigation = TRY(app.state<navigation::NavigationState>("navigationState", command));
  s.account = TRY(app.state<account::ClientAccountState>("accountState", command));
  s.desktop = TRY(app.state<LauncherDesktopState>("desktopState", command));
  return s;
}

// Built from the dereferenced pointers of `s`, so keep `s` alive for as long as the result is in
// use.
LaunchSources launch_sources(const Sources& s) {
  return LaunchSources{*s.tools, *s.navigation, s.desktop->checks, s.account->origin_text()};
}

// The callback holds the context by reference, so the request must not outlive it. It returns the
// status of the emit, which lets the preference functions see a failed delivery.
PreferenceRequest preference_request(AppContext& app, const Sources& s) {
  return PreferenceRequest{launch_sources(s), *s.account,
                           [&app](std::string_view event, const json& payload) {
                             return app.events().emit_to_checked(kWorkbench, event, payload);
                           }};
}

// A body that throws still answers: the dispatcher never sees an exception of ours.
template <class F>
core::Result<json> guarded(std::string_view failure, F&& body) {
  // Errors that the body returns pass through unchanged; only an exception is turned into
  // `failure`, and its text is not passed on.
  try {
    return body();
  } catch (const std::exception&) {
    return core::fail(std::string(failure));
  }
}

// Answers true when a new path was saved and false when the user cancelled, which is not an error.
// The tool, the window and the dialog are checked first, so the user is not asked for a program
// when the request is bound to fail.
core::Result<json> relink_desktop_tool(AppContext& app, const Sources& s, const std::string& tool_id) {
  const auto* tool = desktop_programs::builtin_tool_by_id(tool_id);
  if (!tool) return core::fail(std::string(desktop_programs::kToolNotFound));
  if (!tool->relinkable()) return core::fail("tool_not_relinkable");
  if (!app.platform().windows->has_window(kWorkbench)) return core::fail("workbench_window_missing");
  auto dialog = app.find<RelinkDialog>();
  if (!dialog || !dialog->pick) return core::fail(std::string(platform::kOpenFileDialogFailed));
  const auto title =
      std::string(kRelinkDialogTitlePrefix) + std::string(tool->name) + std::string(kRelinkDialogTitleSuffix);
  const auto picked = TRY(dialog->pick(title));
  // Two empty cases must be kept apart: no choice at all means cancelled, while a choice without a
  // path is a location that is not a local file and is refused below.
  if (!picked) {
    core::log::debug()
        .kv("target", "launcher")
        .kv("action", "relink")
        .kv("status", "cancelled")
        .kv("tool_id", tool_id);
    return json(false);
  }
  if (!picked->path) return core::fail("invalid_app_path");
  {
    // The connection is locked only after the dialog has answered; locked earlier, it would be
    // held for as long as the user takes to choose. The block releases it before the success is
    // logged.
    auto db = TRY(s.tools->connection.lock());
    const auto now = app.clock().now_unix_ms();
    TRY(s.desktop->checks.save_desktop_tool_path(**db, tool_id, picked->path->string(), now));
  }
  core::log::info().kv("target", "launcher").kv("action", "relink").kv("status", "success").kv("tool_id", tool_id);
  return json(true);
}

}  // namespace

// Registration stops at the first command that is refused and returns that error. In each entry
// the parameter descriptions must follow the order of the handler's parameters, and their texts
// are the argument names the caller sends.
core::Status register_tool_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "list_tools",
      [](std::reference_wrapper<AppContext> app, std::optional<bool> cache_only) -> core::Result<json> {
        return guarded(kToolCatalogWorkerFailed, [&]() -> core::Result<json> {
          const auto s = TRY(sources_of(app.get(), "list_tools"));
          // Without "cacheOnly" the request carries false. The worker runs inside `guarded`, so an
          // exception from it or from the JSON conversion is answered as the catalog's failure.
          CatalogWorkerRequest request{{*s.tools, *s.navigation, s.desktop->checks, s.account->origin_text()},
                                       *s.account,
                                       app.get().clock(),
                                       cache_only.value_or(false)};
          auto list = TRY(run_tool_catalog_worker(request));
          auto out = json::array();
          for (const auto& tool : list) out.push_back(json(launcher_tool_json(tool)));
          return out;
        });
      },
      param::app(), param::opt<bool>("cacheOnly")));
  TRY(registry.add(
      "launch_tool",
      [](std::reference_wrapper<AppContext> app, std::string tool_id,
         std::optional<bool> market) -> core::Result<json> {
        return guarded(kAppLaunchFailed, [&]() -> core::Result<json> {
          auto& context = app.get();
          const auto s = TRY(sources_of(context, "launch_tool"));
          // The callbacks refer to the local context, so the request is meant for this one call.
          // They let the launch code report its result and hide the workbench without knowing the
          // shell.
          LaunchRequest request{launch_sources(s),
                                *s.account,
                                *s.desktop,
                                *context.platform().opener,
                                context.clock(),
                                [&context](bool success, std::uint64_t ms) {
                                  settings::record_trial_event(
                                      context, settings::TrialEventKind::tool_launched,
                                      success ? settings::TrialOutcome::success : settings::TrialOutcome::failure,
                                      ms);
                                },
                                [&context]() -> core::Status {
                                  // With no workbench window there is nothing to hide, so this
                                  // counts as success and does not turn a launch into an error.
                                  if (!context.platform().windows->has_window(kWorkbench)) return core::ok();
                                  return surfaces::hide_window_passive(context, kWorkbench);
                                }};
          // The launch's own error is returned as it is; success has no value to report and is
          // answered with null.
          TRY(launch_tool(request, tool_id, market.value_or(false)));
          return json(nullptr);
        });
      },
      param::app(), param::arg<std::string>("toolId"), param::opt<bool>("market")));
  TRY(registry.add(
      "set_tool_favorite",
      [](std::reference_wrapper<AppContext> app, std::string tool_id, bool favorite,
         std::optional<std::uint64_t> generation) -> core::Result<json> {
        const auto s = TRY(sources_of(app.get(), "set_tool_favorite"));
        // An omitted "generation" is handed on as absent, not as 0, so the preference code can
        // tell the two apart.
        TRY(set_tool_favorite(preference_request(app.get(), s), tool_id, favorite, generation));
        return json(nullptr);
      },
      param::app(), param::arg<std::string>("toolId"), param::arg<bool>("favorite"),
      param::opt<std::uint64_t>("generation")));
  TRY(registry.add(
      "set_tool_selected",
      [](std::reference_wrapper<AppContext> app, std::string tool_id, bool selected) -> core::Result<json> {
        const auto s = TRY(sources_of(app.get(), "set_tool_selected"));
        // Takes no generation, unlike the favourite command above; the change goes through the
        // same kind of preference request.
        TRY(set_tool_selected(preference_request(app.get(), s), tool_id, selected));
        return json(nullptr);
      },
      param::app(), param::arg<std::string>("toolId"), param::arg<bool>("selected")));
  TRY(registry.add(
      "get_launcher_onboarding_state",
      [](std::reference_wrapper<AppContext> app) -> core::Result<json> {
        const auto s = TRY(sources_of(app.get(), "get_launcher_onboarding_state"));
        // A read, yet it uses the full preference request, so it fails like the writing commands
        // when one of the states cannot be had.
        const auto state = TRY(get_launcher_onboarding_state(preference_request(app.get(), s)));
        return json(navigation::launcher_onboarding_state_json(state));
      },
      param::app()));
  TRY(registry.add(
      "complete_launcher_onboarding",
      [](std::reference_wrapper<AppContext> app, std::vector<std::string> tool_ids) -> core::Result<json> {
        const auto s = TRY(sources_of(app.get(), "complete_launcher_onboarding"));
        // The ids are passed on as received; nothing here removes repeats or checks that the tools
        // exist.
        TRY(complete_launcher_onboarding(preference_request(app.get(), s), tool_ids));
        return json(nullptr);
      },
      param::app(), param::arg<std::vector<std::string>>("toolIds")));
  TRY(registry.add(
      "relink_desktop_tool",
      [](std::reference_wrapper<AppContext> app, std::string tool_id) -> core::Result<json> {
        const auto s = TRY(sources_of(app.get(), "relink_desktop_tool"));
        return relink_desktop_tool(app.get(), s, tool_id);
      },
      param::app(), param::arg<std::string>("toolId")));
  return core::ok();
}

void add_launcher_startup_step(shell::StartupHooks& hooks, std::shared_ptr<platform::ProgramWindows> windows,
                               std::shared_ptr<platform::ProgramStarter> starter) {
  // The step runs after this function has returned, so it captures the two shared pointers by
  // value.
  hooks.chain(shell::StartupStep::kRegisterToolState, [windows, starter](shell::StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    // Our own process id is taken when the step runs and handed to the desktop state together with
    // the window and starter services.
    app.manage(std::make_shared<LauncherDesktopState>(desktop_detection(), windows, starter,
                                                      static_cast<std::int64_t>(::getpid())));
    // The function refers to the context that holds it, so it must not be called once that context
    // is gone.
    app.emplace<RelinkDialog>(RelinkDialog{[&app](const std::string& title) {
      platform::OpenFileRequest request;
      request.parent_label = std::string(kWorkbench);
      request.title = title;
      request.program_filter = std::string(kProgramFilterName);
      // The platform's services are looked up at each call, not when the step runs, so the dialog
      // uses those present when the user relinks.
      return platform::show_open_file_dialog(*app.platform().ui, app.platform().save_dialog, std::move(request));
    }});
    return core::ok();
  });
}

}  // namespace tavolet::tools
