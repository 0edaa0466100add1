// Transcription of saved recordings on the in-memory desktop: the real meeting, voice and provider stores on
// one SQLite file, a self-hosted speech provider and a chat-completions language model answering over HTTP on
// 127.0.0.1, and the commands as the dispatcher calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/llm_gateway.h"
#include "ai/provider_settings.h"
#include "ai/quick_ai_state.h"
#include "core/text.h"
#include "meeting/minutes.h"
#include "meeting/transcript_export.h"
#include "meeting/transcript_text.h"
#include "meeting/transcription_commands.h"
#include "meeting/transcription_run.h"
#include "meeting_fixture.h"
#include "platform/fake/fake_credential_protection.h"
#include "shell/recording_event_sink.h"
#include "support/fake_ai_provider.h"
#include "support/fake_speech_provider.h"
#include "voice/provider_profiles.h"
#include "voice/voice_store.h"

namespace tavolet::meeting::testing {
namespace {

using std::chrono::milliseconds;
using test_support::FakeReply;

// A 16 kHz mono recording of that many seconds of silence, in the recorder's format.
void write_silence(const fs::path& path, std::uint32_t seconds) {
  // The ULL factor makes the product 64-bit before it is stored, so a long recording can't wrap a
  // 32-bit count. 150 seconds give 2,400,000 frames.
  const std::uint64_t frames = seconds * 16000ULL;
  auto header = core::wav_header(1, 16000, frames);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
  // Two zero bytes per frame: one 16-bit mono sample. The length has to match the frame count
  // given to the header, so 150 seconds write 4,800,000 bytes after it.
  out << std::string(frames * 2, '\0');
}

// Passes every event on to the recording sink, and runs the desk's watch at each transcription update as
// it is emitted, on the emitting thread: what the job shows at that moment is what a page reading it sees.
class WatchedEventSink final : public shell::EventSink {
 public:
  WatchedEventSink(std::shared_ptr<shell::RecordingEventSink> inner, std::function<void()> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  // Goes through this class's own checked form rather than straight to the inner sink, so both
  // forms take one path and only the status is dropped.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    core::ignore_error(emit_checked(event, payload), "emit() is the unchecked form");
  }
  // Because this calls emit_to_checked() here, an update sent through the unchecked form runs the
  // watch as well.
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    core::ignore_error(emit_to_checked(label, event, payload), "emit_to() is the unchecked form");
  }
  // Passed through without running the watch: only labelled events are watched, which is how
  // transcription updates are counted by the desk.
  core::Status emit_checked(std::string_view event, const nlohmann::json& payload) override {
    return inner_->emit_checked(event, payload);
  }
  core::Status emit_to_checked(std::string_view label, std::string_view event,
                               const nlohmann::json& payload) override {
    // The watch runs before the event is recorded, so while it runs the recording sink does not
    // hold this event yet. It also holds up the emitting thread until it returns, so a watch must
    // not wait for something that thread has still to do.
    if (event == kTranscriptionUpdatedEvent) watch_();
    return inner_->emit_to_checked(label, event, payload);
  }
  void send_channel(std::string_view label, std::uint64_t channel, const nlohmann::json& message) override {
    inner_->send_channel(label, channel, message);
  }

 private:
  std::shared_ptr<shell::RecordingEventSink> inner_;
  std::function<void()> watch_;
};

// A meeting desk with the transcription side wired up: it owns the two fake providers, the stores
// and an application context whose event sink is wrapped by the watch. A test scripts `heard` and
// `answers`, puts a recording in place, invokes commands, calls settle() and then reads the
// stores, the provider requests and the recorded events.
struct TranscriptionDesk : MeetingDesk {
  // Shared with the wrapping sink: the job emits through the wrapper, while updates() reads the
  // records from here.
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  // Set before a job starts; runs at each "meeting-transcription-updated".
  std::function<void()> on_update;
  // Started as a member initialiser, so its endpoint is already known when the constructor body
  // stores the provider profile. The model server is started the same way.
  std::unique_ptr<test_support::FakeSpeechProvider> speech = test_support::FakeSpeechProvider::start();
  std::unique_ptr<test_support::FakeAiProvider> model = test_support::FakeAiProvider::start();
  std::shared_ptr<voice::VoiceStore> voice;
  std::shared_ptr<ai::ProviderSettingsState> providers;
  // Indexed by `asked`, so it follows the order of requests and not the segment number: on a
  // resumed job the first entry answers the first missing segment. Past its end the provider
  // answers "more". Fill it before the job starts, because the request handler reads it without a
  // lock.
  std::vector<std::string> heard;  // what the speech provider answers, segment by segment
  // Counts speech requests and doubles as the index of the next answer. It is atomic because tests
  // read it while a request may still be in hand.
  std::atomic<std::size_t> asked{0};
  std::vector<std::string> answers;  // what the model answers, request by request ("" blank)
  // The same for chat requests. A test that replaces the model's handler has to advance it itself
  // if it wants the count.
  std::atomic<std::size_t> prompted{0};
  milliseconds speech_delay{0};
  // With a late attach: each spawned task runs on a thread of its own that is well under way before the
  // spawner returns, as a busy pool may have it.
  std::mutex started_mutex;
  // Declared last, so it is destroyed first: a jthread joins in its destructor, and the tasks end
  // while the sink, stores and providers they use are still there.
  std::vector<std::jthread> started;

