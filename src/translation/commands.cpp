/*
 * Answers the page's calls for translating text and for showing, installing and removing the
 * translation models, and ties the models into start-up. A translation is checked, run and
 * returned on the calling side, with the editor session verified before and after. Installing and
 * removing hand a request with a one-shot reply to the worker and block until it answers or the
 * wait runs out. All commands share one state object, which start-up creates, then publishes to
 * the application, and then gives to a background thread for preparation.
 */
#include "translation/commands.h"

#include <nlohmann/json.hpp>

#include "capture/capture_state.h"
#include "capture/editor_session.h"
#include "core/builtin_settings.h"
#include "core/text.h"
#include "core/thread_name.h"
#include "ocr/model_download.h"
#include "platform/window_labels.h"
#include "shell/command_registry.h"
#include "shell/startup.h"
#include "translation/local_translation.h"

namespace tavolet::translation {

using ocr::LocalModelPreparation;

using core::fail;
using core::Result;
using nlohmann::json;
namespace param = shell::param;

namespace {

constexpr std::size_t kMaxSegments = 256;
// Applies to a single segment and also to the sum of all segments in a request.
constexpr std::size_t kMaxCharacters = 20'000;
// 15 minutes; after that the command answers local_translation_timeout.
constexpr std::chrono::seconds kModelCommandWait{900};

// Shared by both translate commands. The session is checked before the texts, so a caller without
// a valid session gets the session error whatever it sent. Validation has to come before the
// request, which moves the texts away.
Result<std::vector<std::string>> translate_for_session(shell::AppContext& app, capture::CaptureState& capture,
                                                       LocalTranslationState& state, const std::string& label,
                                                       const std::string& session_id,
                                                       std::vector<std::string> texts,
                                                       const std::string& target) {
  TRY(capture::check_capture_editor_session(capture, label, session_id));
  TRY(validate_translation_request(texts, target));
  (void)app;
  // A throw here would leave the page's call unanswered (the task that runs this body drops it).
  auto translated = [&]() -> TranslationAnswer {
    try {
      return request_local_translation(state, std::move(texts), target);
    } catch (...) {
      return fail("local_translation_task_failed");
    }
  }();
  if (!translated) return std::unexpected(translated.error());
  // The session may have ended or moved on while the translation ran.
  TRY(capture::check_capture_editor_session(capture, label, session_id));
  return std::move(*translated);
}

// Two layers can fail: the outer result when no answer arrives within the wait, the inner one when
// the worker answers with an error, which is passed on unchanged.
Result<json> wait_for_worker(core::OneShot<TranslationStatusAnswer>& answer) {
  auto result = answer.wait_for(kModelCommandWait);
  if (!result) return fail("local_translation_timeout");
  if (!*result) return std::unexpected(result->error());
  return json(translation_status_view(**result));
}

Result<json> install_models(LocalTranslationState& state) {
  auto [reply, answer] = core::make_one_shot<TranslationStatusAnswer>(state.clock());
  const bool queued = TRY(queue_local_translation_prepare(state, std::move(reply), false));
  // False means nothing was queued, so there is no answer to wait for and the current status is
  // returned instead.
  if (!queued) return json(translation_status_view(TRY(snapshot_translation_status(state))));
  return wait_for_worker(answer);
}

Result<json> remove_models(LocalTranslationState& state) {
  auto [reply, answer] = core::make_one_shot<TranslationStatusAnswer>(state.clock());
  {
    // The phase check, the change and the send happen under one lock: of two simultaneous removals
    // the first sets removing and the second is refused. The block ends before the wait, as
    // holding the lock would stall every reader of the status for as long as the worker takes.
    auto guard = TRY(state.status.lock());
    if (guard->phase == TranslationPhase::preparing || guard->phase == TranslationPhase::removing)
      return fail("local_translation_operation_in_progress");
    guard->installed = false;
    guard->phase = TranslationPhase::removing;
    if (!state.send(TranslationRemoveRequest{std::move(reply)})) {
      // Leaving removing in place would have every later removal refused as in progress, though no
      // worker took this one.
      guard->phase = TranslationPhase::failed;
      return fail("local_translation_worker_unavailable");
    }
  }
  return wait_for_worker(answer);
}

}  // namespace

// Checks the count first, then each segment, then the sum. Lengths are what core::scalar_count
// returns, not byte sizes, and a segment of white space alone counts as empty.
core::Status validate_translation_request(const std::vector<std::string>& segments, std::string_view target) {
  if (segments.empty() || segments.size() > kMaxSegments) return fail("invalid_translation_text");
  std::size_t total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    const auto characters = core::scalar_count(segment);
    if (core::trim_white_space(segment).empty() || characters > kMaxCharacters)
      return fail("invalid_translation_text");
    // Tested once, after the first segment has passed. With an unsupported target, {"", "a"}
    // therefore reports the text and {"a", ""} the language.
    if (i == 0 && target != kSimplifiedChinese && target != kEnglish) return fail("invalid_target_language");
    total += characters;
  }
  // Catches what the limit per segment lets through: two segments of 12,000 pass one by one but
  // fail together at 24,000.
  if (total > kMaxCharacters) return fail("invalid_translation_text");
  return core::ok();
}

