// Transcription audio on real files: WAV recordings written here in the recorder's format (and a few odd
// ones), decoded, mixed, resampled and cut into 60-second segment files in a temporary folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "meeting/transcription_audio.h"
#include "support/temp_dir.h"

namespace tavolet::meeting {
namespace {

namespace fs = std::filesystem;

// Low byte first whatever the machine's own order, as RIFF requires: 16000 (0x3E80) becomes 80 3E
// 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}

// A 16-bit PCM WAV whose frame i, channel c holds sample(i, c).
void write_pcm(const fs::path& path, std::uint16_t channels, std::uint32_t rate, std::uint64_t frames,
               const std::function<std::int16_t(std::uint64_t, int)>& sample) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto data = static_cast<std::uint32_t>(frames * channels * 2);
  std::string head = "RIFF";
  // 36 is the 44-byte header less the 8 bytes of "RIFF" and this field, which the size does not
  // count.
  put32(head, 36 + data);
  head += "WAVEfmt ";
  put32(head, 16);
  put16(head, 1);
  put16(head, channels);
  put32(head, rate);
  put32(head, rate * channels * 2);
  put16(head, static_cast<std::uint16_t>(channels * 2));
  put16(head, 16);
  head += "data";
  put32(head, data);
  out << head;
  std::string block;
  block.reserve(1 << 16);
  for (std::uint64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) put16(block, static_cast<std::uint16_t>(sample(i, c)));
    // Flushes 32 bytes short of the reserved 65,536, so that one more frame of up to 16 channels
    // fits without the string growing.
    if (block.size() >= (1 << 16) - 32) {
      out << block;
      block.clear();
    }
  }
  out << block;
}

std::vector<std::int16_t> read_samples(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> out;
  // Skips the 44-byte header and stops before a lone last byte. Each byte goes through uint8_t,
  // since a negative char would fill the high half with ones when widened.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  return out;
}

struct Cutter {
  test_support::TempDir folder;
  fs::path temp() const { return folder.path() / "transcription-temp"; }

  // Every segment the source yields, as the run writes them: their sample counts and the files kept.
  std::vector<TranscriptionSegment> cut(TranscriptionSource& source, std::string* error = nullptr) {
    std::vector<TranscriptionSegment> segments;
    fs::create_directories(temp());
    while (true) {
      // Fetched before any file is opened, so audio that ends exactly on a full minute leaves no
      // empty segment behind. The sample is then already consumed and has to be handed to
      // write_segment_wav, or it would be lost.
      auto first = next_transcription_sample(source);
      if (!first) {
        if (error) *error = first.error().code();
        return segments;
      }
      // An empty value is the normal end. *error then stays as it was, so a caller that reuses the
      // string clears it first.
      if (!*first) return segments;
      // Taken before the write, which moves next_segment on: the files of one run come out as
      // r1-0, r1-1, r1-2.
      const auto n = std::to_string(source.next_segment);
      auto written = write_segment_wav(**first, source, temp() / ("r1-" + n + ".wav.part"),
                                       temp() / ("r1-" + n + ".wav"));
      if (!written) {
        if (error) *error = written.error().code();
        return segments;
      }
      segments.push_back(*written);
    }
  }
};

