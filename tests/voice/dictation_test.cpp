// Dictation on the in-memory desktop: the session and its phases, the commands as the dispatcher calls them,
// the audio spool on a real folder, the injection target and the overlay's placement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "platform/fake/fake_platform.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/recording_event_sink.h"
#include "support/temp_dir.h"
#include "voice/audio_spool.h"
#include "voice/dictation.h"
#include "voice/session.h"
#include "voice/target.h"
#include "voice_fixture.h"

namespace tavolet::voice {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testing::editor_focus;

// A whole application on a fake desktop, with the dictation commands registered and their state
// shared with the test. A test can call a command by name through invoke(), or call the voice
// functions directly on input and audio, and both see the same session. The members are destroyed
// in reverse order, so app goes before the folder its recordings lie in.
struct Dictation {
  platform::fake::FakePlatform desk;
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  test_support::TempDir folder;
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<VoiceInputState> input = std::make_shared<VoiceInputState>();
  std::shared_ptr<VoiceAudioState> audio;
  std::shared_ptr<VoiceDictationNeighbours> neighbours = std::make_shared<VoiceDictationNeighbours>();

  explicit Dictation(double scale = 1.0, std::shared_ptr<platform::FocusProbe> focus = nullptr) {
    // Work posted to the UI thread runs inside the post, so no event loop is needed here.
    desk.ui->run_posts_at_once = true;
    // The work area is 40 pixels shorter than the monitor, which lets a placement test tell which
    // of the two was used.
    desk.windows->set_monitors({{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, scale}});
    EXPECT_TRUE(desk.windows->create_window(
        {.label = std::string(platform::kVoiceOverlayLabel), .logical_width = 168, .logical_height = 48}));
    desk.focus->set(editor_focus());
    shell::AppServices services;
    services.platform = desk.platform();
    // The replacement has to go in before services moves into the context. From then on the app
    // asks this probe, and setting desk.focus no longer reaches it.
    if (focus) services.platform->focus = std::move(focus);
    services.clock = std::make_shared<core::FakeClock>(1'760'000'000'000);
    services.events = events;
    app = std::make_unique<shell::AppContext>(std::move(services));
    EXPECT_TRUE(register_dictation_commands(app->commands()));
    audio = std::make_shared<VoiceAudioState>(folder.path() / "voice-audio");
    app->manage(input);
    app->manage(audio);
    app->manage(std::make_shared<VoiceTargetState>());
    // The context and the test hold the same object, so hooks a test assigns after construction
    // are the ones the commands call.
    app->manage(neighbours);
  }

  shell::Answer invoke(const std::string& command, json args = json::object(),
                       std::string label = "voice-overlay") {
    // The handler is called directly, on the caller's own thread. An unregistered name becomes an
    // error answer, so a misspelt command fails an expectation instead of dereferencing null.
    const auto* handler = app->commands().find(command);
    if (!handler) return std::unexpected("no handler for " + command);
    shell::Invocation invocation{command, std::move(label), std::move(args), {}, nullptr};
    return (*handler)(*app, invocation);
  }
  static json token(const json& status) {
    // Turns a status into the arguments of the audio commands. It needs a status with a session,
    // because an idle one holds null for both numbers.
    return {{"token", {{"sessionId", status["sessionId"]}, {"generation", status["generation"]}}}};
  }
  static json with(json args, const char* key, json value) {
    args[key] = std::move(value);
    return args;
  }
  json status() { return *invoke("get_voice_status"); }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    // With the error code a folder that does not exist yet lists as empty. The order of the
    // entries is unspecified, so tests index the list just where one file is expected.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(audio->folder, ec)) out.push_back(e.path());
    return out;
  }
};

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // WAV numbers are little-endian, so the loop starts at the highest byte. The bytes 84 3E 00 00
  // give 0, 0, 0x3E and then 0x3E84, which is 16004. Without the unsigned cast a byte such as 0x84
  // could be sign-extended and spoil the upper bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The second begin needs no finish or cancel before it: it replaces the session, moves both
// numbers from 1 to 2 and thereby makes the first token stale.
TEST(VoiceSession, IdsStartAtOneAndAdvanceTogetherAlsoWhenReplacing) {
  VoiceInputState state;
  auto first = begin_voice_session(state, empty_voice_target());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (VoiceSessionToken{1, 1}));
  auto second = begin_voice_session(state, empty_voice_target());
  EXPECT_EQ(*second, (VoiceSessionToken{2, 2}));
  EXPECT_FALSE(check_voice_session(state, *first));
  EXPECT_TRUE(check_voice_session(state, *second));
}

TEST(VoiceSession, StatusWithoutSessionIsIdleAndAfterFinishOrCancelToo) {
  // Idle is the complete status, with null numbers, so the comparisons below also prove that
  // finishing and cancelling leave nothing of the old session behind.
  const json idle = json::parse(
      R"({"sessionId":null,"generation":null,"phase":"idle","stopRequested":false,"errorCode":null})");
  VoiceInputState state;
  EXPECT_EQ(voice_status_json(*snapshot_voice_session(state)), idle);
  auto t = *begin_voice_session(state, empty_voice_target());
  ASSERT_TRUE(finish_voice_session(state, t));
  EXPECT_EQ(voice_status_json(*snapshot_voice_session(state)), idle);
  t = *begin_voice_session(state, empty_voice_target());
  ASSERT_TRUE(cancel_voice_session(state, t));
  EXPECT_EQ(voice_status_json(*snapshot_voice_session(state)), idle);
  EXPECT_TRUE(cancel_voice_session(state, t)) << "no session: nothing to cancel";
}