  // The order matters. The services are changed before the application context takes them over,
  // the commands are registered and the states managed before a test invokes anything, and the
  // request handlers are set before a job can ask.
  explicit TranscriptionDesk(voice::VoicePolishingMode mode = voice::VoicePolishingMode::Faithful,
                             voice::VoiceEngineMode engine = voice::VoiceEngineMode::SelfHosted,
                             bool late_attach = false) {
    EXPECT_TRUE(start());
    auto s = services();
    // The lambda looks at `on_update` when the event comes, not now, so a test can set it after
    // the desk is built. Left empty, the watch does nothing.
    s.events = std::make_shared<WatchedEventSink>(events, [this] {
      if (on_update) on_update();
    });
    if (late_attach)
      s.spawn_blocking = [this](std::function<void()> task) {
        // The lock is held through the sleep, so a second spawn waits for the first to return and
        // the vector is never grown by two threads at once.
        std::lock_guard lock(started_mutex);
        started.emplace_back(std::move(task));
        std::this_thread::sleep_for(milliseconds(200));
      };
    app = std::make_unique<shell::AppContext>(std::move(s));
    EXPECT_TRUE(register_meeting_commands(app->commands()));
    app->manage(state);
    voice = *voice::open_voice_store(database());
    app->manage(voice);
    voice::VoiceProviderProfileInput profile{std::nullopt, "self_hosted", speech->transcription_endpoint(),
                                             "whisper", ""};
    EXPECT_TRUE(
        voice::store_voice_provider_profile(*voice, *desk.credentials, profile, clock->now_unix_ms()));
    // Saved through the same store the commands are given, so the first job already sees the
    // chosen mode and engine.
    settings(mode, engine);
    providers = *ai::open_provider_settings_store(
        database(), {std::make_shared<platform::fake::FakeCredentialProtection>(),
                     model->responses_endpoint(), model->chat_endpoint()});
    // Points the language model at the local server through the custom provider, with an empty
    // key, so polishing and minutes requests arrive where prompts() can read them.
    EXPECT_TRUE(ai::store_ai_provider_settings(
        *providers, {"custom", model->chat_endpoint(), "llama", "", std::nullopt}));
    app->manage(providers);
    app->manage(*ai::create_llm_gateway());
    speech->server().on(
        "POST", test_support::kTranscriptionsPath, [this](const test_support::RecordedRequest&) {
          // The old value of the counter is the index, taken in one atomic step, so two requests
          // can't receive the same answer.
          const auto i = asked++;
          FakeReply reply = test_support::transcript_reply(i < heard.size() ? heard[i] : "more");
          // Read for each request, so a delay set after construction but before the job starts
          // takes effect.
          reply.delay = speech_delay;
          return reply;
        });
    model->server().on("POST", test_support::kChatCompletionsPath,
                       [this](const test_support::RecordedRequest&) {
                         const auto i = prompted++;
                         const std::string text = i < answers.size() ? answers[i] : "整理后";
                         // An empty scripted answer is sent as a single space: the stream still
                         // carries a piece of text, but a blank one, which is the case the
                         // polishing test needs.
                         return FakeReply::sse(test_support::chat_answer({text.empty() ? " " : text}).events);
                       });
  }

  // Starts from fresh VoiceSettings, so whatever else was stored goes back to its default. In
  // particular no custom prompt is set, which the Custom mode test relies on. It can be called
  // between two runs to change the mode for the next one.
  void settings(voice::VoicePolishingMode mode, voice::VoiceEngineMode engine) {
    voice::VoiceSettings s;
    s.engine_mode = engine;
    s.polishing_mode = mode;
    EXPECT_TRUE(voice::save_voice_settings(*voice, s, clock->now_unix_ms()));
  }

  // A negative duration means "as long as the audio". Passing one lets the row disagree with the
  // file: recording("long", 1, 7'200'001) has one second of sound but a row of just over two
  // hours, and no huge file is needed to test the limit.
  void recording(const std::string& id, std::uint32_t seconds, std::int64_t duration_ms = -1) {
    // The file has to be written first, because the record below takes its size from it.
    write_silence(file(id + ".wav"), seconds);
    auto saved =
        save_recording_record(*state->store, id, "会议 " + id, "wav",
                              duration_ms < 0 ? seconds * 1000ULL : static_cast<std::uint64_t>(duration_ms),
                              fs::file_size(file(id + ".wav")));
    EXPECT_TRUE(saved) << saved.error().text();
  }

  // Waits until the runtime is free again (the job's task ended).
  void settle() {
    // At most 3000 waits of 10 ms, about 30 seconds. That is longer than the 20-second delays used
    // here, so a held reply alone doesn't exhaust it.
    for (int i = 0; i < 3000; ++i) {
      auto active = is_meeting_transcription_active(state->transcription_runtime);
      // An error from the query counts as still busy and is asked again, so it ends as a failed
      // wait and not as a finished job.
      if (active && !*active) return;
      std::this_thread::sleep_for(milliseconds(10));
    }
    FAIL() << "the job did not end";
  }

  // Turns an answer into one comparable string, "ok" or the error code, so a failed expectation
  // prints the code that came instead.
  std::string code(const shell::Answer& a) const { return a ? std::string("ok") : a.error(); }
  TranscriptionStatusView status(const std::string& id) {
    auto s = load_transcription_status(*state->transcription_store, id);
    EXPECT_TRUE(s && *s);
    // A missing row is already reported by the expectation above. The default value keeps the test
    // going without dereferencing an empty result.
    return s && *s ? **s : TranscriptionStatusView{};
  }
  std::vector<std::string> raw(const std::string& id) {
    return *read_raw_segment_texts(*state->transcription_store, id);
  }
  std::size_t updates(const std::string& id) const {
    std::size_t n = 0;
    // Counts only events that carry the right name, go to the "launcher" label and have the bare
    // id as payload. An update sent elsewhere or with another payload shows up as a count that is
    // too low.
    for (const auto& r : events->records())
      if (r.event == kTranscriptionUpdatedEvent && r.label == std::optional<std::string>("launcher") &&
          r.payload == json(id))
        ++n;
    return n;
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : model->requests()) {
      auto body = json::parse(r.body);
      // The last message holds the text to work on; earlier ones are skipped. The result follows
      // the order of the recorded requests and covers the desk's whole life, so a second run's
      // prompts come after the first's.
      out.push_back(body["messages"].back()["content"].get<std::string>());
    }
    return out;
  }
};

TEST(TranscriptionJob, PlannedSegmentsCountStartedMinutesAndTooLongIsRefusedUnwritten) {
  // Duration is rounded up to whole minutes, with at least one segment: 0 and 60,000 ms both give
  // 1, and one millisecond more gives 2.
  EXPECT_EQ(planned_segments(0), 1u);
  EXPECT_EQ(planned_segments(60'000), 1u);
  EXPECT_EQ(planned_segments(60'001), 2u);
  EXPECT_EQ(planned_segments(7'200'000), 120u);
  TranscriptionDesk d;
  // One millisecond past the 7,200,000 ms that plan 120 segments.
  d.recording("long", 1, 7'200'001);
  EXPECT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "long"}})),
            "meeting_transcription_too_long");
  // The length is checked before a job row is written, so a refused start leaves nothing to
  // resume.
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM meeting_transcription_jobs"), 0);
  // Differs from the stored id only in its capital letter, and is refused as malformed, not as
  // unknown.
  EXPECT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "Long"}})), "meeting_record_id_invalid");
  EXPECT_EQ(d.asked, 0u);
}

