// One audio file decoded packet by packet: the container probed (by content, helped by the file name's
// extension), the first audio track chosen, its frames mixed to mono floats. Transcription and the audio
// import read recordings through it; each maps the failure kinds to codes of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tavolet::meeting {

enum class AudioDecodeError {
  file_missing,       // the file cannot be opened
  invalid_audio,      // no container recognised, no usable first audio track, a buffer of another shape
  unsupported_codec,  // no decoder for the track's codec, or it cannot be created
  decode_failed,      // reading or decoding a packet failed
};

template <class T>
using AudioDecodeResult = std::expected<T, AudioDecodeError>;

class AudioDecoder {
 public:
  // The first track whose parameters are audio parameters, with a rate of 1..192000 Hz; later tracks are
  // never considered.
  static AudioDecodeResult<std::unique_ptr<AudioDecoder>> open(const std::filesystem::path& path);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  std::uint32_t sample_rate() const { return rate_; }
  // The track's own channel count as the container declares it (0 when it declares none).
  std::uint32_t declared_channels() const;

  // Reads the next packet of the chosen track and appends its frames, mixed to mono (the channels' mean),
  // to `mono`. Answers the number of frames appended (0 for a packet of another track, or one that gave no
  // frame yet), or nothing once the container and the decoder are drained.
  AudioDecodeResult<std::optional<std::size_t>> read_frames(std::vector<float>& mono);

 private:
  struct Impl;
  explicit AudioDecoder(std::unique_ptr<Impl> impl, std::uint32_t rate);
  AudioDecodeResult<std::size_t> drain(std::vector<float>& mono);
  std::unique_ptr<Impl> impl_;
  std::uint32_t rate_ = 0;
  bool eof_sent_ = false;
  bool drained_ = false;
};

}  // namespace tavolet::meeting
