// The recording session through the recorder commands, on the scripted audio input: ids and record ids,
// the phases and their refusals, the failures of a start, of a capture and of a stop, the device list and
// the availability of system audio.
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "meeting/recording_session.h"
#include "meeting_fixture.h"

namespace tavolet::meeting::testing {
namespace {

using namespace std::chrono_literals;
using platform::AudioConfig;
using platform::AudioSampleFormat;
using platform::fake::FakeAudioDevice;

// A meeting desk with three scripted audio devices and a free-disk figure the tests can change.
// Tests go through `ok` when a command must succeed and through `code` when its refusal is the
// point. The disk hook captures `this`, so the desk has to stay where it was built.
struct RecorderDesk : MeetingDesk {
  // Tests lower this in the middle of a recording, so it is atomic: the disk check may read it
  // from another thread while the test writes it.
  std::atomic<std::uint64_t> free_bytes{10'000'000'000};

  RecorderDesk() {
    auto& input = *desk.audio_input;
    input.add(FakeAudioDevice{{"usb-mic", "USB 麦克风", true}, AudioConfig{1, 48000, AudioSampleFormat::i16}, {}, false,
                              false});
    // At 44.1 kHz by default, at the loopback's 48 kHz when mixed.
    input.add(FakeAudioDevice{{"webcam", "Webcam", true},
                              AudioConfig{2, 44100, AudioSampleFormat::f32},
                              std::vector<platform::AudioConfigRange>{{2, 8000, 48000, AudioSampleFormat::f32}},
                              false,
                              false});
    // Added third, so this is `devices[2]`, the entry the availability test edits in place. Adding
    // a device before it would shift that index.
    input.add(FakeAudioDevice{{"speakers", "Speakers", false}, AudioConfig{2, 48000, AudioSampleFormat::f32}, {},
                              false, false});
    input.default_input_id = "usb-mic";
    input.default_output_id = "speakers";
    // `start()` replaces the bare app of the base constructor with one that has the event sink and
    // the managed state. `state` is null until then, so the disk hook below can only be set
    // afterwards.
    EXPECT_TRUE(start());
    state->free_disk_bytes = [this](const fs::path&) -> core::Result<std::uint64_t> { return free_bytes.load(); };
  }
  // Runs a command that must succeed. A failure is recorded but does not stop the test: the caller
  // gets a null JSON, and indexing it gives null, so later comparisons mismatch instead of
  // crashing. The error text is streamed only when the expectation fails, which is also the only
  // time `answer` holds an error.
  json ok(const std::string& command, json args = json::object()) {
    auto answer = invoke(command, std::move(args));
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    return answer ? *answer : json();
  }
  // A command that succeeds against expectation comes back as "answered" and its JSON, so it can't
  // pass for an error code and the mismatch shows what it answered.
  std::string code(const std::string& command, json args = json::object()) {
    return answer_code(invoke(command, std::move(args)));
  }
  // Names of the regular files in the recordings folder. They are sorted because a directory
  // iterator gives no fixed order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(recordings()))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Follows two sessions from start to database row: the session number, the file name, the title
// per source, the duration and the byte count.
TEST(RecordingSessionTest, SessionsAreNumberedAndSavedUnderTheirRecordIds) {
  RecorderDesk desk;
  auto started = desk.ok("start_meeting_recording", {{"source", "microphone"}});
  EXPECT_EQ(started.dump(),
            R"({"elapsedMs":0,"errorCode":null,"phase":"recording","sessionId":1,"source":"microphone"})");
  // One mono chunk of 4800 samples at 48 kHz is 4800 / 48000 = 0.1 s.
  ASSERT_TRUE(desk.desk.audio_input->feed(0, std::vector<std::int16_t>(4800, 9), 1'000'000'000));
  // The fake clock has not moved since the start, so these 100 ms can only come from the audio
  // that was fed.
  EXPECT_EQ(desk.ok("get_recording_status")["elapsedMs"], 100);
  auto stopped = desk.ok("stop_meeting_recording", {{"sessionId", 1}});
  EXPECT_EQ(stopped.dump(), R"({"elapsedMs":0,"errorCode":null,"phase":"idle","sessionId":null,"source":null})");
  // A finished session's id is not accepted twice: the second stop is refused as stale rather than
  // answered as idle again.
  EXPECT_EQ(desk.code("stop_meeting_recording", {{"sessionId", 1}}), "meeting_session_stale");

  desk.clock->advance(1s);
  EXPECT_EQ(desk.ok("start_meeting_recording", {{"source", "mixed"}, {"deviceId", "webcam"}})["sessionId"], 2);
  EXPECT_EQ(desk.ok("stop_meeting_recording", {{"sessionId", 2}})["phase"], "idle");

  // A record id is "m-", the clock's time at the start in nanoseconds as hex, and the session
  // number. Milliseconds times 1'000'000 still fit 64 bits. Both hex parts have 16 digits, so
  // sorting by text, as `files()` and the query's ORDER BY do, also sorts by time.
  const std::string first = fmt::format("m-{:x}-1", static_cast<std::uint64_t>(kStartMs) * 1'000'000);
  const std::string second = fmt::format("m-{:x}-2", static_cast<std::uint64_t>(kStartMs + 1000) * 1'000'000);
  EXPECT_EQ(desk.files(), (std::vector<std::string>{first + ".wav", second + ".wav"}));
  auto db = desk.peek();
  SQLite::Statement rows(db, "SELECT id,title,status,duration_ms,bytes FROM meeting_recordings ORDER BY id");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getString(), first);
  EXPECT_EQ(rows.getColumn(1).getString(), "会议录音");
  EXPECT_EQ(rows.getColumn(2).getString(), "saved");
  EXPECT_EQ(rows.getColumn(3).getInt64(), 100);
  // The header's 44 bytes and 4800 samples of 2 bytes each.
  EXPECT_EQ(rows.getColumn(4).getInt64(), 44 + 9600);
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(1).getString(), "混合录音");
  EXPECT_EQ(rows.getColumn(3).getInt64(), 0) << "a stop before any frame saves the header alone";
  EXPECT_EQ(rows.getColumn(4).getInt64(), 44);
  EXPECT_EQ(desk.desk.audio_input->open_streams(), 0u);
}

// The refusals fall into three kinds: a source that does not exist, a session id that is not the
// current one, and a step the current phase does not allow. The order of the calls matters, as
// each one relies on the phase left by those before it.
TEST(RecordingSessionTest, TransitionsThatAreRefused) {
  RecorderDesk desk;
  // Refused before a session number is taken: the first start that succeeds below still gets 1.
  EXPECT_EQ(desk.code("start_meeting_recording", {{"source", "speakers"}}), "meeting_source_invalid");
  EXPECT_EQ(desk.code("pause_meeting_recording", {{"sessionId", 1}}), "meeting_session_stale");
  EXPECT_EQ(desk.ok("start_meeting_recording", {{"source", "system"}})["sessionId"], 1);
  EXPECT_EQ(desk.code("start_meeting_recording", {{"source", "microphone"}}), "meeting_already_active");
  EXPECT_EQ(desk.code("resume_meeting_recording", {{"sessionId", 1}}), "meeting_transition_invalid");
  // Pausing would be allowed in this phase, so it is the wrong id alone that is refused here.
  EXPECT_EQ(desk.code("pause_meeting_recording", {{"sessionId", 2}}), "meeting_session_stale");
  EXPECT_EQ(desk.code("stop_meeting_recording", {{"sessionId", 7}}), "meeting_session_stale");
  EXPECT_EQ(desk.ok("pause_meeting_recording", {{"sessionId", 1}})["phase"], "paused");
  EXPECT_EQ(desk.code("pause_meeting_recording", {{"sessionId", 1}}), "meeting_transition_invalid");
  // A paused session still occupies the recorder, so a second start is refused just as it is
  // during recording.
  EXPECT_EQ(desk.code("start_meeting_recording", {{"source", "microphone"}}), "meeting_already_active");
  auto status = desk.ok("get_recording_status");
  EXPECT_EQ(status["phase"], "paused");
  EXPECT_EQ(status["source"], "system");
  EXPECT_EQ(desk.ok("resume_meeting_recording", {{"sessionId", 1}})["phase"], "recording");
  EXPECT_EQ(desk.ok("stop_meeting_recording", {{"sessionId", 1}})["phase"], "idle");
  EXPECT_EQ(desk.code("get_recording_status", json::object()), "answered " + desk.ok("get_recording_status").dump());
}

TEST(RecordingSessionTest, AStartThatFailsAfterItBeganEndsIdleWithItsCodeAndAScan) {
  RecorderDesk desk;
  // What an earlier crash left: a flushed ".part" with a second of audio.
  write_wav(desk.file("m-abc-9.part"), 1, 16000, 16000, 32000);
  // Far under the 256'000'000 bytes the writer asks for, so the start fails on its disk check.
  desk.free_bytes = 1'000'000;
  EXPECT_EQ(desk.code("start_meeting_recording", {{"source", "microphone"}}), "meeting_disk_space_low");
  auto status = desk.ok("get_recording_status");
  // The code outlives the failed command: a later status still reports it, until the next start
  // that succeeds clears it.
  EXPECT_EQ(status.dump(),
            R"({"elapsedMs":0,"errorCode":"meeting_disk_space_low","phase":"idle","sessionId":null,"source":null})");
  // The ".part" was written after the desk had opened its state, and no list was asked for, so
  // this row comes from the scan the failed start ran.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings WHERE id='m-abc-9' AND status='recoverable'"), 1);
  desk.free_bytes = 10'000'000'000;
  auto started = desk.ok("start_meeting_recording", {{"source", "microphone"}});
  EXPECT_EQ(started["sessionId"], 2) << "the failed start used session 1";
  EXPECT_TRUE(started["errorCode"].is_null());
}

// The same failure is played twice, each time on a fresh desk, and differs only in which command
// meets it first.
TEST(RecordingSessionTest, ACaptureThatFailedByItselfIsWoundUpByTheNextPollOrStop) {
  for (const std::string wind_up : {"get_recording_status", "stop_meeting_recording"}) {
    SCOPED_TRACE(wind_up);
    RecorderDesk desk;
    EXPECT_EQ(desk.ok("start_meeting_recording", {{"source", "microphone"}, {"deviceId", "usb-mic"}})["sessionId"], 1);
    ASSERT_TRUE(desk.desk.audio_input->feed(0, std::vector<std::int16_t>(4800, 9), 1'000'000'000));
    desk.clock->advance(5s);  // the next chunk's write flushes
    // Stamped 100 ms after the first chunk, exactly that chunk's length, so the two join without a
    // gap.
    ASSERT_TRUE(desk.desk.audio_input->feed(0, std::vector<std::int16_t>(4800, 9), 1'100'000'000));
    const auto names = desk.files();
    ASSERT_EQ(names.size(), 1u);
    const auto part = desk.file(names[0]);
    // The writer works on its own thread in real time, so the test waits for both chunks: 44 + 2 *
    // 9600 bytes. After 2000 rounds it gives up waiting and goes on, so a stuck writer can't hang
    // the test.
    for (int i = 0; i < 2000 && fs::file_size(part) < 44 + 19200; ++i) std::this_thread::sleep_for(1ms);
    desk.desk.audio_input->fail(0, platform::AudioStreamErrorKind::other, "unplugged");
    if (wind_up == "get_recording_status") {
      EXPECT_EQ(desk.ok("get_recording_status").dump(),
                R"({"elapsedMs":0,"errorCode":"meeting_capture_failed","phase":"idle","sessionId":null,"source":null})");
    } else {
      // A stop that meets the failure returns its code as an error, while a status poll returns a
      // normal answer with the code inside. The status after the stop still carries it.
      EXPECT_EQ(desk.code("stop_meeting_recording", {{"sessionId", 1}}), "meeting_capture_failed");
      EXPECT_EQ(desk.ok("get_recording_status")["errorCode"], "meeting_capture_failed");
    }
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings WHERE status='recoverable'"), 1);
    EXPECT_EQ(desk.desk.audio_input->open_streams(), 0u);
  }
}

TEST(RecordingSessionTest, ACaptureThatFailedByItselfIsWoundUpWithoutAnyPollAndTellsTheWorkbench) {
  RecorderDesk desk;
  EXPECT_EQ(desk.ok("start_meeting_recording", {{"source", "microphone"}, {"deviceId", "usb-mic"}})["sessionId"], 1);
  ASSERT_TRUE(desk.desk.audio_input->feed(0, std::vector<std::int16_t>(4800, 9), 1'000'000'000));
  const auto names = desk.files();
  ASSERT_EQ(names.size(), 1u);
  const auto part = desk.file(names[0]);
  // The audio must be on disk before the stream fails, since a file with a header alone would
  // leave nothing to list as recoverable.
  for (int i = 0; i < 2000 && fs::file_size(part) < 44 + 9600; ++i) std::this_thread::sleep_for(1ms);
  desk.desk.audio_input->fail(0, platform::AudioStreamErrorKind::other, "unplugged");
  // Nothing asks for the status: the capture's own end winds it up, once its writer's wait (on the fake
  // clock) has run out.
  for (int i = 0; i < 5000 && desk.events->named(kRecordingEndedEvent).empty(); ++i) {
    // Both kinds of time have to pass: the fake clock lets the writer's wait run out, and the real
    // sleep gives the other threads a chance to run. The bound allows 5000 * 50 ms = 250 s of fake
    // time.
    desk.clock->advance(50ms);
    std::this_thread::sleep_for(1ms);
  }
  const auto ended = desk.events->named(kRecordingEndedEvent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].label, "launcher");
  EXPECT_EQ(ended[0].payload.dump(),
            R"({"elapsedMs":0,"errorCode":"meeting_capture_failed","phase":"idle","sessionId":null,"source":null})");
  EXPECT_EQ(desk.desk.audio_input->open_streams(), 0u);
  // The row's id is the ".part" file's name without its extension, which ties the recoverable
  // entry to this very recording.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings WHERE status='recoverable' AND id='" +
                       fs::path(names[0]).stem().string() + "'"),
            1);
  // The page's stop that crossed the wind-up hears why the session ended, once.
  EXPECT_EQ(desk.code("stop_meeting_recording", {{"sessionId", 1}}), "meeting_capture_failed");
  EXPECT_EQ(desk.code("stop_meeting_recording", {{"sessionId", 1}}), "meeting_session_stale");
  EXPECT_EQ(desk.ok("start_meeting_recording", {{"source", "microphone"}})["sessionId"], 2);
  EXPECT_EQ(desk.ok("stop_meeting_recording", {{"sessionId", 2}})["phase"], "idle");
  EXPECT_EQ(desk.events->named(kRecordingEndedEvent).size(), 1u) << "a stop asked for is no failure";
}

// The page lists the recordings while one is being made. Its file is first a header alone, which the scan
// removes as what a recording killed before its first frame left, then it holds audio, which the scan would
// list as recoverable and so take the id the stop saves its row under.
TEST(RecordingSessionTest, AListWhileRecordingLeavesTheRecordingsFileToItsStop) {
  RecorderDesk desk;
  ASSERT_EQ(desk.ok("start_meeting_recording", {{"source", "microphone"}, {"deviceId", "usb-mic"}})["sessionId"], 1);
  const auto names = desk.files();
  ASSERT_EQ(names.size(), 1u);
  const auto part = desk.file(names[0]);
  EXPECT_EQ(desk.ok("list_meeting_recordings"), json::array());
  EXPECT_TRUE(fs::exists(part));
  ASSERT_TRUE(desk.desk.audio_input->feed(0, std::vector<std::int16_t>(4800, 9), 1'000'000'000));
  // Without this wait the second list could still see a bare header and would only repeat the
  // first case.
  for (int i = 0; i < 2000 && fs::file_size(part) < 44 + 9600; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fs::file_size(part), 44u + 9600);
  EXPECT_EQ(desk.ok("list_meeting_recordings"), json::array());
  EXPECT_EQ(desk.ok("stop_meeting_recording", {{"sessionId", 1}})["errorCode"], nullptr);
  const auto listed = desk.ok("list_meeting_recordings");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "会议录音");
  EXPECT_EQ(listed[0]["status"], "saved");
  EXPECT_EQ(listed[0]["durationMs"], 100);
}

// A full disk ends the recording and also fails the insert of the row the scan gives its audio: the failed
// scan is logged, and the page's next list, once the row can be written, shows the audio as recoverable.
TEST(RecordingSessionTest, ARecordingEndedByAFullDiskIsListedOnceItsRowCanBeWritten) {
  RecorderDesk desk;
  // Set up before the failure, so that the record of the failed scan is among those captured.
  core::log::LogCapture logs;
  ASSERT_EQ(desk.ok("start_meeting_recording", {{"source", "microphone"}, {"deviceId", "usb-mic"}})["sessionId"], 1);
  const auto names = desk.files();
  ASSERT_EQ(names.size(), 1u);
  const auto part = desk.file(names[0]);
  ASSERT_TRUE(desk.desk.audio_input->feed(0, std::vector<std::int16_t>(4800, 9), 1'000'000'000));
  for (int i = 0; i < 2000 && fs::file_size(part) < 44 + 9600; ++i) std::this_thread::sleep_for(1ms);
  // Created over a second connection, but a trigger is part of the database file's schema, so it
  // also aborts the inserts made by the state's own connection.
  desk.peek().exec(
      "CREATE TRIGGER disk_full BEFORE INSERT ON meeting_recordings "
      "BEGIN SELECT RAISE(ABORT,'database or disk is full'); END");
  // Lowered before the clock moves, so that the check falling due with the next write already
  // finds the disk short.
  desk.free_bytes = 1'000'000;
  desk.clock->advance(5s);  // the next write checks the free space
  ASSERT_TRUE(desk.desk.audio_input->feed(0, std::vector<std::int16_t>(4800, 9), 1'100'000'000));
  json status;
  // `status` starts as null, and indexing it gives null, which is not "idle", so the loop polls at
  // least once. Each poll may be the one that winds the failed session up.
  for (int i = 0; i < 5000 && status["phase"] != "idle"; ++i) {
    status = desk.ok("get_recording_status");
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(status["errorCode"], "meeting_capture_failed");
  const auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const core::log::Record& r) {
    return r.level == core::log::Level::error && r.target == kStoreModule &&
           r.message.starts_with(
               "target:meeting_store;action:recover;status:error;after:session_failed;"
               "code:meeting_record_recovery_failed");
  })) << "the failed scan is logged";
  // With the insert refused there is no row, yet the file stays: a failed scan must not cost the
  // user the audio.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 0);
  EXPECT_TRUE(fs::exists(part));

  desk.peek().exec("DROP TRIGGER disk_full");
  const auto listed = desk.ok("list_meeting_recordings");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], part.stem().string());
  EXPECT_EQ(listed[0]["status"], "recoverable");
  // Only the first chunk counts, 4800 samples or 100 ms. The second met the disk check and was
  // refused before any of it was written.
  EXPECT_EQ(listed[0]["durationMs"], 100);
  // The fake clock now stands five seconds later, so the date can't be the time of the scan or of
  // the list.
  EXPECT_EQ(listed[0]["createdAtMs"], kStartMs) << "dated when it began";
  EXPECT_EQ(desk.ok("recover_meeting_recording", {{"id", part.stem().string()}}), nullptr);
}

TEST(RecordingSessionTest, DevicesAndSystemAudioAvailability) {
  RecorderDesk desk;
  // The speakers are left out because they are not an input device, and the default flag follows
  // `default_input_id`.
  EXPECT_EQ(desk.ok("list_recording_input_devices").dump(),
            R"([{"id":"usb-mic","isDefault":true,"name":"USB 麦克风"},{"id":"webcam","isDefault":false,"name":"Webcam"}])");
  EXPECT_EQ(desk.ok("get_recording_source_availability").dump(), R"({"systemAvailable":true})");
  // The speakers offer no other ranges, so their default is all there is, and 96 kHz lies above
  // the 48 kHz that a recording file accepts.
  desk.desk.audio_input->devices[2].default_config = AudioConfig{2, 96000, AudioSampleFormat::f32};
  EXPECT_EQ(desk.ok("get_recording_source_availability").dump(), R"({"systemAvailable":false})")
      << "no usable loopback configuration";
  desk.desk.audio_input->default_output_id.reset();
  EXPECT_EQ(desk.ok("get_recording_source_availability").dump(), R"({"systemAvailable":false})");
  // The recorder commands look at the calling window's label: the same call from "launcher", the
  // label `invoke` uses by default, was answered above.
  EXPECT_EQ(answer_code(desk.invoke("list_recording_input_devices", json::object(), "pet")), "recorder_window_required");
  // A listing that fails is reported as an error, so the page can tell it from a machine without
  // microphones.
  desk.desk.audio_input->listing_fails = true;
  EXPECT_EQ(desk.code("list_recording_input_devices"), "meeting_devices_unavailable");
}

// The answers the page tests serve from their fake bridge: a mixed recording on the webcam, paused,
// resumed and stopped.
TEST(RecordingSessionTest, TheScriptedRecordingAnswersAsPinned) {
  // The calls follow the life of one session, and each pinned answer holds only at its place in
  // that order. No audio is fed and the clock stands still, so nothing in the answers depends on
  // timing. Comparing parsed JSON makes key order and spacing in the pinned file irrelevant.
  RecorderDesk desk;
  std::ifstream in(std::string(TAVOLET_MEETING_ANSWERS) + "/recording_answers.json");
  const auto pinned = json::parse(in);
  EXPECT_EQ(desk.ok("get_recording_status"), pinned["get_recording_status"]);
  EXPECT_EQ(desk.ok("list_recording_input_devices"), pinned["list_recording_input_devices"]);
  EXPECT_EQ(desk.ok("get_recording_source_availability"), pinned["get_recording_source_availability"]);
  EXPECT_EQ(desk.ok("start_meeting_recording", {{"source", "mixed"}, {"deviceId", "webcam"}}),
            pinned["start_meeting_recording"]);
  EXPECT_EQ(desk.ok("pause_meeting_recording", {{"sessionId", 1}}), pinned["pause_meeting_recording"]);
  EXPECT_EQ(desk.ok("resume_meeting_recording", {{"sessionId", 1}}), pinned["resume_meeting_recording"]);
  EXPECT_EQ(desk.ok("stop_meeting_recording", {{"sessionId", 1}}), pinned["stop_meeting_recording"]);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings WHERE title='混合录音' AND status='saved'"), 1);
}

}  // namespace
}  // namespace tavolet::meeting::testing