TEST(TranscriptionJob, ASilentMinuteIsStoredEmptyAndTheJobCompletes) {
  TranscriptionDesk d;
  d.heard = {"第一句", "", "第三句"};
  // 150 seconds make three segments: two full minutes and a half one.
  d.recording("r1", 150);
  ASSERT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "r1"}})), "ok");
  d.settle();
  // The silent minute keeps its place as an empty string. If it were dropped, the third text would
  // move to index 1 and a resume would count the wrong segments as done.
  EXPECT_EQ(d.raw("r1"), (std::vector<std::string>{"第一句", "", "第三句"}));
  const auto s = d.status("r1");
  EXPECT_EQ(s.phase, TranscriptionPhase::Completed);
  EXPECT_EQ(s.completed_segments, 3u);
  EXPECT_EQ(s.total_segments, 3u);
  EXPECT_EQ(s.error_code, std::nullopt);
  // The start's, one per stored segment (3), and the run's end (a faithful job polishes nothing).
  EXPECT_EQ(d.updates("r1"), 5u);
  EXPECT_TRUE(fs::is_empty(d.state->transcription_temp_dir));
  auto got = d.invoke("get_meeting_transcription", {{"id", "r1"}});
  ASSERT_TRUE(got);
  // The texts are joined with one line break each, so the empty middle one leaves two breaks in a
  // row.
  EXPECT_EQ((*got)["rawText"], "第一句\n\n第三句");
  EXPECT_EQ((*got)["job"]["phase"], "completed");
}

TEST(TranscriptionJob, OnlyAnAllSilentRecordingFailsAsEmpty) {
  TranscriptionDesk d;
  // Two segments for 90 seconds. The second answer is a space, so whitespace alone also counts as
  // silence.
  d.heard = {"", " "};
  d.recording("r1", 90);
  ASSERT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "r1"}})), "ok");
  d.settle();
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Failed);
  EXPECT_EQ(d.status("r1").error_code, "voice_transcript_empty");
}

TEST(TranscriptionJob, AnEngineWithoutProviderIsRefusedAndTheRunFailsWithItsCode) {
  TranscriptionDesk d(voice::VoicePolishingMode::Faithful, voice::VoiceEngineMode::Local);
  auto ready = d.invoke("get_meeting_transcription_availability");
  ASSERT_TRUE(ready);
  // Compared as text: nlohmann's default object type sorts its keys, so the dump has a fixed
  // order.
  EXPECT_EQ(
      ready->dump(),
      R"({"available":false,"busy":false,"engineMode":"local","reason":"voice_local_model_not_installed"})");
  d.recording("r1", 10);
  EXPECT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "r1"}})),
            "voice_local_model_not_installed");
  // A job whose engine changed to local after it was begun fails in the run.
  ASSERT_TRUE(begin_transcription_job(*d.state->transcription_store, "r1", 1));
  // The runtime is reserved by hand because launching directly skips the start command, whose own
  // check would refuse before the run is reached. The token ties the launched job to this
  // reservation.
  auto token = *reserve_transcription_runtime(d.state->transcription_runtime, "r1");
  ASSERT_TRUE(launch_transcription_job(*d.app, d.state, "r1", d.file("r1.wav"), token, true));
  d.settle();
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Failed);
  EXPECT_EQ(d.status("r1").error_code, "voice_local_model_not_installed");
}

TEST(TranscriptionJob, AMissingFileFailsWithTheGeneralCode) {
  TranscriptionDesk d;
  d.recording("r1", 10);
  ASSERT_TRUE(begin_transcription_job(*d.state->transcription_store, "r1", 1));
  auto token = *reserve_transcription_runtime(d.state->transcription_runtime, "r1");
  // The record and its file exist, but the path given to the run does not. The failure therefore
  // happens inside the job and has to be stored on its row, not returned by the launch.
  ASSERT_TRUE(launch_transcription_job(*d.app, d.state, "r1", d.file("gone.wav"), token, true));
  d.settle();
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Failed);
  EXPECT_EQ(d.status("r1").error_code, "meeting_transcription_failed");
}

TEST(TranscriptionJob, CancelDuringARequestLeavesCancelledAndNoSegmentFile) {
  TranscriptionDesk d;
  // Longer than the wait below can last (about 10 seconds), so the request is still unanswered
  // when the cancel arrives.
  d.speech_delay = milliseconds(20'000);
  d.recording("r1", 70);
  ASSERT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "r1"}})), "ok");
  // Waits until the request has reached the server, seen either in its record or in the handler's
  // count. Cancelling earlier would test a job that has not asked yet.
  for (int i = 0; i < 1000 && d.speech->requests().empty() && d.asked == 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(d.code(d.invoke("cancel_meeting_transcription", {{"id", "r1"}})), "ok");
  // Read without settle(): once the cancel command has answered, the stored phase and the empty
  // temporary folder must already be in place.
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Cancelled);
  EXPECT_EQ(d.status("r1").error_code, "meeting_transcription_cancelled");
  EXPECT_TRUE(fs::is_empty(d.state->transcription_temp_dir));
  d.speech->server().release();
}

TEST(TranscriptionJob, ResumeContinuesAtTheFirstMissingSegmentOrPolishes) {
  TranscriptionDesk d;
  d.heard = {"三", "四"};
  d.recording("r1", 300);
  auto& store = *d.state->transcription_store;
  ASSERT_TRUE(begin_transcription_job(store, "r1", 5));
  // Three of the five segments are stored beforehand with a text the provider never gives, so a
  // segment recognised a second time would be noticed.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(store_segment_text(store, "r1", i, "raw", "旧"));
  ASSERT_TRUE(set_transcription_phase(store, "r1", TranscriptionPhase::Failed, "voice_provider_timeout"));
  ASSERT_EQ(d.code(d.invoke("resume_meeting_transcription", {{"id", "r1"}})), "ok");
  d.settle();
  // `asked` starts at zero for this desk, so its answers 0 and 1 land in segments 3 and 4.
  EXPECT_EQ(d.raw("r1"), (std::vector<std::string>{"旧", "旧", "旧", "三", "四"}));
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Completed);
  EXPECT_EQ(d.asked, 2u);
  // A completed job has nothing to resume. The refusal must also leave the runtime free, as the
  // check after it shows, or later jobs would be turned away as busy.
  EXPECT_EQ(d.code(d.invoke("resume_meeting_transcription", {{"id", "r1"}})),
            "meeting_transcription_resume_invalid");
  EXPECT_FALSE(*is_meeting_transcription_active(d.state->transcription_runtime));

  // Puts the finished job back to a failed polish while all raw texts are there, so the resume has
  // only the polishing to do.
  ASSERT_TRUE(set_transcription_phase(store, "r1", TranscriptionPhase::PolishFailed, "ai_network_failed"));
  ASSERT_EQ(d.code(d.invoke("resume_meeting_transcription", {{"id", "r1"}})), "ok");
  d.settle();
  EXPECT_EQ(d.asked, 2u);  // nothing recognised again
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Completed);
}

