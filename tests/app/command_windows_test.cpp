// Every registered command from every kind of window, through the real permission sets, start-up gate,
// dispatcher and registry, on the fake desktop with the real stores in a folder of their own: the answer is
// the permission sets' refusal, the command's window code, or whatever its body makes of the call.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "ai/llm_gateway.h"
#include "ai/provider_settings.h"
#include "ai/quick_ai_request.h"
#include "ai/quick_ai_state.h"
#include "app/commands.h"
#include "capture/capture_pool.h"
#include "capture/capture_state.h"
#include "capture/pins.h"
#include "capture/windowing.h"
#include "capture/scrolling_capture.h"
#include "community/announcements.h"
#include "health/health_store.h"
#include "health/health_timer.h"
#include "ocr/local_ocr_state.h"
#include "platform/fake/fake_platform.h"
#include "settings/commands.h"
#include "settings/settings.h"
#include "settings/trial_ledger.h"
#include "shell/command_gate.h"
#include "shell/command_registry.h"
#include "shell/command_table.h"
#include "shell/permission_sets.h"
#include "shell/recording_event_sink.h"
#include "shell/startup_state.h"
#include "support/fake_translation_engine.h"
#include "support/temp_dir.h"
#include "surfaces/pet_renderer.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/workbench.h"
#include "conversion/conversion_state.h"
#include "conversion/gesture_setting.h"
#include "meeting/audio_drop.h"
#include "meeting/meeting_recording_state.h"
#include "translation/local_translation.h"
#include "voice/audio_spool.h"
#include "voice/session.h"
#include "voice/target.h"
#include "voice/voice_store.h"