TEST(VoiceSession, TransitionsFollowTheRuleAndClearTheErrorCode) {
  VoiceInputState state;
  auto t = *begin_voice_session(state, empty_voice_target());
  ASSERT_TRUE(fail_voice_session(state, t, "voice_provider_timeout")) << "fail works from preparing";
  EXPECT_EQ(snapshot_voice_session(state)->error_code, "voice_provider_timeout");
  // Leaving the failed phase for recognizing is a permitted retry, and it must drop the old error
  // code or the status would report a failure that is over.
  ASSERT_TRUE(advance_voice_phase(state, t, VoicePhase::recognizing));
  auto s = *snapshot_voice_session(state);
  EXPECT_EQ(s.phase, VoicePhase::recognizing);
  EXPECT_EQ(s.error_code, std::nullopt);

  struct Case {
    VoicePhase from, to;
    bool allowed;
  };
  // Each row writes its starting phase straight into the session, so a row depends neither on the
  // row before it nor on a legal path to that phase.
  const Case cases[] = {
      {VoicePhase::recording, VoicePhase::previewing, false},
      {VoicePhase::preparing, VoicePhase::recognizing, false},
      {VoicePhase::polishing, VoicePhase::cancelled, true},
      {VoicePhase::injecting, VoicePhase::previewing, true},
      {VoicePhase::previewing, VoicePhase::recognizing, true},
      {VoicePhase::completed, VoicePhase::recognizing, false},
  };
  for (const auto& c : cases) {
    (**state.session.lock())->phase = c.from;
    auto moved = advance_voice_phase(state, t, c.to);
    EXPECT_EQ(bool(moved), c.allowed) << voice_phase_log_name(c.from) << " -> " << voice_phase_log_name(c.to);
    // A refused move must leave the phase as it was; a caller may go on with the session after the
    // error.
    if (!moved) {
      EXPECT_EQ(moved.error().code(), "voice_transition_invalid");
      EXPECT_EQ(snapshot_voice_session(state)->phase, c.from);
    }
  }
  // The last row left the session in completed, yet the answer is about the token: the session
  // number is right, but generation 2 does not match 1.
  EXPECT_EQ(
      advance_voice_phase(state, {t.session_id, t.generation + 1}, VoicePhase::recording).error().code(),
      "voice_session_stale");
}

