// The meeting audio writer: the ".part" file and its header, the size and disk guards, flushing, the
// mixing of system audio into the microphone's chunks by capture time, and how the writer thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/clock.h"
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

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(MeetingAudioWriterTest, MixingSaturatesAndAlignsByCaptureTime) {
  MeetingAudioChunk mic = chunk({}, 1'000'000'000, {30000, -30000, 5, 0}, kMicrophoneFlag);
  mix_into(mic, chunk({}, 1'000'000'000, {10000, -10000}, kSystemFlag), 1, 48000);
  EXPECT_EQ(mic.samples, (std::vector<std::int16_t>{32767, -32768, 5, 0}));

  // 5 ms early at 48 kHz is 240 frames early; one nanosecond late still lands on frame 0.
  EXPECT_EQ(mix_offset_frames(1'000'000'000, 995'000'000, 48000), -240);
  EXPECT_EQ(mix_offset_frames(1'000'000'000, 1'000'000'001, 48000), 0);
  std::vector<std::int16_t> system(243, 0);
  system[240] = 7;
  system[242] = 9;
  MeetingAudioChunk quiet = chunk({}, 1'000'000'000, {1, 1, 1, 1}, kMicrophoneFlag);
  mix_into(quiet, chunk({}, 995'000'000, system, kSystemFlag), 1, 48000);
  EXPECT_EQ(quiet.samples, (std::vector<std::int16_t>{8, 1, 10, 1}));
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

TEST(MeetingAudioWriterTest, ALoneMicrophoneChunkWaitsItsHoldAndIsWrittenAtOnceOnClose) {
  WriterDesk desk;
  {
    RunningWriter run(desk, RecordingSource::mixed);
    const auto part = desk.dir() / "m-1-1.part";
    run.send(chunk(desk.clock->now(), 5'000'000'000, {1, 2, 3}, kMicrophoneFlag));
    std::this_thread::sleep_for(60ms);
    desk.clock->advance(99ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fs::file_size(part), 44u) << "held for 100 ms";
    // Due now; the next end of a 20 ms receive writes it.
    desk.clock->advance(1ms);
    std::this_thread::sleep_for(20ms);
    desk.clock->advance(20ms);
    EXPECT_TRUE(eventually([&] { return fs::file_size(part) == 50u; }));
    EXPECT_EQ(samples_of(part), (std::vector<std::int16_t>{1, 2, 3}));
    run.send(chunk(desk.clock->now(), 6'000'000'000, {4, 5}, kMicrophoneFlag));
    auto size = run.close();
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, 54u);
    EXPECT_EQ(samples_of(desk.dir() / "m-1-1.wav"), (std::vector<std::int16_t>{1, 2, 3, 4, 5}));
  }
}

TEST(MeetingAudioWriterTest, OverfullQueuesOfTheMixingStopTheWriter) {
  struct Case {
    std::uint8_t flag;
    int chunks;
  };
  for (auto c : {Case{kSystemFlag, 129}, Case{kMicrophoneFlag, 33}}) {
    SCOPED_TRACE(c.chunks);
    WriterDesk desk;
    RunningWriter run(desk, RecordingSource::mixed);
    for (int i = 0; i < c.chunks - 1; ++i) run.send(chunk(desk.clock->now(), 1000u * i, {1, 1}, c.flag));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(run.flags->stop.load()) << "one chunk short of the limit";
    run.send(chunk(desk.clock->now(), 1'000'000'000, {1, 1}, c.flag));
    EXPECT_TRUE(eventually([&] { return run.flags->stop.load(); }));
    auto result = run.close();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "meeting_capture_failed");
    EXPECT_FALSE(run.flags->overflow.load());
    EXPECT_TRUE(fs::exists(desk.dir() / "m-1-1.part"));
  }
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