namespace tavolet::app {
namespace {

using nlohmann::json;

// A label of each kind of window, and one that no window has.
const std::vector<std::string> kLabels = {"pet",
                                          "launcher",
                                          "voice-overlay",
                                          "capture-result",
                                          "health-reminder",
                                          "conversion-donut",
                                          "scroll-control",
                                          "capture-s1-0",
                                          "pin-1",
                                          "no-such-window"};

// Every named argument that a registered command declares, each with a value it converts from and that does
// no harm where the body runs; what a command does not declare it ignores.
json every_argument(std::string_view command) {
  // Keys that two commands read in two shapes: the health settings are not the capture settings, nor the
  // timer's mode the pet's click mode.
  if (command == "save_health_settings") {
    // One disabled reminder object is reused for all three health reminders. This shape of
    // "settings" differs from the {"keepWindowsVisible": false} that the shared set at the end
    // carries, so the command has to return before reaching it.
    const json reminder = {{"enabled", false}, {"minutes", 30}};
    return {
        {"settings", {{"water", reminder}, {"movement", reminder}, {"eyes", reminder}, {"muted", false}}}};
  }
  // Branches are tried from top to bottom and the first match returns. Without this one the
  // command would get the shared set's action "delete" and mode "double_click".
  if (command == "control_health_focus") return {{"action", "pause"}, {"mode", "work"}};
  // The conversion's target is a text, not the pet's page; an empty list selects nothing without a dialog.
  if (command == "run_file_conversion") return {{"target", "png"}, {"advanced", false}, {"onProgress", 1}};
  // Here "ids" is a list of texts, while the shared set has the numbers 1 and 2 under the same
  // key.
  if (command == "prepare_conversion_components") return {{"ids", json::array({"no-such-component"})}, {"onProgress", 1}};
  if (command == "open_conversion_result") return {{"index", 0}};
  // In nlohmann::json, bare braces do not make an empty array, so json::array() is spelled out
  // wherever an empty list is meant.
  if (command == "select_conversion_files") return {{"paths", json::array()}};
  if (command == "conversion_donut_action") return {{"session", 1}, {"action", "dismiss"}};
  // A third shape for "settings", after the health settings above and the shared set's single
  // flag.
  if (command == "save_voice_settings")
    return {{"settings",
             {{"engineMode", "local"},
              {"outputMode", "preview"},
              {"polishingMode", "faithful"},
              {"contextEnabled", false},
              {"selectedTextEditingEnabled", false},
              {"keepSuccessAudio", false},
              {"retentionDays", 7},
              {"retentionMaxBytes", 1024}}}};
  if (command == "save_voice_provider_profile")
    return {{"providerId", "self_hosted"},
            {"endpoint", "http://127.0.0.1:9/v1"},
            {"model", "whisper"},
            {"credential", ""}};
  // The session is a number here, but the text "quick-ai-1" in the shared set.
  if (command == "stop_voice_input") return {{"sessionId", 1}};
  if (command == "export_voice_history") return {{"id", 1}, {"version", "raw"}, {"format", "txt"}};
  if (command == "start_capture") return {{"mode", "region"}, {"afterCapture", "edit"}};
  if (command == "get_navigation_merge_status") return {{"generation", 1}};
  // std::string(36, 'o') is the letter o repeated 36 times: the length of a UUID in text form, but
  // not a valid UUID.
  if (command == "merge_guest_navigation")
    return {{"operationId", std::string(36, 'o')}, {"guestRevision", 1}, {"decision", "skip"}, {"generation", 1}};
  if (command == "stage_audio_drop") return {{"sourcePath", "/no-such-folder/drop.wav"}};
  // nullptr becomes a JSON null, so the key is present but names no device.
  if (command == "start_meeting_recording") return {{"source", "microphone"}, {"deviceId", nullptr}};
  // These names also end in "_meeting_recording", so they must be matched before the suffix test
  // below. After it, "pause_meeting_recording" would receive the text id "m-1" and a title in
  // place of the numeric sessionId.
  if (command == "pause_meeting_recording" || command == "resume_meeting_recording" ||
      command == "stop_meeting_recording")
    return {{"sessionId", 1}};
  // Takes the commands with this suffix that the lines above have not already claimed, such as
  // start, pause, resume and stop. The id is a text here, where the shared set has the number 1.
  if (command.ends_with("_meeting_recording") || command == "show_meeting_recording_in_folder")
    return {{"id", "m-1"}, {"title", "title"}};
  if (command.ends_with("_meeting_transcription") || command == "send_meeting_text_to_ai" ||
      command == "retry_meeting_polishing" || command == "generate_meeting_minutes")
    return {{"id", "m-1"}, {"version", "raw"}, {"format", "md"}};
  // The inner braces become a JSON array of four numbers. nlohmann::json builds an object only
  // when every element is itself a pair that begins with a text.
  if (command == "capture_scrolling_region") return {{"sessionId", "s1"}, {"crop", {0, 0, 10, 10}}};
  if (command == "cancel_scrolling_capture") return {{"operationId", nullptr}};
  if (command == "submit_client_feedback") return {{"operationId", std::string(36, 'o')}, {"body", "ab"}, {"contact", ""}};
  // One request serves this whole group: each command finds its own keys in it. A new navigation
  // command that matches none of these names or suffixes falls through to the shared set, which
  // has no "draft", "entryId" or "expectedRevision".
  if (command == "get_navigation_market" || command.ends_with("_navigation_entry") ||
      command.ends_with("_navigation_category") || command == "add_market_navigation" ||
      command == "initialize_navigation" || command == "get_navigation_categories" ||
      command == "ack_navigation_cleanup" || command == "check_navigation_urls" ||
      command == "import_navigation_entries")
    return {{"query", ""},
            {"urls", json::array()},
            {"entries", json::array()},
            {"cat", "最近使用"},
            {"page", 1},
            {"pageSize", 100},
            {"generation", 1},
            {"defaults", true},
            {"cacheOnly", true},
            {"entryId", "e"},
            {"operationId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
            {"expectedRevision", 0},
            {"draft", {{"name", "n"}, {"url", "https://example.com"}, {"note", ""}, {"cat", "c"}}},
            {"name", "n"}};
  // The shared set for every command without a branch of its own. A key can hold only one value
  // here, so a command that needs another type or shape under an existing key, as with "ids",
  // "version" or "sessionId", needs a branch above rather than a change here, which would alter
  // the call for the other commands that read the key.
  return {
      {"actionId", "quick_ai"},
      {"accelerator", "Ctrl+Alt+F12"},
      {"appearance",
       {{"theme", "dark"},
        {"opacity", 60},
        {"scale", 110},
        {"cornerStyle", "large"},
        {"reduceMotion", true}}},
      {"settings", {{"keepWindowsVisible", false}}},
      {"preset", "medium"},
      {"skinId", "porcelain"},
      {"mode", "double_click"},
      {"revision", 1},
      {"phase", "prepare"},
      {"open", false},
      {"animate", false},
      {"reason", "renderer_script_failed"},
      {"token", {{"sessionId", 1}, {"generation", 1}}},
      {"samples", json::array({0, 1})},
      {"page", "tools"},
      {"toolId", "no-such-tool"},
      {"toolIds", {"no-such-tool"}},
      {"action", "delete"},
      {"order", {{"kind", "app"}, {"category", "c"}, {"ids", json::array()}, {"revision", 0}}},
      {"favorite", false},
      {"selected", false},
      {"input", "hello"},
      {"enabled", false},
      {"version", 1},
      {"url", "https://example.com/terms"},
      {"username", "mika"},
      {"password", "secret123"},
      {"rememberAccount", false},
      {"rememberPassword", false},
      {"phone", "13800000000"},
      {"challengeId", std::string(32, 'c')},
      {"code", "123456"},
      {"oldPassword", "secret123"},
      {"newPassword", "secret456"},
      {"displayName", "mika"},
      {"cacheOnly", true},
      {"id", 1},
      {"profileId", 1},
      {"title", "title"},
      {"query", "query"},
      {"format", "md"},
      {"sessionId", "quick-ai-1"},
      // The provider settings' own reading of the request; nothing leaves the machine.
      {"providerId", "custom"},
      {"endpoint", "http://127.0.0.1:9/v1/chat/completions"},
      {"model", "model"},
      {"apiKey", ""},
      {"minutes", 25},
      {"word", "Tavolet"},
      {"words", {"Tavolet", "PocketSphinx"}},
      {"ids", {1, 2}},
      {"generation", 1},
      {"monitorId", "1"},
      {"rect", {0, 0, 10, 10}},
      {"devicePixelRatio", 1.0},
      {"texts", {"hello"}},
      {"text", "hello"},
      {"targetLanguage", "zh-Hans"},
  };
}

// Builds a fresh application context for each test, with fake desktop services and stores in a
// temporary folder. answers_of sends one invocation and waits for the work it spawned, so a test
// can compare complete answers.
class CommandWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path, the file names joined to it below would be relative, and the databases
    // would land in the working directory.
    ASSERT_FALSE(folder.path().empty());
    desk.ui->become_ui_thread();
    // Spawned bodies run on threads of their own, as on the runtime; what they hand to the UI thread runs
    // at once.
    desk.ui->run_posts_at_once = true;
    // Constructing the jthread starts the body at once, while the lock is still held. The lock is
    // needed because a body may call spawn from its own thread; such a call waits until this one
    // has stored its thread.
    auto spawn = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mutex);
      tasks.emplace_back(std::move(task));
    };
    // Both kinds of spawning share the one function, so answers_of has a single list of threads to
    // wait for.
    app = std::make_unique<shell::AppContext>(shell::AppServices{
        .platform = desk.platform(), .events = events, .spawn = spawn, .spawn_blocking = spawn});
    // Both tests pass through the start-up gate, and the second asserts that it lets each
    // invocation on, so start-up is marked ready before any command is sent.
    app->emplace<shell::StartupState>();
    app->find<shell::StartupState>()->mark_ready();
    manage_states();
    ASSERT_TRUE(register_commands(app->commands()));
  }

  // The managed states the bodies declare, as start-up builds them but without a service to reach.
  void manage_states() {
    // Eight stores share this file: settings, providers, account, quick AI, health, voice, gesture
    // and meeting. The trial ledger has a file of its own.
    const auto database = folder.path() / "launcher.sqlite3";
    // The shortcuts are passed as a raw pointer, so desk has to outlive this store. It does,
    // because it is declared before app and is therefore destroyed after it.
    auto settings = settings::open_settings_store(database, desk.shortcuts.get());
    // Each opener's result is checked before it is dereferenced. The streamed error text is
    // evaluated only when the assertion fails, so error() is not called on a successful result.
    // ASSERT macros return from the function, which is why this helper must return void.
    ASSERT_TRUE(settings) << settings.error().text();
    app->manage(*settings);
    auto ledger = settings::open_trial_ledger(folder.path() / "trial.sqlite3", app->clock().now_unix_ms());
    ASSERT_TRUE(ledger) << ledger.error().text();
    app->manage(*ledger);
    // The first callback fails on every call, so a body that passes its error on answers
    // "settings_focus_required". The second is left null.
    app->emplace<settings::SettingsDesktop>(settings::SettingsDesktop{
        [] { return core::Status(core::fail("settings_focus_required")); }, nullptr});
    auto providers = ai::open_provider_settings_store(
        database, {desk.credentials, "http://127.0.0.1:9/v1/responses", "http://127.0.0.1:9/v1/chat"});
    ASSERT_TRUE(providers) << providers.error().text();
    app->manage(*providers);
    auto gateway = ai::create_llm_gateway();
    ASSERT_TRUE(gateway) << gateway.error().text();
    app->manage(*gateway);
    auto account =
        account::init_client_account_state(database, {.service_origin = "", .credentials = desk.credentials});
    ASSERT_TRUE(account) << account.error().text();
    app->manage(*account);
    // Made from the account state opened just above, so it has to stay after that check.
    app->manage(ai::make_account_quick_ai_access(*account));
    auto quick_ai = ai::init_quick_ai_state(database);
    ASSERT_TRUE(quick_ai) << quick_ai.error().text();
    app->manage(*quick_ai);
    app->emplace<surfaces::PetSurfaceState>();
    app->emplace<surfaces::PetRendererState>();
    app->emplace<surfaces::WorkbenchState>();
    auto health = health::open_health_state(database, app->clock());
    ASSERT_TRUE(health) << health.error().text();
    app->manage(*health);
    app->emplace<capture::CaptureState>();
    app->emplace<capture::CapturePoolState>();
    app->emplace<capture::CaptureResultState>();
    // The same object that answers_of writes "pin-1" into. A separate PinState here would leave
    // the pin commands without their image.
    app->manage(pins);
    app->emplace<capture::ScrollingCaptureState>();
    // No monitor to list: a start admitted here ends before it has a session (and a deadline to wait out).
    desk.screen->set_monitors({});
    app->emplace<health::HealthReminderState>();
    app->manage(std::make_shared<community::AnnouncementState>(community::AnnouncementImageFetcher{}));
    auto voice = voice::open_voice_store(database);
    ASSERT_TRUE(voice) << voice.error().text();
    app->manage(*voice);
    app->manage(std::make_shared<voice::VoiceAudioState>(folder.path() / "voice-audio"));
    app->manage(std::make_shared<voice::VoiceTargetState>());
    app->manage(std::make_shared<voice::VoiceInputState>());
    // The release model set on an unconfigured service: an installation ends before any request.
    auto ocr = ocr::create_local_ocr_state(folder.path() / "ocr-models");
    ASSERT_TRUE(ocr) << ocr.error().text();
    app->manage(*ocr);
    // No download client: an admitted install ends at once with the worker's answer.
    translation::LocalTranslationOptions translation_options;
    translation_options.models_folder = folder.path() / "translation-models";
    translation_options.engine = std::make_shared<translation::FakeTranslationEngine>();
    auto translation_state = translation::create_local_translation_state(std::move(translation_options));
    ASSERT_TRUE(translation_state) << translation_state.error().text();
    app->manage(*translation_state);
    app->manage(std::make_shared<conversion::ConversionState>(
        folder.path(), conversion::ConversionDesktop{desk.opener, nullptr, app->clock_ptr()}));
    auto gesture = conversion::init_conversion_gesture_state(database);
    ASSERT_TRUE(gesture) << gesture.error().text();
    app->manage(*gesture);
    // The database is the shared one, while the recordings get a subfolder of their own.
    auto meeting = meeting::open_meeting_recording_state(database, folder.path() / "meeting-recordings",
                                                         app->clock_ptr());
    ASSERT_TRUE(meeting) << meeting.error().text();
    app->manage(*meeting);
    app->emplace<meeting::PendingAudioDropState>();
  }

  // What the page receives for the invocation, spawned work included; "" when it was never answered.
  std::vector<std::string> answers_of(std::function<void(shell::Invocation)> send, const std::string& command,
                                      const std::string& label) {
    // Shared with the answer callback, which may run on a spawned thread after send has returned.
    // The list is read only after the loop below has joined those threads.
    auto answers = std::make_shared<std::vector<std::string>>();
    // The pin window's image, so that its commands get past their own look-up ("close_pinned_image"
    // forgets it).
    (**pins->pins.lock())["pin-1"] =
        capture::PinnedImage{std::make_shared<const std::vector<std::uint8_t>>(8, std::uint8_t{1}), false};
    // A success is stored as "ok " plus its JSON, so true becomes "ok true", and a failure as its
    // bare error text. The prefix keeps a body's returned value from being mistaken for a refusal.
    // Each answer is appended, so a second one shows up in the count.
    send(shell::Invocation{command, label, every_argument(command), {}, [answers](shell::Answer answer) {
                             answers->push_back(answer ? "ok " + answer->dump() : answer.error());
                           }});
    // Destroying running at the end of a round joins its threads. If body A spawns B, the first
    // round joins A, by which time B is in tasks; the second joins B; the third finds nothing and
    // stops.
    for (;;) {  // spawned work may spawn more
      std::vector<std::jthread> running;
      {
        // The lock covers only the swap. Holding it during the joins would deadlock, since a body
        // calling spawn would wait for the mutex while this thread waited for the body.
        std::lock_guard lock(tasks_mutex);
        running.swap(tasks);
      }
      if (running.empty()) break;
    }
    return *answers;
  }

  // Members are destroyed in reverse order, so app and its open stores go before the threads, the
  // desk and this folder. Keep app below the things its services refer to.
  test_support::TempDir folder;
  platform::fake::FakePlatform desk;
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::mutex tasks_mutex;
  std::vector<std::jthread> tasks;
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<capture::PinState> pins = std::make_shared<capture::PinState>();
};