// A missing engine is found beside the recording; once the recording has ended, what happened since wins.
TEST(VoiceSession, AnEngineFailureFailsOnlyAPreparingOrRecordingSessionOfItsOwnToken) {
  struct Case {
    VoicePhase phase;
    bool applied;
  };
  // The stop flag is set in each row to show that a pending stop does not keep the failure from
  // applying. What decides is the phase.
  const Case cases[] = {{VoicePhase::preparing, true},   {VoicePhase::recording, true},
                        {VoicePhase::recognizing, false}, {VoicePhase::previewing, false},
                        {VoicePhase::cancelling, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(voice_phase_log_name(c.phase));
    VoiceInputState state;
    auto t = *begin_voice_session(state, empty_voice_target());
    (**state.session.lock())->phase = c.phase;
    (**state.session.lock())->stop_requested = true;
    // A failure that comes too late is a success holding false, not an error, so the caller can
    // tell "not applied" from "could not be done".
    auto failed = fail_voice_session_while_recording(state, t, "voice_local_model_not_installed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, c.applied);
    const auto s = *snapshot_voice_session(state);
    EXPECT_EQ(s.phase, c.applied ? VoicePhase::failed : c.phase);
    EXPECT_EQ(s.error_code, c.applied ? std::optional<std::string>("voice_local_model_not_installed")
                                      : std::nullopt);
  }
  VoiceInputState state;
  auto t = *begin_voice_session(state, empty_voice_target());
  // A foreign generation also answers false here, where advance_voice_phase answers
  // voice_session_stale.
  EXPECT_FALSE(*fail_voice_session_while_recording(state, {t.session_id, t.generation + 1}, "x"));
  EXPECT_EQ(snapshot_voice_session(state)->phase, VoicePhase::preparing);
}

TEST(VoiceSession, StopRequestsDecideByPhaseAndOnlyOnce) {
  VoiceInputState state;
  EXPECT_EQ(request_voice_stop(state, 1).error().code(), "voice_session_not_active");
  auto t = *begin_voice_session(state, empty_voice_target());
  // While preparing there is no recording to close yet, so the stop is remembered and waits for
  // the recorder. The repeated request finds the flag set and reports that.
  EXPECT_EQ(*request_voice_stop(state, t.session_id), VoiceStopDecision::WaitForRecorder);
  EXPECT_EQ(*request_voice_stop(state, t.session_id), VoiceStopDecision::AlreadyRequested);
  EXPECT_EQ(request_voice_stop(state, t.session_id + 5).error().code(), "voice_session_stale");

  // A new session is needed because the first one's stop flag is set and would turn the answers
  // below into AlreadyRequested.
  t = *begin_voice_session(state, empty_voice_target());
  (**state.session.lock())->phase = VoicePhase::previewing;
  EXPECT_EQ(request_voice_stop(state, t.session_id).error().code(), "voice_stop_not_allowed");
  // The refusal must not set the flag either; otherwise the polishing request just below would
  // count as a repeat instead of answering BeginRecognition.
  EXPECT_FALSE(snapshot_voice_session(state)->stop_requested);
  (**state.session.lock())->phase = VoicePhase::polishing;
  EXPECT_EQ(*request_voice_stop(state, t.session_id), VoiceStopDecision::BeginRecognition);
}

// A desktop whose accessibility layer answers only when the test lets it, as a busy program on the bus
// answers late; it notes the thread that asked.
class HeldFocusProbe final : public platform::FocusProbe {
 public:
  core::Result<platform::FocusedControl> focused_control() const override {
    std::unique_lock lock(mutex_);
    // The thread is noted and announced before the wait, so a test can see that the question was
    // asked while its answer is still held back. Waiting releases the mutex, which lets asked_on()
    // and open() in.
    asked_on_ = std::this_thread::get_id();
    asked_.notify_all();
    // Bounded, so that a question asked on the test's own thread fails the test instead of hanging it.
    released_.wait_for(lock, std::chrono::seconds(5), [&] { return open_; });
    return editor_focus();
  }
  std::optional<std::thread::id> asked_on(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // The predicate covers a question that came before this call, whose notification nobody heard.
    // If none comes within the bound, the result is empty.
    asked_.wait_for(lock, bound, [&] { return asked_on_.has_value(); });
    return asked_on_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    // The gate stays open, so a question asked after this gets its answer without waiting.
    open_ = true;
    released_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable asked_, released_;
  mutable std::optional<std::thread::id> asked_on_;
  bool open_ = false;
};

// The commands run on the UI thread, which never waits for the accessibility bus: a start answers while
// the focus is still being asked on another thread, and the session has its target once the answer comes.
TEST(VoiceCommands, AStartAnswersBeforeTheFocusIsKnownAndTheSessionGetsItsTargetWhenItComes) {
  for (const char* command : {"toggle_voice_input", "start_voice_input"}) {
    SCOPED_TRACE(command);
    // The probe starts closed, so the command below has to answer while the focus is still
    // unknown.
    auto held = std::make_shared<HeldFocusProbe>();
    Dictation d(1.0, held);
    auto began = d.invoke(command, json::object(), "launcher");
    ASSERT_TRUE(began) << began.error();
    EXPECT_EQ((*began)["phase"], "preparing");
    // Waiting for the question before opening the gate fixes the order: the start has answered and
    // the other thread has asked before any answer exists.
    const auto asked_on = held->asked_on(std::chrono::seconds(5));
    ASSERT_TRUE(asked_on) << "the focus is asked";
    EXPECT_NE(*asked_on, std::this_thread::get_id()) << "not on the thread of the command";
    const VoiceSessionToken token{(*began)["sessionId"].get<std::uint64_t>(),
                                  (*began)["generation"].get<std::uint64_t>()};
    // The target is read on another thread because that read waits for the focus. Read here, it
    // would block before open() is reached and end only when the probe's five-second bound ran
    // out.
    auto target = std::async(std::launch::async, [&] { return voice_session_target(*d.input, token); });
    held->open();
    auto answer = target.get();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->process_id, 4242u);
    EXPECT_EQ(answer->process_image_name, "mousepad");
    EXPECT_FALSE(answer->is_password);
  }
}

TEST(VoiceCommands, ToggleBeginsShowsTheOverlayPassivelyThenRequestsTheStop) {
  Dictation d;
  auto began = d.invoke("toggle_voice_input", json::object(), "launcher");
  ASSERT_TRUE(began) << began.error();
  EXPECT_EQ((*began)["phase"], "preparing");
  EXPECT_EQ((*began)["sessionId"], 1);
  auto overlay = *d.desk.windows->window(platform::kVoiceOverlayLabel);
  EXPECT_TRUE(overlay.visible);
  EXPECT_FALSE(overlay.activated_on_last_show);
  // The overlay is centred in the work area, (1920 - 168) / 2 = 876, and stands 64 pixels above
  // its lower edge, 1040 - 48 - 64 = 928.
  EXPECT_EQ(overlay.outer.x, (1920 - 168) / 2);
  EXPECT_EQ(overlay.outer.y, 1040 - 48 - 64);
  // This takes the session from preparing to recording, the phase the stop's answer must then
  // still show.
  ASSERT_TRUE(d.invoke("begin_voice_audio", Dictation::token(*began)));
  // Hidden by hand first, so that a stop which showed the overlay again would be noticed below.
  d.desk.windows->hide_passive(platform::kVoiceOverlayLabel).value();

  auto stopped = d.invoke("toggle_voice_input", json::object(), "launcher");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["phase"], "recording");
  EXPECT_EQ((*stopped)["stopRequested"], true);
  EXPECT_FALSE(d.desk.windows->window(platform::kVoiceOverlayLabel)->visible) << "a stop leaves the overlay";
  // One event comes from the start and one from the stop. Beginning the audio sends none under
  // this name.
  const auto sent = d.events->named(kVoiceStatusEvent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().payload, *stopped);
  // The session remembers the program that had the focus.
  auto target = voice_session_target(*d.input, {1, 1});
  EXPECT_EQ(target->process_image_name, "mousepad");
  EXPECT_EQ(target->process_id, 4242u);
}

TEST(VoiceCommands, ToggleWhilePreviewingPastesARefusedOrPlacelessResultAndOtherwiseStartsANewDictation) {
  Dictation d;
  // The session is begun directly, without a command, so no status event has been sent and the
  // check for an empty list below speaks for the toggle alone.
  const auto token = *begin_voice_session(*d.input, empty_voice_target());
  (**d.input->session.lock())->phase = VoicePhase::previewing;
  std::optional<std::string> code = "voice_target_pick_required";
  int pasted = 0;
  // The lambda holds code by reference, so the test changes what the next press finds by assigning
  // to it. The paste hook leaves the session previewing, which is why the second press takes the
  // same path.
  d.neighbours->snapshot_voice_preview =
      [&]() -> core::Result<std::optional<VoiceDictationNeighbours::Preview>> {
    return VoiceDictationNeighbours::Preview{"你好", code, token};
  };
  d.neighbours->inject_voice_preview_text =
      [&](const VoiceDictationNeighbours::Preview& p) -> core::Result<json> {
    ++pasted;
    EXPECT_EQ(p.text, "你好");
    return json(nullptr);
  };
  ASSERT_TRUE(d.invoke("toggle_voice_input", json::object(), "launcher"));
  EXPECT_EQ(pasted, 1);
  EXPECT_TRUE(d.events->named(kVoiceStatusEvent).empty()) << "the paste answers for itself";
  // A refused paste waits as well: the press writes the kept text where the focus is now.
  code = "voice_target_sensitive";
  ASSERT_TRUE(d.invoke("toggle_voice_input", json::object(), "launcher"));
  EXPECT_EQ(pasted, 2);

  // A result that simply waits (or a failed session) cannot be stopped: the press starts a new dictation.
  code = std::nullopt;
  auto fresh = d.invoke("toggle_voice_input", json::object(), "launcher");
  ASSERT_TRUE(fresh) << fresh.error();
  // With no error code there is nothing to paste: the session becomes number 2 and the paste count
  // stays at 2.
  EXPECT_EQ((*fresh)["phase"], "preparing");
  EXPECT_EQ((*fresh)["sessionId"], 2);
  EXPECT_EQ(pasted, 2);
  ASSERT_TRUE(fail_voice_session(*d.input, {2, 2}, "voice_provider_timeout"));
  auto after_failure = d.invoke("toggle_voice_input", json::object(), "launcher");
  ASSERT_TRUE(after_failure) << after_failure.error();
  EXPECT_EQ((*after_failure)["sessionId"], 3);
}

TEST(VoiceCommands, ToggleDuringAnUpdateUsesNoId) {
  Dictation d;
  // The update is checked before a session begins. Were it checked later, the refused press would
  // use up number 1 and the next one would answer 2.
  d.neighbours->update_in_progress = [] { return true; };
  EXPECT_EQ(d.invoke("toggle_voice_input", json::object(), "launcher").error(), "update_required");
  EXPECT_TRUE(d.events->named(kVoiceStatusEvent).empty());
  // An empty hook counts as no update in progress.
  d.neighbours->update_in_progress = nullptr;
  EXPECT_EQ((*d.invoke("toggle_voice_input", json::object(), "launcher"))["sessionId"], 1);
}

TEST(VoiceCommands, ToggleWithoutOverlayWindowKeepsTheSessionItBegan) {
  Dictation d;
  ASSERT_TRUE(d.desk.windows->destroy_window(platform::kVoiceOverlayLabel));
  // The session is begun and its status sent before the overlay is looked for. The error therefore
  // reports the window alone, and the page can still go on with the session.
  EXPECT_EQ(d.invoke("toggle_voice_input", json::object(), "launcher").error(),
            "voice_overlay_window_not_found");
  EXPECT_EQ(d.status()["phase"], "preparing");
  EXPECT_EQ(d.events->named(kVoiceStatusEvent).size(), 1u);
}

TEST(VoiceCommands, StopCommandAnswersStaleForAnEarlierSessionAndSecondStopChangesNothing) {
  Dictation d;
  auto first = *d.invoke("start_voice_input", json::object(), "launcher");
  auto second = *d.invoke("start_voice_input", json::object(), "launcher");
  EXPECT_EQ(second["sessionId"], 2);
  // The second start replaced session 1, so a late stop for it must not reach session 2.
  EXPECT_EQ(d.invoke("stop_voice_input", {{"sessionId", 1}}, "launcher").error(), "voice_session_stale");
  auto stopped = *d.invoke("stop_voice_input", {{"sessionId", 2}}, "launcher");
  EXPECT_EQ(stopped["stopRequested"], true);
  // The repeat is a success with the same status, so a key pressed twice shows no error.
  auto again = *d.invoke("stop_voice_input", {{"sessionId", 2}}, "launcher");
  EXPECT_EQ(again, stopped);
  (void)first;
}

TEST(VoiceAudio, SpoolFinishesIntoANamedWavWithItsHeader) {
  Dictation d;
  auto status = *d.invoke("start_voice_input", json::object(), "launcher");
  // Six further starts bring the number from 1 to 7, so the name check below cannot pass on a
  // first session's numbers.
  for (int i = 0; i < 6; ++i) (void)d.invoke("start_voice_input", json::object(), "launcher");
  status = d.status();
  ASSERT_EQ(status["sessionId"], 7);
  const auto token = Dictation::token(status);
  ASSERT_TRUE(d.invoke("begin_voice_audio", token));
  EXPECT_EQ(d.status()["phase"], "recording");
  EXPECT_EQ(d.invoke("begin_voice_audio", token).error(), "voice_audio_already_active");

  // 8000 samples pass; 8001 are refused and change nothing.
  ASSERT_TRUE(d.invoke("append_voice_pcm", Dictation::with(token, "samples", std::vector<int>(8000, -2))));
  const auto part = d.files().at(0);
  EXPECT_TRUE(part.filename().string().starts_with("7-7-"));
  EXPECT_TRUE(part.filename().string().ends_with(".wav.part"));
  // The bytes are kept to show that a refused block is dropped whole, not written up to the limit.
  const auto before = file_bytes(part);
  EXPECT_EQ(
      d.invoke("append_voice_pcm", Dictation::with(token, "samples", std::vector<int>(8001, 1))).error(),
      "voice_audio_chunk_too_large");
  EXPECT_EQ(file_bytes(part), before);
  // The first and last are one step outside the 16-bit range, and 1.5 is no integer. Each refusal
  // must name the field, since the test looks for its name in the message.
  for (const json& bad : {json::array({32768}), json::array({1.5}), json::array({-32769})})
    EXPECT_NE(d.invoke("append_voice_pcm", Dictation::with(token, "samples", bad)).error().find("samples"),
              std::string::npos);
  ASSERT_TRUE(d.invoke("append_voice_pcm", Dictation::with(token, "samples", json::array({32767, -32768}))));

  auto finished = d.invoke("finish_voice_audio", token);
  ASSERT_TRUE(finished) << finished.error();
  // 8000 + 2 samples are counted, none from the refused blocks. At 16000 a second, 8002 samples
  // last 500.125 ms, which is rounded down to 500.
  EXPECT_EQ(*finished, json::parse(R"({"sampleRate":16000,"channels":1,"samples":8002,"durationMs":500})"));
  EXPECT_EQ(d.status()["phase"], "recognizing");
  const auto files = d.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".wav");
  EXPECT_TRUE(files[0].filename().string().starts_with("7-7-"));
  const auto bytes = file_bytes(files[0]);
  ASSERT_EQ(bytes.size(), 44u + 8002 * 2);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: the file has 44 + 16004 = 16048 bytes, so the
  // field holds 16040.
  EXPECT_EQ(u32_at(bytes, 4), 8002u * 2 + 36);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 24), 16000u);
  // Bytes per second: 16000 samples of two bytes on one channel.
  EXPECT_EQ(u32_at(bytes, 28), 32000u);
  EXPECT_EQ(u32_at(bytes, 40), 8002u * 2);
  // The first 8000 samples fill 16000 bytes after the header, so the two extremes follow there,
  // low byte first. The explicit length keeps the zero byte from ending the string early.
  EXPECT_EQ(bytes.substr(44 + 16000, 4), std::string("\xff\x7f\x00\x80", 4));
}

