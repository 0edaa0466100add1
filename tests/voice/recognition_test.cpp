// The recognition job and the preview on the in-memory desktop, with the real voice store on a SQLite file,
// a self-hosted speech provider answering over HTTP on 127.0.0.1, and the commands as the dispatcher calls
// them.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_table.h"

#include "clock_fixture.h"
#include "platform/fake/fake_credential_protection.h"
#include "platform/fake/fake_platform.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/recording_event_sink.h"
#include "support/fake_speech_provider.h"
#include "support/temp_dir.h"
#include "voice/audio_spool.h"
#include "voice/dictation.h"
#include "voice/history_store.h"
#include "voice/provider_profiles.h"
#include "voice/recognition.h"
#include "voice/session.h"
#include "voice/target.h"
#include "voice/voice_store.h"
#include "voice_fixture.h"

namespace tavolet::voice {
namespace {

using nlohmann::json;
using test_support::kTranscriptionsPath;
using test_support::transcript_reply;
namespace fs = std::filesystem;

using testing::editor_focus;

// What varies between the tests. The defaults paste the transcript directly and delete the
// recording afterwards.
struct JobSettings {
  VoiceOutputMode output = VoiceOutputMode::Direct;
  VoicePolishingMode polishing = VoicePolishingMode::Faithful;
  bool keep_success_audio = false;
};

// A dictation whose recording is finished: the session is recognizing and the job can run.
struct Recognition {
  platform::fake::FakePlatform desk;
  std::shared_ptr<testing::InstantClock> clock = std::make_shared<testing::InstantClock>();
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  test_support::TempDir folder;
  // Answers "hello" until a test sets another reply.
  std::unique_ptr<test_support::FakeSpeechProvider> speech = test_support::FakeSpeechProvider::start();
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<VoiceInputState> input = std::make_shared<VoiceInputState>();
  std::shared_ptr<VoiceAudioState> audio;
  std::shared_ptr<VoiceStore> store;
  std::shared_ptr<VoiceRecognitionState> recognition = std::make_shared<VoiceRecognitionState>();
  std::shared_ptr<VoiceWorkbench> workbench = std::make_shared<VoiceWorkbench>();
  // The calls to the workbench in the order they came, so that a test can check the sequence of
  // presenting and completing.
  std::vector<std::string> workbench_calls;
  // The text each paste delivered, taken while the paste was running.
  std::vector<std::string> pasted;
  // Belongs to the session that record() began last. args() sends it, so a test that begins a
  // session by hand has to store the new token here.
  VoiceSessionToken token;

  // Builds the whole application around the fake desktop and leaves a finished recording behind.
  // The focus has to be set before record() captures its target, and the commands and managed
  // state have to be in place before record() invokes them, so configure() and record() come last.
  explicit Recognition(JobSettings settings = {}) {
    desk.ui->run_posts_at_once = true;
    desk.windows->set_monitors({{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0}});
    EXPECT_TRUE(desk.windows->create_window(
        {.label = std::string(platform::kVoiceOverlayLabel), .logical_width = 168, .logical_height = 48}));
    desk.focus->set(editor_focus());
    // Pasting goes through the clipboard. This text lets the tests see that the user's content is
    // there again afterwards.
    desk.clipboard->set_text("the user's own clipboard");
    // Reads the clipboard at the moment of the paste, when it holds the dictated text. Looking
    // after the command has finished would show the user's text again.
    desk.paste->on_paste([this] { pasted.push_back(desk.clipboard->serve_text().value_or("")); });
    shell::AppServices services;
    services.platform = desk.platform();
    services.clock = clock;
    services.events = events;
    app = std::make_unique<shell::AppContext>(std::move(services));
    EXPECT_TRUE(register_dictation_commands(app->commands()));
    audio = std::make_shared<VoiceAudioState>(folder.path() / "voice-audio");
    auto opened = open_voice_store(folder.path() / "launcher.sqlite3");
    EXPECT_TRUE(opened);
    store = *opened;
    // The store has to know the folder in which the audio state writes, because history rows refer
    // to recordings there by file name.
    store->audio_folder = audio->folder;
    // Both hooks report success, so a test sees the calls without a real workbench window.
    workbench->present_voice_result = [this] {
      workbench_calls.push_back("present voice_result");
      return core::ok();
    };
    workbench->complete_voice_result = [this] {
      workbench_calls.push_back("complete voice_result");
      return core::ok();
    };
    app->manage(input);
    app->manage(audio);
    app->manage(store);
    app->manage(recognition);
    app->manage(workbench);
    app->manage(std::make_shared<VoiceTargetState>());
    connect_recognition_to_dictation(*app, recognition);
    configure(settings);
    record();
  }

