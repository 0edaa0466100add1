// The meeting audio writer: the ".part" file and its header, the size and disk guards, flushing, the
// mixing of system audio into the microphone's chunks by capture time, and how the writer thread ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/clock.h"
#include "core/eventually.h"
#include "core/log.h"
#include "core/wav.h"
#include "meeting/meeting_audio_writer.h"
#include "support/temp_dir.h"

namespace tavolet::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct WriterDesk {
  test_support::TempDir folder;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::atomic<std::uint64_t> free_bytes{10'000'000'000};
  WriterEnvironment env;
  WriterDesk() {
    env.clock = clock;
    env.free_disk_bytes = [this](const fs::path&) -> core::Result<std::uint64_t> { return free_bytes.load(); };
  }
  fs::path dir() const { return folder.path(); }
  MeetingWavWriter open(const std::string& id = "m-1-1", std::uint32_t rate = 48000, std::uint16_t channels = 1) {
    auto w = open_meeting_wav(dir(), id, rate, channels, env);
    EXPECT_TRUE(w) << w.error().text();
    return std::move(*w);
  }
};

std::uint32_t u32_at(const fs::path& path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::uint8_t b[4]{};
  in.read(reinterpret_cast<char*>(b), 4);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}

std::vector<std::int16_t> samples_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(44);
  std::vector<std::int16_t> out;
  std::int16_t s;
  while (in.read(reinterpret_cast<char*>(&s), 2)) out.push_back(s);
  return out;
}

MeetingAudioChunk chunk(core::MonoTime received, std::uint64_t at_ns, std::vector<std::int16_t> samples,
                        std::uint8_t flag) {
  return MeetingAudioChunk{received, at_ns, std::move(samples), flag};
}

// The writer thread of a test, fed through one sender.
struct RunningWriter {
  std::shared_ptr<ChunkChannel> channel = std::make_shared<ChunkChannel>();
  std::shared_ptr<ChunkChannel::Sender> sender = ChunkChannel::sender(channel);
  std::shared_ptr<CaptureFlags> flags = std::make_shared<CaptureFlags>();
  std::optional<core::Result<std::uint64_t>> result;
  std::jthread thread;

  RunningWriter(WriterDesk& desk, RecordingSource source, std::uint16_t channels = 1) {
    auto writer = desk.open("m-1-1", 48000, channels);
    thread = std::jthread([this, &desk, source, channels, w = std::move(writer)]() mutable {
      result = run_meeting_audio_writer(channel, std::move(w), desk.dir(), flags, 48000, channels, source, desk.env);
    });
  }
  void send(MeetingAudioChunk c) {
    while (!sender->try_send(MeetingAudioChunk(c))) std::this_thread::sleep_for(1ms);
  }
  core::Result<std::uint64_t> close() {
    sender.reset();
    thread.join();
    return *result;
  }
};

using core::testing::eventually;