TEST(VoiceAudio, EmptyRecordingIsAHeaderAloneAndShortOnesLastNoMilliseconds) {
  // 15 samples are 0.9375 ms and round down to nothing.
  EXPECT_EQ(voice_duration_ms(15), 0u);
  EXPECT_EQ(voice_duration_ms(16000), 1000u);
  Dictation d;
  const auto token = Dictation::token(*d.invoke("start_voice_input", json::object(), "launcher"));
  ASSERT_TRUE(d.invoke("begin_voice_audio", token));
  // A finish without a single sample still succeeds and leaves a valid file: the data size is 0
  // and the RIFF size is the remaining 36 bytes of the header.
  auto finished = *d.invoke("finish_voice_audio", token);
  EXPECT_EQ(finished["durationMs"], 0);
  const auto bytes = file_bytes(d.files().at(0));
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(u32_at(bytes, 4), 36u);
  EXPECT_EQ(u32_at(bytes, 40), 0u);
}

TEST(VoiceAudio, SessionHoldsAtMostFourPointEightMillionSamples) {
  Dictation d;
  const VoiceSessionToken token = *begin_voice_session(*d.input, empty_voice_target());
  ASSERT_TRUE(begin_voice_audio(*d.audio, *d.input, token));
  const std::vector<std::int16_t> chunk(8000, 3);
  // 600 blocks of 8000 reach exactly 4,800,000 samples, five minutes at 16000 a second. The limit
  // itself is still allowed.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(append_voice_pcm(*d.audio, *d.input, token, chunk)) << i;
  const std::int16_t one[] = {1};
  EXPECT_EQ(append_voice_pcm(*d.audio, *d.input, token, one).error().code(), "voice_audio_session_too_long");
  // An empty block adds nothing, so it passes even when the session is full. The refused sample
  // has not ended the recording either, and finish reports the full count.
  EXPECT_TRUE(append_voice_pcm(*d.audio, *d.input, token, {}));
  EXPECT_EQ(finish_voice_audio(*d.audio, *d.input, token)->samples, 4'800'000u);
}

