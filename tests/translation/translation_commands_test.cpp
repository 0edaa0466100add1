/*
 * Calls the translation commands by name, with a window label and JSON arguments, and checks the
 * answer or error code that comes back. The fixture puts a capture session and a translation state
 * into one app context, which each handler receives, and gives the state a fake engine whose
 * answers carry the language pair as a prefix. A test starts with session "s1" and no models, so
 * mark_ready must run before a call that is to reach the engine. Tests steer the outcome through
 * the session, the status phase or the engine's hook. The request limits are checked apart, on the
 * validator alone.
 */
#include "translation/commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "capture/capture_state.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "support/fake_translation_engine.h"
#include "support/temp_dir.h"
#include "translation/local_translation.h"
#include "translation/translation_fixture.h"

namespace tavolet::translation {
namespace {

using nlohmann::json;
using namespace translation::stand_ins;

// The session's editor_label and the default label of invoke share this value; a call under
// another capture label is refused as not belonging to the session.
constexpr const char* kEditor = "capture-overlay-0";

// The count is in units, not bytes: 20,000 times "字" is 60,000 bytes of UTF-8 but still 20,000
// characters.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(TranslationRequest, LimitsSegmentsCharactersAndTargets) {
  struct Case {
    const char* what;
    std::vector<std::string> segments;
    const char* target;
    const char* code;  // null: accepted
  };
  // The cases sit on both sides of each limit. The character limit holds for the sum of the
  // segments: two of 10,001 make 20,002 and are refused, though each alone would pass. It counts
  // characters, since 20,000 of "字" pass at three bytes each. One blank segment spoils the whole
  // request, and the ideographic space U+3000 counts as blank. The last case has two errors and
  // fixes their order: the text is judged before the target.
  const std::vector<Case> cases = {
      {"256 one-word segments", std::vector<std::string>(256, "word"), "zh-Hans", nullptr},
      {"257 segments", std::vector<std::string>(257, "word"), "zh-Hans", "invalid_translation_text"},
      {"no segment", {}, "zh-Hans", "invalid_translation_text"},
      {"20,000 characters in one segment", {repeat("字", 20'000)}, "en", nullptr},
      {"two of 10,001", {repeat("a", 10'001), repeat("b", 10'001)}, "zh-Hans", "invalid_translation_text"},
      {"20,001 in one", {repeat("a", 20'001)}, "zh-Hans", "invalid_translation_text"},
      {"spaces only", {"ok", " \u3000 "}, "zh-Hans", "invalid_translation_text"},
      {"lower-case script", {"Hello"}, "zh-hans", "invalid_target_language"},
      {"bare language", {"Hello"}, "zh", "invalid_target_language"},
      {"a blank first segment before a bad target", {"  "}, "zh", "invalid_translation_text"},
  };
  for (const auto& c : cases) {
    const auto result = validate_translation_request(c.segments, c.target);
    if (!c.code) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().code();
    } else {
      // Stops the test here, because the next line reads an error that an accepted request does
      // not have.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().code(), c.code) << c.what;
    }
  }
}

class TranslationCommands : public ::testing::Test {
 protected:
  // The state is created while the models folder is still empty, so it starts without installed
  // models. Passing an engine in the options keeps the real one out of these tests.
  void SetUp() override {
    ASSERT_TRUE(register_local_translation_commands(app.commands()));
    capture = std::make_shared<capture::CaptureState>();
    app.manage(capture);
    LocalTranslationOptions options;
    options.models_folder = models.path();
    options.engine = engine;
    options.manifest_text = test_manifest();
    auto created = create_local_translation_state(std::move(options));
    ASSERT_TRUE(created);
    state = *created;
    app.manage(state);
    set_session("s1");
  }

  // Replaces the whole session, or clears it for nullopt, under the session lock. It takes that
  // lock itself, so it must not be called while the lock is held.
  void set_session(std::optional<std::string> id) {
    auto guard = capture->session.lock();
    ASSERT_TRUE(guard);
    if (!id) {
      guard->get().reset();
      return;
    }
    capture::CaptureSession session;
    session.id = *id;
    session.phase = capture::CapturePhase::editing;
    // Ties the session to one window: the same session id sent under "capture-overlay-1" is
    // answered with invalid_capture_session.
    session.editor_label = kEditor;
    capture::EditingCapture editing;
    editing.width = 100;
    editing.height = 50;
    session.editing = editing;
    **guard = std::move(session);
  }

  // Puts the files in place and then sets the status by hand, because the state was created before
  // the files existed. The lock ends with the method, before a command needs the status.
  void mark_ready() {
    install_stand_ins(models.path());
    auto guard = state->status.lock();
    (*guard)->installed = true;
    (*guard)->phase = TranslationPhase::ready;
  }

  // A command without a handler becomes an error answer that names it, so a failed assertion
  // prints the cause instead of dereferencing null.
  shell::Answer invoke(const std::string& command, json args, std::string label = kEditor) {
    const auto* handler = app.commands().find(command);
    if (!handler) return std::unexpected("no handler for " + command);
    shell::Invocation invocation{command, std::move(label), std::move(args), {}, nullptr};
    return (*handler)(app, invocation);
  }

  // Declared first and so destroyed last: the folder outlives the app and the state that work in
  // it.
  test_support::TempDir models;
  shell::AppContext app;
  std::shared_ptr<capture::CaptureState> capture;
  // Kept by the fixture as well as handed to the options, so that a test can set the hook after
  // the state is built.
  std::shared_ptr<FakeTranslationEngine> engine = std::make_shared<FakeTranslationEngine>();
  std::shared_ptr<LocalTranslationState> state;
};

// The request names just the target; the source follows from it, "en" for "zh-Hans" and "zh-Hans"
// for "en", as the prefixes show.
TEST_F(TranslationCommands, TranslateTheEditedSessionsSegmentsAndOneText) {
  mark_ready();
  auto segments = invoke("translate_text_segments",
                         {{"sessionId", "s1"}, {"texts", {"Hello", "World"}}, {"targetLanguage", "zh-Hans"}});
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(*segments, json({"en-zh-Hans:Hello", "en-zh-Hans:World"}));
  auto one = invoke("translate_text", {{"sessionId", "s1"}, {"text", "你好"}, {"targetLanguage", "en"}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, json("zh-Hans-en:你好"));
}

// No models are ready here, which also shows the order of the checks: a wrong window, a wrong
// session or bad text is reported as such, and the missing models come up once all of these pass.
TEST_F(TranslationCommands, RefuseOtherWindowsSessionsAndMissingModels) {
  const json args = {{"sessionId", "s1"}, {"texts", {"Hello"}}, {"targetLanguage", "zh-Hans"}};
  EXPECT_EQ(invoke("translate_text_segments", args).error(), "local_translation_models_missing");
  EXPECT_EQ(invoke("translate_text_segments", args, "capture-overlay-1").error(), "invalid_capture_session");
  json other = args;
  other["sessionId"] = "s2";
  EXPECT_EQ(invoke("translate_text_segments", other).error(), "invalid_capture_session");
  json bad = args;
  bad["texts"] = json::array();
  EXPECT_EQ(invoke("translate_text_segments", bad).error(), "invalid_translation_text");
  EXPECT_EQ(invoke("translate_text", {{"sessionId", "s1"}, {"text", "Hi"}, {"targetLanguage", "zh"}}).error(),
            "invalid_target_language");
}

// The translation runs without the capture lock; a session that ended meanwhile gets no translations.
TEST_F(TranslationCommands, ACaptureCancelledDuringTheTranslationAnswersInvalidSession) {
  mark_ready();
  // The hook takes the session lock, so a command that held it across the translation could not
  // finish.
  engine->set_during_translate([this](std::string_view) { set_session(std::nullopt); });
  auto result = invoke("translate_text_segments",
                       {{"sessionId", "s1"}, {"texts", {"Hello"}}, {"targetLanguage", "zh-Hans"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid_capture_session");
}

// An engine that throws answers its own code to both commands, and the worker lives on to translate again.
TEST_F(TranslationCommands, AThrowingEngineAnswersTaskFailedAndTheWorkerGoesOn) {
  mark_ready();
  engine->set_during_translate([](std::string_view text) {
    if (text == "boom") throw std::runtime_error("the engine broke");
  });
  // One failing segment fails the batch: "Hello" gets no partial answer.
  auto segments = invoke("translate_text_segments",
                         {{"sessionId", "s1"}, {"texts", {"Hello", "boom"}}, {"targetLanguage", "zh-Hans"}});
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), "local_translation_task_failed");
  auto one = invoke("translate_text", {{"sessionId", "s1"}, {"text", "boom"}, {"targetLanguage", "en"}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "local_translation_task_failed");
  // The hook is still set, but it throws for "boom" alone, so this call shows the worker surviving
  // two failures.
  auto after =
      invoke("translate_text", {{"sessionId", "s1"}, {"text", "Hello"}, {"targetLanguage", "zh-Hans"}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, json("en-zh-Hans:Hello"));
}

TEST_F(TranslationCommands, StatusFromTheWorkbenchNeedsNoSessionAndFromACaptureWindowItsOwn) {
  // The full object is compared, so a field added, dropped or renamed fails here; failureReason
  // must be present as null.
  auto workbench = invoke("get_local_translation_status", json::object(), "launcher");
  ASSERT_TRUE(workbench) << workbench.error();
  EXPECT_EQ(*workbench,
            json::parse(R"({"provider":"Firefox 本地翻译","installed":false,"downloadBytes":75000000,
                                        "diskBytes":0,"phase":"missing","failureReason":null})"));
  // The same capture window passes with its session id and is refused without one, whereas
  // "launcher" needed none.
  EXPECT_TRUE(invoke("get_local_translation_status", {{"sessionId", "s1"}}));
  EXPECT_EQ(invoke("get_local_translation_status", json::object()).error(), "invalid_capture_session");
  EXPECT_EQ(invoke("get_local_translation_status", {{"sessionId", "s1"}}, "capture-overlay-1").error(),
            "invalid_capture_session");
}

TEST_F(TranslationCommands, InstallAndRemoveAnswerTheStatusAndRefuseWhileBusy) {
  mark_ready();
  // Installed and ready: the current status at once, with nothing sent to the worker.
  auto ready = invoke("install_local_translation_models", json::object(), "launcher");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ((*ready)["phase"], "ready");
  EXPECT_EQ((*ready)["installed"], true);

  auto removed = invoke("remove_local_translation_models", json::object(), "launcher");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["phase"], "missing");
  EXPECT_EQ((*removed)["diskBytes"], 0);
  // Removing what is already gone succeeds, so a repeated request is no error.
  auto again = invoke("remove_local_translation_models", json::object(), "launcher");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["installed"], false);

  {
    auto guard = state->status.lock();
    (*guard)->phase = TranslationPhase::preparing;
  }
  for (const auto* command : {"install_local_translation_models", "remove_local_translation_models"})
    EXPECT_EQ(invoke(command, json::object(), "launcher").error(), "local_translation_operation_in_progress");
  // A refused command must leave the running operation's phase as it was.
  EXPECT_EQ(snapshot_translation_status(*state)->phase, TranslationPhase::preparing);
}

// Without mark_ready the install is not answered from the current status, so it has to go through
// the worker.
TEST_F(TranslationCommands, AFailedInstallAnswersTheWorkersCode) {
  // No download client here: the preparation fails in the worker and the status shows it.
  auto failed = invoke("install_local_translation_models", json::object(), "launcher");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "model_download_client_failed");
  EXPECT_EQ(snapshot_translation_status(*state)->phase, TranslationPhase::failed);
}

}  // namespace
}  // namespace tavolet::translation
