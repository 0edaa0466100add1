// Meeting recording's capture on a real, isolated PulseAudio daemon: the PulseAudio backend lists the
// virtual microphone and the default sink, a mixed recording hears what is played into the microphone and
// into the system audio, the idle program holds no stream, and a daemon that dies mid-recording stops the
// capture and leaves a readable ".part".
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "core/wav.h"
#include "meeting/meeting_audio_capture.h"
#include "platform/linux/pulse/pulse_audio_input.h"
#include "support/pulse_daemon.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavolet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::pulse::run_to_end;

bool tools_present() {
  for (const char* tool : {TAVOLET_PULSEAUDIO, TAVOLET_PACTL, TAVOLET_PAPLAY})
    if (!fs::exists(tool)) return false;
  return true;
}

// One second of a sine at `hz`, half scale, 16 kHz mono.
fs::path write_tone(const fs::path& path, double hz) {
  const std::uint32_t rate = 16000;
  auto header = core::wav_header(1, rate, rate);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
  for (std::uint32_t i = 0; i < rate; ++i) {
    const auto s = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * hz * i / rate));
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
  return path;
}

int peak_of(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  in.seekg(44);
  int peak = 0;
  std::int16_t s;
  while (in.read(reinterpret_cast<char*>(&s), 2)) peak = std::max(peak, std::abs(int{s}));
  return peak;
}

struct PulseDesk {
  test_support::TempDir folder;
  std::map<std::string, std::string> env;
  std::unique_ptr<test_support::x::ChildProcess> daemon;
  std::unique_ptr<test_support::ScopedEnv> address;
  std::shared_ptr<platform::AudioInput> input = platform::pulse::make_pulse_audio_input();
  fs::path recordings = folder.path() / "recordings";
  int listings = 0;

  PulseDesk() {
    std::string error;
    daemon = test_support::pulse::start_isolated_pulse(folder.path(), {TAVOLET_PULSEAUDIO, TAVOLET_PACTL}, env, error);
    EXPECT_TRUE(daemon) << error;
    address = std::make_unique<test_support::ScopedEnv>("PULSE_SERVER", env["PULSE_SERVER"]);
    fs::create_directories(recordings);
  }
  meeting::CaptureEnvironment capture_env() {
    meeting::CaptureEnvironment e;
    e.input = input.get();
    e.writer.clock = core::system_clock_ptr();
    e.writer.free_disk_bytes = [](const fs::path&) -> core::Result<std::uint64_t> { return 10'000'000'000; };
    return e;
  }
  // The record streams of clients (the virtual microphone's own stream on "mic.monitor" is no client's).
  std::string source_outputs() {
    const auto log = folder.path() / ("outputs-" + std::to_string(++listings) + ".log");
    run_to_end({TAVOLET_PACTL, "list", "short", "source-outputs"}, env, log);
    std::ifstream in(log);
    std::string clients, line;
    while (std::getline(in, line))
      if (line.find("protocol-native") != std::string::npos) clients += line + "\n";
    return clients;
  }
  void play(const fs::path& wav, const std::string& sink) {
    EXPECT_TRUE(run_to_end({TAVOLET_PAPLAY, "--device=" + sink, wav.string()}, env, folder.path() / "play.log"));
  }
};

class MeetingCapturePulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tools_present()) {
      if (std::getenv("CI")) FAIL() << "PulseAudio tools missing";
      GTEST_SKIP() << "PulseAudio tools missing";
    }
  }
};

