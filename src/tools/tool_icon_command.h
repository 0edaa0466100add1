// The command "get_tool_icon": a tool id in, its icon as a PNG data URL out, or null when no icon could be
// had (the page then shows its own glyph). Served from the cache folder when a valid file is there; a
// failed icon is answered null at once for 30 s; two requests for one icon make one fetch (a lock per key,
// taken before the fetch permit: at most two site fetches and one program icon at a time). The cache and
// the failure memory are read again after every wait, and the account identity is checked after each.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "account/account_identity.h"
#include "core/error.h"

namespace tavolet::core {
class TaskRuntime;
}
namespace tavolet::shell {
class AppContext;
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell
namespace tavolet::platform {
class ProgramIcons;
}

namespace tavolet::tools {

struct ToolIconState;

// What a tool opens: a web address or an executable.
struct WebIconTarget {
  std::string address;
};
struct ExecutableIconTarget {
  std::filesystem::path executable;
};
using IconTarget = std::variant<WebIconTarget, ExecutableIconTarget>;

// The tool's target for the identity; none when the id names no tool (answered null). An error is the
// command's answer.
using IconTargetResolver = std::function<core::Result<std::optional<IconTarget>>(
    const account::AccountIdentity& identity, const std::string& tool_id)>;
using IdentityReader = std::function<core::Result<account::AccountIdentity>()>;

struct ToolIconRequest {
  IdentityReader identity;
  IconTargetResolver resolve;
  core::TaskRuntime* runtime = nullptr;  // the site fetch and the program icon run on its blocking pool
  std::stop_token stop;                  // the runtime's: waits give up with "tool_icon_stopped"
};

// The body of the command once the window check passed: a data URL text or null.
core::Result<nlohmann::json> get_tool_icon(ToolIconState& state, const ToolIconRequest& request,
                                           const std::string& tool_id);

// The program's targets: what launching the tool would open or start (a catalogue or default site, a
// built-in program's saved or detected file or its download page, a browser, a desktop application), else
// the market entry the market command last delivered; none when neither knows the id.
core::Result<std::optional<IconTarget>> resolve_icon_target(shell::AppContext& app,
                                                            const account::AccountIdentity& identity,
                                                            const std::string& tool_id);

core::Status register_tool_icon_commands(shell::CommandRegistry& registry);

// Creates ToolIconState in its start-up step: the cache under the local folder, the download as the
// built-in settings configure it, and the desktop's program icons.
void add_tool_icon_startup_step(shell::StartupHooks& hooks,
                                std::shared_ptr<platform::ProgramIcons> program_icons);

}  // namespace tavolet::tools
