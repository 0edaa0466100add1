// Recordings for speech tests: 16-bit mono WAV files read and written, speech made by espeak-ng and
// resampled to the 16 kHz of a dictation recording, and white noise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolet::test_support {

struct PcmAudio {
  std::uint32_t sample_rate = 16000;
  std::vector<std::int16_t> samples;  // mono
};

// The 44-byte-header WAV of 16-bit mono PCM, as the dictation spool writes it.
std::string wav_bytes(const PcmAudio& audio);
// Finds the "fmt " and "data" chunks of a RIFF/WAVE file; nullopt for anything but 16-bit mono PCM.
std::optional<PcmAudio> parse_wav(std::string_view bytes);

// Band-limited resampling (windowed sinc).
PcmAudio resample(const PcmAudio& audio, std::uint32_t rate);

// espeak-ng speaks the sentence (voice en-us, 130 words a minute) into a WAV, resampled to 16 kHz mono;
// nullopt when espeak-ng fails.
std::optional<PcmAudio> speak(const std::filesystem::path& espeak, const std::string& sentence,
                              const std::filesystem::path& scratch);

PcmAudio white_noise(double seconds, std::uint32_t seed, std::uint32_t rate = 16000);

}  // namespace tavolet::test_support