TEST_F(MeetingCapturePulseTest, TheBackendListsTheVirtualMicrophoneAndTheDefaultSink) {
  PulseDesk desk;
  ASSERT_TRUE(desk.daemon);
  auto inputs = desk.input->input_devices();
  ASSERT_TRUE(inputs) << inputs.error().text();
  std::vector<std::string> ids;
  for (const auto& d : *inputs) ids.push_back(d.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "virtmic"), ids.end());
  for (const auto& id : ids) EXPECT_FALSE(id.ends_with(".monitor")) << id;
  auto def = desk.input->default_input();
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->id, "virtmic");
  auto out = desk.input->default_output();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->id, "test");
  EXPECT_FALSE((*out)->is_input);
  auto loopback = meeting::select_loopback_config(*desk.input, **out);
  ASSERT_TRUE(loopback) << loopback.error().text();
  EXPECT_EQ(loopback->sample_rate, 44100u) << "a null sink runs at the server's default rate";
  auto gone = desk.input->find_device("nothing-here");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(MeetingCapturePulseTest, AMixedRecordingHearsTheMicrophoneAndTheSystemAudio) {
  PulseDesk desk;
  ASSERT_TRUE(desk.daemon);
  const auto low = write_tone(desk.folder.path() / "low.wav", 300);
  auto capture = meeting::start_meeting_audio(desk.capture_env(), meeting::RecordingSource::mixed, std::nullopt,
                                              desk.recordings, "m-1-1");
  ASSERT_TRUE(capture) << capture.error().text();
  const auto part = desk.recordings / "m-1-1.part";
  EXPECT_NE(desk.source_outputs(), "");
  // The monitor's first read comes late; the file grows once the microphone delivers.
  ASSERT_TRUE(test_support::x::poll_until([&] { return fs::file_size(part) > 44 + 8000; }, 10s));
  std::this_thread::sleep_for(1s);
  std::thread mic([&] { desk.play(low, "mic"); });
  desk.play(low, "test");
  mic.join();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT((*capture)->elapsed_ms(), 1500u);
  auto size = meeting::stop_meeting_audio(**capture);
  ASSERT_TRUE(size) << size.error().text();
  const auto wav = desk.recordings / "m-1-1.wav";
  EXPECT_EQ(*size, fs::file_size(wav));
  auto header = core::read_wav_header(wav);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->channels, 2u);
  EXPECT_GT(peak_of(wav), 12000) << "the two tones added together are louder than either";
  EXPECT_TRUE(test_support::x::poll_until([&] { return desk.source_outputs().empty(); }, 5s))
      << "no stream is left once the capture stopped: " << desk.source_outputs();
}

TEST_F(MeetingCapturePulseTest, ADaemonThatDiesStopsTheCaptureAndLeavesAReadablePart) {
  PulseDesk desk;
  ASSERT_TRUE(desk.daemon);
  auto capture = meeting::start_meeting_audio(desk.capture_env(), meeting::RecordingSource::microphone, "virtmic",
                                              desk.recordings, "m-1-2");
  ASSERT_TRUE(capture) << capture.error().text();
  const auto part = desk.recordings / "m-1-2.part";
  ASSERT_TRUE(test_support::x::poll_until([&] { return fs::file_size(part) > 44 + 16000; }, 10s));
  desk.daemon->signal(SIGKILL);
  EXPECT_TRUE(test_support::x::poll_until([&] { return (*capture)->flags->stop.load(); }, 10s));
  auto result = meeting::stop_meeting_audio(**capture);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "meeting_capture_failed");
  auto header = core::read_wav_header(part);
  ASSERT_TRUE(header) << "the last flush made the file readable";
  EXPECT_EQ(header->data_bytes + 44, fs::file_size(part));
}

// `seconds` of seeded noise at 44.1 kHz stereo (both channels alike), the null sinks' own rate: each 20 ms
// window of it is unlike every other, so a window cut out or played twice shifts all that follow.
std::vector<std::int16_t> write_noise(const fs::path& path, double seconds) {
  const std::uint32_t rate = 44100;
  const auto frames = static_cast<std::uint64_t>(rate * seconds);
  std::vector<std::int16_t> mono(frames);
  std::uint32_t state = 12345;
  for (auto& s : mono) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(static_cast<int>(state >> 16) % 16001 - 8000);
  }
  auto header = core::wav_header(2, rate, frames * 2);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
  for (auto s : mono) {
    out.write(reinterpret_cast<const char*>(&s), 2);
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
  return mono;
}

