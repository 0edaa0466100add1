/*
 * Turns samples into WAV bytes and back, and makes test audio as noise or by running espeak-ng in
 * a child process. In speak() the child writes a file, parse_wav reads it and resample brings it
 * to 16000 Hz. WAV numbers are little-endian, and the byte helpers shift explicitly, so the host's
 * byte order does not matter. The reading helpers check no bounds; parse_wav does that before
 * calling them.
 */
#include "support/speech_audio.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>

namespace tavolet::test_support {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Works down from the highest byte: 80 3E 00 00 gives 0x3E80, or 16000. The unsigned char cast
  // keeps bytes from 0x80 up from sign-extending.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint16_t get_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

std::string wav_bytes(const PcmAudio& audio) {
  const auto data_bytes = static_cast<std::uint32_t>(audio.samples.size() * 2);
  std::string out = "RIFF";
  // Counts everything after this field: 36 more header bytes plus the data. Ten samples make 20
  // data bytes, so 56 is written.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, audio.sample_rate);
  put_u32(out, audio.sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  for (const auto sample : audio.samples) put_u16(out, static_cast<std::uint16_t>(sample));
  return out;
}

std::optional<PcmAudio> parse_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return std::nullopt;
  std::optional<PcmAudio> audio;
  bool format_ok = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const auto id = bytes.substr(at, 4);
    std::size_t size = get_u32(bytes, at + 4);
    const std::size_t body = at + 8;
    // espeak-ng writes its data size as 0x7ffff000 when it streams: the rest of the file is the data.
    if (id == "data") size = std::min(size, bytes.size() - body);
    // The data size was clamped above, so this rejects other chunks that claim more bytes than the
    // file has.
    if (body + size > bytes.size()) return std::nullopt;
    if (id == "fmt ") {
      // Offsets in the body: format tag 0, channels 2, sample rate 4, bits per sample 14. Longer
      // "fmt " chunks pass, their extra bytes ignored.
      if (size < 16 || get_u16(bytes, body) != 1 || get_u16(bytes, body + 2) != 1 ||
          get_u16(bytes, body + 14) != 16)
        return std::nullopt;
      audio = PcmAudio{get_u32(bytes, body + 4), {}};
      format_ok = true;
    } else if (id == "data") {
      if (!format_ok) return std::nullopt;
      // An odd last byte is dropped: a size of 5 yields two samples.
      for (std::size_t i = 0; i + 1 < size; i += 2)
        audio->samples.push_back(static_cast<std::int16_t>(get_u16(bytes, body + i)));
      return audio;
    }
    // RIFF pads odd chunks with a byte the size leaves out: a 5-byte body at 20 puts the next
    // header at 26.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// Each output sample n lies at input position n / ratio and is a weighted sum of up to 65 input
// samples around it. From 32000 to 16000 Hz the ratio is 0.5, so output 10 is centred on input 20
// and the cutoff is 0.475.
PcmAudio resample(const PcmAudio& audio, std::uint32_t rate) {
  if (audio.sample_rate == rate) return audio;
  const double ratio = static_cast<double>(rate) / audio.sample_rate;
  // Low-pass at the lower Nyquist frequency, a little below it so that the band edge does not alias.
  const double cutoff = 0.95 * std::min(1.0, ratio);
  constexpr int kHalfWidth = 32;
  PcmAudio out{rate, {}};
  const auto count = static_cast<std::size_t>(std::floor(audio.samples.size() * ratio));
  out.samples.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    const double centre = n / ratio;
    const auto first = static_cast<long>(std::floor(centre)) - kHalfWidth;
    double sum = 0;
    for (long k = first; k <= first + 2 * kHalfWidth; ++k) {
      // Positions beyond either end count as silence.
      if (k < 0 || k >= static_cast<long>(audio.samples.size())) continue;
      const double x = k - centre;
      const double sinc =
          x == 0 ? 1.0 : std::sin(std::numbers::pi * cutoff * x) / (std::numbers::pi * cutoff * x);
      // The window would reach zero at distance 33, just past the furthest sample used, so the
      // sinc fades out instead of being cut off.
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (kHalfWidth + 1));
      sum += audio.samples[static_cast<std::size_t>(k)] * cutoff * sinc * window;
    }
    // Filtering can overshoot the 16-bit range; without the clamp loud peaks would wrap to the
    // opposite sign.
    out.samples.push_back(static_cast<std::int16_t>(std::clamp(std::lround(sum), -32768L, 32767L)));
  }
  return out;
}

std::optional<PcmAudio> speak(const std::filesystem::path& espeak, const std::string& sentence,
                              const std::filesystem::path& scratch) {
  // The name is fixed, so calls sharing a scratch folder must not overlap.
  const auto wav = scratch / "espeak.wav";
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    execl(espeak.c_str(), espeak.c_str(), "-v", "en-us", "-s", "130", "-w", wav.c_str(), sentence.c_str(),
          static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the exit handlers and buffers inherited from the
    // parent, and 127 makes the parent return nullopt.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream in(wav, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto audio = parse_wav(bytes.str());
  if (!audio) return std::nullopt;
  return resample(*audio, 16000);
}

// The same seed repeats the same noise with a given standard library. Half a second at 16000 Hz
// gives 8000 samples.
PcmAudio white_noise(double seconds, std::uint32_t seed, std::uint32_t rate) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> sample(-8000, 8000);
  PcmAudio audio{rate, {}};
  audio.samples.resize(static_cast<std::size_t>(seconds * rate));
  for (auto& s : audio.samples) s = static_cast<std::int16_t>(sample(engine));
  return audio;
}

}  // namespace tavolet::test_support