TEST(MeetingAudioWriterTest, StampsAreTurnedIntoFramesTowardMinusInfinity) {
  // 5 ms early at 48 kHz is 240 frames early; one nanosecond late still lands on frame 0.
  EXPECT_EQ(mix_offset_frames(1'000'000'000, 995'000'000, 48000), -240);
  EXPECT_EQ(mix_offset_frames(1'000'000'000, 1'000'000'001, 48000), 0);
}

// Both streams in 20 ms chunks of 960 frames at 48 kHz, delivered in the order of their arrival: the system
// audio numbered frame by frame (1, 2, 3, ...), the microphone silent. Every number must be in the file
// once and in order, starting where the system audio's first stamp says.
struct MixCase {
  const char* what;
  double jitter_ms;     // each system stamp off by up to this much, either way
  double late_ms;       // the system chunks arrive this much after the microphone's of the same time
  double drift_ppm;     // the system device's clock against the stamps'
  double microphone_late_ms = 0;  // the microphone's chunks arrive this much after their time
  // A pause of 2 s from 4 s of arrival: what arrives meanwhile is dropped, as the capture drops it, and what
  // comes after counts one resume (the microphone's chunk first).
  bool paused = false;
};

std::int16_t numbered(std::int64_t frame) { return static_cast<std::int16_t>(frame % 30000 + 1); }

TEST(MeetingAudioWriterTest, TheMixKeepsEveryFrameOfTheSystemAudioOnceAndInOrder) {
  const std::vector<MixCase> cases{
      {"exact stamps", 0, 0, 0},
      {"jitter of 0.5 ms", 0.5, 0, 0},
      {"jitter of 2 ms", 2, 0, 0},
      {"system 70 ms late", 0.5, 70, 0},
      {"system 130 ms late", 0.5, 130, 0},
      {"system 1000 ms late", 0.5, 1000, 0},
      {"a drift of 100 ppm", 0.5, 0, 100},
      // The system audio ahead of the microphone's at the pause by the microphone's 90 ms: after it, both go
      // on from where the file stands, with no silence of that length put into the microphone's time.
      {"a pause with the microphone 90 ms late", 0.5, 0, 0, 90, true},
  };
  constexpr std::int64_t kChunk = 960;
  constexpr int kChunks = 500;               // 10 s
  constexpr std::uint64_t kStart = 7'000'000'000;
  constexpr std::uint64_t kSystemStart = kStart + 100'000'000;  // 100 ms after the microphone
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriterDesk desk;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-c.jitter_ms, c.jitter_ms);
    struct Arrival {
      double at_ms;
      MeetingAudioChunk chunk;
    };
    std::vector<Arrival> arrivals;
    for (int i = 0; i < kChunks + 10; ++i) {  // the file follows the microphone: it outlasts the system audio
      const std::uint64_t at = kStart + static_cast<std::uint64_t>(i) * 20'000'000;
      arrivals.push_back({(at - kStart) / 1e6 + 20 + c.microphone_late_ms,
                          chunk({}, at, std::vector<std::int16_t>(kChunk, 0), kMicrophoneFlag)});
    }
    for (int i = 0; i < kChunks; ++i) {
      const double true_ms = i * 20.0 * (1 + c.drift_ppm / 1e6);
      const double stamp_ms = true_ms + (i == 0 ? 0 : jitter(random));
      std::vector<std::int16_t> samples(kChunk);
      for (std::int64_t f = 0; f < kChunk; ++f) samples[static_cast<std::size_t>(f)] = numbered(i * kChunk + f);
      const auto at = kSystemStart + static_cast<std::uint64_t>(stamp_ms * 1e6);
      arrivals.push_back({100 + true_ms + 20 + c.late_ms, chunk({}, at, std::move(samples), kSystemFlag)});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
    // What the file must hold: every microphone frame kept, and the system audio kept, in order.
    std::int64_t microphone_frames = 0;
    std::vector<std::int16_t> system;
    RunningWriter run(desk, RecordingSource::mixed);
    for (auto& a : arrivals) {
      if (c.paused && a.at_ms >= 4005 && a.at_ms < 6005) continue;
      a.chunk.resumes = c.paused && a.at_ms >= 6005 ? 1 : 0;
      if (a.chunk.source_flag == kMicrophoneFlag) microphone_frames += kChunk;
      else system.insert(system.end(), a.chunk.samples.begin(), a.chunk.samples.end());
      run.send(std::move(a.chunk));
    }
    auto size = run.close();
    ASSERT_TRUE(size) << size.error().text();
    const auto out = samples_of(desk.dir() / "m-1-1.wav");
    EXPECT_EQ(static_cast<std::int64_t>(out.size()), microphone_frames) << "the file is the microphone's time";
    const auto first = std::find_if(out.begin(), out.end(), [](std::int16_t v) { return v != 0; }) - out.begin();
    EXPECT_NEAR(static_cast<double>(first), 4800, 2 + 48 * c.jitter_ms) << "the system audio starts 100 ms in";
    // Silence may stand between the system audio of before and after a pause (each stream resumes at its own
    // time), nowhere else.
    std::int64_t wrong = 0, seams = 0;
    std::size_t frame = 0;
    for (std::size_t i = static_cast<std::size_t>(first); i < out.size() && frame < system.size(); ++i) {
      if (out[i] == 0 && c.paused && seams == 0 && frame > 0 && system[frame - 1] + 1 != system[frame]) {
        while (i + 1 < out.size() && out[i + 1] == 0) ++i;
        ++seams;
        continue;
      }
      wrong += out[i] != system[frame];
      ++frame;
    }
    EXPECT_EQ(frame, system.size()) << "the file ends before the system audio";
    EXPECT_EQ(wrong, 0) << "frames missing, doubled or out of place";
  }
}

// A system device whose clock runs 500 ppm off the microphone's gathers 30 ms in a minute: the mix lets it
// pass its 20 ms tolerance once, then moves the system audio back in step at one point (silence put in for
// a slow clock, frames left out for a fast one), logged, and plays every other frame once and in order.
TEST(MeetingAudioWriterTest, ASystemClockRunningOffIsBroughtBackInStepAtOnePoint) {
  constexpr std::int64_t kChunk = 4800;  // 100 ms at 48 kHz
  constexpr int kChunks = 600;           // a minute
  constexpr std::uint64_t kStart = 7'000'000'000;
  for (const double ppm : {500.0, -500.0}) {
    SCOPED_TRACE(ppm);
    core::log::LogCapture log;
    WriterDesk desk;
    RunningWriter run(desk, RecordingSource::mixed);
    // In the order of arrival: each stream's chunk handed on as it is complete.
    for (int i = 0; i < kChunks + 10; ++i) {
      run.send(chunk({}, kStart + static_cast<std::uint64_t>(i) * 100'000'000, std::vector<std::int16_t>(kChunk, 0),
                     kMicrophoneFlag));
      if (i >= kChunks) continue;
      std::vector<std::int16_t> samples(kChunk);
      for (std::int64_t f = 0; f < kChunk; ++f) samples[static_cast<std::size_t>(f)] = numbered(i * kChunk + f);
      const auto at = kStart + static_cast<std::uint64_t>(i * 100'000'000.0 * (1 + ppm / 1e6));
      run.send(chunk({}, at, std::move(samples), kSystemFlag));
    }
    auto size = run.close();
    ASSERT_TRUE(size) << size.error().text();
    const auto out = samples_of(desk.dir() / "m-1-1.wav");
    // Both start together, give or take what the clock gathered over the first estimate.
    std::size_t i = 0;
    while (i < out.size() && out[i] == 0) ++i;
    ASSERT_LT(i, out.size());
    std::int64_t frame = out[i] - 1;
    EXPECT_LE(i, 48u);
    EXPECT_LE(frame, 48);
    // Walk the file: each frame the next number, but at the points where the mix moved the system audio.
    std::int64_t moves = 0, moved_by = 0;
    while (i < out.size() && frame < kChunks * kChunk) {
      if (out[i] == numbered(frame)) {
        ++i, ++frame;
        continue;
      }
      ++moves;
      if (out[i] == 0) {  // silence put in
        const std::size_t from = i;
        while (i < out.size() && out[i] == 0) ++i;
        moved_by = static_cast<std::int64_t>(i - from);
      } else {  // frames left out
        const std::int64_t resumed = (out[i] - numbered(frame) + 30000) % 30000;
        moved_by = -resumed;
        frame += resumed;
      }
    }
    EXPECT_EQ(frame, kChunks * kChunk) << "the system audio is in the file to its end";
    EXPECT_EQ(moves, 1);
    EXPECT_EQ(moved_by > 0, ppm > 0) << "a slow clock gets silence, a fast one loses frames";
    EXPECT_GE(std::abs(moved_by), 960) << "not before it passed the tolerance";
    EXPECT_LE(std::abs(moved_by), 1440) << "and by what it had gathered, ~20 to 30 ms";
    bool logged = false;
    for (const auto& r : log.records()) logged |= r.message.find("action:realign") != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

TEST(MeetingAudioWriterTest, TheMixAddsBothStreamsSaturatingAndWaitsForALateOneOnlyUpToItsBound) {
  WriterDesk desk;
  RunningWriter run(desk, RecordingSource::mixed);
  const auto part = desk.dir() / "m-1-1.part";
  run.send(chunk({}, 1'000'000'000, {30000, -30000, 5, 0}, kMicrophoneFlag));
  run.send(chunk({}, 1'000'000'000, {10000, -10000, 1, 1}, kSystemFlag));
  // The system stream goes quiet: the microphone waits while it holds less than 2 s, then goes on alone.
  for (int i = 0; i < 99; ++i)
    run.send(chunk({}, 1'000'083'334 + i * 20'000'000ULL, std::vector<std::int16_t>(960, 2), kMicrophoneFlag));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fs::file_size(part), 44u) << "1.98 s held for the late stream";
  for (int i = 99; i < 110; ++i)
    run.send(chunk({}, 1'000'083'334 + i * 20'000'000ULL, std::vector<std::int16_t>(960, 2), kMicrophoneFlag));
  EXPECT_TRUE(eventually([&] { return fs::file_size(part) >= 52u + 2 * 960 * 10; }));
  EXPECT_FALSE(run.flags->stop.load());
  auto size = run.close();
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 52u + 110 * 960 * 2);
  const auto out = samples_of(desk.dir() / "m-1-1.wav");
  EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 5), (std::vector<std::int16_t>{32767, -32768, 6, 1, 2}));
}

TEST(MeetingAudioWriterTest, OpeningRefusesBadIdsAndFormatsAndNeverTouchesAnExistingPart) {
  WriterDesk desk;
  for (const std::string& id : {std::string("m-1-A"), std::string(65, 'a'), std::string()}) {
    auto w = open_meeting_wav(desk.dir(), id, 48000, 1, desk.env);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code(), "meeting_record_id_invalid");
  }
  for (auto [rate, channels] : {std::pair{15999u, 1}, {48001u, 1}, {48000u, 0}, {48000u, 3}}) {
    auto w = open_meeting_wav(desk.dir(), "m-1-1", rate, static_cast<std::uint16_t>(channels), desk.env);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code(), "meeting_audio_config_invalid");
  }
  EXPECT_TRUE(fs::is_empty(desk.dir()));

  std::ofstream(desk.dir() / "m-1-1.part") << "someone else's";
  auto w = open_meeting_wav(desk.dir(), "m-1-1", 48000, 1, desk.env);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), "meeting_file_create_failed");
  std::ifstream in(desk.dir() / "m-1-1.part");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
}

TEST(MeetingAudioWriterTest, TheSizeLimitAcceptsExactlyOneBillionBytes) {
  WriterDesk desk;
  auto w = desk.open();
  auto last_check = desk.clock->now();
  w.data_bytes = 999'999'000;
  EXPECT_TRUE(write_meeting_samples(w, std::vector<std::int16_t>(500, 1), desk.dir(), last_check, desk.env));
  EXPECT_EQ(w.data_bytes, 1'000'000'000u);
  const auto size = fs::file_size(w.part_path);
  auto refused = write_meeting_samples(w, {1}, desk.dir(), last_check, desk.env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "meeting_audio_limit");
  EXPECT_EQ(fs::file_size(w.part_path), size);
  EXPECT_EQ(w.data_bytes, 1'000'000'000u);
}

TEST(MeetingAudioWriterTest, TheDiskIsCheckedEveryFiveSecondsAndExactlyTheMinimumIsEnough) {
  WriterDesk desk;
  auto w = desk.open();
  auto last_check = desk.clock->now();
  desk.free_bytes = 0;
  desk.clock->advance(4999ms);
  EXPECT_TRUE(write_meeting_samples(w, {1, 2}, desk.dir(), last_check, desk.env)) << "not due yet";
  desk.clock->advance(1ms);
  desk.free_bytes = 256'000'000;
  EXPECT_TRUE(write_meeting_samples(w, {1, 2}, desk.dir(), last_check, desk.env));
  desk.clock->advance(5s);
  desk.free_bytes = 255'999'999;
  auto low = write_meeting_samples(w, {1, 2}, desk.dir(), last_check, desk.env);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().code(), "meeting_disk_space_low");
}

TEST(MeetingAudioWriterTest, ARecordingWithoutSamplesIsTheHeaderAlone) {
  WriterDesk desk;
  RunningWriter run(desk, RecordingSource::microphone);
  auto size = run.close();
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 44u);
  const auto wav = desk.dir() / "m-1-1.wav";
  EXPECT_FALSE(fs::exists(desk.dir() / "m-1-1.part"));
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(u32_at(wav, 40), 0u);
  auto header = core::read_wav_header(wav);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->sample_rate, 48000u);
  EXPECT_EQ(header->channels, 1u);
}

TEST(MeetingAudioWriterTest, APauseLeavesAHeaderCoveringWhatWasRecordedBeforeIt) {
  WriterDesk desk;
  RunningWriter run(desk, RecordingSource::microphone);
  const auto part = desk.dir() / "m-1-1.part";
  for (int i = 0; i < 150; ++i) {  // 3 s
    run.send(chunk(desk.clock->now(), 0, std::vector<std::int16_t>(960, 1), kMicrophoneFlag));
    desk.clock->advance(20ms);
  }
  EXPECT_TRUE(eventually([&] { return fs::file_size(part) == 44u + 150 * 960 * 2; }));
  EXPECT_EQ(u32_at(part, 40), 0u) << "not five seconds yet";
  // Paused: nothing arrives, and the header still comes to say what is on disk.
  desk.clock->advance(2s);
  EXPECT_TRUE(eventually([&] { return u32_at(part, 40) == 150u * 960 * 2; }));
  EXPECT_EQ(u32_at(part, 4), 36u + 150 * 960 * 2);
  ASSERT_TRUE(run.close());
}

TEST(MeetingAudioWriterTest, ASyncStalledForThreeSecondsEndsNothing) {
  WriterDesk desk;
  std::atomic<int> syncs{0};
  desk.env.sync_file = [&](const fs::path& path) {
    if (syncs.fetch_add(1) == 0) std::this_thread::sleep_for(3s);  // a busy USB stick
    return sync_file_to_device(path);
  };
  RunningWriter run(desk, RecordingSource::system);
  const auto part = desk.dir() / "m-1-1.part";
  run.send(chunk(desk.clock->now(), 0, std::vector<std::int16_t>(960, 1), kSystemFlag));
  desk.clock->advance(5s);
  run.send(chunk(desk.clock->now(), 0, std::vector<std::int16_t>(960, 1), kSystemFlag));
  EXPECT_TRUE(eventually([&] { return syncs.load() == 1; })) << "the first flush began its sync";
  // A capture sends every 10 ms and never waits: a full channel would end the recording.
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    if (!run.sender->try_send(chunk(desk.clock->now(), 0, std::vector<std::int16_t>(960, 1), kSystemFlag)))
      ++refused;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, 0);
  EXPECT_FALSE(run.flags->stop.load());
  auto size = run.close();
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 44u + 302 * 960 * 2);
}

TEST(MeetingAudioWriterTest, AfterAWriteFailureThePartsHeaderMatchesWhatWasWritten) {
  WriterDesk desk;
  RunningWriter run(desk, RecordingSource::system);
  const auto part = desk.dir() / "m-1-1.part";
  run.send(chunk(desk.clock->now(), 0, std::vector<std::int16_t>(100, 3), kSystemFlag));
  EXPECT_TRUE(eventually([&] { return fs::file_size(part) == 244u; }));
  desk.clock->advance(5s);
  run.send(chunk(desk.clock->now(), 0, std::vector<std::int16_t>(100, 4), kSystemFlag));
  EXPECT_TRUE(eventually([&] { return u32_at(part, 40) == 400u; })) << "flushed after five seconds";
  run.send(chunk(desk.clock->now(), 0, std::vector<std::int16_t>(50, 5), kSystemFlag));
  EXPECT_TRUE(eventually([&] { return fs::file_size(part) == 544u; }));
  desk.free_bytes = 1000;
  desk.clock->advance(5s);
  run.send(chunk(desk.clock->now(), 0, std::vector<std::int16_t>(50, 6), kSystemFlag));
  EXPECT_TRUE(eventually([&] { return run.flags->stop.load(); }));
  auto result = run.close();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "meeting_capture_failed");
  auto header = core::read_wav_header(part);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->data_bytes, 500u);
  EXPECT_EQ(fs::file_size(part), 544u);
  EXPECT_EQ(u32_at(part, 4), 536u);
  EXPECT_FALSE(fs::exists(desk.dir() / "m-1-1.wav"));
}

}  // namespace
}  // namespace tavolet::meeting