TEST(VoiceAudio, AbortLetsThePageStartAgainAndStaleTokensStopFirst) {
  Dictation d;
  const auto token = Dictation::token(*d.invoke("start_voice_input", json::object(), "launcher"));
  ASSERT_TRUE(d.invoke("abort_voice_audio", token)) << "nothing to abort";
  ASSERT_TRUE(d.invoke("begin_voice_audio", token));
  // The stop sets the flag that abort must clear. Left set, it would stop the page's next attempt
  // before it began.
  ASSERT_TRUE(d.invoke("stop_voice_input", {{"sessionId", 1}}, "launcher"));
  ASSERT_TRUE(d.invoke("abort_voice_audio", token));
  auto s = d.status();
  EXPECT_EQ(s["phase"], "preparing");
  EXPECT_EQ(s["stopRequested"], false);
  EXPECT_TRUE(d.files().empty());
  // The token is still good, because abort keeps the session and merely takes it back to
  // preparing.
  ASSERT_TRUE(d.invoke("begin_voice_audio", token));
  EXPECT_EQ(d.status()["phase"], "recording");
  // A token may also be given as an array of session and generation. Here the session is right and
  // the generation is not, and the current recording must stay as it is.
  const json stale = {{"token", json::array({1, 9})}};
  EXPECT_EQ(d.invoke("finish_voice_audio", stale).error(), "voice_session_stale");
  EXPECT_EQ(d.files().size(), 1u);
}