// Walks the command table and keeps the names the registry holds, so the result follows the
// table's order. A command registered without a table entry would not be visited.
std::vector<std::string_view> registered_commands(const shell::AppContext& app) {
  std::vector<std::string_view> names;
  for (const auto& spec : shell::command_table())
    if (app.commands().contains(spec.name)) names.push_back(spec.name);
  return names;
}

TEST_F(CommandWindowsTest, EveryCommandFromEveryWindowIsRefusedByTheGrantsOrItsWindowCheckOrAdmitted) {
  const auto commands = registered_commands(*app);
  // With an empty list the loops below would pass without checking anything.
  ASSERT_FALSE(commands.empty());
  auto through_the_shell = [this](shell::Invocation invocation) {
    shell::handle_invocation(*app, std::move(invocation));
  };
  for (auto command : commands) {
    // Null when the command has no window check, hence the test of check before its code is read.
    const auto* check = shell::label_check_for(command);
    // All combinations run against the same application, so state left by one call is still there
    // for the next. Only the pinned image is put back before each call.
    for (const auto& label : kLabels) {
      SCOPED_TRACE(std::string(command) + " from " + label);
      const auto answers = answers_of(through_the_shell, std::string(command), label);
      // Fatal rather than an expectation, because the lines below read answers[0], which does not
      // exist if no answer came.
      ASSERT_EQ(answers.size(), 1u) << "answered exactly once";
      // Despite its name, this is true when the window is accepted; a false value carries the
      // refusal's error. So !refusal below means the window check said no.
      const auto refusal = shell::check_caller_label(command, label);
      // The permission sets are tested first because their answer takes precedence: when both
      // would refuse, the page must see the not-allowed message and not the window code.
      if (!shell::command_admitted(command, label)) {
        EXPECT_EQ(answers[0], shell::not_allowed_message(command));
      } else if (!refusal) {
        EXPECT_EQ(answers[0], refusal.error().text());
      } else {
        // What an admitted body answers is left open, and with these fakes it may well be an
        // error. It only must not be one of the two refusals.
        EXPECT_NE(answers[0], shell::not_allowed_message(command));
        if (check) {
          EXPECT_NE(answers[0], check->code);
        }
      }
    }
  }
}

