// A command parameter decoded by a function of the subsystem that owns the command, for records with rules of
// their own that the registry's plain conversion does not know.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "shell/command_registry.h"

namespace tavolet::shell::param {

// A named argument decoded by a function of the subsystem that owns the command (a record with rules of its
// own); when optional, absent or null gives nullopt.
template <class T, bool kOptional = false>
struct Decoded {
  using type = std::conditional_t<kOptional, std::optional<T>, T>;
  std::string key;
  std::expected<T, std::string> (*decode)(const nlohmann::json&);
  std::expected<type, std::string> resolve(ResolveScope& scope) const {
    const auto* args = scope.args();
    const auto& command = scope.invocation.command;
    const nlohmann::json* value = nullptr;
    if (args && args->is_object())
      if (auto it = args->find(key); it != args->end()) value = &*it;
    if (!value || (kOptional && value->is_null())) {
      if constexpr (kOptional)
        return type{};
      else
        return std::unexpected(missing_key_message(command, key));
    }
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(invalid_args_message(command, key, decoded.error()));
    return type(std::move(*decoded));
  }
};

}  // namespace tavolet::shell::param
