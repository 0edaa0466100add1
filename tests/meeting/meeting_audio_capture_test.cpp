// The audio capture of meeting recordings on the scripted audio input: the sample conversions of the data
// handler, what it counts and drops, the choice of devices and formats, and the failures of a start.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "core/clock.h"
#include "core/eventually.h"
#include "core/wav.h"
#include "meeting/meeting_audio_capture.h"
#include "platform/fake/fake_audio_input.h"
#include "support/temp_dir.h"

namespace tavolet::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::AudioConfig;
using platform::AudioConfigRange;
using platform::AudioSampleFormat;
using platform::fake::FakeAudioDevice;
using platform::fake::FakeAudioInput;

TEST(MeetingAudioSamplesTest, ConversionsToSixteenBits) {
  // Floats are clipped to the range from -1 to 1, multiplied by 32767 and cut towards zero:
  // 0.99999 gives 32766.67 and so 32766. The lowest result is therefore -32767, not -32768, and
  // NaN becomes silence.
  const std::vector<float> floats{1.5f, 1.0f, 0.99999f, -1.0f, -1.5f, std::nanf("")};
  EXPECT_EQ(convert_meeting_samples(floats.data(), floats.size(), 1, 1),
            (std::vector<std::int16_t>{32767, 32767, 32766, -32767, -32767, 0}));
  // Unsigned samples have their middle at 32768, which is subtracted, so both ends of the 16-bit
  // range are reached.
  const std::vector<std::uint16_t> unsigned16{0, 32768, 65535};
  EXPECT_EQ(convert_meeting_samples(unsigned16.data(), unsigned16.size(), 1, 1),
            (std::vector<std::int16_t>{-32768, 0, 32767}));
}

TEST(MeetingAudioSamplesTest, ChannelMappingAndPartialFrames) {
  // Two channels are averaged and cut towards zero: -3 and -4 give -3.5 and so -3. The last pair
  // adds up to 65534, so the sum needs more than 16 bits.
  const std::vector<std::int16_t> stereo{1, 0, -1, 0, -3, -4, 32767, 32767};
  EXPECT_EQ(convert_meeting_samples(stereo.data(), stereo.size(), 2, 1),
            (std::vector<std::int16_t>{0, 0, -3, 32767}));
  const std::vector<std::int16_t> mono{5, -6};
  EXPECT_EQ(convert_meeting_samples(mono.data(), mono.size(), 1, 2), (std::vector<std::int16_t>{5, 5, -6, -6}));
  // Three samples in two channels are one frame and a half. The half is dropped, and a lone sample
  // gives nothing at all.
  const std::vector<std::int16_t> three{1, 2, 3};
  EXPECT_EQ(convert_meeting_samples(three.data(), 3, 2, 2), (std::vector<std::int16_t>{1, 2}));
  EXPECT_TRUE(convert_meeting_samples(three.data(), 1, 2, 2).empty());
}

// With no ranges given, the device offers nothing beyond its default format.
FakeAudioDevice microphone(std::string id, AudioConfig def, std::vector<AudioConfigRange> ranges = {}) {
  return FakeAudioDevice{{id, id + " name", true}, def, ranges, false, false};
}

