/*
 * Builds the shell's refusal texts, resolves the progress-channel parameter and stores the command
 * bodies by name. CommandRegistry::add wraps a body in a handler and passes it to add_handler;
 * dispatch_command later fetches it with find. Both consult the command table first, so a body
 * runs only for a name that has a row there.
 */
#include "shell/command_registry.h"

#include <fmt/format.h>

#include "shell/command_table.h"
#include "shell/event_sink.h"

namespace tavolet::shell {

std::string not_allowed_message(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}
std::string not_found_message(std::string_view command) {
  return fmt::format("Command {} not found", command);
}
std::string missing_key_message(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace param {

std::expected<ProgressChannel, std::string> Progress::resolve(ResolveScope& scope) const {
  const auto* args = scope.args();
  const auto& command = scope.invocation.command;
  if (!args || !args->is_object()) return std::unexpected(missing_key_message(command, key));
  auto it = args->find(key);
  if (it == args->end()) return std::unexpected(missing_key_message(command, key));
  // A negative reference is refused: for -1 the invalid args text ends in "invalid channel
  // reference: invalid value: integer -1 out of range".
  auto id = convert_json<std::uint64_t>(*it);
  if (!id)
    return std::unexpected(invalid_args_message(command, key, "invalid channel reference: " + id.error()));
  // The channel keeps the context pointer and not the scope, which ends with the handler call; the
  // context must outlive every copy of the channel.
  AppContext* app = &scope.app;
  return ProgressChannel(
      scope.invocation.window_label, *id,
      [app](const std::string& label, std::uint64_t channel, const nlohmann::json& message) {
        app->events().send_channel(label, channel, message);
      });
}

}  // namespace param

namespace detail {

const WindowCheck* registry_window_check(std::string_view name) {
  const auto* spec = find_command(name);
  if (!spec || !spec->window_check || spec->window_check->made_by_body) return nullptr;
  return spec->window_check;
}

}  // namespace detail

core::Status CommandRegistry::add_handler(std::string_view name, CommandHandler handler) {
  if (!find_command(name)) return core::fail("command_not_in_table", std::string(name));
  auto [it, inserted] = handlers_.try_emplace(std::string(name), std::move(handler));
  if (!inserted) return core::fail("command_already_registered", std::string(name));
  return core::ok();
}

// Spawned tasks hold this pointer after dispatch_command returns. Later additions do not
// invalidate it, because unordered_map keeps its elements in place when it rehashes.
const CommandHandler* CommandRegistry::find(std::string_view name) const {
  auto it = handlers_.find(std::string(name));
  return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace tavolet::shell