TEST(VoiceAudio, BeginDeletesTheRecordingAnEarlierSessionLeftAndFinishDeletesTheOneItReplaces) {
  Dictation d;
  const auto first = Dictation::token(*d.invoke("start_voice_input", json::object(), "launcher"));
  ASSERT_TRUE(d.invoke("begin_voice_audio", first));
  ASSERT_TRUE(d.invoke("finish_voice_audio", first));
  ASSERT_EQ(d.files().size(), 1u);
  // The first recording is finished, so it is no longer a spool. It goes when the second session
  // begins its audio, and one file named for session 2 is left.
  const auto second = Dictation::token(*d.invoke("start_voice_input", json::object(), "launcher"));
  ASSERT_TRUE(d.invoke("begin_voice_audio", second));
  auto files = d.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("2-2-"));

  // A record stored by another session behind the spool's back is replaced along with its file.
  const auto stray = d.audio->folder / "1-1-old.wav";
  // The file and the record that points to it are made by hand, after begin has already done its
  // clearing, so that finish itself meets an old recording to replace.
  std::ofstream(stray) << "RIFF";
  **d.audio->finished.lock() = FinishedVoiceAudio{.session_id = 1, .generation = 1, .path = stray};
  ASSERT_TRUE(d.invoke("finish_voice_audio", second));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(d.files().size(), 1u);
}

TEST(VoiceAudio, ReplacingARecordingSessionLeavesTheNewOneFreeToRecordAndCancel) {
  Dictation d;
  const auto old = Dictation::token(*d.invoke("start_voice_input", json::object(), "launcher"));
  ASSERT_TRUE(d.invoke("begin_voice_audio", old));
  ASSERT_TRUE(d.invoke("append_voice_pcm", Dictation::with(old, "samples", json::array({1, 2, 3}))));
  // The start command clears the replaced session's spool itself, before the new session begins
  // any audio.
  const auto fresh = Dictation::token(*d.invoke("start_voice_input", json::object(), "launcher"));
  EXPECT_TRUE(d.files().empty()) << "the replaced session's spool is gone";
  ASSERT_TRUE(d.invoke("begin_voice_audio", fresh));
  // The token is checked before anything is deleted, so a late cancel from the old page cannot
  // take the new session's file.
  EXPECT_EQ(d.invoke("cancel_voice_input", old).error(), "voice_session_stale");
  EXPECT_EQ(d.files().size(), 1u) << "a stale cancel leaves the current recording";
  auto cancelled = d.invoke("cancel_voice_input", fresh);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ((*cancelled)["phase"], "idle");
  EXPECT_TRUE(d.files().empty());

  // A spool left by a session replaced without the commands (another path) is cleared at the next begin.
  VoiceInputState& input = *d.input;
  // Beginning directly skips the clearing that the start command does, so the spool of a is still
  // open when b takes over.
  const auto a = *begin_voice_session(input, empty_voice_target());
  ASSERT_TRUE(begin_voice_audio(*d.audio, input, a));
  const auto b = *begin_voice_session(input, empty_voice_target());
  // The leftover spool belongs to another session, so it is removed. A second begin under the same
  // token would answer voice_audio_already_active instead.
  EXPECT_TRUE(begin_voice_audio(*d.audio, input, b));
  EXPECT_TRUE(d.invoke("cancel_voice_input", {{"token", json::array({b.session_id, b.generation})}}));
  EXPECT_TRUE(d.files().empty());
}