  // Saves a self-hosted profile that points at the fake provider, then the settings that select
  // that engine. This kind needs no credential, hence the blank one.
  void configure(JobSettings s) {
    VoiceProviderProfileInput profile{std::nullopt, "self_hosted", speech->transcription_endpoint(),
                                      "whisper", ""};
    EXPECT_TRUE(store_voice_provider_profile(*store, *desk.credentials, profile, clock->now_unix_ms()));
    VoiceSettings settings;
    settings.engine_mode = VoiceEngineMode::SelfHosted;
    settings.output_mode = s.output;
    settings.polishing_mode = s.polishing;
    settings.keep_success_audio = s.keep_success_audio;
    EXPECT_TRUE(save_voice_settings(*store, settings, clock->now_unix_ms()));
  }

  // A session from the editor, one second of silence recorded and finished.
  void record() {
    // The target is captured from the current focus when the session begins. Later changes of
    // focus are compared with it.
    auto began = begin_voice_session(*input, *capture_focused_target(*desk.focus));
    ASSERT_TRUE(began);
    // args() reads the token, so it must be stored before the first command below.
    token = *began;
    ASSERT_TRUE(invoke("begin_voice_audio", args()));
    // Two blocks of 8,000 samples make 16,000, which the history row later reports as 1,000 ms.
    ASSERT_TRUE(invoke("append_voice_pcm", with(args(), "samples", json(std::vector<int>(8000, 0)))));
    ASSERT_TRUE(invoke("append_voice_pcm", with(args(), "samples", json(std::vector<int>(8000, 0)))));
    ASSERT_TRUE(invoke("finish_voice_audio", args()));
  }