TEST(TranscriptionAudio, SixteenKilohertzMonoPassesUnchangedAndCutsIntoFullMinutes) {
  Cutter c;
  const auto wav = c.folder.path() / "r1.wav";
  // 125 seconds are 2,000,000 samples, cut into 960,000 + 960,000 + 80,000. The ramp rises by one
  // a sample, so even a small shift shows.
  write_pcm(wav, 1, 16000, 125 * 16000ULL, [](std::uint64_t i, int) {
    return static_cast<std::int16_t>(static_cast<std::int64_t>(i % 20000) - 10000);
  });
  auto source = open_transcription_source(wav, {}, 0);
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_EQ((*source)->resampler, nullptr);
  const auto segments = c.cut(**source);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].sample_count, 960'000u);
  EXPECT_EQ(segments[1].sample_count, 960'000u);
  EXPECT_EQ(segments[2].sample_count, 80'000u);
  EXPECT_EQ(fs::file_size(segments[0].path), 1'920'044u);
  EXPECT_EQ(segments[2].path.filename(), "r1-2.wav");
  EXPECT_FALSE(fs::exists(c.temp() / "r1-2.wav.part"));
  const auto second = read_samples(segments[1].path);
  for (std::size_t i : {0u, 1u, 12345u, 959'999u}) {
    // Index in segment 1 turned back into one in the source: i = 12345 is sample 972,345, whose
    // remainder 12,345 gives the value 2,345.
    const auto at = 960'000u + i;
    EXPECT_EQ(second[i], static_cast<std::int16_t>(static_cast<std::int64_t>(at % 20000) - 10000)) << i;
  }
  std::ifstream in(segments[2].path, std::ios::binary);
  std::string head(44, '\0');
  in.read(head.data(), 44);
  EXPECT_EQ(head.substr(0, 4), "RIFF");
  EXPECT_EQ(static_cast<std::uint8_t>(head[22]), 1);  // mono
  std::uint32_t data = 0;
  // The data size stands at offset 40: 80,000 samples × 2 bytes = 160,000.
  std::memcpy(&data, head.data() + 40, 4);
  EXPECT_EQ(data, 160'000u);
}

TEST(TranscriptionAudio, OppositeStereoChannelsMixToSilence) {
  Cutter c;
  const auto wav = c.folder.path() / "r1.wav";
  // The mean of 16384 and -16384 is 0; taking one channel alone would leave a constant tone level
  // of 16384 either way.
  write_pcm(wav, 2, 16000, 16000, [](std::uint64_t, int ch) { return ch == 0 ? 16384 : -16384; });
  auto source = open_transcription_source(wav, {}, 0);
  ASSERT_TRUE(source);
  const auto segments = c.cut(**source);
  ASSERT_EQ(segments.size(), 1u);
  for (auto s : read_samples(segments[0].path)) ASSERT_EQ(s, 0);
}

TEST(TranscriptionAudio, FortyEightKilohertzHasNoLeadingDelayAndNoExtraSamples) {
  Cutter c;
  const auto wav = c.folder.path() / "r1.wav";
  // A click on the first frame and silence after it: where the peak lands is the delay the
  // resampler adds.
  write_pcm(wav, 1, 48000, 60 * 48000ULL, [](std::uint64_t i, int) { return i == 0 ? 32767 : 0; });
  auto source = open_transcription_source(wav, {}, 0);
  ASSERT_TRUE(source);
  EXPECT_NE((*source)->resampler, nullptr);
  const auto segments = c.cut(**source);
  ASSERT_EQ(segments.size(), 1u);
  // 2,880,000 frames at 3 to 1 are 960,000 samples. One more would open a second segment; up to
  // 1,000 fewer are accepted.
  EXPECT_LE(segments[0].sample_count, 960'000u);
  EXPECT_GE(segments[0].sample_count, 959'000u);
  const auto samples = read_samples(segments[0].path);
  std::size_t peak = 0;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) > std::abs(samples[peak])) peak = i;
  EXPECT_EQ(peak, 0u);
  // Rules out silence, for which the search above would leave peak at 0 as well. The bound lies
  // far below 32767 because low-pass filtering spreads the click.
  EXPECT_GT(samples[0], 3000);
}

TEST(TranscriptionAudio, AResumedJobSkipsTheStoredMinutesWithoutWritingThem) {
  Cutter c;
  const auto wav = c.folder.path() / "r1.wav";
  // Each sample holds the number of its second, so a value read back tells its place in the
  // recording.
  write_pcm(wav, 1, 16000, 200 * 16000ULL,
            [](std::uint64_t i, int) { return static_cast<std::int16_t>(i / 16000); });
  auto source = open_transcription_source(wav, {}, 3);
  ASSERT_TRUE(source);
  const auto segments = c.cut(**source);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].number, 3u);
  EXPECT_EQ(segments[0].path.filename(), "r1-3.wav");
  // 3,200,000 - 2,880,000 = 320,000 samples, the last 20 seconds.
  EXPECT_EQ(segments[0].sample_count, 200 * 16000u - 2'880'000u);
  EXPECT_EQ(read_samples(segments[0].path)[0], 180);  // second 180 = sample 2,880,000
  EXPECT_FALSE(fs::exists(c.temp() / "r1-0.wav"));
}

TEST(TranscriptionAudio, MoreThanTwoHoursFailsWhileDecoding) {
  Cutter c;
  const auto wav = c.folder.path() / "r1.wav";
  // A low rate keeps two hours small; the limit counts source frames.
  write_pcm(wav, 1, 100, 7201 * 100ULL, [](std::uint64_t, int) { return 0; });
  // Starting at segment 120 skips the first two hours, so the limit is reached without writing a
  // file. Opening still succeeds: 720,100 frames against 720,000 are noticed only while decoding.
  auto source = open_transcription_source(wav, {}, 120);
  ASSERT_TRUE(source);
  std::string error;
  c.cut(**source, &error);
  EXPECT_EQ(error, "meeting_transcription_too_long");

  // Exactly two hours are allowed. All 720,000 frames count as stored, so the run ends with no
  // segment and no error.
  write_pcm(wav, 1, 100, 7200 * 100ULL, [](std::uint64_t, int) { return 0; });
  auto exact = open_transcription_source(wav, {}, 120);
  ASSERT_TRUE(exact);
  error.clear();
  EXPECT_TRUE(c.cut(**exact, &error).empty());
  EXPECT_EQ(error, "");
}

TEST(TranscriptionAudio, OpeningRefusesWhatItCannotDecode) {
  Cutter c;
  const auto dir = c.folder.path();
  write_pcm(dir / "norate.wav", 1, 0, 100, [](std::uint64_t, int) { return 0; });
  std::ofstream(dir / "junk.wav") << std::string(4000, 'x');
  // With no extension to go by, the format has to be recognised from the contents.
  write_pcm(dir / "noext", 1, 16000, 1600, [](std::uint64_t, int) { return 7; });
  write_pcm(dir / "empty.wav", 1, 16000, 0, [](std::uint64_t, int) { return 0; });
  EXPECT_EQ(open_transcription_source(dir / "missing.wav", {}, 0).error().code(),
            "meeting_record_file_missing");
  EXPECT_EQ(open_transcription_source(dir / "norate.wav", {}, 0).error().code(),
            "meeting_transcription_invalid_audio");
  EXPECT_EQ(open_transcription_source(dir / "junk.wav", {}, 0).error().code(),
            "meeting_transcription_invalid_audio");
  auto bare = open_transcription_source(dir / "noext", {}, 0);
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(c.cut(**bare).size(), 1u);
  auto empty = open_transcription_source(dir / "empty.wav", {}, 0);
  ASSERT_TRUE(empty);
  // A header without frames is valid audio: the first read reports the end as an empty value, not
  // as an error.
  auto none = next_transcription_sample(**empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(TranscriptionAudio, ACancelledTokenStopsBeforeTheNextPacket) {
  Cutter c;
  const auto wav = c.folder.path() / "r1.wav";
  write_pcm(wav, 1, 16000, 1600, [](std::uint64_t, int) { return 0; });
  core::CancellationToken token;
  auto source = open_transcription_source(wav, token, 0);
  ASSERT_TRUE(source);
  // Cancelled after the open, so the source must see it through the token it was given. The result
  // is an error, since an empty value would pass for a finished recording.
  token.cancel();
  EXPECT_EQ(next_transcription_sample(**source).error().code(), "meeting_transcription_cancelled");
}

TEST(TranscriptionAudio, SamplesAreClampedAndScaledSymmetrically) {
  // Values are clamped to -1..1 and then multiplied by 32767, so -3.0 gives -32767 and -32768 does
  // not occur.
  EXPECT_EQ(segment_sample_value(1.5F), 32767);
  EXPECT_EQ(segment_sample_value(-1.0F), -32767);
  EXPECT_EQ(segment_sample_value(-3.0F), -32767);
  EXPECT_EQ(segment_sample_value(0.5F), 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(segment_sample_value(-0.5F), -16384);
  EXPECT_EQ(segment_sample_value(0.0F), 0);
  // The id rule takes lower-case letters, digits and dashes; a capital, an empty id and 65
  // characters are refused.
  EXPECT_TRUE(is_valid_segment_record_id("r1-2026"));
  EXPECT_FALSE(is_valid_segment_record_id("R1"));
  EXPECT_FALSE(is_valid_segment_record_id(""));
  EXPECT_FALSE(is_valid_segment_record_id(std::string(65, 'a')));
}

}  // namespace
}  // namespace tavolet::meeting