// Half a second of 44.1 kHz stereo: silence with a 10 ms square burst a quarter second in.
void write_click(const fs::path& path) {
  const std::uint32_t rate = 44100;
  const std::uint64_t frames = rate / 2;
  auto header = core::wav_header(2, rate, frames * 2);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
  for (std::uint64_t i = 0; i < frames; ++i) {
    const std::int16_t s = i >= rate / 4 && i < rate / 4 + rate / 100 ? (i % 20 < 10 ? 12000 : -12000) : 0;
    out.write(reinterpret_cast<const char*>(&s), 2);
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
}

std::vector<std::int16_t> left_channel(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  in.seekg(44);
  std::vector<std::int16_t> out;
  std::int16_t frame[2];
  while (in.read(reinterpret_cast<char*>(frame), 4)) out.push_back(frame[0]);
  return out;
}

TEST_F(MeetingCapturePulseTest, AMixedRecordingHasNoGapsOrDoublesInTheSystemAudioAndAlignsBothStreams) {
  PulseDesk desk;
  ASSERT_TRUE(desk.daemon);
  const auto noise_wav = desk.folder.path() / "noise.wav";
  const auto noise = write_noise(noise_wav, 4);
  const auto click_wav = desk.folder.path() / "click.wav";
  write_click(click_wav);
  // One sink that plays into both: the click reaches the microphone and the system audio at one moment, as
  // long as neither sink has gained a stream of its own since (which moves one behind the other), so the
  // click comes first.
  ASSERT_TRUE(run_to_end({TAVOLET_PACTL, "load-module", "module-combine-sink", "sink_name=both", "slaves=mic,test"},
                         desk.env, desk.folder.path() / "combine.log"));
  auto capture = meeting::start_meeting_audio(desk.capture_env(), meeting::RecordingSource::mixed, std::nullopt,
                                              desk.recordings, "m-1-3");
  ASSERT_TRUE(capture) << capture.error().text();
  const auto part = desk.recordings / "m-1-3.part";
  // Two seconds in, the mix has placed the system audio.
  ASSERT_TRUE(test_support::x::poll_until([&] { return fs::file_size(part) > 44 + 44100 * 4 * 2; }, 10s));
  desk.play(click_wav, "both");
  desk.play(noise_wav, "test");  // the system audio only; the microphone is silent
  std::this_thread::sleep_for(300ms);
  auto size = meeting::stop_meeting_audio(**capture);
  ASSERT_TRUE(size) << size.error().text();
  const auto recorded = left_channel(desk.recordings / "m-1-3.wav");

  // Where a window half a second into the noise lies, then every 20 ms window of it, each right after the
  // one before. The first 160 ms are left out: a sink that gains a stream rewinds, and its monitor has handed
  // on the silence it replaced, up to a fragment of it.
  constexpr std::size_t kAnchor = 22050;
  std::ptrdiff_t offset = -1;
  for (std::size_t at = 0; at + 64 < recorded.size() && offset < 0; ++at) {
    bool same = true;
    for (std::size_t k = 0; k < 64 && same; ++k) same = std::abs(recorded[at + k] - noise[kAnchor + k]) <= 4;
    if (same) offset = static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(kAnchor);
  }
  ASSERT_GE(offset, 0) << "the noise is in the recording";
  constexpr std::size_t kWindow = 882;  // 20 ms
  std::size_t windows = 0, misplaced = 0;
  for (std::size_t w = 8; (w + 1) * kWindow <= noise.size(); ++w, ++windows) {
    int worst = 0;
    for (std::size_t i = w * kWindow; i < (w + 1) * kWindow; ++i) {
      const std::size_t at = static_cast<std::size_t>(offset) + i;
      const int got = at < recorded.size() ? recorded[at] : 0;
      worst = std::max(worst, std::abs(got - noise[i]));
    }
    if (worst > 4) {
      if (misplaced == 0) {
        std::string seen;
        for (std::size_t i = 0; i < 8; ++i)
          seen += std::to_string(recorded[static_cast<std::size_t>(offset) + w * kWindow + i]) + "/" +
                  std::to_string(noise[w * kWindow + i]) + " ";
        ADD_FAILURE() << "window " << w << " (at " << w * 20 << " ms) is off by up to " << worst << ": " << seen;
      }
      ++misplaced;
    }
  }
  EXPECT_EQ(misplaced, 0u) << "of " << windows << " windows";

  // The click, once through each stream, before the noise: the two land within 20 ms of each other.
  std::vector<std::size_t> loud;
  for (std::size_t i = 0; i < static_cast<std::size_t>(offset); ++i)
    if (std::abs(recorded[i]) > 6000) loud.push_back(i);
  ASSERT_FALSE(loud.empty()) << "the click is in the recording";
  EXPECT_LT(static_cast<double>(loud.back() - loud.front()) / 44.1, 10.0 + 20.0)
      << "ms from the first loud sample to the last, the click lasting 10 ms";
}

}  // namespace
}  // namespace tavolet