  json args() const {
    return {{"token", {{"sessionId", token.session_id}, {"generation", token.generation}}}};
  }
  // Works on a copy, so the result of args() can be extended inside a call. It is static so that
  // tests can name it without an object.
  static json with(json a, const char* key, json value) {
    a[key] = std::move(value);
    return a;
  }
  // Calls the handler as the dispatcher would, with the label of the window that asks. The
  // recording commands use the overlay's label by default, and the tests pass "launcher" for
  // commands that come from the main window. An unregistered command gives an error answer, so a
  // misspelt name shows up in the failure message.
  shell::Answer invoke(const std::string& command, json a = json::object(),
                       std::string label = "voice-overlay") {
    const auto* handler = app->commands().find(command);
    if (!handler) return std::unexpected("no handler for " + command);
    shell::Invocation invocation{command, std::move(label), std::move(a), {}, nullptr};
    return (*handler)(*app, invocation);
  }
  // Turns an answer into one comparable string: the error code after "error:", or the dumped
  // value, which is "null" for a command that returns nothing.
  std::string answer_text(const shell::Answer& a) const {
    if (!a) return "error:" + a.error();
    return a->dump();
  }
  json status() { return *invoke("get_voice_status"); }
  std::string phase() { return status()["phase"]; }
  // Opens a second, read-only connection to the same file, so it counts committed rows and not
  // what a pending transaction may hold.
  std::int64_t rows() const {
    SQLite::Database db((folder.path() / "launcher.sqlite3").string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM voice_history").getInt64();
  }
  // Reads the first row found, without an order, so it suits tests that expect a single row. An
  // empty table gives null.
  json row() const {
    SQLite::Database db((folder.path() / "launcher.sqlite3").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(
        db,
        "SELECT raw_transcript, polished_transcript, outcome, error_code, audio_file_id, engine_id, "
        "model_id, duration_ms FROM voice_history");
    if (!q.executeStep()) return nullptr;
    // Keeps SQL NULL apart from empty text, since the tests distinguish a value that was never
    // set.
    auto text = [&](int i) {
      return q.getColumn(i).isNull() ? json(nullptr) : json(q.getColumn(i).getString());
    };
    return {{"raw", text(0)},
            {"polished", text(1)},
            {"outcome", text(2)},
            {"error", text(3)},
            {"audio", text(4)},
            {"engine", text(5)},
            {"model", text(6)},
            {"duration", q.getColumn(7).isNull() ? json(nullptr) : json(q.getColumn(7).getInt64())}};
  }
  // A folder that cannot be opened gives an empty list through the error code instead of an
  // exception. The order of the files is not defined.
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(audio->folder, ec)) out.push_back(e.path());
    return out;
  }
};

// A press with an engine that cannot recognise says so while the microphone is still starting, not after the
// user has spoken: the session fails with the engine's code. An engine that has its route, and the account's
// (which only the service can answer), leave the recording alone.
TEST(RecognitionJob, APressWithNoUsableEngineFailsTheNewSessionWhileItRecords) {
  struct Case {
    VoiceEngineMode mode;
    const char* code;  // null: the session keeps recording
  };
  const Case cases[] = {{VoiceEngineMode::Local, "voice_local_model_not_installed"},
                        {VoiceEngineMode::Cloud, "voice_provider_not_configured"},
                        {VoiceEngineMode::SelfHosted, nullptr},
                        {VoiceEngineMode::Account, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(voice_engine_mode_word(c.mode)));
    // Already holds a session that waits in recognizing. start_voice_input below begins another
    // one, and that is the session meant to fail.
    Recognition r;
    VoiceSettings settings;
    settings.engine_mode = c.mode;
    // Replaces the settings from configure(). The self-hosted profile stays in the store, so the
    // SelfHosted case has its route while Cloud finds no profile.
    ASSERT_TRUE(save_voice_settings(*r.store, settings, r.clock->now_unix_ms()));
    const auto started = r.invoke("start_voice_input", json::object(), "launcher");
    ASSERT_TRUE(started) << started.error();
    if (!c.code) {
      EXPECT_TRUE(check_voice_engine_ready(*r.app));
      // Uses the token from the start command, because r.token still belongs to the older session.
      ASSERT_TRUE(r.invoke("begin_voice_audio", {{"token", {{"sessionId", (*started)["sessionId"]},
                                                            {"generation", (*started)["generation"]}}}}));
      EXPECT_EQ(r.phase(), "recording");
      continue;
    }
    EXPECT_EQ(check_voice_engine_ready(*r.app).error().code(), c.code);
    json status;
    // The start command may answer before the session has failed, so the phase is polled for up to
    // 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && r.phase() != "failed"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = r.status();
    EXPECT_EQ(status["phase"], "failed");
    EXPECT_EQ(status["errorCode"], c.code);
    // Shows that the new session failed and not the one the fixture had left waiting.
    EXPECT_EQ(status["sessionId"], (*started)["sessionId"]);
    bool published = false;
    for (const auto& event : r.events->named("voice://status"))
      if (event.payload["phase"] == "failed") published = true;
    EXPECT_TRUE(published) << "the overlay hears of it";
    // The engine was judged from settings and store alone; nothing was sent to a provider.
    EXPECT_TRUE(r.speech->requests().empty());
  }
}

TEST(RecognitionJob, CompleteBeforeTheRecordingIsFinishedAnswersNotFinalizedAndStartsNothing) {
  Recognition r;
  // Begins a second session directly in the input state, without finishing its audio as record()
  // does. Its token replaces the old one, so args() addresses this session.
  auto began = begin_voice_session(*r.input, *capture_focused_target(*r.desk.focus));
  r.token = *began;
  ASSERT_TRUE(r.invoke("begin_voice_audio", r.args()));
  EXPECT_EQ(r.phase(), "recording");
  EXPECT_EQ(r.answer_text(r.invoke("complete_voice_capture", r.args())), "error:voice_audio_not_finalized");
  EXPECT_TRUE(r.speech->requests().empty());
  // The refusal changes nothing: the recording goes on and can still be finished.
  EXPECT_EQ(r.phase(), "recording");
}

TEST(RecognitionJob, DirectModePastesIntoTheFocusedEditorAndEndsTheSession) {
  Recognition r;
  r.speech->reply(kTranscriptionsPath, transcript_reply("turn on the lights"));
  auto answer = r.invoke("complete_voice_capture", r.args());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "idle");
  EXPECT_EQ(r.pasted, std::vector<std::string>{"turn on the lights"});
  // The paste put the transcript on the clipboard for a moment; the user's own text has to be back
  // by the time the command answers.
  EXPECT_EQ(r.desk.clipboard->text(), "the user's own clipboard");
  // Faithful polishing leaves the polished text null. The audio is null because the recording was
  // deleted after the paste, and the duration comes from 16,000 samples.
  EXPECT_EQ(r.row(), json::parse(R"({"raw":"turn on the lights","polished":null,"outcome":"completed",
      "error":null,"audio":null,"engine":"self_hosted","model":"whisper","duration":1000})"));
  EXPECT_TRUE(r.recordings().empty()) << "the recording goes after a paste without keep-success-audio";
  // If the window cannot be queried, value_or(true) makes the expectation fail instead of hiding
  // the problem.
  EXPECT_FALSE(r.desk.windows->is_visible(platform::kVoiceOverlayLabel).value_or(true));
  EXPECT_TRUE(r.workbench_calls.empty());
}

TEST(RecognitionJob, KeepSuccessAudioDecidesTheAudioFileIdAndTheFile) {
  Recognition r({.keep_success_audio = true});
  const auto before = r.recordings();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(r.invoke("complete_voice_capture", r.args()));
  // The row stores only the file name, and it is that of the recording made before recognition:
  // the file is kept in place and not copied or renamed.
  EXPECT_EQ(r.row()["audio"], before.front().filename().string());
  EXPECT_EQ(r.recordings(), before);
}

TEST(RecognitionJob, KeptRecordingsOfTwoDictationsBothStayWithTheirRows) {
  Recognition r({.keep_success_audio = true});
  r.speech->reply(kTranscriptionsPath, transcript_reply("first"));
  ASSERT_TRUE(r.invoke("complete_voice_capture", r.args()));
  // Starts another session with a token of its own in the same folder, so both recordings exist
  // side by side from here on.
  r.record();
  r.speech->reply(kTranscriptionsPath, transcript_reply("second"));
  ASSERT_TRUE(r.invoke("complete_voice_capture", r.args()));
  // A third recording that is cancelled goes, and takes neither kept file with it.
  r.record();
  ASSERT_TRUE(r.invoke("cancel_voice_input", r.args()));

  SQLite::Database db((r.folder.path() / "launcher.sqlite3").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT audio_file_id FROM voice_history ORDER BY history_id");
  std::vector<std::string> names;
  while (q.executeStep()) names.push_back(q.getColumn(0).getString());
  ASSERT_EQ(names.size(), 2u);
  // A name used twice would make the second recording overwrite the first.
  EXPECT_NE(names[0], names[1]);
  for (const auto& name : names) {
    const auto path = kept_audio_path(r.audio->folder, name);
    ASSERT_TRUE(path) << name;
    EXPECT_TRUE(fs::exists(*path)) << name;
  }
  // Two files in all: those of the two rows, with the cancelled recording gone.
  EXPECT_EQ(r.recordings().size(), 2u);
}

TEST(RecognitionJob, ABlankTranscriptMakesNoRowAndStaysRecognizingForARetry) {
  Recognition r;
  r.speech->reply(kTranscriptionsPath,
                  test_support::plain_reply(200, R"({"text":"  \u3000 "})", "application/json"));
  // The ideographic space U+3000 counts as blank, so a text of such spaces is treated as nothing
  // heard and not as a result to paste.
  EXPECT_EQ(r.answer_text(r.invoke("complete_voice_capture", r.args())), "error:voice_transcript_empty");
  EXPECT_EQ(r.rows(), 0);
  EXPECT_EQ(r.phase(), "recognizing");
  r.speech->reply(kTranscriptionsPath, transcript_reply("hello"));
  // The same token is used again, which works only because the failed attempt left both the
  // session and its recording in place.
  auto retried = r.invoke("retry_voice_recognition", r.args(), "launcher");
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(r.rows(), 1);
}

// "没有听清" rests on the bar: the dictation shortcut starts a new dictation, rather than asking the session
// that heard nothing to stop, which did nothing at all.
TEST(RecognitionJob, TheShortcutAfterNothingWasHeardStartsANewDictation) {
  Recognition r;
  r.speech->reply(kTranscriptionsPath,
                  test_support::plain_reply(200, R"({"text":""})", "application/json"));
  EXPECT_EQ(r.answer_text(r.invoke("complete_voice_capture", r.args())), "error:voice_transcript_empty");
  ASSERT_EQ(r.phase(), "recognizing");
  // Remembered so that a new session can be told from the old one being taken up again.
  const auto before = snapshot_voice_session(*r.input)->session_id;
  auto toggled = r.invoke("toggle_voice_input", json::object(), "launcher");
  ASSERT_TRUE(toggled) << toggled.error();
  // "preparing" is the first phase of a dictation, before audio arrives.
  EXPECT_EQ((*toggled)["phase"], "preparing");
  EXPECT_NE((*toggled)["sessionId"], json(before.value_or(0)));
}

TEST(RecognitionJob, CancelDuringTranscriptionAnswersStaleAndWritesNoRow) {
  Recognition r;
  auto slow = transcript_reply("too late");
  slow.delay = std::chrono::milliseconds(3000);
  r.speech->reply(kTranscriptionsPath, slow);
  // The command blocks until the provider answers, so it runs on its own thread. The future is
  // declared after the fixture and waits for the thread when destroyed, so the job cannot outlive
  // the objects it uses even if an assertion ends the test early.
  auto job = std::async(std::launch::async,
                        [&] { return r.answer_text(r.invoke("complete_voice_capture", r.args())); });
  while (r.speech->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Timed from just before the cancel. The loop above made sure that the request was already with
  // the provider, so the cancel meets a transcription in progress.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.invoke("cancel_voice_input", r.args()));
  EXPECT_EQ(job.get(), "error:voice_session_stale");
  // The reply is held for 3,000 ms. A job that sat out the delay would need nearly all of it, so
  // ending below 2,500 ms means the wait was broken off.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500))
      << "the provider's wait ended with the cancel";
  EXPECT_EQ(r.rows(), 0);
  EXPECT_EQ(r.phase(), "idle");
}

TEST(RecognitionJob, AJobReplacedByANewerOneAnswersTheUnchangedStatus) {
  Recognition r;
  auto slow = transcript_reply("second");
  // Long enough for the second command to start while the first still waits. The second then waits
  // for its own delayed reply, which is why the session is still recognizing when the first one
  // answers.
  slow.delay = std::chrono::milliseconds(600);
  r.speech->reply(kTranscriptionsPath, slow);
  auto first = std::async(std::launch::async, [&] { return r.invoke("complete_voice_capture", r.args()); });
  while (r.speech->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent with the same token as the first, so it is a second job for the same session and
  // recording. The newer job takes over.
  auto second = std::async(std::launch::async, [&] { return r.invoke("complete_voice_capture", r.args()); });
  auto replaced = first.get();
  ASSERT_TRUE(replaced) << replaced.error();
  // Being replaced is not an error. The first caller gets the current status with no error code,
  // and leaves the delivery to the second.
  EXPECT_EQ((*replaced)["phase"], "recognizing");
  EXPECT_EQ((*replaced)["errorCode"], nullptr);
  auto delivered = second.get();
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ((*delivered)["phase"], "idle");
  // One paste and one row, although the command was called twice.
  EXPECT_EQ(r.pasted, std::vector<std::string>{"second"});
  EXPECT_EQ(r.rows(), 1);
}

TEST(RecognitionJob, OurOwnWindowFocusedGivesThePreviewWithTargetChanged) {
  Recognition r;
  // The session began with the editor as its target. By the time the text is ready our own window
  // has the focus, and a paste would land there.
  r.desk.focus->set(editor_focus(own_process_id()));
  auto answer = r.invoke("complete_voice_capture", r.args());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "previewing");
  EXPECT_TRUE(r.pasted.empty());
  EXPECT_EQ(r.desk.clipboard->text(), "the user's own clipboard");
  auto preview = r.invoke("get_voice_preview", json::object(), "launcher");
  ASSERT_TRUE(preview);
  // The code tells the user why the text was not pasted. rawText is null because no polishing
  // changed the transcript.
  EXPECT_EQ(*preview, (json{{"sessionId", r.token.session_id},
                            {"generation", r.token.generation},
                            {"text", "hello"},
                            {"errorCode", "voice_target_changed"},
                            {"rawText", nullptr},
                            {"engine", "self_hosted"}}));
  // The recognition itself succeeded, so the outcome is "completed" and the error records only the
  // missed delivery.
  EXPECT_EQ(r.row()["outcome"], "completed");
  EXPECT_EQ(r.row()["error"], "voice_target_changed");
  EXPECT_EQ(r.workbench_calls, std::vector<std::string>{"present voice_result"});
  EXPECT_EQ(r.events->named(kVoicePreviewReadyEvent).size(), 1u);
  EXPECT_EQ(r.recordings().size(), 1u) << "the recording stays for a retry";
}

TEST(RecognitionJob, APolishingErrorInDirectModeGoesToThePreview) {
  Recognition r({.output = VoiceOutputMode::Direct, .polishing = VoicePolishingMode::Organize});
  auto answer = r.invoke("complete_voice_capture", r.args());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "previewing");
  EXPECT_TRUE(r.pasted.empty());
  auto preview = *r.invoke("get_voice_preview", json::object(), "launcher");
  // A failed polishing step does not lose the dictation: the unpolished text is offered instead.
  EXPECT_EQ(preview["text"], "hello") << "the raw transcript";
  // The test does not fix which code it is, only that there is one and that the preview and the
  // history row agree on it.
  EXPECT_TRUE(preview["errorCode"].is_string());
  EXPECT_EQ(r.row()["error"], preview["errorCode"]);
}

TEST(VoicePreview, RetryFromThePreviewDiscardsItAndRecognisesTheSameRecordingAgain) {
  Recognition r({.output = VoiceOutputMode::Preview});
  ASSERT_TRUE(r.invoke("complete_voice_capture", r.args()));
  EXPECT_EQ(r.phase(), "previewing");
  // Set after the first result, so the text "again" can only come from a second request for the
  // same recording.
  r.speech->reply(kTranscriptionsPath, transcript_reply("again"));
  auto retried = r.invoke("retry_voice_recognition", r.args(), "launcher");
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["phase"], "previewing");
  EXPECT_EQ((*r.invoke("get_voice_preview", json::object(), "launcher"))["text"], "again");
  // The old result is completed before the new one is presented, so the workbench does not hold
  // two at once.
  EXPECT_EQ(r.workbench_calls, (std::vector<std::string>{"present voice_result", "complete voice_result",
                                                         "present voice_result"}));
  // Each recognition writes its own row, and discarding a preview does not remove the earlier one.
  EXPECT_EQ(r.rows(), 2);
}

TEST(VoicePreview, AnInjectionFailureStillAnswersSuccessInPreviewing) {
  Recognition r({.output = VoiceOutputMode::Preview});
  ASSERT_TRUE(r.invoke("complete_voice_capture", r.args()));
  // A held modifier key makes the paste fail, which gives a delivery error without changing the
  // focus.
  r.desk.paste->set_modifier_held(true);
  auto answer =
      r.invoke("inject_voice_preview", Recognition::with(r.args(), "text", "edited text"), "launcher");
  // The command counts as successful because the session goes on. The reason for the failure is
  // found in the preview's error code.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "previewing");
  auto preview = *r.invoke("get_voice_preview", json::object(), "launcher");
  // The edited text is kept before the paste is tried, so the user's changes survive the failure.
  EXPECT_EQ(preview["text"], "edited text");
  EXPECT_EQ(preview["errorCode"], "voice_input_rejected");
  EXPECT_EQ(r.desk.clipboard->text(), "the user's own clipboard");

  r.desk.paste->set_modifier_held(false);
  // The same token still works, and with the key released the session ends. Its preview and its
  // recording are removed along with it.
  answer = r.invoke("inject_voice_preview", Recognition::with(r.args(), "text", "edited text"), "launcher");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "idle");
  EXPECT_EQ(r.pasted, std::vector<std::string>{"edited text"});
  EXPECT_EQ(r.answer_text(r.invoke("get_voice_preview", json::object(), "launcher")),
            "error:voice_preview_not_available");
  EXPECT_TRUE(r.recordings().empty());
  EXPECT_EQ(r.workbench_calls.back(), "complete voice_result");
}

