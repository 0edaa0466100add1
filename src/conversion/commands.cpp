/*
 * Registers the conversion commands and builds the states they work on at start-up. One step
 * manages ConversionState and the file dialog, the next the gesture setting with its callback for
 * hiding the donut, and the last hooks up the drop layer and starts the tracker thread. That last
 * step looks the gesture state up, so it has to run after the step that manages it.
 * stop_conversion_donut takes the drop handler off and joins the thread again.
 */
#include "conversion/commands.h"

#include "conversion/component_install.h"
#include "conversion/conversion_state.h"
#include "conversion/converter_worker.h"
#include "conversion/format_inspection.h"
#include "conversion/donut.h"
#include "conversion/file_selection.h"
#include "conversion/gesture_setting.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/startup.h"

namespace tavolet::conversion {

using nlohmann::json;
namespace param = shell::param;

core::Status register_conversion_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "get_conversion_status",
      [](std::shared_ptr<ConversionState> state, std::reference_wrapper<shell::AppContext> app) {
        // Looked up here and not declared as a parameter, so the status still answers when no
        // gesture state is managed; the gesture then counts as enabled.
        auto gesture = app.get().find<ConversionGestureState>();
        return get_conversion_status(*state, gesture ? gesture->enabled.load() : true);
      },
      param::state<ConversionState>(), param::app()));
  TRY(registry.add(
      "run_file_conversion",
      [](std::string target, bool advanced, shell::ProgressChannel channel, std::shared_ptr<ConversionState> state) {
        return start_file_conversion(*state, std::nullopt, target, advanced, std::move(channel));
      },
      param::arg<std::string>("target"), param::arg<bool>("advanced"), param::progress(),
      param::state<ConversionState>()));
  TRY(registry.add(
      "cancel_file_conversion",
      [](std::shared_ptr<ConversionState> state) { return cancel_conversion_job(*state->job); },
      param::state<ConversionState>()));
  TRY(registry.add(
      "open_conversion_result",
      [](std::uint64_t index, std::shared_ptr<ConversionState> state) { return open_conversion_result(*state, index); },
      param::arg<std::uint64_t>("index"), param::state<ConversionState>()));
  TRY(registry.add(
      "select_conversion_files",
      [](std::optional<std::vector<std::string>> paths, shell::Caller caller,
         std::reference_wrapper<shell::AppContext> app, std::shared_ptr<ConversionState> state) {
        // The body runs on the blocking pool, which waits for the dialog on the UI thread.
        auto& context = app.get();
        // The lambda holds the dialog's holder by value, which keeps it alive while the dialog is
        // open. A missing dialog becomes an error when ask is called, not before, so a call that
        // gets by without asking is not refused here.
        auto dialog = context.find<ConversionFileDialog>();
        AskForFiles ask = [&context, dialog, label = caller.label]()
            -> core::Result<std::optional<std::vector<platform::ChosenFile>>> {
          if (!dialog || !dialog->dialog) return core::fail(std::string(platform::kOpenDialogFailed));
          return platform::show_open_files_dialog(*context.platform().ui, dialog->dialog,
                                                  {label, std::string(kSelectionDialogTitle)});
        };
        return select_conversion_files(*state, std::move(paths), ask);
      },
      param::opt<std::vector<std::string>>("paths"), param::window(), param::app(), param::state<ConversionState>()));
  TRY(registry.add(
      "prepare_conversion_components",
      [](std::vector<std::string> ids, shell::ProgressChannel channel, std::shared_ptr<ConversionState> state) {
        return prepare_conversion_components(*state, ids, std::move(channel));
      },
      param::arg<std::vector<std::string>>("ids"), param::progress(), param::state<ConversionState>()));
  TRY(registry.add(
      "get_conversion_gesture_setting",
      [](std::shared_ptr<ConversionGestureState> state) -> core::Result<json> {
        return json(get_conversion_gesture_setting(*state));
      },
      param::state<ConversionGestureState>()));
  // The written return type is needed: TRY may return an error while the last line returns a json,
  // and both have to become one Result.
  TRY(registry.add(
      "set_conversion_gesture_setting",
      [](bool enabled, std::shared_ptr<ConversionGestureState> state) -> core::Result<json> {
        return json(TRY(set_conversion_gesture_setting(*state, enabled)));
      },
      param::arg<bool>("enabled"), param::state<ConversionGestureState>()));
  TRY(registry.add(
      "get_conversion_donut",
      [](std::reference_wrapper<shell::AppContext> app) { return get_conversion_donut(app.get()); }, param::app()));
  TRY(registry.add(
      "conversion_donut_action",
      [](std::uint64_t session, std::string action, std::reference_wrapper<shell::AppContext> app) {
        return conversion_donut_action(app.get(), session, action);
      },
      param::arg<std::uint64_t>("session"), param::arg<std::string>("action"), param::app()));
  return core::ok();
}

