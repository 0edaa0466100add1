// One audio file decoded packet by packet: the container probed (by content, helped by the file name's
// extension), the first audio track chosen, its frames mixed to mono floats. Transcription and the audio
// import read recordings through it; each maps the failure kinds to codes of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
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

// The audio import's reading of a file: the container opened on a file the caller holds open, the first
// audio track judged by its codec, and every packet decoded only to count its frames (nothing is mixed or
// kept, so an hour of audio costs no memory). The failures are told apart finely enough for the import's
// codes: an unsupported feature of the decoder is not the same as a damaged packet.
enum class AudioCountError {
  container_unreadable,  // no container recognised in the file
  no_audio_track,        // no track carries audio codec parameters
  codec_refused,         // the first audio track's codec is not one the caller accepts, or has no decoder
  packet_unreadable,     // reading a packet failed
  packet_undecodable,    // decoding a packet failed
  unsupported_feature,   // the decoder reports a feature it does not implement (AVERROR_PATCHWELCOME)
  frame_overflow,        // the frame total does not fit 64 bits
};

// The codec parameters of a track as the decoding library numbers them (AVCodecID, FF_PROFILE_*).
struct AudioTrackCodec {
  int codec_id = 0;
  int profile = 0;
};
inline constexpr int kAudioProfileUnknown = -99;  // FF_PROFILE_UNKNOWN
inline constexpr int kAudioProfileAacLow = 1;     // FF_PROFILE_AAC_LOW
// The library's codec ids of the codecs the import names.
int audio_codec_id_aac();
int audio_codec_id_mp3();
int audio_codec_id_alac();

struct AudioFrameCount {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;  // the track's rate, then the rate of the last decoded buffer; 0 for none
};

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
  friend std::expected<AudioFrameCount, AudioCountError> count_audio_frames(
      std::FILE* file, std::string_view format_hint, const std::function<bool(const AudioTrackCodec&)>& accept);
  struct Impl;
  explicit AudioDecoder(std::unique_ptr<Impl> impl, std::uint32_t rate);
  AudioDecodeResult<std::size_t> drain(std::vector<float>& mono);
  std::unique_ptr<Impl> impl_;
  std::uint32_t rate_ = 0;
  bool eof_sent_ = false;
  bool drained_ = false;
};

// `file` is read from its current position and stays the caller's; `format_hint` is the extension the
// container probe is given ("wav", "m4a", ...).
std::expected<AudioFrameCount, AudioCountError> count_audio_frames(
    std::FILE* file, std::string_view format_hint, const std::function<bool(const AudioTrackCodec&)>& accept);

}  // namespace tavolet::meeting