TEST(TranscriptionPolish, ChunksBreakAfterTheLastBreakCharacterBeforeFourThousand) {
  const std::string plain(9000, 'a');
  // Without a break character the text is cut hard at the limit: 4000, 4000 and the remaining
  // 1000.
  auto chunks = split_polish_chunks({plain});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text.size(), 4000u);
  EXPECT_EQ(chunks[1].text.size(), 4000u);
  EXPECT_EQ(chunks[2].text.size(), 1000u);
  std::string mixed;
  // A full stop at position 3500 and a space at 3900, both within the first 4000. The cut goes
  // after the later one, so the chunks hold 3900 and 600 characters.
  for (int i = 1; i <= 4500; ++i) mixed += i == 3500 ? "。" : i == 3900 ? " " : "字";
  chunks = split_polish_chunks({mixed});
  ASSERT_EQ(chunks.size(), 2u);
  // Counted in characters, not bytes: these 3900 take 11,698 bytes in UTF-8, so a limit on bytes
  // would cut far earlier.
  EXPECT_EQ(core::scalar_count(chunks[0].text), 3900u);
  EXPECT_TRUE(chunks[0].text.ends_with(" "));
  // An empty segment makes no chunk of its own, but the next text still starts on a new line. The
  // first chunk made has no break before it, even when empty segments precede it, as the last case
  // shows.
  chunks = split_polish_chunks({"甲", "", "乙"});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_FALSE(chunks[0].line_break_before);
  EXPECT_TRUE(chunks[1].line_break_before);
  chunks = split_polish_chunks({"", "乙"});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_FALSE(chunks[0].line_break_before);
}

TEST(TranscriptionPolish, UnusableAnswersKeepTheRawTextAndCustomFails) {
  TranscriptionDesk d(voice::VoicePolishingMode::Translate);
  d.heard = {"第一段", "第二段", "第三段"};
  // One answer for each of the three chunks: a blank one, one of 8001 characters that is too long,
  // and a usable one.
  d.answers = {"", std::string(8001, 'x'), "好"};
  d.recording("r1", 150);
  ASSERT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "r1"}})), "ok");
  d.settle();
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Completed);
  // The job completes all the same. The code stays on the row to tell that some chunks kept their
  // raw text, so a completed phase does not imply an empty error code.
  EXPECT_EQ(d.status("r1").error_code, "voice_polishing_output_invalid");
  EXPECT_EQ(read_transcription_texts(*d.state->transcription_store, "r1")->second, "第一段\n第二段\n好");

  // Custom mode with no prompt stored. This ends the polishing instead of falling back to raw
  // text, yet as PolishFailed and not Failed, so recognition need not be repeated.
  TranscriptionDesk c(voice::VoicePolishingMode::Custom);
  c.recording("r2", 10);
  ASSERT_EQ(c.code(c.invoke("start_meeting_transcription", {{"id", "r2"}})), "ok");
  c.settle();
  EXPECT_EQ(c.status("r2").phase, TranscriptionPhase::PolishFailed);
  EXPECT_EQ(c.status("r2").error_code, "voice_polishing_custom_prompt_missing");
}

TEST(TranscriptionPolish, ARetrySendsOnlyTheMissingChunksAndAModeChangeStartsAgain) {
  TranscriptionDesk d(voice::VoicePolishingMode::Translate);
  d.recording("r1", 480);
  auto& store = *d.state->transcription_store;
  ASSERT_TRUE(begin_transcription_job(store, "r1", 8));
  for (std::uint32_t i = 0; i < 8; ++i)
    ASSERT_TRUE(store_segment_text(store, "r1", i, "raw", "段" + std::to_string(i)));
  // Polishing is prepared under Translate before any polished chunk is stored, so the retry in the
  // same mode can keep the five that follow. The result is 0 as none is stored yet.
  ASSERT_EQ(*prepare_polishing(store, "r1", voice::VoicePolishingMode::Translate), 0u);
  for (std::uint32_t i = 0; i < 5; ++i)
    ASSERT_TRUE(store_segment_text(store, "r1", i, "polished", std::string(i ? "\n" : "") + "P"));
  ASSERT_TRUE(set_transcription_phase(store, "r1", TranscriptionPhase::PolishFailed, "ai_network_failed"));
  ASSERT_EQ(d.code(d.invoke("retry_meeting_polishing", {{"id", "r1"}})), "ok");
  d.settle();
  const auto sent = d.prompts();
  // Eight chunks less the five stored leave three requests, for chunks 5, 6 and 7.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("段5"), std::string::npos);
  EXPECT_NE(sent[2].find("段7"), std::string::npos);
  EXPECT_EQ(d.status("r1").polished_segments, 8u);

  // Chunks polished in another mode can't be mixed with new ones, so after this change the retry
  // sends all eight again, which makes 3 + 8 requests in total.
  d.settings(voice::VoicePolishingMode::Concise, voice::VoiceEngineMode::SelfHosted);
  ASSERT_TRUE(set_transcription_phase(store, "r1", TranscriptionPhase::PolishFailed, "ai_network_failed"));
  ASSERT_EQ(d.code(d.invoke("retry_meeting_polishing", {{"id", "r1"}})), "ok");
  d.settle();
  EXPECT_EQ(d.prompts().size(), 3u + 8u);
  // A retry of the polishing needs a failed polish. A job that failed in recognition is refused,
  // even though all its texts happen to be stored.
  ASSERT_TRUE(set_transcription_phase(store, "r1", TranscriptionPhase::Failed, "x"));
  EXPECT_EQ(d.code(d.invoke("retry_meeting_polishing", {{"id", "r1"}})),
            "meeting_transcription_polish_retry_invalid");
}

// A finished job with these raw texts.
void finished(TranscriptionDesk& d, const std::string& id, const std::vector<std::string>& raw) {
  // One second of audio whatever the number of texts: nothing is recognised here, since the
  // segments are written straight to the store. That also means no event is emitted and neither
  // provider is asked, so later counts start from zero.
  d.recording(id, 1);
  auto& store = *d.state->transcription_store;
  ASSERT_TRUE(begin_transcription_job(store, id, static_cast<std::uint32_t>(raw.size())));
  for (std::uint32_t i = 0; i < raw.size(); ++i) ASSERT_TRUE(store_segment_text(store, id, i, "raw", raw[i]));
  ASSERT_TRUE(set_transcription_phase(store, id, TranscriptionPhase::Completed, std::nullopt));
}

