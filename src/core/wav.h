// WAV files of 16-bit PCM: the 44-byte header the writers put in front of their samples (any sample rate,
// one or two channels), and a strict reader of a file's header that yields the channel count, the sample
// rate and the number of samples that the data chunk's length stands for. The meeting recordings, their
// recovery and the dictation spool all use this one module.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace tavolet::core {

inline constexpr std::size_t kWavHeaderBytes = 44;

// The header of a canonical 16-bit PCM file holding `samples` samples (all channels together).
// Fails with "wav_format_invalid" for a channel count other than 1 or 2 or a rate of 0, and with
// "wav_too_large" when the data would not fit the 32-bit lengths of RIFF.
Result<std::array<std::uint8_t, kWavHeaderBytes>> wav_header(std::uint16_t channels,
                                                             std::uint32_t sample_rate,
                                                             std::uint64_t samples);
// The same header written at offset 0 of an open file; "wav_header_write_failed" when the write fails.
Status write_wav_header(int fd, std::uint16_t channels, std::uint32_t sample_rate, std::uint64_t samples);

struct WavHeader {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t data_offset = 0;  // where the samples begin
  std::uint64_t data_bytes = 0;   // the data chunk's length as the header states it
  std::uint64_t samples = 0;      // data_bytes / (bits_per_sample / 8), all channels together
};

// Reads RIFF/WAVE with its "fmt " chunk (PCM or extensible PCM, 8 to 32 bits in whole bytes, a block
// alignment that agrees with channels and bits) followed, possibly after other chunks, by its "data" chunk.
// The data length is taken as stated: a file still being written may hold more or fewer bytes.
// "wav_unreadable" when the file cannot be read, "wav_header_invalid" for any malformed header (zero
// channels or rate included).
Result<WavHeader> read_wav_header(const std::filesystem::path& path);
// The same on the first bytes of a file.
Result<WavHeader> parse_wav_header(const std::uint8_t* bytes, std::size_t size);

}  // namespace tavolet::core
