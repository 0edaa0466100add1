// Command bodies and their typed parameters. Each subsystem registers the bodies of its commands from its own
// folder (register_<area>_commands(CommandRegistry&)); the dispatcher resolves the declared parameters of an
// invocation in order and runs the body in the mode the command table gives it.
//
//   registry.add("set_shortcut_binding",
//       [](shell::Caller caller, std::shared_ptr<SettingsState> state, std::string action,
//          std::string accelerator) -> core::Result<nlohmann::json> { ... },
//       param::window(), param::state<SettingsState>(), param::arg<std::string>("action"),
//       param::arg<std::string>("accelerator"));
//
// A body answers Result<json> (or Status, answered as null). The first parameter that cannot be resolved ends
// the invocation with the shell's own text and the body does not run. Once every parameter is resolved, the
// registry makes the command's window check of the command table (command_table.h): a caller it refuses gets
// the check's code and the body does not run, so bodies never check the calling window themselves. A
// subsystem that logs such a refusal names its record with the command:
//
//   registry.add({"get_pet_skin_setting", log_skin_read_refused}, body, params...);
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/app_context.h"
#include "shell/permission_sets.h"

namespace tavolet::shell {

// Header names are lower case.
using Headers = std::map<std::string, std::string>;
using RawBytes = std::vector<std::uint8_t>;

// What the page sent: a JSON object of named arguments, or raw bytes (the raw-body commands).
using InvokeBody = std::variant<nlohmann::json, RawBytes>;

// The page's answer: a success value, or an error value (a JSON string: the command's code or a shell text).
using Answer = std::expected<nlohmann::json, std::string>;
using Responder = std::function<void(Answer)>;

struct Invocation {
  std::string command;
  std::string window_label;  // decided on the native side from the web view that sent the request
  InvokeBody body = nlohmann::json::object();
  Headers headers;
  Responder responder;  // answers exactly once
  // Set when the page's JSON body did not parse; answered after the gate, in place of the parameters.
  std::optional<std::string> body_error = std::nullopt;
  // The body went past the command's bound (body_bound) and was not read further.
  bool body_too_large = false;
};

// The calling window.
struct Caller {
  std::string label;
  bool is(std::string_view wanted) const { return label == wanted; }
};

// The whole request, for the raw-body commands: the bytes untouched and the headers.
struct Request {
  InvokeBody body;
  Headers headers;
  // The raw bytes, or null when the page sent JSON.
  const RawBytes* raw() const { return std::get_if<RawBytes>(&body); }
  std::optional<std::string> header(std::string_view name) const;
};

// A channel to the page by which a running command reports progress. Built from the page's channel reference
// (a non-negative integer) in a named argument, "onProgress" by default.
class ProgressChannel {
 public:
  using Deliver =
      std::function<void(const std::string& label, std::uint64_t id, const nlohmann::json& message)>;
  ProgressChannel() = default;
  ProgressChannel(std::string label, std::uint64_t id, Deliver deliver)
      : label_(std::move(label)), id_(id), deliver_(std::move(deliver)) {}
  void send(const nlohmann::json& message) const {
    if (deliver_) deliver_(label_, id_, message);
  }
  std::uint64_t id() const { return id_; }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  std::uint64_t id_ = 0;
  Deliver deliver_;
};

// The shell's own texts for invocations it cannot serve.
std::string not_allowed_message(std::string_view command);  // "Command X not allowed by ACL"
std::string not_found_message(std::string_view command);    // "Command X not found"
std::string missing_key_message(std::string_view command, std::string_view key);
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view error);

// What a parameter resolver sees.
struct ResolveScope {
  AppContext& app;
  Invocation& invocation;
  const nlohmann::json* args() const { return std::get_if<nlohmann::json>(&invocation.body); }
};

// Converts one JSON value to T strictly: integers must be integers in range, booleans booleans, strings
// strings; other types go through their nlohmann from_json. Answers the conversion error text.
template <class T>
std::expected<T, std::string> convert_json(const nlohmann::json& value) {
  using nlohmann::json;
  if constexpr (std::is_same_v<T, json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean())
      return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("invalid value: integer " + std::to_string(v) + " out of range");
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return std::unexpected("invalid value: integer " + std::to_string(v) + " out of range");
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected("invalid value: integer " + std::to_string(v) + " out of range");
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected("invalid value: integer " + std::to_string(v) + " out of range");
      }
      return static_cast<T>(v);
    }
    return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected an integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number())
      return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected a number");
    return value.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string())
      return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected a string");
    return value.get<std::string>();
  } else {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
}