TEST(VoicePreview, InjectWithOurOwnWindowFocusedAsksForATargetAndTheShortcutThenWritesIt) {
  Recognition r({.output = VoiceOutputMode::Preview});
  ASSERT_TRUE(r.invoke("complete_voice_capture", r.args()));
  r.desk.focus->set(editor_focus(own_process_id()));
  // Unlike a failed paste, this answers an error: with our own window in front there is no place
  // to write to until the user chooses one.
  EXPECT_EQ(r.answer_text(
                r.invoke("inject_voice_preview", Recognition::with(r.args(), "text", "kept"), "launcher")),
            "error:voice_target_pick_required");
  EXPECT_EQ(r.phase(), "previewing");
  EXPECT_EQ((*r.invoke("get_voice_preview", json::object(), "launcher"))["errorCode"],
            "voice_target_pick_required");
  // A text of blanks is refused before it replaces anything, so the preview below still holds
  // "kept".
  EXPECT_EQ(
      r.answer_text(r.invoke("inject_voice_preview", Recognition::with(r.args(), "text", " \t"), "launcher")),
      "error:voice_preview_empty");
  EXPECT_EQ((*r.invoke("get_voice_preview", json::object(), "launcher"))["text"], "kept");

  // The user clicks into the editor and presses the voice shortcut: the kept text goes there.
  r.desk.focus->set(editor_focus());
  // During a preview the shortcut delivers the waiting text and does not start a new dictation.
  auto toggled = toggle_voice_input_session(*r.app);
  ASSERT_TRUE(toggled) << toggled.error().text();
  EXPECT_EQ((*toggled)["phase"], "idle");
  EXPECT_EQ(r.pasted, std::vector<std::string>{"kept"});
}

