/*
 * Implements and registers the commands for the pet window, its context menu, autostart, drafts
 * handed to quick AI, the privacy policy link and program exit. The longer actions are functions
 * returning a Status or Result, which register_app_commands wraps in lambdas that receive decoded
 * arguments. Autostart failures return a short code and leave the detail in the log. Hooks filled
 * in by other subsystems are looked up in RoutingNeighbours at the time of the call, so one may be
 * unset and is tested before use.
 */
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/platform.h"
#include "shell/command_registry.h"
#include "shell/event_sink.h"
#include "shell/permission_sets.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/workbench.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::surfaces {
namespace {

using core::fail;
using core::ok;
using core::Result;
using core::Status;
using nlohmann::json;
using shell::AppContext;
using shell::Caller;
namespace param = shell::param;
namespace log = core::log;
using AppRef = std::reference_wrapper<AppContext>;

// Counted in Unicode scalar values after trimming, so 2000 common Chinese characters fit although
// they take 6000 bytes in UTF-8.
constexpr std::size_t kDraftMaxChars = 2000;
constexpr std::size_t kPrivacyLinkMaxBytes = 2048;

// The available field is fixed at true: when the facility can't be read, the callers return an
// error and no status object.
json autostart_status(bool enabled) {
  nlohmann::ordered_json status;
  status["available"] = true;
  status["enabled"] = enabled;
  return json::parse(status.dump());
}

platform::Autostart& autostart(AppContext& app) {
  return *app.platform().autostart;
}

Status show_pet_window(AppContext& app) {
  if (update_in_progress(app)) return fail("update_required");
  // Docked, or left on a monitor that has gone, the pet comes back whole where it can be seen.
  TRY(place_pet_on_visible_monitor(app));
  auto& windows = *app.platform().windows;
  if (!windows.has_window(kPetLabel)) return fail("pet_window_not_found");
  TRY(windows.show(kPetLabel));
  TRY(windows.focus(kPetLabel));
  log::info().kv("target", "pet_window").kv("action", "show").kv("status", "success");
  return ok();
}

Status show_pet_context_menu(AppContext& app, const Caller& caller) {
  if (update_in_progress(app)) return fail("update_required");
  // The one window check a body makes itself: the menu refuses during an update before it looks at the
  // caller.
  TRY(shell::check_caller_label("show_pet_context_menu", caller.label));
  const std::array<platform::MenuItem, 2> items{
      {{std::string(kPetMenuQuickAi), "duRU", true}, {std::string(kPetMenuHide), "隐藏桌宠", true}}};
  auto& desktop = app.platform();
  const PetRect figure = TRY(read_pet_geometry(app));
  auto monitor = desktop.windows->current_monitor(kPetLabel);
  // Only the missing monitor gets a code of this command's own; other errors pass through with
  // their text.
  if (!monitor)
    return fail(monitor.error().code() == "monitor_not_found" ? std::string("current_monitor_not_found")
                                                              : monitor.error().text());
  const std::int64_t right = std::int64_t{monitor->bounds.x} + monitor->bounds.width;
  const double scale = TRY(desktop.windows->scale_factor(kPetLabel));
  // At scale 1.5 the menu is 216 wide. A figure at x 1400, 150 wide, on a monitor ending at 1920
  // leaves room on the right, giving 158; at x 1700 the menu would reach 2074, so the offset
  // becomes -224.
  const std::int32_t relative_x = pet_menu_relative_x(figure.x, figure.width, right, pet_menu_width(scale));
  const std::int32_t relative_y = 0;
  log::debug()
      .kv("target", "pet_menu")
      .kv("action", "open")
      .kv("status", "requested")
      .kv("relative_x", relative_x)
      .kv("relative_y", relative_y);
  const PetRect bounds = TRY(read_pet_bounds(app));
  const PetRect window = TRY(read_pet_window_rect(app));
  // The popup point is relative to the pet window, so the window's origin is taken off the pet's
  // position. Bounds at x 500 in a window at 476 with an offset of 158 give 182.
  const platform::PhysicalPoint at{static_cast<std::int32_t>(std::int64_t{bounds.x} - window.x + relative_x),
                                   static_cast<std::int32_t>(std::int64_t{bounds.y} - window.y + relative_y)};
  return desktop.menus->popup(kPetLabel, at, items);
}

void log_launcher_draft_refused(std::string_view label) {
  log::error()
      .kv("target", "quick_ai")
      .kv("action", "launcher_draft")
      .kv("status", "denied")
      .kv("window_label", label);
}

// Stores the draft, opens the surface, then tells the page. The store returns an id so that a
// failed opening can take back the draft it just stored.
Status open_quick_ai_with_draft(AppContext& app, const std::string& input) {
  const std::string text(core::trim_white_space(input));
  const std::size_t chars = core::scalar_count(text);
  // Blank input trims to zero characters and is refused like an overlong one; exactly 2000 still
  // passes.
  if (chars == 0 || chars > kDraftMaxChars) return fail("quick_ai_input_invalid");
  auto n = app.find<RoutingNeighbours>();
  if (!n || !n->store_quick_ai_launcher_draft)
    return fail(shell::state_not_managed_message("state", "open_quick_ai_with_draft"));
  // Stored before the surface opens, so the draft is already there when the page comes up. An
  // error from the store ends the command before any window changes.
  const std::uint64_t id = TRY(n->store_quick_ai_launcher_draft(text));
  if (auto opened = open_quick_ai_surface(app); !opened) {
    if (n->discard_quick_ai_launcher_draft) {
      // A failed cleanup is only logged; the caller gets the opening error, which came first.
      if (auto discarded = n->discard_quick_ai_launcher_draft(id); !discarded)
        log::error()
            .kv("target", "quick_ai")
            .kv("action", "launcher_draft_cleanup")
            .kv("status", "error")
            .kv("code", discarded.error());
    }
    log::error()
        .kv("target", "quick_ai")
        .kv("action", "launcher_draft")
        .kv("status", "error")
        .kv("code", opened.error());
    return fail(opened.error());
  }
  // A lost notice doesn't fail the command: by now the draft is stored and the surface is open.
  if (auto notified = emit_to_workbench(app, "quick-ai://launcher-draft-ready"); !notified)
    log::error()
        .kv("target", "quick_ai")
        .kv("action", "launcher_draft_notify")
        .kv("status", "error")
        .kv("detail", notified.error());
  // The log gets the length, not the text the user typed.
  log::info()
      .kv("target", "quick_ai")
      .kv("action", "launcher_draft")
      .kv("status", "success")
      .kv("input_chars", chars);
  return ok();
}

// Reads, writes only when needed, then reads again, and answers with the value read last. Each
// stage has its own error code, so the caller can tell a failed write from one that didn't take
// effect.
Result<json> set_autostart_enabled(AppContext& app, bool wanted) {
  auto& facility = autostart(app);
  auto current = facility.is_enabled();
  if (!current) {
    log::error()
        .kv("target", "autostart")
        .kv("action", "read_before_set")
        .kv("status", "error")
        .kv("detail", current.error());
    return fail("autostart_read_failed");
  }
  // Asking for the state already in place skips the write, so a repeated request leaves the system
  // setting untouched.
  if (*current != wanted) {
    if (auto written = facility.set_enabled(wanted); !written) {
      log::error()
          .kv("target", "autostart")
          .kv("action", "set")
          .kv("status", "error")
          .kv("enabled", wanted)
          .kv("detail", written.error());
      return fail("autostart_write_failed");
    }
  }
  // Also runs when the write was skipped. A write can report success and still leave the old
  // value, which shows up below as a mismatch.
  auto verified = facility.is_enabled();
  if (!verified) {
    log::error()
        .kv("target", "autostart")
        .kv("action", "verify")
        .kv("status", "error")
        .kv("detail", verified.error());
    return fail("autostart_verify_failed");
  }
  if (*verified != wanted) {
    log::error()
        .kv("target", "autostart")
        .kv("action", "verify")
        .kv("status", "mismatch")
        .kv("expected", wanted)
        .kv("actual", *verified);
    return fail("autostart_state_mismatch");
  }
  log::info().kv("target", "autostart").kv("action", "set").kv("status", "success").kv("enabled", *verified);
  return autostart_status(*verified);
}

Status open_privacy_policy_link(AppContext& app, std::uint64_t version, const std::string& url) {
  // Parsing comes first because the checks below need the scheme, host and credentials as separate
  // parts. The link must be https, name a host and carry no user name or password.
  const auto parsed = TRY_OR(core::Url::parse(url), "privacy_policy_link_invalid");
  if (url.size() > kPrivacyLinkMaxBytes || parsed.scheme() != "https" || !parsed.has_host() ||
      !parsed.username().empty() || !parsed.password().empty())
    return fail("privacy_policy_link_invalid");
  auto n = app.find<RoutingNeighbours>();
  if (!n || !n->load_cached_privacy_policy) return fail("privacy_policy_link_invalid");
  // An error from loading is passed on as it is, unlike an empty cache, which counts as an invalid
  // link.
  auto cached = TRY(n->load_cached_privacy_policy());
  // The version must equal the cached one, so a link from a policy that has since been replaced
  // under a new version is refused.
  if (!cached || cached->version != version || cached->body.find(url) == std::string::npos)
    return fail("privacy_policy_link_invalid");
  if (!app.platform().opener->open_url(url)) return fail("privacy_policy_link_failed");
  return ok();
}

}  // namespace