namespace param {

// A required named argument.
template <class T>
struct Arg {
  using type = T;
  std::string key;
  std::expected<T, std::string> resolve(ResolveScope& scope) const {
    const auto* args = scope.args();
    const auto& command = scope.invocation.command;
    if (!args || !args->is_object()) return std::unexpected(missing_key_message(command, key));
    auto it = args->find(key);
    if (it == args->end()) return std::unexpected(missing_key_message(command, key));
    auto converted = convert_json<T>(*it);
    if (!converted) return std::unexpected(invalid_args_message(command, key, converted.error()));
    return std::move(*converted);
  }
};

// An optional named argument: absent or null gives nullopt.
template <class T>
struct OptArg {
  using type = std::optional<T>;
  std::string key;
  std::expected<type, std::string> resolve(ResolveScope& scope) const {
    const auto* args = scope.args();
    if (!args || !args->is_object()) return type{};
    auto it = args->find(key);
    if (it == args->end() || it->is_null()) return type{};
    auto converted = convert_json<T>(*it);
    if (!converted)
      return std::unexpected(invalid_args_message(scope.invocation.command, key, converted.error()));
    return type(std::move(*converted));
  }
};

struct Window {
  using type = Caller;
  std::expected<Caller, std::string> resolve(ResolveScope& scope) const {
    return Caller{scope.invocation.window_label};
  }
};

struct App {
  using type = std::reference_wrapper<AppContext>;
  std::expected<type, std::string> resolve(ResolveScope& scope) const { return std::ref(scope.app); }
};

template <class T>
struct State {
  using type = std::shared_ptr<T>;
  std::string field;
  std::expected<type, std::string> resolve(ResolveScope& scope) const {
    auto found = scope.app.find<T>();
    if (!found) return std::unexpected(state_not_managed_message(field, scope.invocation.command));
    return found;
  }
};

struct Progress {
  using type = ProgressChannel;
  std::string key;
  std::expected<type, std::string> resolve(ResolveScope& scope) const;
};

struct WholeRequest {
  using type = Request;
  std::expected<type, std::string> resolve(ResolveScope& scope) const {
    // Raw bytes move (they can be large and no named argument can follow them); JSON stays readable for the
    // parameters declared after this one.
    auto& body = scope.invocation.body;
    if (auto* raw = std::get_if<RawBytes>(&body)) return Request{std::move(*raw), scope.invocation.headers};
    return Request{body, scope.invocation.headers};
  }
};

template <class T>
Arg<T> arg(std::string key) {
  return Arg<T>{std::move(key)};
}
template <class T>
OptArg<T> opt(std::string key) {
  return OptArg<T>{std::move(key)};
}
inline Window window() {
  return {};
}
inline App app() {
  return {};
}
template <class T>
State<T> state(std::string field = "state") {
  return State<T>{std::move(field)};
}
inline Progress progress(std::string key = "onProgress") {
  return Progress{std::move(key)};
}
inline WholeRequest request() {
  return {};
}

}  // namespace param

// A type-erased command entry: resolves the parameters and runs the body, answering what the page receives.
using CommandHandler = std::function<Answer(AppContext&, Invocation&)>;

namespace detail {

template <class R>
Answer to_answer(R&& result) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<Plain, core::Status>) {
    if (!result) return std::unexpected(result.error().text());
    return nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<Plain, Answer>) {
    return std::forward<R>(result);
  } else {
    if (!result) return std::unexpected(result.error().text());
    return nlohmann::json(std::move(*result));
  }
}

template <std::size_t I, class Tuple, class Params>
std::optional<std::string> resolve_all(ResolveScope& scope, Tuple& values, const Params& params) {
  if constexpr (I == std::tuple_size_v<Params>) {
    return std::nullopt;
  } else {
    auto resolved = std::get<I>(params).resolve(scope);
    if (!resolved) return std::move(resolved.error());
    std::get<I>(values).emplace(std::move(*resolved));
    return resolve_all<I + 1>(scope, values, params);
  }
}

// The window check the registry makes for the command, or null (no check, or one its body makes).
const WindowCheck* registry_window_check(std::string_view name);

}  // namespace detail

// The command a body is registered for, and the record its subsystem writes, with the caller's label, when
// the window check refuses the caller (null: none).
struct CommandEntry {
  using RefusalRecord = void (*)(std::string_view label);
  CommandEntry(std::string_view command, RefusalRecord refused = nullptr)
      : name(command), on_window_refused(refused) {}
  CommandEntry(const char* command, RefusalRecord refused = nullptr)
      : CommandEntry(std::string_view(command), refused) {}
  std::string_view name;
  RefusalRecord on_window_refused;
};

class CommandRegistry {
 public:
  // Adds the body of a command of the command table. Fails with "command_not_in_table" for a name the table
  // does not have and "command_already_registered" for a second body.
  template <class F, class... P>
  core::Status add(CommandEntry command, F body, P... params) {
    auto params_tuple = std::make_tuple(std::move(params)...);
    CommandHandler handler = [body = std::move(body), params_tuple = std::move(params_tuple),
                              check = detail::registry_window_check(command.name),
                              refused = command.on_window_refused](AppContext& app,
                                                                   Invocation& invocation) mutable -> Answer {
      ResolveScope scope{app, invocation};
      std::tuple<std::optional<typename P::type>...> values;
      if (auto error = detail::resolve_all<0>(scope, values, params_tuple)) return std::unexpected(*error);
      if (check && !window_check_passes(*check, invocation.window_label)) {
        if (refused) refused(invocation.window_label);
        return std::unexpected(std::string(check->code));
      }
      return std::apply(
          [&](auto&... value) { return detail::to_answer(std::invoke(body, std::move(*value)...)); }, values);
    };
    return add_handler(command.name, std::move(handler));
  }

  // The registered entry, or null when the command's subsystem has not registered its body.
  const CommandHandler* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

 private:
  core::Status add_handler(std::string_view name, CommandHandler handler);

  std::unordered_map<std::string, CommandHandler> handlers_;
};

}  // namespace tavolet::shell