void add_conversion_startup_steps(shell::StartupHooks& hooks, std::shared_ptr<platform::OpenFilesDialog> dialog,
                                  std::shared_ptr<platform::ChildLauncher> launcher) {
  using shell::StartupScope;
  // The dialog and the launcher are captured by value, as the step can run after this function has
  // returned.
  hooks.chain(shell::StartupStep::kConversionState, [dialog, launcher](StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    ConversionDesktop desktop{app.platform().opener, launcher, app.clock_ptr()};
    auto state = std::make_shared<ConversionState>(scope.roaming_folder, std::move(desktop));
    // Managed as a copy of the pointer, because the lines below still use state.
    app.manage(state);
    // A run killed with an earlier program left its work folder (an unpacked archive, a half output).
    state->threads->start([work_root = state->work_root, mark = state->run_mark] {
      sweep_conversion_work(work_root, mark);
    });
    start_format_warmup(*state, *state->threads);
    app.emplace<ConversionFileDialog>(ConversionFileDialog{dialog});
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kConversionGestureState, [](StartupScope& scope) -> core::Status {
    auto state = TRY(init_conversion_gesture_state(scope.database_path));
    // Set before the state is managed, so that nothing finding it there sees it without the
    // callback. The capture refers to the app itself, not to the scope, and the app must outlive
    // each call of the callback.
    state->hide_session = [&app = scope.app](std::uint64_t session) { hide_conversion_donut(app, session); };
    scope.app.manage(std::move(state));
    return core::ok();
  });
}

// Has to be called while app is still whole, and not from the tracker thread, which cannot join
// itself. Each part may be missing, and a second call finds the thread no longer joinable and
// skips the join.
void stop_conversion_donut(shell::AppContext& app) {
  // The handler was made from app, so it is cleared first and no longer stands on the layer while
  // the thread winds down.
  if (auto desktop = app.find<DonutDesktop>(); desktop && desktop->layer) desktop->layer->set_handler({});
  if (auto tracker = app.find<DonutTracker>(); tracker && tracker->thread.joinable()) {
    // The destructor of jthread would stop and join as well, but not before the tracker is
    // destroyed. The thread uses app by reference, so its end is awaited here.
    tracker->thread.request_stop();
    tracker->thread.join();
  }
}

void add_conversion_donut_steps(shell::StartupHooks& hooks, std::shared_ptr<platform::GestureInput> input,
                                std::shared_ptr<platform::DropLayer> layer) {
  using shell::StartupScope;
  hooks.chain(shell::StartupStep::kConversionGestureTracker, [input, layer](StartupScope& scope) -> core::Status {
    auto& app = scope.app;
    if (layer) layer->set_handler(donut_drop_handler(app));
    // Managed even when there is no input, so that stop_conversion_donut can find the layer and
    // clear its handler.
    app.emplace<DonutDesktop>(DonutDesktop{input, layer});
    // Without an input or a gesture state there is nothing to track; the step still succeeds and
    // the start goes on without the thread.
    if (!input || !app.find<ConversionGestureState>()) return core::ok();
    auto tracker = std::make_shared<DonutTracker>();
    // The thread holds its own pointer to input, since it works on a reference to it. It starts
    // before the tracker is managed, so code running on it cannot count on finding DonutTracker in
    // app right away.
    tracker->thread = std::jthread([&app, input](std::stop_token stop) {
      run_conversion_gesture_tracker(app, *input, stop);
    });
    app.manage(std::move(tracker));
    return core::ok();
  });
}

}  // namespace tavolet::conversion