// The shortcut writes a kept result where the user now points; when that fails the user is looking at the
// place that got nothing, so the dictation bar shows why, and the result keeps waiting on the workbench.
TEST(VoicePreview, AShortcutPasteThatFailsShowsWhyOnTheDictationBar) {
  Recognition r({.output = VoiceOutputMode::Preview});
  ASSERT_TRUE(r.invoke("complete_voice_capture", r.args()));
  r.desk.focus->set(editor_focus(own_process_id()));
  // Leaves the edited text "kept" in the preview with a failed attempt behind it, which is the
  // state the shortcut presses below start from.
  ASSERT_FALSE(r.invoke("inject_voice_preview", Recognition::with(r.args(), "text", "kept"), "launcher"));
  ASSERT_TRUE(r.desk.windows->hide_passive(platform::kVoiceOverlayLabel));
  EXPECT_EQ(r.status()["errorCode"], nullptr) << "the workbench's own paste says it on the workbench";

  // Each case makes the paste fail for one reason: a held modifier key with the editor focused, or
  // our own window in front.
  struct Case {
    bool own_window_focused;
    bool modifier_held;
    const char* code;
  };
  const Case cases[] = {{false, true, "voice_input_rejected"}, {true, false, "voice_target_pick_required"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Hidden again before each press, so that finding it visible afterwards proves that this press
    // showed it.
    ASSERT_TRUE(r.desk.windows->hide_passive(platform::kVoiceOverlayLabel));
    r.desk.focus->set(c.own_window_focused ? editor_focus(own_process_id()) : editor_focus());
    r.desk.paste->set_modifier_held(c.modifier_held);
    (void)toggle_voice_input_session(*r.app);
    const auto status = r.status();
    EXPECT_EQ(status["phase"], "previewing");
    EXPECT_EQ(status["errorCode"], c.code);
    EXPECT_TRUE(r.desk.windows->window(platform::kVoiceOverlayLabel)->visible);
    // The failed press has not used up the text; the next case and the final paste rely on it.
    EXPECT_EQ((*r.invoke("get_voice_preview", json::object(), "launcher"))["text"], "kept");
    const auto published = r.events->named("voice://status");
    ASSERT_FALSE(published.empty());
    // The last published status has to carry the code too, since a page that listens to events
    // would otherwise show an older state.
    EXPECT_EQ(published.back().payload["errorCode"], c.code);
  }
  // With both obstacles removed, the same shortcut delivers the text, once, after all the failed
  // presses.
  r.desk.paste->set_modifier_held(false);
  r.desk.focus->set(editor_focus());
  (void)toggle_voice_input_session(*r.app);
  EXPECT_EQ(r.phase(), "idle");
  EXPECT_EQ(r.pasted, std::vector<std::string>{"kept"});
}

TEST(VoicePreview, CloseEndsTheSessionAndReturnsTheWorkbenchEvenWithoutAPreview) {
  Recognition r({.output = VoiceOutputMode::Preview});
  ASSERT_TRUE(r.invoke("complete_voice_capture", r.args()));
  // Takes no token: closing applies to whatever preview is there.
  EXPECT_EQ(r.answer_text(r.invoke("close_voice_preview", json::object(), "launcher")), "null");
  EXPECT_EQ(r.phase(), "idle");
  EXPECT_TRUE(r.recordings().empty());
  EXPECT_EQ(r.row()["outcome"], "completed") << "closing leaves the history row as published";
  // With no session left, a second close still succeeds and completes the workbench again, so a
  // page can call it without asking first.
  EXPECT_EQ(r.answer_text(r.invoke("close_voice_preview", json::object(), "launcher")), "null");
  EXPECT_EQ(r.workbench_calls.back(), "complete voice_result");
}

TEST(VoicePreview, CopyTakesAtMostOneMebibyte) {
  Recognition r;
  // Exactly at the limit, where the text must still pass. One byte more is refused before the
  // clipboard is written.
  const std::string exact(kVoiceCopyLimit, 'a');
  EXPECT_EQ(r.answer_text(r.invoke("copy_voice_result", {{"text", exact}}, "launcher")), "null");
  EXPECT_EQ(r.desk.clipboard->text(), exact);
  EXPECT_EQ(r.answer_text(r.invoke("copy_voice_result", {{"text", exact + "b"}}, "launcher")),
            "error:voice_preview_too_large");
  EXPECT_EQ(r.desk.clipboard->text(), exact) << "untouched";
}

TEST(VoiceSessionBusy, TheUpdaterDefersWhileASessionExists) {
  Recognition r;
  // The fixture's session is past its recording and waits to be recognized. That already counts as
  // active, so an update must wait until the session has ended.
  EXPECT_EQ(voice_installation_deferral(*r.app), "update_voice_active");
  ASSERT_TRUE(cancel_voice_session(*r.input, r.token));
  EXPECT_EQ(voice_installation_deferral(*r.app), std::nullopt);
}

// The host stops reading a page's body at the shell's bound: a copied text of the largest size, written with
// the longest escapes, still fits.
TEST(VoiceTextBodyBound, TakesTheLongestCopiedTextTheCommandAccepts) {
  for (const char* command : {"copy_voice_result", "inject_voice_preview"})
    EXPECT_GE(shell::body_bound(command).max_bytes, kVoiceCopyLimit * 6 + 64) << command;
  // The same code as the command's own refusal, so a page sees one error whichever of the two
  // limits is met first.
  EXPECT_EQ(shell::body_bound("copy_voice_result").code, "voice_preview_too_large");
}

}  // namespace
}  // namespace tavolet::voice
