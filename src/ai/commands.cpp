/*
 * Connects the provider settings and the gateway to start-up and to the commands. Each object
 * takes two steps: an open function builds it and parks it in scope.pending, and the matching
 * register function later takes it from there and hands it to the app, so the open has to run
 * first. The command bodies receive the managed objects as parameters and answer with the settings
 * view, or with a bare status for the connection test.
 */
#include "ai/commands.h"

#include <nlohmann/json.hpp>

#include "ai/provider_connection.h"
#include "core/builtin_settings.h"
#include "core/log.h"
#include "shell/command_registry.h"
#include "shell/startup.h"

namespace tavolet::ai {
namespace {

using core::fail;
using core::Result;
using nlohmann::json;
namespace param = shell::param;

json view_answer(const AiProviderSettingsView& view) {
  return json(ai_provider_settings_view_json(view));
}

// The save's arguments, read only after the window check so that another window learns nothing else.
std::expected<AiProviderSettingsInput, std::string> read_save_arguments(const shell::Request& request) {
  constexpr std::string_view command = "save_ai_provider_settings";
  const auto* args = std::get_if<json>(&request.body);
  AiProviderSettingsInput input;
  // The table holds pointers into input, so input must stay in place until the loop is done. The
  // order settles which missing or unusable key is reported first.
  const std::pair<const char*, std::string*> required[] = {{"providerId", &input.provider_id},
                                                           {"endpoint", &input.endpoint},
                                                           {"model", &input.model},
                                                           {"apiKey", &input.api_key}};
  for (const auto& [key, target] : required) {
    // A body that is not a JSON object fails on the first pass and is reported as a missing
    // providerId.
    if (!args || !args->is_object() || !args->contains(key))
      return std::unexpected(shell::missing_key_message(command, key));
    auto value = shell::convert_json<std::string>(args->at(key));
    if (!value) return std::unexpected(shell::invalid_args_message(command, key, value.error()));
    *target = std::move(*value);
  }
  // args needs no check here, because the loop has returned already unless it is a JSON object. An
  // absent or null serviceSource leaves the field as AiProviderSettingsInput initialises it.
  if (auto source = args->find("serviceSource"); source != args->end() && !source->is_null()) {
    auto value = shell::convert_json<std::string>(*source);
    if (!value) return std::unexpected(shell::invalid_args_message(command, "serviceSource", value.error()));
    input.service_source = std::move(*value);
  }
  return input;
}

}  // namespace

core::Status open_provider_settings_state(shell::StartupScope& scope,
                                          std::shared_ptr<platform::CredentialProtection> credentials) {
  const auto builtin = core::builtin_settings();
  auto state = TRY(open_provider_settings_store(
      scope.database_path, {std::move(credentials), builtin->openai_endpoint, builtin->deepseek_endpoint}));
  scope.pending.put<ProviderSettingsState>(std::move(state));
  return core::ok();
}

core::Status register_provider_settings_state(shell::StartupScope& scope) {
  // Nothing pending is no error: the step succeeds and the app is given no settings state.
  if (auto state = scope.pending.take<ProviderSettingsState>())
    scope.app.manage<ProviderSettingsState>(std::move(state));
  return core::ok();
}

core::Status open_llm_gateway(shell::StartupScope& scope, LlmGatewayOptions options) {
  auto gateway = TRY(create_llm_gateway(std::move(options)));
  scope.pending.put<LlmGateway>(std::move(gateway));
  return core::ok();
}

core::Status register_llm_gateway(shell::StartupScope& scope) {
  if (auto gateway = scope.pending.take<LlmGateway>()) scope.app.manage<LlmGateway>(std::move(gateway));
  return core::ok();
}

core::Status register_ai_commands(shell::CommandRegistry& registry) {
  // TRY leaves at the first add that fails, so the commands after it are not tried.
  TRY(registry.add(
      {"get_ai_provider_settings", log_provider_settings_caller_denied},
      [](std::shared_ptr<ProviderSettingsState> state) -> Result<json> {
        auto view = TRY(with_provider_settings(*state));
        // The record carries the provider id and whether a credential is configured, not the
        // credential itself.
        core::log::debug(kProviderSettingsModule)
            .kv("target", "provider_settings")
            .kv("action", "get")
            .kv("status", "success")
            .kv("provider", view.provider_id)
            .kv("configured", view.credential_configured);
        return view_answer(view);
      },
      param::state<ProviderSettingsState>()));
  TRY(registry.add(
      {"save_ai_provider_settings", log_provider_settings_caller_denied},
      [](std::shared_ptr<ProviderSettingsState> state, shell::Request request) -> shell::Answer {
        auto input = read_save_arguments(request);
        // An argument error is already a finished message, while a store failure is an error
        // object that has to be turned into text, so this body returns shell::Answer instead of
        // Result<json>.
        if (!input) return std::unexpected(input.error());
        auto view = store_ai_provider_settings(*state, std::move(*input));
        if (!view) return std::unexpected(view.error().text());
        return view_answer(*view);
      },
      param::state<ProviderSettingsState>(), param::request()));
  TRY(registry.add(
      {"clear_ai_provider_credential", log_provider_settings_caller_denied},
      [](std::shared_ptr<ProviderSettingsState> state) -> Result<json> {
        return view_answer(TRY(clear_ai_provider_credential(*state)));
      },
      param::state<ProviderSettingsState>()));
  TRY(registry.add(
      {"test_ai_provider_connection", log_provider_settings_caller_denied},
      [](std::shared_ptr<ProviderSettingsState> state, std::shared_ptr<LlmGateway> gateway) -> core::Status {
        return test_ai_provider_connection(*gateway, *state);
      },
      param::state<ProviderSettingsState>(), param::state<LlmGateway>("gateway")));
  return core::ok();
}

}  // namespace tavolet::ai
