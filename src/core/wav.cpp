/*
 * Builds, writes and parses the header of PCM WAV files, moving numbers byte by byte in
 * little-endian order so that the host's own order does not matter. Writing goes through
 * wav_header, which checks the limits before a byte reaches the file. Reading loads at most the
 * first 64 KiB and walks the chunks from offset 12 until "data"; the format chunk has to come
 * first, because the sample count is computed from its sample width.
 */
#include "core/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavolet::core {
namespace {

// Low byte first: 0x1234 is stored as 0x34, 0x12.
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Chunks before "data" are small (fmt, LIST, fact); a header that needs more is not one we read.
constexpr std::size_t kMaxHeaderRead = 64 * 1024;

}  // namespace

Result<std::array<std::uint8_t, kWavHeaderBytes>> wav_header(std::uint16_t channels,
                                                             std::uint32_t sample_rate,
                                                             std::uint64_t samples) {
  if ((channels != 1 && channels != 2) || sample_rate == 0) return fail("wav_format_invalid");
  // This bound comes before the doubling, so that a huge count cannot wrap around in 64 bits and
  // pass the next check.
  if (samples > 0x7FFFFFFFull) return fail("wav_too_large");
  const std::uint64_t data = samples * 2;
  // The RIFF length counts everything after its own field: 44 header bytes less the first 8, plus
  // the data. The largest count that passes is 2147483629 samples, or 4294967258 data bytes.
  if (data + 36 > 0xFFFFFFFFull) return fail("wav_too_large");
  // Widened first, since the product can exceed 32 bits for a high rate.
  const std::uint64_t byte_rate = std::uint64_t{sample_rate} * channels * 2;
  if (byte_rate > 0xFFFFFFFFull) return fail("wav_format_invalid");
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, static_cast<std::uint32_t>(data + 36));
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, kFormatPcm);
  put_u16(h.data() + 22, channels);
  put_u32(h.data() + 24, sample_rate);
  put_u32(h.data() + 28, static_cast<std::uint32_t>(byte_rate));
  put_u16(h.data() + 32, static_cast<std::uint16_t>(channels * 2));
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, static_cast<std::uint32_t>(data));
  return h;
}

Status write_wav_header(int fd, std::uint16_t channels, std::uint32_t sample_rate, std::uint64_t samples) {
  const auto header = TRY(wav_header(channels, sample_rate, samples));
  std::size_t done = 0;
  while (done < header.size()) {
    // pwrite leaves the descriptor's file position alone, so a writer that is appending samples
    // can carry on where it was.
    const auto n = ::pwrite(fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("wav_header_write_failed", n < 0 ? std::strerror(errno) : "short write");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<WavHeader> parse_wav_header(const std::uint8_t* bytes, std::size_t size) {
  if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
    return fail("wav_header_invalid");
  WavHeader header;
  bool have_format = false;
  std::size_t at = 12;
  // A chunk header takes 8 bytes, a four-letter name and a length; fewer remaining bytes end the
  // walk.
  while (at + 8 <= size) {
    const std::uint8_t* chunk = bytes + at;
    const std::uint32_t length = get_u32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // A second format chunk is refused, and the whole chunk must lie within the buffer before
      // its fields are read.
      if (have_format || length < 16 || at + 8 + length > size) return fail("wav_header_invalid");
      const std::uint8_t* f = chunk + 8;
      std::uint16_t format = get_u16(f);
      header.channels = get_u16(f + 2);
      header.sample_rate = get_u32(f + 4);
      const std::uint32_t byte_rate = get_u32(f + 8);
      const std::uint16_t block_align = get_u16(f + 12);
      header.bits_per_sample = get_u16(f + 14);
      if (format == kFormatExtensible) {
        // The sub-format's first two bytes carry the real format tag.
        if (length < 40) return fail("wav_header_invalid");
        format = get_u16(f + 24);
      }
      if (format != kFormatPcm || header.channels == 0 || header.sample_rate == 0 ||
          header.bits_per_sample == 0 || header.bits_per_sample % 8 != 0 || header.bits_per_sample > 32)
        return fail("wav_header_invalid");
      // One frame holds one sample for each channel. Two channels of 16 bits give 4 bytes, and at
      // 44100 Hz the byte rate must be 176400.
      const std::uint32_t frame = std::uint32_t{header.channels} * (header.bits_per_sample / 8);
      if (block_align != frame || byte_rate != std::uint64_t{frame} * header.sample_rate)
        return fail("wav_header_invalid");
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return fail("wav_header_invalid");
      header.data_offset = at + 8;
      // The length is not compared with size, because the buffer usually ends long before the
      // samples do.
      header.data_bytes = length;
      header.samples = length / (header.bits_per_sample / 8);
      return header;
    }
    // Chunks are padded to an even length.
    at += 8 + std::size_t{length} + (length & 1u);
  }
  // The bytes ran out before a "data" chunk was met.
  return fail("wav_header_invalid");
}

Result<WavHeader> read_wav_header(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("wav_unreadable", std::strerror(errno));
  std::vector<std::uint8_t> bytes(kMaxHeaderRead);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail("wav_unreadable", std::strerror(error));
    }
    // End of file: a file shorter than the buffer is parsed from the bytes it has.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return parse_wav_header(bytes.data(), got);
}

}  // namespace tavolet::core