// A machine with one microphone and one pair of speakers, both at 48 kHz, whose clock and free
// disk space the test sets. The environment points back into this object, so it must stay in place
// and outlive its captures.
struct CaptureDesk {
  test_support::TempDir folder;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  FakeAudioInput input;
  // Atomic because the writer asks for the free space while the test may be changing it.
  std::atomic<std::uint64_t> free_bytes{10'000'000'000};
  // Runs inside the disk query, so a test can hold the writer there. It is assigned before the
  // start, as nothing guards it afterwards.
  std::function<void()> on_disk_query;
  CaptureEnvironment env;

  CaptureDesk() {
    input.add(microphone("mic", {1, 48000, AudioSampleFormat::i16}));
    input.add(FakeAudioDevice{{"speakers", "Speakers", false}, AudioConfig{2, 48000, AudioSampleFormat::f32}, {}, false,
                              false});
    input.default_input_id = "mic";
    input.default_output_id = "speakers";
    env.input = &input;
    env.writer.clock = clock;
    env.writer.free_disk_bytes = [this](const fs::path&) -> core::Result<std::uint64_t> {
      if (on_disk_query) on_disk_query();
      return free_bytes.load();
    };
  }
  core::Result<std::shared_ptr<MeetingCaptureRun>> start(RecordingSource source,
                                                         std::optional<std::string> device = std::nullopt) {
    return start_meeting_audio(env, source, device, folder.path(), "m-1-1");
  }
  // Folds a start into one string for comparison. A run that did start is let go on return,
  // without stop_meeting_audio.
  std::string code(RecordingSource source, std::optional<std::string> device = std::nullopt) {
    auto started = start(source, device);
    return started ? "started" : started.error().code();
  }
};

using core::testing::eventually;

TEST(MeetingAudioCaptureTest, PausedBuffersCountNothingAndMixedCountsTheMicrophoneOnly) {
  CaptureDesk desk;
  auto capture = desk.start(RecordingSource::mixed);
  ASSERT_TRUE(capture) << capture.error().text();
  auto& run = **capture;
  ASSERT_EQ(desk.input.streams().size(), 2u);
  EXPECT_EQ(desk.input.streams()[0]->device_id, "speakers") << "the system audio first";
  // 960 floats in stereo are 480 frames of system audio. They leave the counter at 0: in a mixed
  // recording both streams cover the same time, and counting both would double the length.
  EXPECT_TRUE(desk.input.feed(0, std::vector<float>(960, 0.5f), 1'000'000'000));
  EXPECT_EQ(run.flags->frames.load(), 0u);
  // 480 mono frames at 48000 Hz are the 10 ms expected below.
  EXPECT_TRUE(desk.input.feed(1, std::vector<std::int16_t>(480, 7), 1'000'000'000));
  EXPECT_EQ(run.flags->frames.load(), 480u);
  EXPECT_EQ(run.elapsed_ms(), 10u);
  // A paused buffer is still accepted from the device but adds no frames, so the count goes on
  // from 480 after the pause, not from 960.
  run.flags->paused = true;
  EXPECT_TRUE(desk.input.feed(1, std::vector<std::int16_t>(480, 7), 1'010'000'000));
  EXPECT_EQ(run.flags->frames.load(), 480u);
  run.flags->paused = false;
  EXPECT_TRUE(desk.input.feed(1, std::vector<std::int16_t>(480, 7), 1'020'000'000));
  EXPECT_EQ(run.flags->frames.load(), 960u);
  auto size = stop_meeting_audio(run);
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(desk.input.open_streams(), 0u);
  // A stereo loopback makes a stereo file; the mono microphone goes to both channels.
  auto header = core::read_wav_header(desk.folder.path() / "m-1-1.wav");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->channels, 2u);
  // The header counts samples over both channels: the 960 counted frames make 1920, and the paused
  // buffer has no part in them.
  EXPECT_EQ(header->samples, 960u * 2);
}

TEST(MeetingAudioCaptureTest, AFullChannelStopsTheCaptureAndLaterBuffersAreDropped) {
  CaptureDesk desk;
  std::latch writer_held(1), release(1);
  std::atomic<bool> hold{false};
  desk.on_disk_query = [&] {
    // The exchange lets only one disk query block. Later ones, such as those while the capture is
    // being stopped, pass straight through.
    if (hold.exchange(false)) {
      writer_held.count_down();
      release.wait();
    }
  };
  auto capture = desk.start(RecordingSource::microphone);
  ASSERT_TRUE(capture) << capture.error().text();
  auto& run = **capture;
  // Once the writer is running, its next disk check keeps it away from the channel while 64 chunks fill it.
  ASSERT_TRUE(desk.input.feed(0, std::vector<std::int16_t>(10, 1), 0));
  // 64 bytes are the 44 of the header and ten 16-bit samples. Once they are on disk, the writer
  // has taken the first chunk and the channel is empty.
  ASSERT_TRUE(eventually([&] { return fs::file_size(desk.folder.path() / "m-1-1.part") == 64u; }));
  // The flag is set before the clock moves, so the disk check that the five seconds make due is
  // the one that blocks.
  hold = true;
  desk.clock->advance(5s);
  ASSERT_TRUE(desk.input.feed(0, std::vector<std::int16_t>(10, 1), 0));
  // From here the writer holds the second chunk outside the channel, which leaves all 64 places
  // free for the loop.
  writer_held.wait();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(desk.input.feed(0, std::vector<std::int16_t>(10, 1), 0));
  EXPECT_FALSE(run.flags->stop.load());
  // 66 buffers of ten frames have been taken: the first one, the one the writer holds and the 64
  // waiting.
  EXPECT_EQ(run.flags->frames.load(), 660u);
  // This buffer finds no place. It sets overflow and stop, and its frames are not counted, so the
  // count still matches what the writer will receive.
  desk.input.feed(0, std::vector<std::int16_t>(10, 1), 0);
  EXPECT_TRUE(run.flags->overflow.load());
  EXPECT_TRUE(run.flags->stop.load());
  desk.input.feed(0, std::vector<std::int16_t>(10, 1), 0);
  EXPECT_EQ(run.flags->frames.load(), 660u);
  // The writer has to be let go before the stop, which needs its result and would otherwise wait
  // for it without end.
  release.count_down();
  auto result = stop_meeting_audio(run);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "meeting_capture_failed");
  // The failure is reported, but the audio written so far stays under its part name, where it can
  // still be recovered.
  EXPECT_TRUE(fs::exists(desk.folder.path() / "m-1-1.part"));
}

TEST(MeetingAudioCaptureTest, AStreamErrorStopsTheCaptureAndAnXrunDoesNot) {
  CaptureDesk desk;
  auto capture = desk.start(RecordingSource::system);
  ASSERT_TRUE(capture) << capture.error().text();
  // An overrun loses some audio but the stream goes on, so the recording continues. Another stream
  // error raises the stop flag, and the failure comes out when the capture is stopped.
  desk.input.fail(0, platform::AudioStreamErrorKind::xrun, "overrun");
  EXPECT_FALSE((*capture)->flags->stop.load());
  desk.input.fail(0, platform::AudioStreamErrorKind::other, "device unplugged");
  EXPECT_TRUE((*capture)->flags->stop.load());
  auto result = stop_meeting_audio(**capture);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "meeting_capture_failed");
}

TEST(MeetingAudioCaptureTest, FreeSpaceAtTheStart) {
  CaptureDesk desk;
  // The limit is inclusive: 1.25 billion bytes are enough and one byte less is not. The check
  // comes before the file is made, so a refusal leaves the folder empty.
  desk.free_bytes = 1'249'999'999;
  EXPECT_EQ(desk.code(RecordingSource::microphone), "meeting_disk_space_low");
  EXPECT_TRUE(fs::is_empty(desk.folder.path()));
  desk.free_bytes = 1'250'000'000;
  EXPECT_EQ(desk.code(RecordingSource::microphone), "started");
}

TEST(MeetingAudioCaptureTest, TheFormatChosenForTheMicrophone) {
  const auto f32 = AudioSampleFormat::f32;
  // A range is written as channels, lowest rate, highest rate and sample format.
  struct Case {
    const char* name;
    RecordingSource source;
    AudioConfig def;
    std::vector<AudioConfigRange> ranges;
    std::string expected;  // "rate/channels" of the microphone stream, or the code
  };
  // A microphone alone keeps a 44.1 kHz default, while defaults of 8 and 96 kHz give way to 48 kHz
  // where a range allows it. A mixed recording needs the 48 kHz of the speakers, so the same 44.1
  // kHz default is replaced, or refused with its own code when the device has no other rate.
  const Case cases[] = {
      {"44.1 kHz stereo default", RecordingSource::microphone, {2, 44100, f32}, {}, "44100/2"},
      {"96 kHz default, 8-192 kHz", RecordingSource::microphone, {1, 96000, f32}, {{1, 8000, 192000, f32}}, "48000/1"},
      {"8 kHz default, 8-48 kHz", RecordingSource::microphone, {1, 8000, f32}, {{1, 8000, 48000, f32}}, "48000/1"},
      {"only 8-11.025 kHz", RecordingSource::microphone, {1, 8000, f32}, {{1, 8000, 11025, f32}},
       "meeting_config_unsupported"},
      {"four channels only", RecordingSource::microphone, {4, 48000, f32}, {{4, 8000, 48000, f32}},
       "meeting_config_unsupported"},
      {"mixed: 44.1 kHz default, 8-48 kHz", RecordingSource::mixed, {1, 44100, f32}, {{1, 8000, 48000, f32}},
       "48000/1"},
      {"mixed: 44.1 kHz only", RecordingSource::mixed, {1, 44100, f32}, {{1, 44100, 44100, f32}},
       "meeting_mix_config_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureDesk desk;
    // The microphone was added first, so it is device 0. The speakers stay as they are, which
    // fixes the rate for the mixed cases.
    desk.input.devices[0] = microphone("mic", c.def, c.ranges);
    auto capture = desk.start(c.source);
    if (!capture) {
      EXPECT_EQ(capture.error().code(), c.expected);
      continue;
    }
    const auto streams = desk.input.streams();
    // The system audio is opened first, so the last stream is the microphone's whether the
    // recording is mixed or not.
    const auto& config = streams.back()->config;
    EXPECT_EQ(std::to_string(config.sample_rate) + "/" + std::to_string(config.channels), c.expected);
    (void)stop_meeting_audio(**capture);
  }
}

TEST(MeetingAudioCaptureTest, DevicesAndTheFailuresOfAStart) {
  CaptureDesk desk;
  // The speakers exist but are no input, so they count as disconnected, just like an id nobody
  // has. An id of the wrong form gets a different code.
  EXPECT_EQ(desk.code(RecordingSource::microphone, "speakers"), "meeting_device_disconnected");
  EXPECT_EQ(desk.code(RecordingSource::microphone, "gone"), "meeting_device_disconnected");
  EXPECT_EQ(desk.code(RecordingSource::microphone, "not an id"), "meeting_device_id_invalid");
  // Without a default microphone a mixed recording cannot start, but one of the system audio alone
  // does not ask for it.
  desk.input.default_input_id.reset();
  EXPECT_EQ(desk.code(RecordingSource::mixed), "meeting_device_missing");
  EXPECT_EQ(desk.code(RecordingSource::system), "started");
  desk.input.default_output_id.reset();
  EXPECT_EQ(desk.code(RecordingSource::system), "meeting_output_device_missing");

  CaptureDesk playing;
  playing.input.devices[0].play_fails = true;
  EXPECT_EQ(playing.code(RecordingSource::microphone), "meeting_stream_start_failed");
  EXPECT_TRUE(fs::is_empty(playing.folder.path())) << "a stream that never started leaves no file";
  EXPECT_EQ(playing.input.open_streams(), 0u);

  CaptureDesk building;
  // Device 1 is the speakers. When one of the two streams of a mixed recording cannot be built,
  // none may stay open.
  building.input.devices[1].build_fails = true;
  EXPECT_EQ(building.code(RecordingSource::mixed), "meeting_stream_build_failed");
  EXPECT_EQ(building.input.open_streams(), 0u);

  CaptureDesk formats;
  // A default format with an unusable sample type and no default format at all are told apart, and
  // a missing one has separate codes for microphone and speakers.
  formats.input.devices[0].default_config = AudioConfig{1, 48000, AudioSampleFormat::other};
  EXPECT_EQ(formats.code(RecordingSource::microphone), "meeting_config_unsupported");
  formats.input.devices[0].default_config.reset();
  EXPECT_EQ(formats.code(RecordingSource::microphone), "meeting_default_config_unavailable");
  formats.input.devices[1].default_config.reset();
  EXPECT_EQ(formats.code(RecordingSource::system), "meeting_output_config_unavailable");
}

}  // namespace
}  // namespace tavolet::meeting