TEST(VoiceAudio, AWriteThatFailsHalfwayLeavesNoBytesAndLaterBlocksLandWhereTheCountSays) {
  Dictation d;
  const VoiceSessionToken token = *begin_voice_session(*d.input, empty_voice_target());
  ASSERT_TRUE(begin_voice_audio(*d.audio, *d.input, token));
  // The second block's write gets half its bytes onto the disk, then the disk is full.
  int writes = 0;
  // The hook goes in after begin, so the count starts with the first block. Call 2 is the second
  // block cut to half, call 3 the attempt to write its rest, and from call 4 on writes go through
  // again.
  d.audio->write_at = [&writes](int fd, const void* data, std::size_t size, std::int64_t offset) -> std::ptrdiff_t {
    ++writes;
    // A short write is no error by itself: it returns 100 of 200 bytes, and the writer has to come
    // back for the rest. That second attempt is the one that fails.
    if (writes == 2) return ::pwrite(fd, data, size / 2, offset);
    if (writes == 3) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, data, size, offset);
  };
  const std::vector<std::int16_t> first(100, 1), second(100, 2), third(50, 3);
  ASSERT_TRUE(append_voice_pcm(*d.audio, *d.input, token, first));
  // The block fails as a whole, so its 100 samples must not be counted although half of its bytes
  // reached the disk.
  EXPECT_EQ(append_voice_pcm(*d.audio, *d.input, token, second).error().code(), "voice_audio_write_failed");
  ASSERT_TRUE(append_voice_pcm(*d.audio, *d.input, token, third));
  auto finished = finish_voice_audio(*d.audio, *d.input, token);
  ASSERT_TRUE(finished) << finished.error().text();
  // The count is 100 + 50: the first and third blocks.
  EXPECT_EQ(finished->samples, 150u);
  const auto bytes = file_bytes(d.files().at(0));
  ASSERT_EQ(bytes.size(), 44u + 150 * 2);
  EXPECT_EQ(u32_at(bytes, 40), 300u);
  // The first block ends at byte 44 + 200. The four bytes from 198 are its last sample, 1, and the
  // third block's first, 3; a 2 here would be left over from the failed block.
  EXPECT_EQ(bytes.substr(44 + 198, 4), std::string("\x01\x00\x03\x00", 4)) << "the third block follows the first";
}

TEST(VoiceAudio, FinishRefusesASpoolNameThatNoLongerIsTheFileItWrote) {
  Dictation d;
  const VoiceSessionToken token = *begin_voice_session(*d.input, empty_voice_target());
  ASSERT_TRUE(begin_voice_audio(*d.audio, *d.input, token));
  const auto part = d.files().at(0);
  const auto elsewhere = d.folder.path() / "secret.wav";
  std::ofstream(elsewhere) << std::string(100, 'x');
  // The name is replaced while the spool is in use, so the path now leads to a file outside the
  // audio folder.
  fs::remove(part);
  fs::create_symlink(elsewhere, part);
  EXPECT_EQ(finish_voice_audio(*d.audio, *d.input, token).error().code(), "voice_audio_finalize_failed");
  // Finishing must not write through the link either: a header put there would have changed the
  // first of the 100 bytes.
  EXPECT_EQ(file_bytes(elsewhere), std::string(100, 'x'));
  EXPECT_TRUE(fs::is_symlink(part)) << "the link was not renamed into a recording";
}

TEST(VoiceAudio, StartUpSweepsPartFilesAndKeepsFinishedOnes) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "3-3-x.wav.part") << "x";
  std::ofstream(dir.path() / "4-4-y.wav") << "y";
  // The ending decides: a .wav.part was never finished, and no session is left to go on with it.
  sweep_voice_audio_folder(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "3-3-x.wav.part"));
  EXPECT_TRUE(fs::exists(dir.path() / "4-4-y.wav"));
  // The folder need not exist, as on a first start; the sweep then returns without throwing.
  sweep_voice_audio_folder(dir.path() / "missing");
}