// The param entries after each handler supply its arguments by position, so they must keep the
// order and types of the lambda's parameters. The first failed registration ends the function,
// leaving the rest unregistered.
core::Status register_local_translation_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "translate_text_segments",
      [](shell::Caller caller, std::string session_id, std::vector<std::string> texts, std::string target,
         std::reference_wrapper<shell::AppContext> app, std::shared_ptr<capture::CaptureState> capture,
         std::shared_ptr<LocalTranslationState> state) -> Result<json> {
        return json(TRY(translate_for_session(app, *capture, *state, caller.label, session_id,
                                              std::move(texts), target)));
      },
      param::window(), param::arg<std::string>("sessionId"), param::arg<std::vector<std::string>>("texts"),
      param::arg<std::string>("targetLanguage"), param::app(), param::state<capture::CaptureState>(),
      param::state<LocalTranslationState>()));
  TRY(registry.add(
      "translate_text",
      [](shell::Caller caller, std::string session_id, std::string text, std::string target,
         std::reference_wrapper<shell::AppContext> app, std::shared_ptr<capture::CaptureState> capture,
         std::shared_ptr<LocalTranslationState> state) -> Result<json> {
        // A single text runs as a list of one, so the same limits and session checks apply.
        auto translated = TRY(translate_for_session(app, *capture, *state, caller.label, session_id,
                                                    {std::move(text)}, target));
        // back() on an empty vector is undefined, so an empty answer becomes an error first.
        if (translated.empty()) return fail("translation_response_invalid");
        return json(std::move(translated.back()));
      },
      param::window(), param::arg<std::string>("sessionId"), param::arg<std::string>("text"),
      param::arg<std::string>("targetLanguage"), param::app(), param::state<capture::CaptureState>(),
      param::state<LocalTranslationState>()));
  TRY(registry.add(
      "get_local_translation_status",
      [](shell::Caller caller, std::optional<std::string> session_id,
         std::shared_ptr<capture::CaptureState> capture,
         std::shared_ptr<LocalTranslationState> state) -> Result<json> {
        // The workbench window may ask without a session. Any other window must pass the session
        // check, where a missing id is checked as an empty string.
        if (!caller.is(platform::kWorkbenchLabel))
          TRY(capture::check_capture_editor_session(*capture, caller.label, session_id.value_or("")));
        return json(translation_status_view(TRY(snapshot_translation_status(*state))));
      },
      param::window(), param::opt<std::string>("sessionId"), param::state<capture::CaptureState>(),
      param::state<LocalTranslationState>()));
  // The handler blocks on the worker's answer, so this call can stay open for the whole wait.
  TRY(registry.add(
      "install_local_translation_models",
      [](std::shared_ptr<LocalTranslationState> state) { return install_models(*state); },
      param::state<LocalTranslationState>()));
  TRY(registry.add(
      "remove_local_translation_models",
      [](std::shared_ptr<LocalTranslationState> state) { return remove_models(*state); },
      param::state<LocalTranslationState>()));
  return core::ok();
}

// Three steps that build on each other: the first makes the state and parks it in scope.pending,
// the second moves it into the application, and the third finds it there and starts the thread.
void add_local_translation_startup_steps(shell::StartupHooks& hooks) {
  using shell::StartupScope;
  using enum shell::StartupStep;
  hooks.chain(kLocalTranslation, [](StartupScope& scope) -> core::Status {
    LocalTranslationOptions options;
    options.models_folder = scope.roaming_folder / kTranslationModelsFolder;
    options.service_origin = core::builtin_settings()->service_origin;
    options.manifest_text = configured_translation_manifest();
    options.make_download_client = [] { return ocr::build_model_download_client(); };
    options.check_download_url = [](std::string_view url) { return ocr::validate_model_download_url(url); };
    auto state = TRY(create_local_translation_state(std::move(options)));
    scope.pending.put<LocalTranslationState>(std::move(state));
    return core::ok();
  });
  hooks.chain(kRegisterLocalModels, [](StartupScope& scope) -> core::Status {
    if (auto state = scope.pending.take<LocalTranslationState>())
      scope.app.manage<LocalTranslationState>(state);
    // Created only when absent, so a preparation object that is already there keeps its
    // after_translation steps.
    if (!scope.app.has<LocalModelPreparation>()) scope.app.emplace<LocalModelPreparation>();
    return core::ok();
  });
  hooks.chain(kLocalModelPreparation, [](StartupScope& scope) -> core::Status {
    auto preparation = scope.app.find<LocalModelPreparation>();
    if (!preparation) return core::ok();
    auto translation = scope.app.find<LocalTranslationState>();
    // Taken before the thread starts, so the thread works on its own list and does not read the
    // preparation object.
    auto later = preparation->after_translation;
    // The jthread constructor throws std::system_error when no thread can be started; the catch
    // turns that into a failed step.
    try {
      preparation->thread = std::jthread([translation, later = std::move(later)](std::stop_token stop) {
        core::name_current_thread("local-model-preparation");
        // Without a translation state this is skipped and the later steps still run. They start
        // only after the translation preparation has returned, and a stop request is noticed
        // between them, not inside one.
        if (translation) prepare_local_translation_at_startup(*translation, stop);
        for (const auto& step : later) {
          if (stop.stop_requested()) return;
          step();
        }
      });
    } catch (const std::system_error&) {
      return fail("local_model_preparation_start_failed");
    }
    return core::ok();
  });
}

}  // namespace tavolet::translation