// No page can get past the permission sets from a window the window check refuses; past them (through the
// start-up gate itself), the check still holds for each of its commands.
TEST_F(CommandWindowsTest, PastTheGrantsTheWindowCheckStillRefusesEveryOtherWindow) {
  // Calls the gate directly instead of handle_invocation, so the permission sets are not
  // consulted. A failed ASSERT here leaves only the lambda; the comparison of answers that follows
  // still runs.
  auto through_the_gate = [this](shell::Invocation invocation) {
    ASSERT_TRUE(shell::startup_command_gate(*app, invocation));
  };
  int refused = 0;
  for (auto command : registered_commands(*app)) {
    for (const auto& label : kLabels) {
      const auto refusal = shell::check_caller_label(command, label);
      // Accepted pairs are skipped, so no command is sent that the check would let through to its
      // body. The empty event record at the end relies on this.
      if (refusal) continue;
      SCOPED_TRACE(std::string(command) + " from " + label);
      // Comparing whole vectors checks the text and the count together: no answer, or a second
      // one, fails as a wrong text would.
      EXPECT_EQ(answers_of(through_the_gate, std::string(command), label),
                std::vector<std::string>{refusal.error().text()});
      ++refused;
    }
  }
  // Shows that the loop met at least one refusal; otherwise the test would pass with every pair
  // skipped.
  EXPECT_GT(refused, 0);
  // GoogleTest builds a new fixture for each test, so this sink holds nothing from the admitted
  // bodies of the test above.
  EXPECT_TRUE(events->records().empty()) << "no body ran";
}

}  // namespace
}  // namespace tavolet::app
