// The WAV header: what the writers put in front of their samples, and the strict reader that the
// recordings' recovery trusts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/wav.h"

namespace tavolet::core {
namespace {

TEST(WavHeader, TheWrittenHeaderReadsBackAtEveryRateAndBothChannelCounts) {
  for (const auto& [channels, rate] :
       std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 16000}, {2, 48000}, {1, 44100}, {2, 8000}}) {
    auto header = wav_header(channels, rate, 960000);
    ASSERT_TRUE(header);
    auto read = parse_wav_header(header->data(), header->size());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->channels, channels);
    EXPECT_EQ(read->sample_rate, rate);
    EXPECT_EQ(read->bits_per_sample, 16);
    EXPECT_EQ(read->samples, 960000u);
    EXPECT_EQ(read->data_offset, 44u);
  }
  EXPECT_EQ(wav_header(0, 16000, 1).error().code(), "wav_format_invalid");
  EXPECT_EQ(wav_header(3, 16000, 1).error().code(), "wav_format_invalid");
  EXPECT_EQ(wav_header(1, 0, 1).error().code(), "wav_format_invalid");
  EXPECT_EQ(wav_header(1, 16000, 0x80000000ull).error().code(), "wav_too_large");
}

TEST(WavHeader, TheReaderSkipsOtherChunksAndRefusesMalformedHeaders) {
  auto good = *wav_header(2, 48000, 100);
  // A LIST chunk of odd length (padded) between "fmt " and "data".
  std::vector<std::uint8_t> listed(good.begin(), good.begin() + 36);
  const std::uint8_t list[] = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  listed.insert(listed.end(), std::begin(list), std::end(list));
  listed.insert(listed.end(), good.begin() + 36, good.end());
  auto read = parse_wav_header(listed.data(), listed.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data_offset, 56u);
  EXPECT_EQ(read->samples, 100u);

  auto broken = [&](std::size_t at, std::uint8_t value) {
    auto copy = good;
    copy[at] = value;
    return parse_wav_header(copy.data(), copy.size());
  };
  EXPECT_FALSE(broken(0, 'X'));                     // not RIFF
  EXPECT_FALSE(broken(8, 'X'));                     // not WAVE
  EXPECT_FALSE(broken(20, 3));                      // not PCM
  EXPECT_FALSE(broken(22, 0));                      // no channels
  EXPECT_FALSE(broken(32, 3));                      // block alignment disagrees
  EXPECT_FALSE(broken(34, 12));                     // bits not whole bytes
  EXPECT_FALSE(parse_wav_header(good.data(), 40));  // no data chunk
  EXPECT_EQ(read_wav_header("/nonexistent/a.wav").error().code(), "wav_unreadable");
}

}  // namespace
}  // namespace tavolet::core