TEST(VoiceCommands, CancelWithoutSessionAnswersIdleAndHidesTheOverlay) {
  Dictation d;
  // The overlay is shown first, so that its being hidden afterwards is the cancel's doing.
  ASSERT_TRUE(d.desk.windows->show_passive(platform::kVoiceOverlayLabel));
  // No session exists, so there is nothing for the token to be stale against, and the cancel
  // succeeds. Beside a live session the same kind of foreign token is refused.
  auto cancelled = d.invoke("cancel_voice_input", {{"token", {{"sessionId", 4}, {"generation", 4}}}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ((*cancelled)["phase"], "idle");
  EXPECT_FALSE(d.desk.windows->window(platform::kVoiceOverlayLabel)->visible);
}

TEST(VoiceTarget, PickRemembersOtherProgramsAndFallsBackWhileOursHasTheFocus) {
  platform::fake::FakeFocusProbe probe;
  VoiceTargetState state;
  const std::uint32_t own = 77;
  probe.set(editor_focus(own));
  // Our own window has the focus and nothing has been stored yet, so there is no program to fall
  // back on.
  EXPECT_EQ(pick_voice_target(state, probe, own).error().code(), "voice_target_not_available");
  probe.set(editor_focus(4242));
  // A pick of another program also stores it; the next pick, made while our window has the focus,
  // returns it.
  auto picked = pick_voice_target(state, probe, own);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->process_image_name, "mousepad");
  probe.set(editor_focus(own));
  EXPECT_EQ(pick_voice_target(state, probe, own)->process_id, 4242u);
  probe.set(core::fail("voice_target_automation_failed"));
  // A probe that fails is reported as it is, although a stored target exists. The fallback is for
  // our own focus, not for an unknown one.
  EXPECT_EQ(pick_voice_target(state, probe, own).error().code(), "voice_target_automation_failed");
  EXPECT_EQ((**state.stored.lock())->process_id, 4242u) << "no failure changes the stored target";

  // At paste time the focus now wins when it is another program's, else the session's target.
  auto other = editor_focus(5151, true);
  // The program's name is what follows the last separator, and a backslash counts as one here on
  // Linux too.
  other.image_path = "C:\\Tools\\editor.exe";
  probe.set(other);
  auto chosen = choose_injection_target(probe, *picked, own);
  EXPECT_EQ(chosen.process_image_name, "editor.exe");
  EXPECT_TRUE(chosen.is_password);
  probe.set(editor_focus(own));
  EXPECT_EQ(choose_injection_target(probe, *picked, own), *picked);
}

TEST(VoiceTarget, CaptureRefusesControlsOfOtherProcessesAndNamelessPrograms) {
  platform::fake::FakeFocusProbe probe;
  auto embedded = editor_focus();
  // The control now belongs to process 9 and the window to the editor's process, so the two no
  // longer describe one program.
  embedded.control_process_id = 9;
  probe.set(embedded);
  EXPECT_EQ(capture_focused_target(probe).error().code(), "voice_target_control_changed");
  auto nameless = editor_focus();
  // Nothing follows the last slash, so no program name can be taken from the path.
  nameless.image_path = "/usr/bin/";
  probe.set(nameless);
  EXPECT_EQ(capture_focused_target(probe).error().code(), "voice_target_process_failed");
  auto unknown = editor_focus();
  unknown.control_id.clear();
  probe.set(unknown);
  EXPECT_EQ(capture_focused_target(probe).error().code(), "voice_target_control_unknown");
}

TEST(VoiceCommands, TargetPickFailureGivesAnEmptySensitiveTarget) {
  Dictation d;
  d.desk.focus->set(core::fail("voice_target_not_available"));
  auto began = *d.invoke("start_voice_input", json::object(), "launcher");
  // The failed probe does not fail the start. The session gets the empty target, which counts as a
  // password field, so an unknown place is treated as a sensitive one.
  auto target = *voice_session_target(*d.input, {1, 1});
  EXPECT_EQ(target, empty_voice_target());
  EXPECT_TRUE(target.is_password);
  EXPECT_FALSE(d.desk.windows->window(platform::kVoiceOverlayLabel)->visible) << "start shows no overlay";
  (void)began;
}

TEST(VoiceOverlay, GapAndPlacementFollowTheScale) {
  const struct {
    double scale;
    std::int32_t gap;
  } gaps[] = {{1.0, 64}, {1.25, 80}, {1.5, 96}, {1.75, 112}, {std::nan(""), 0}};
  for (const auto& g : gaps) EXPECT_EQ(voice_overlay_gap(g.scale), g.gap) << g.scale;
  // At scale 1.5 the 168 by 48 window measures 252 by 72, so x is (1920 - 252) / 2 = 834 and y is
  // 1040 - 72 - 96 = 872. In the small area below, x is 100 + (200 - 252) / 2 = 74, and y would be
  // 432, above the area, so it is held at 500.
  EXPECT_EQ(voice_overlay_position({0, 0, 1920, 1040}, 252, 72, 1.5), (platform::PhysicalPoint{834, 872}));
  // Too low a work area puts the window at its top; too narrow one starts left of it.
  EXPECT_EQ(voice_overlay_position({100, 500, 200, 100}, 252, 72, 1.5), (platform::PhysicalPoint{74, 500}));
}

TEST(VoiceOverlay, PlacedOnTheMonitorUnderThePointer) {
  Dictation d(1.5);
  d.desk.windows->set_monitors({{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.5},
                                {"second", {1920, 0, 1280, 1024}, {1920, 30, 1280, 994}, 1.5}});
  // 2500 lies between 1920 and 3200, on the second monitor. Its work area starts at y = 30, so a
  // placement that forgot the area's origin would be off in both directions.
  d.desk.pointer->set_state({.position = {2500, 400}});
  ASSERT_TRUE(position_voice_overlay(*d.app));
  auto overlay = *d.desk.windows->window(platform::kVoiceOverlayLabel);
  EXPECT_FALSE(overlay.visible) << "placing does not show";
  EXPECT_EQ(overlay.outer.x, 1920 + (1280 - 252) / 2);
  EXPECT_EQ(overlay.outer.y, 30 + 994 - 72 - 96);
  // Without a pointer position no monitor can be chosen, and the placement reports that under its
  // own code instead of falling back on the primary one.
  d.desk.pointer->failures().fail("state", "x");
  EXPECT_EQ(position_voice_overlay(*d.app).error().code(), "voice_cursor_position_failed");
}

}  // namespace
}  // namespace tavolet::voice
