/*
 * Binds the page's command names to the recognition and clipboard functions and chains two steps
 * into the start-up. The command lambdas hold no logic: they pass on the arguments that the
 * registry's descriptors deliver. The state travels in two hops: the first step creates it and
 * leaves it in the scope's pending store, the second takes it out and hands it to the application.
 * The second step also hangs two callbacks on objects found in the application, one that cancels a
 * session's recognition and one that prepares the models.
 */
#include "ocr/commands.h"

#include <nlohmann/json.hpp>

#include "capture/editor_session.h"
#include "ocr/capture_text.h"
#include "ocr/local_model_preparation.h"
#include "ocr/local_ocr_commands.h"
#include "ocr/local_ocr_state.h"
#include "settings/settings.h"
#include "shell/command_registry.h"
#include "shell/startup.h"

namespace tavolet::ocr {

namespace param = shell::param;

// The first add that fails ends the function with its error, and the commands after it are not
// added.
core::Status register_ocr_commands(shell::CommandRegistry& registry) {
  // The descriptors after the lambda stand in the order of its parameters, so a change to one list
  // needs the same change in the other.
  TRY(registry.add(
      "recognize_capture_text",
      [](shell::Caller caller, std::reference_wrapper<shell::AppContext> app, shell::Request request) {
        return recognize_capture_text(app, caller.label, request);
      },
      param::window(), param::app(), param::request()));
  TRY(registry.add(
      "read_capture_clipboard_text",
      [](shell::Caller caller, std::string session_id, std::reference_wrapper<shell::AppContext> app) {
        return read_capture_clipboard_text(app, caller.label, session_id);
      },
      param::window(), param::arg<std::string>("sessionId"), param::app()));
  TRY(registry.add(
      "copy_text_to_clipboard",
      [](std::string text, std::reference_wrapper<shell::AppContext> app) {
        return copy_text_to_clipboard(app, text);
      },
      param::arg<std::string>("text"), param::app()));
  TRY(registry.add(
      "get_local_ocr_status",
      [](std::shared_ptr<LocalOcrState> state) { return get_local_ocr_status(*state); },
      param::state<LocalOcrState>()));
  TRY(registry.add(
      "install_local_ocr_models",
      [](std::shared_ptr<LocalOcrState> state, std::shared_ptr<settings::SettingsState> settings) {
        return install_local_ocr_models(*state, *settings);
      },
      param::state<LocalOcrState>(), param::state<settings::SettingsState>("settings")));
  TRY(registry.add(
      "remove_local_ocr_models",
      [](std::shared_ptr<LocalOcrState> state, std::shared_ptr<settings::SettingsState> settings) {
        return remove_local_ocr_models(*state, *settings);
      },
      param::state<LocalOcrState>(), param::state<settings::SettingsState>("settings")));
  return core::ok();
}

void add_ocr_startup_steps(shell::StartupHooks& hooks) {
  using shell::StartupScope;
  using enum shell::StartupStep;
  hooks.chain(kLocalOcr, [](StartupScope& scope) -> core::Status {
    auto state = TRY(create_local_ocr_state(scope.roaming_folder / "ocr-models"));
    scope.pending.put(std::move(state));
    return core::ok();
  });
  // Without a pending state the step succeeds and does nothing, so neither callback is set.
  hooks.chain(kRegisterLocalModels, [](StartupScope& scope) -> core::Status {
    auto state = scope.pending.take<LocalOcrState>();
    if (!state) return core::ok();
    // Fetched before the move below, which leaves the local pointer empty; the cancel callback
    // captures this handle.
    auto status = state->status();
    scope.app.manage(std::move(state));
    // An instance that is already registered is kept, so this step sets its callback on that one.
    if (!scope.app.has<capture::CaptureTextNeighbours>()) scope.app.emplace<capture::CaptureTextNeighbours>();
    if (auto neighbours = scope.app.find<capture::CaptureTextNeighbours>())
      neighbours->cancel_text_recognition = [status](const std::string& session_id) {
        cancel_local_ocr_for_session(status, session_id);
      };
    // The start-up preparation of the OCR models follows the translation models' on their thread.
    if (!scope.app.has<LocalModelPreparation>()) scope.app.emplace<LocalModelPreparation>();
    // The lambda looks both states up when it runs, not now, and skips the preparation if either
    // is missing then. It holds the application by reference, so the application must outlive the
    // run.
    if (auto preparation = scope.app.find<LocalModelPreparation>())
      preparation->after_translation.push_back([&app = scope.app] {
        auto ocr = app.find<LocalOcrState>();
        auto settings = app.find<settings::SettingsState>();
        if (ocr && settings) prepare_local_ocr_at_startup(*ocr, *settings);
      });
    return core::ok();
  });
}

}  // namespace tavolet::ocr
