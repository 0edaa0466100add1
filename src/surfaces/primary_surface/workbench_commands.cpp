/*
 * Registers the commands by which a window drives the workbench: reading and switching its page,
 * minimizing, maximizing and closing it, and opening or leaving single pages. Arguments are
 * decoded before a command body runs, so an unknown page or settings section is refused without
 * touching a window. The bodies hold little logic: they pass the app, the shared state or the
 * caller's label on to the workbench functions. Commands that report the page read it back from
 * WorkbenchState instead of echoing the argument.
 */
#include <nlohmann/json.hpp>

#include "shell/command_registry.h"
#include "shell/decoded_param.h"
#include "shell/event_sink.h"
#include "surfaces/primary_surface/workbench.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::surfaces {

// A page argument outside the eight text forms is refused while the arguments are parsed.
void from_json(const nlohmann::json& value, WorkbenchPage& page) {
  // get_ptr yields null for JSON that is not a string, so 7 is refused with its dumped form in the
  // message, while the string "foo" appears there without its quotes.
  const auto* text = value.get_ptr<const std::string*>();
  auto parsed = text ? workbench_page_from_text(*text) : std::nullopt;
  if (!parsed)
    throw std::invalid_argument(
        "unknown variant `" + (text ? *text : value.dump()) +
        "`, expected one of `tools`, `quick_ai`, `recorder`, `settings`, `audio_import`, "
        "`voice_result`, `health`, `conversion`");
  page = *parsed;
}

namespace {

using core::fail;
using core::Result;
using core::Status;
using nlohmann::json;
using shell::AppContext;
using shell::Caller;
namespace param = shell::param;
using AppRef = std::reference_wrapper<AppContext>;

// The settings sections another window may send the user to.
std::expected<std::string, std::string> decode_settings_section(const json& value) {
  const auto* text = value.get_ptr<const std::string*>();
  if (!text || *text != "voice")
    return std::unexpected("unknown variant `" + (text ? *text : value.dump()) + "`, expected `voice`");
  return *text;
}

// The pair holds the revision first and the page second, both from a single read of the state.
Result<json> notice(WorkbenchState& state) {
  auto current = TRY(read_workbench_page(state));
  return workbench_page_notice(current.first, current.second);
}

}  // namespace

// Each handler's parameters are listed again after it, in the same order, as param descriptors.
// The first add that fails returns its error and the rest are not registered.
Status register_workbench_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_workbench_page",
      [](std::shared_ptr<WorkbenchState> state) -> Result<json> { return notice(*state); },
      param::state<WorkbenchState>()));
  TRY(registry.add(
      "switch_workbench_page",
      [](AppRef app, std::shared_ptr<WorkbenchState> state, WorkbenchPage page) -> Result<json> {
        // Presenting must come before the notice is read; the other way round the caller would get
        // the page it just left.
        TRY(present_workbench_page(app, page, true, true));
        return notice(*state);
      },
      param::app(), param::state<WorkbenchState>(), param::arg<WorkbenchPage>("page")));
  TRY(registry.add(
      "minimize_workbench",
      [](AppRef app, Caller caller) -> Status { return minimize_workbench(app, caller.label); }, param::app(),
      param::window()));
  TRY(registry.add(
      "toggle_workbench_maximize",
      [](AppRef app, Caller caller) -> Status { return toggle_workbench_maximize(app, caller.label); },
      param::app(), param::window()));
  TRY(registry.add(
      "close_workbench",
      // close_workbench_window refuses any window but the workbench itself.
      [](AppRef app, Caller caller) -> Status { return close_workbench_window(app, caller.label); },
      param::app(), param::window()));
  TRY(registry.add(
      "open_health",
      [](AppRef app) -> Status { return present_workbench_page(app, WorkbenchPage::health, true, true); },
      param::app()));
  TRY(registry.add(
      "open_quick_ai", [](AppRef app) -> Status { return open_quick_ai_surface(app); }, param::app()));
  TRY(registry.add(
      "close_quick_ai",
      [](AppRef app) -> Status {
        // Both hooks are optional, and the work is cancelled before the session is reset. With
        // neither set, the workbench still returns to its tools page.
        if (auto n = app.get().find<WorkbenchNeighbours>()) {
          if (n->cancel_quick_ai_on_hide) n->cancel_quick_ai_on_hide();
          if (n->reset_quick_ai_session) n->reset_quick_ai_session();
        }
        return present_workbench_page(app, WorkbenchPage::tools, true, true);
      },
      param::app()));
  TRY(registry.add(
      "open_settings",
      [](std::optional<std::string> section, AppRef app) -> Status {
        // If the page can't be presented the command ends here, so no section request goes out for
        // a page that isn't showing.
        TRY(present_workbench_page(app, WorkbenchPage::settings, true, true));
        // A section to bring into view (the dictation bar sends the user to the voice settings): the page
        // keeps the request until that section has its content.
        if (section)
          TRY(app.get().events().emit_to_checked(kWorkbenchLabel, kWorkbenchSettingsSectionEvent,
                                                 nlohmann::json{{"section", *section}}));
        return core::ok();
      },
      param::Decoded<std::string, true>{"section", decode_settings_section}, param::app()));
  TRY(registry.add(
      "close_settings",
      [](AppRef app) -> Status {
        // Leaving settings is refused while an update is in progress, so the page stays where it
        // is.
        if (update_in_progress(app)) return fail("update_required");
        return present_workbench_page(app, WorkbenchPage::tools, true, true);
      },
      param::app()));
  TRY(registry.add(
      "open_recorder",
      [](AppRef app) -> Status { return present_workbench_page(app, WorkbenchPage::recorder, true, true); },
      param::app()));
  return core::ok();
}

}  // namespace tavolet::surfaces