// Also called for the pet's menu item. The workbench goes first, and if hiding it fails the pet is
// left as it was.
Status hide_pet(AppContext& app) {
  if (update_in_progress(app)) return fail("update_required");
  TRY(hide_workbench(app));
  auto& windows = *app.platform().windows;
  if (!windows.has_window(kPetLabel)) return fail("pet_window_not_found");
  TRY(windows.hide(kPetLabel));
  log::info().kv("target", "pet_window").kv("action", "hide").kv("status", "success");
  return ok();
}

Status register_app_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "show_pet_window_command", [](AppRef app) { return show_pet_window(app); }, param::app()));
  TRY(registry.add(
      "hide_pet", [](AppRef app) { return hide_pet(app); }, param::app()));
  TRY(registry.add(
      "toggle_launcher", [](AppRef app) { return toggle_launcher_window(app); }, param::app()));
  TRY(registry.add(
      {"get_pet_double_click_interval_ms",
       [](std::string_view) {
         log::error().kv("target", "pet").kv("action", "double_click_interval").kv("status", "unauthorized");
       }},
      [](AppRef app) -> Result<json> {
        const auto ms = pet_double_click_interval_ms(app.get().platform().pointer->double_click_time());
        log::debug()
            .kv("target", "pet")
            .kv("action", "double_click_interval")
            .kv("status", "success")
            .kv("ms", ms);
        return json(ms);
      },
      param::app()));
  TRY(registry.add(
      "show_pet_context_menu", [](AppRef app, Caller caller) { return show_pet_context_menu(app, caller); },
      param::app(), param::window()));
  TRY(registry.add(
      {"open_quick_ai_with_draft", log_launcher_draft_refused},
      [](AppRef app, std::string input) { return open_quick_ai_with_draft(app, input); }, param::app(),
      param::arg<std::string>("input")));
  TRY(registry.add(
      "get_autostart_status",
      [](AppRef app) -> Result<json> {
        auto enabled = autostart(app).is_enabled();
        if (!enabled) {
          log::error()
              .kv("target", "autostart")
              .kv("action", "get")
              .kv("status", "error")
              .kv("detail", enabled.error());
          return fail("autostart_read_failed");
        }
        log::debug()
            .kv("target", "autostart")
            .kv("action", "get")
            .kv("status", "success")
            .kv("enabled", *enabled);
        return autostart_status(*enabled);
      },
      param::app()));
  TRY(registry.add(
      "set_autostart_enabled", [](AppRef app, bool enabled) { return set_autostart_enabled(app, enabled); },
      param::app(), param::arg<bool>("enabled")));
  TRY(registry.add(
      "exit_app",
      [](AppRef app) -> Status {
        // Logged before the exit call, since nothing after it is sure to run.
        log::info().kv("target", "application").kv("action", "exit").kv("status", "requested");
        app.get().platform().ui->exit(0);
        return ok();
      },
      param::app()));
  TRY(registry.add(
      "open_privacy_policy_link",
      [](AppRef app, std::uint64_t version, std::string url) {
        return open_privacy_policy_link(app, version, url);
      },
      param::app(), param::arg<std::uint64_t>("version"), param::arg<std::string>("url")));
  return ok();
}

}  // namespace tavolet::surfaces