TEST(MeetingMinutes, OneRequestUpToEighteenThousandCharactersThenChunksAndAMerge) {
  TranscriptionDesk d;
  // Exactly the largest text that still goes out as a single request.
  finished(d, "r1", {std::string(18'000, 'a')});
  d.answers = {"纪要一"};
  ASSERT_EQ(d.code(d.invoke("generate_meeting_minutes", {{"id", "r1"}})), "ok");
  d.settle();
  ASSERT_EQ(d.prompts().size(), 1u);
  EXPECT_EQ(d.prompts()[0], single_minutes_prompt(std::string(18'000, 'a')));
  // Written out in full beside the comparison with the prompt builder, because that one alone
  // would still pass if the builder's wording changed.
  EXPECT_EQ(d.prompts()[0], std::string(kMinutesInstruction) + "\n仅输出纪要正文。\n<transcript>\n" +
                                std::string(18'000, 'a') + "\n</transcript>");
  EXPECT_EQ(core::scalar_count(kMinutesInstruction), 83u);
  EXPECT_EQ((*d.invoke("get_meeting_transcription", {{"id", "r1"}}))["minutes"]["text"], "纪要一");
  // Both updates belong to the generation, as finished() announces nothing.
  EXPECT_EQ(d.updates("r1"), 2u);

  TranscriptionDesk e;
  // One character over the limit: the first chunk takes 18,000 characters and the second only the
  // "c".
  finished(e, "r2", {std::string(18'000, 'b') + "c"});
  e.answers = {"甲", "乙", "合并"};
  ASSERT_EQ(e.code(e.invoke("generate_meeting_minutes", {{"id", "r2"}})), "ok");
  e.settle();
  const auto sent = e.prompts();
  // Two chunk requests and then the merge, which has to come last because it is built from their
  // answers, joined by a blank line.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::string(kMinutesInstruction) +
                         "\n这是第1段，共2段；仅提炼本段要点和待办，不超过1500字。\n<transcript>\n" +
                         std::string(18'000, 'b') + "\n</transcript>");
  EXPECT_EQ(sent[1], chunk_minutes_prompt(2, 2, "c"));
  EXPECT_EQ(sent[2], merge_minutes_prompt("甲\n\n乙"));
  EXPECT_NE(sent[2].find("<notes>\n甲\n\n乙\n</notes>"), std::string::npos);
}

TEST(MeetingMinutes, RefusalsAndFailuresKeepThePreviousMinutes) {
  TranscriptionDesk d;
  finished(d, "big", {std::string(120'001, 'a')});
  EXPECT_EQ(d.code(d.invoke("generate_meeting_minutes", {{"id", "big"}})), "meeting_minutes_input_invalid");
  // The refusal comes before a minutes row is created, so the page does not find a failed
  // generation.
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM meeting_minutes"), 0);

  finished(d, "r1", {"会议内容"});
  // The first answer becomes the stored minutes. The second is too long and fails the next
  // generation.
  d.answers = {"旧纪要", std::string(8001, 'x')};
  ASSERT_EQ(d.code(d.invoke("generate_meeting_minutes", {{"id", "r1"}})), "ok");
  d.settle();
  ASSERT_EQ(d.code(d.invoke("generate_meeting_minutes", {{"id", "r1"}})), "ok");
  d.settle();
  auto minutes = *read_meeting_minutes(*d.state->transcription_store, "r1");
  EXPECT_EQ(minutes.phase, "failed");
  // The row now describes the failed run but still holds the text of the last good one, so a
  // failed attempt does not lose earlier minutes.
  EXPECT_EQ(minutes.text, "旧纪要");
  EXPECT_EQ(minutes.error_code, "ai_output_limit_reached");

  // The third of four chunk requests fails: nothing after it is sent.
  finished(d, "r4", {std::string(60'000, 'q')});
  // Reset so that index 2 in the new handler is this run's third request. 60,000 characters make
  // four chunks: three of 18,000 and one of 6,000.
  d.prompted = 0;
  d.answers = {"一", "二"};
  d.model->server().on("POST", test_support::kChatCompletionsPath,
                       [&d](const test_support::RecordedRequest&) {
                         const auto i = d.prompted++;
                         if (i == 2) return FakeReply::json(500, "{}");
                         return FakeReply::sse(test_support::chat_answer({"段"}).events);
                       });
  // The server's record also holds the two earlier generations, so the difference is taken instead
  // of the total.
  const auto before = d.model->requests().size();
  ASSERT_EQ(d.code(d.invoke("generate_meeting_minutes", {{"id", "r4"}})), "ok");
  d.settle();
  // Two answered requests and the failing one: no second try after the 500, no fourth chunk and no
  // merge.
  EXPECT_EQ(d.model->requests().size() - before, 3u);
  EXPECT_EQ(read_meeting_minutes(*d.state->transcription_store, "r4")->phase, "failed");
}

TEST(MeetingMinutes, TheDeadlineOnTheClockEndsAGenerationAsTimeout) {
  TranscriptionDesk d;
  finished(d, "r1", {"会议内容"});
  d.model->server().on("POST", test_support::kChatCompletionsPath, [](const test_support::RecordedRequest&) {
    FakeReply reply = FakeReply::sse(test_support::chat_answer({"迟到"}).events);
    reply.delay = milliseconds(20'000);
    return reply;
  });
  ASSERT_EQ(d.code(d.invoke("generate_meeting_minutes", {{"id", "r1"}})), "ok");
  // The clock may be moved only once the request is out. By then the generation has started on the
  // old time, and the jump counts against its deadline.
  for (int i = 0; i < 1000 && d.model->requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  // Moves the desk's clock, not real time, so six minutes pass at once. The reply is held for 20
  // real seconds, so the timeout has to come from this clock.
  d.clock->advance(std::chrono::seconds(361));
  d.settle();
  EXPECT_EQ(read_meeting_minutes(*d.state->transcription_store, "r1")->error_code, "ai_request_timeout");
  d.model->server().release();
}

TEST(TranscriptText, VersionsAssembleWithTheirSeparatorsAndLimits) {
  TranscriptionDesk d;
  finished(d, "r1", {"A", "", "B"});
  finished(d, "r2", {"", "B"});
  finished(d, "r3", {"  "});
  auto& store = *d.state->transcription_store;
  // An empty text between two others keeps its line, giving two breaks. At the start, as in r2, it
  // adds none.
  EXPECT_EQ(assemble_transcript_text(store, "r1", "raw")->second, "A\n\nB");
  EXPECT_EQ(assemble_transcript_text(store, "r2", "raw")->second, "B");
  // Version names are case-sensitive. Assembly and the copy command reject the same bad name with
  // different codes, so callers can't compare against only one.
  EXPECT_EQ(assemble_transcript_text(store, "r1", "Raw").error().code(), "meeting_export_version_invalid");
  EXPECT_EQ(assemble_transcript_text(store, "r3", "raw").error().code(), "meeting_export_empty");
  EXPECT_EQ(assemble_transcript_text(store, "r1", "minutes").error().code(),
            "meeting_transcription_text_empty");
  EXPECT_EQ(d.code(d.invoke("copy_meeting_transcription", {{"id", "r1"}, {"version", "Raw"}})),
            "meeting_transcription_version_invalid");
  EXPECT_EQ(d.code(d.invoke("copy_meeting_transcription", {{"id", "none"}, {"version", "raw"}})),
            "meeting_transcription_not_found");
  // Copying accepts a text of spaces only, although assembling the same text for export is refused
  // as empty.
  ASSERT_EQ(d.code(d.invoke("copy_meeting_transcription", {{"id", "r3"}, {"version", "raw"}})), "ok");
  EXPECT_EQ(d.desk.clipboard->serve_text(), "  ");
  // An unknown id is a null answer here and not an error, unlike in the copy command.
  EXPECT_EQ(d.invoke("get_meeting_transcription", {{"id", "none"}})->dump(), "null");
}

TEST(TranscriptExport, NamesExtensionsCancelAndSize) {
  // The slash, the colon and the question mark each turn into an underscore. The next cases cut
  // the title to 60 characters and strip dots and spaces from its end.
  EXPECT_EQ(proposed_export_name("a/b:c?", "整理稿", "md"), "会议-a_b_c_-整理稿.md");
  EXPECT_EQ(proposed_export_name(std::string(80, 'x'), "原文", "txt"),
            "会议-" + std::string(60, 'x') + "-原文.txt");
  EXPECT_EQ(proposed_export_name("标题. .", "原文", "txt"), "会议-标题-原文.txt");

  TranscriptionDesk d;
  finished(d, "r1", {"第一行", "第二行"});
  const auto out = d.folder.path() / "out";
  fs::create_directories(out);
  // Sets the dialog's answer before invoking, as the command asks for the path while it runs. No
  // path stands for a closed dialog. Returns the JSON answer as text, or the error code.
  const auto export_to = [&](const std::optional<fs::path>& path, const std::string& format) {
    if (path)
      d.desk.save_dialog->answer_with(platform::SaveFileChoice{*path});
    else
      d.desk.save_dialog->answer_with(std::nullopt);
    auto a = d.invoke("export_meeting_transcription", {{"id", "r1"}, {"version", "raw"}, {"format", format}});
    return a ? a->dump() : a.error();
  };
  // The chosen name has no extension, so the format's own is added and the file is plain.txt.
  EXPECT_EQ(export_to(out / "plain", "txt"), "true");
  std::ifstream written(out / "plain.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(written)), {}), "会议 r1 - 原文\n\n第一行\n第二行\n");
  EXPECT_EQ(d.desk.save_dialog->requests().back().default_name, "会议-会议 r1-原文.txt");
  EXPECT_EQ(d.desk.save_dialog->requests().back().filters[0].name, "会议文字");
  // An extension that matches apart from its case is accepted, and the name stays as chosen
  // instead of becoming KEEP.TXT.txt.
  EXPECT_EQ(export_to(out / "KEEP.TXT", "txt"), "true");
  EXPECT_TRUE(fs::exists(out / "KEEP.TXT"));
  // Another extension is refused rather than replaced or extended, and nothing is written.
  EXPECT_EQ(export_to(out / "wrong.md", "txt"), "meeting_export_path_invalid");
  EXPECT_FALSE(fs::exists(out / "wrong.md"));
  // Closing the dialog is a normal outcome, answered with false and not with an error.
  EXPECT_EQ(export_to(std::nullopt, "md"), "false");
  // The format name, unlike the file's extension, must match in case.
  EXPECT_EQ(export_to(out / "x.md", "MD"), "meeting_export_format_invalid");
  // Set by hand to stand for an export already under way. It has to be cleared again before the
  // last export can succeed.
  d.state->export_busy = true;
  EXPECT_EQ(export_to(out / "y.md", "md"), "meeting_export_busy");
  d.state->export_busy = false;
  EXPECT_EQ(export_to(out / "z.md", "md"), "true");
  std::ifstream md(out / "z.md");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(md)), {}), "# 会议 r1 - 原文\n\n第一行\n第二行\n");
}

}  // namespace
}  // namespace tavolet::meeting::testing

namespace tavolet::meeting::testing {
namespace {

json pinned_answer(const std::string& name) {
  // The folder comes from the build through a macro. If the file can't be read, parsing the empty
  // stream throws and the test fails.
  std::ifstream in(std::string(TAVOLET_MEETING_ANSWERS) + "/" + name);
  return json::parse(in);
}

// The answers the recorder page's tests serve are the native side's own.
TEST(TranscriptionAnswers, TheDetailAndTheAvailabilityAreThePinnedOnes) {
  // The state is built step by step through the store instead of by running a job, so that the
  // answer can be compared whole with a fixed file.
  TranscriptionDesk d;
  d.recording("m-1a2b-3", 150);
  auto& store = *d.state->transcription_store;
  ASSERT_TRUE(begin_transcription_job(store, "m-1a2b-3", 3));
  for (std::uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(
        store_segment_text(store, "m-1a2b-3", i, "raw", std::vector<std::string>{"第一句", "", "第三句"}[i]));
  ASSERT_TRUE(prepare_polishing(store, "m-1a2b-3", voice::VoicePolishingMode::Organize));
  ASSERT_TRUE(store_segment_text(store, "m-1a2b-3", 0, "polished", "整理后的第一句"));
  // Two polished chunks stand against three raw segments, since the empty one yields none. The
  // second brings its own line break.
  ASSERT_TRUE(store_segment_text(store, "m-1a2b-3", 1, "polished", "\n整理后的第三句"));
  ASSERT_TRUE(set_transcription_phase(store, "m-1a2b-3", TranscriptionPhase::Completed, std::nullopt));
  ASSERT_TRUE(mark_minutes_generating(store, "m-1a2b-3"));
  {
    // The update changes a row that mark_minutes_generating() has just created; without that row
    // it would change nothing. The block closes this connection before the command reads the
    // table.
    auto db = d.peek();
    db.exec(
        "UPDATE meeting_minutes SET phase='completed',text='## 议题\n- 第一句' WHERE record_id='m-1a2b-3'");
  }
  auto detail = d.invoke("get_meeting_transcription", {{"id", "m-1a2b-3"}});
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(*detail, pinned_answer("get_meeting_transcription.json")) << detail->dump(2);
  auto ready = d.invoke("get_meeting_transcription_availability");
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, pinned_answer("get_meeting_transcription_availability.json"));
}

// Hand-over to quick AI: the limits, a busy chat, and a failed second hand-over that unstages only its own.
TEST(TranscriptHandover, StagesTheTextOrRefusesWithoutTouchingTheChat) {
  TranscriptionDesk d;
  // 18,000 characters is the longest text that is handed over; r2 has one more.
  finished(d, "r1", {std::string(18'000, 'a')});
  finished(d, "r2", {std::string(18'001, 'b')});
  auto quick = *ai::init_quick_ai_state(d.database());
  // Managed only in this test, and before the first invoke, because the command looks for the
  // chat's state in the application context.
  d.app->manage(quick);
  EXPECT_EQ(d.code(d.invoke("send_meeting_text_to_ai", {{"id", "r2"}, {"version", "raw"}})),
            "meeting_ai_text_too_long");
  {
    // The block ends the lock before the command is invoked, since the command needs the same one
    // to see whether the chat is busy.
    auto active = *quick->active_request.lock();
    *active = ai::ActiveQuickAiRequest{"quick-ai-1", {}};
  }
  EXPECT_EQ(d.code(d.invoke("send_meeting_text_to_ai", {{"id", "r1"}, {"version", "raw"}})), "quick_ai_busy");
  EXPECT_FALSE(quick->meeting_text.lock().value()->has_value());
  {
    auto active = *quick->active_request.lock();
    // Clears the request so that the next hand-over gets past the busy check and reaches the
    // staging.
    active->reset();
  }
  // The fake desktop has no workbench window, so presenting quick AI fails after the text was staged.
  const auto failed = d.code(d.invoke("send_meeting_text_to_ai", {{"id", "r1"}, {"version", "raw"}}));
  EXPECT_NE(failed, "ok");
  // The failed hand-over took its own text back, so the chat isn't left with an attachment the
  // user never saw arrive.
  EXPECT_FALSE(quick->meeting_text.lock().value()->has_value());
  // A later hand-over's text is not the failed one's to remove.
  {
    auto staged = *quick->meeting_text.lock();
    *staged = ai::AttachedMeetingText{"later", 99, "text"};
  }
  // The number must match the staged text's own. 1 leaves the text numbered 99 in place, and 99
  // removes it.
  unstage_meeting_text(*quick, 1);
  EXPECT_TRUE(quick->meeting_text.lock().value()->has_value());
  unstage_meeting_text(*quick, 99);
  EXPECT_FALSE(quick->meeting_text.lock().value()->has_value());
}

TEST(TranscriptExport, TheLimitIsEightMebibytesOfExportText) {
  TranscriptionDesk d;
  finished(d, "r1", {"会议内容"});
  // Stored minutes are the only text that can grow this large: "# " + title + " - 整理稿" + "\n\n" + body +
  // "\n".
  const std::string title = "会议 r1";
  // Sizes are in UTF-8 bytes: 2 for "# ", 9 for the title, 12 for the suffix and 3 line breaks
  // make 26. The title must be the one recording() stores, or the sum is off.
  const auto overhead = 2 + title.size() + std::string(" - 整理稿").size() + 3;
  ASSERT_TRUE(mark_minutes_generating(*d.state->transcription_store, "r1"));
  // Writes the minutes directly, because a generated answer of this size would be refused as too
  // long. The row must exist already, and the connection closes when the lambda returns.
  const auto set_minutes = [&](std::size_t bytes) {
    auto db = d.peek();
    SQLite::Statement update(db, "UPDATE meeting_minutes SET phase='completed',text=? WHERE record_id='r1'");
    update.bind(1, std::string(bytes, 'm'));
    update.exec();
  };
  set_minutes(kExportMaxBytes - overhead);
  const auto out = d.folder.path() / "big.md";
  d.desk.save_dialog->answer_with(platform::SaveFileChoice{out});
  auto written =
      d.invoke("export_meeting_transcription", {{"id", "r1"}, {"version", "minutes"}, {"format", "md"}});
  ASSERT_TRUE(written) << written.error();
  // The limit itself is still allowed, and the file holds exactly the bytes counted above.
  EXPECT_EQ(fs::file_size(out), kExportMaxBytes);
  const auto dialogs = d.desk.save_dialog->requests().size();
  set_minutes(kExportMaxBytes - overhead + 1);
  EXPECT_EQ(d.code(d.invoke("export_meeting_transcription",
                            {{"id", "r1"}, {"version", "minutes"}, {"format", "md"}})),
            "meeting_export_too_large");
  // One byte more is refused before the dialog opens, so the user is not asked for a place to save
  // something that can't be saved.
  EXPECT_EQ(d.desk.save_dialog->requests().size(), dialogs);
}

}  // namespace
}  // namespace tavolet::meeting::testing

namespace tavolet::meeting::testing {
namespace {

TEST(TranscriptionJob, AProviderWithoutProtocolFailsTheRunWithItsCode) {
  TranscriptionDesk d(voice::VoicePolishingMode::Faithful, voice::VoiceEngineMode::Cloud);
  voice::VoiceProviderProfileInput gemini{std::nullopt, "gemini", "https://gemini.example/v1", "gemini-pro",
                                          "gm-gemini-key"};
  // Storing the profile succeeds. That its protocol can't be used is found only when a
  // transcription is started or run.
  auto stored =
      voice::store_voice_provider_profile(*d.voice, *d.desk.credentials, gemini, d.clock->now_unix_ms());
  ASSERT_TRUE(stored) << stored.error().text();
  d.recording("r1", 10);
  EXPECT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "r1"}})),
            "voice_provider_protocol_not_ready");
  ASSERT_TRUE(begin_transcription_job(*d.state->transcription_store, "r1", 1));
  // Launched past the start command's check, so that the run itself meets the provider and has to
  // store the code on the job.
  auto token = *reserve_transcription_runtime(d.state->transcription_runtime, "r1");
  ASSERT_TRUE(launch_transcription_job(*d.app, d.state, "r1", d.file("r1.wav"), token, true));
  d.settle();
  EXPECT_EQ(d.status("r1").error_code, "voice_provider_protocol_not_ready");
}

TEST(TranscriptionJob, ALongerRecordingRaisesTheTotalBeforeItsLastSegmentIsStored) {
  TranscriptionDesk d;
  d.heard = {"一", "二", "三"};
  d.recording("r1", 150, 90'000);  // the row says 1.5 min: 2 planned, the audio has 3
  ASSERT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "r1"}})), "ok");
  d.settle();
  EXPECT_EQ(d.raw("r1"), (std::vector<std::string>{"一", "二", "三"}));
  // The total was planned as 2 from the row's 90,000 ms. It has to grow with the audio, or the job
  // would show 3 of 2 segments done.
  EXPECT_EQ(d.status("r1").total_segments, 3u);
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Completed);
  // The start's own event, one per stored segment, and the run's end.
  EXPECT_EQ(d.updates("r1"), 5u);
}

TEST(TranscriptionJob, EachStoredSegmentAndPolishedChunkIsAnnouncedWithItsCountRisen) {
  TranscriptionDesk d(voice::VoicePolishingMode::Organize);
  d.recording("r1", 150);
  std::mutex seen_mutex;
  std::vector<std::string> seen;  // the job as each event found it
  // Runs on whichever thread emits, and captures locals of this test, so the job must have ended
  // before they go out of scope; settle() sees to that.
  d.on_update = [&] {
    auto s = load_transcription_status(*d.state->transcription_store, "r1");
    std::lock_guard lock(seen_mutex);
    // A failed or empty read is recorded as its own entry instead of being skipped, so it shows in
    // the comparison below.
    seen.push_back(!s    ? s.error().code()
                   : !*s ? "none"
                         : std::string(transcription_phase_name((*s)->phase)) + " " +
                               std::to_string((*s)->completed_segments) + "/" +
                               std::to_string((*s)->total_segments) + " polished " +
                               std::to_string((*s)->polished_segments));
  };
  // The first answer waits for the start's own event, so that each later event is the run's own.
  d.speech->server().on("POST", test_support::kTranscriptionsPath, [&](const test_support::RecordedRequest&) {
    const auto i = d.asked++;
    // Only the first request waits, and for about 10 seconds at most. The lock is taken afresh in
    // each round and let go before the sleep, because the watch needs it to add the entry waited
    // for.
    for (int k = 0; i == 0 && k < 1000; ++k) {
      {
        std::lock_guard lock(seen_mutex);
        if (!seen.empty()) break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return test_support::transcript_reply(std::vector<std::string>{"一", "二", "三"}.at(i % 3));
  });
  ASSERT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "r1"}})), "ok");
  d.settle();
  std::lock_guard lock(seen_mutex);
  // One start, three segments, three chunks and the end make eight. Each count has already risen
  // when its event is seen, so the store is written before the announcement. The move to polishing
  // has no event of its own.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "recognizing 0/3 polished 0",  // the start
                "recognizing 1/3 polished 0", "recognizing 2/3 polished 0", "recognizing 3/3 polished 0",
                "polishing 3/3 polished 1", "polishing 3/3 polished 2", "polishing 3/3 polished 3",
                "completed 3/3 polished 3",  // the run's end
            }));
  EXPECT_EQ(d.updates("r1"), seen.size());  // every one to the workbench, with the recording's id
}

TEST(MeetingMinutes, CancelDuringAGenerationStoresTheCancelAndKeepsTheJobsPhase) {
  TranscriptionDesk d;
  finished(d, "r1", {"会议内容"});
  d.model->server().on("POST", test_support::kChatCompletionsPath, [](const test_support::RecordedRequest&) {
    FakeReply reply = FakeReply::sse(test_support::chat_answer({"迟到"}).events);
    reply.delay = milliseconds(20'000);
    return reply;
  });
  ASSERT_EQ(d.code(d.invoke("generate_meeting_minutes", {{"id", "r1"}})), "ok");
  for (int i = 0; i < 1000 && d.model->requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  // Minutes and transcription share one runtime, so a start is refused as busy even for the same
  // recording.
  EXPECT_EQ(d.code(d.invoke("start_meeting_transcription", {{"id", "r1"}})), "meeting_transcription_busy");
  ASSERT_EQ(d.code(d.invoke("cancel_meeting_transcription", {{"id", "r1"}})), "ok");
  // The cancel command is the same one, but here it must end only the minutes: the transcription
  // was finished before and keeps its phase.
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Completed);
  auto minutes = *read_meeting_minutes(*d.state->transcription_store, "r1");
  EXPECT_EQ(minutes.phase, "failed");
  EXPECT_EQ(minutes.error_code, "ai_request_cancelled");
  d.model->server().release();
}

}  // namespace
}  // namespace tavolet::meeting::testing

namespace tavolet::meeting::testing {
namespace {

TEST(TranscriptionJob, ARefusedAttachRunsNothingAndAnnouncesNothing) {
  // With the late attach, a task handed to the spawner runs for about 200 ms before the launch
  // gets control back, so one spawned before the refusal would have time to do visible work.
  TranscriptionDesk d(voice::VoicePolishingMode::Faithful, voice::VoiceEngineMode::SelfHosted, true);
  d.recording("r1", 5);
  ASSERT_TRUE(begin_transcription_job(*d.state->transcription_store, "r1", 2));
  // Another recording holds the runtime, so the empty token given to the launch below does not
  // belong to the current reservation.
  ASSERT_TRUE(reserve_transcription_runtime(d.state->transcription_runtime, "other"));
  EXPECT_EQ(launch_transcription_job(*d.app, d.state, "r1", d.file("r1.wav"), {}, true).error().code(),
            "meeting_transcription_stale");
  // Long enough for a task that ran anyway to have asked for its five seconds and ended.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(d.updates("r1"), 0u);
  EXPECT_EQ(d.asked, 0u);
  // Still the phase from begin_transcription_job(): a refused launch neither advances the row nor
  // marks it failed, and leaves that to its caller.
  EXPECT_EQ(d.status("r1").phase, TranscriptionPhase::Recognizing);
  EXPECT_EQ(d.status("r1").completed_segments, 0u);
}

}  // namespace
}  // namespace tavolet::meeting::testing
