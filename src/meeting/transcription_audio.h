// Transcription audio: a saved recording as a stream of mono 16 kHz samples, decoded incrementally and cut
// into temporary WAV files of at most 60 s, one at a time, in the temporary transcription folder. A
// resumed job skips the audio of the segments whose text is already stored without writing it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/cancellation.h"
#include "core/error.h"
#include "meeting/audio_decoder.h"

struct SwrContext;

namespace tavolet::meeting {

inline constexpr std::string_view kTranscriptionAudioModule =
    "tavolet_lib::meeting_recording::transcription_audio";
inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::uint64_t kSegmentSamples = 960'000;
inline constexpr std::size_t kResampleChunk = 4096;
inline constexpr std::uint64_t kMaxSourceSeconds = 7200;

struct TranscriptionSource {
  TranscriptionSource() = default;
  ~TranscriptionSource();
  TranscriptionSource(const TranscriptionSource&) = delete;
  TranscriptionSource& operator=(const TranscriptionSource&) = delete;

  std::vector<float> input_queue;
  std::size_t input_head = 0;
  std::deque<float> output_queue;
  SwrContext* resampler = nullptr;
  std::unique_ptr<AudioDecoder> decoder;
  core::CancellationToken cancel_token;
  std::uint64_t resampler_delay_left = 0;
  std::uint64_t emitted = 0;
  std::uint64_t skip = 0;
  std::uint32_t source_rate = 0;
  std::uint64_t decoded_frames = 0;
  std::uint32_t next_segment = 0;
  bool ended = false;
  bool flushed = false;
  std::vector<float> packet;  // the last packet's mono frames
};

struct TranscriptionSegment {
  std::filesystem::path path;
  std::uint64_t sample_count = 0;
  std::uint64_t data_bytes = 0;
  std::uint32_t number = 0;
  std::uint32_t sample_rate = kTargetRate;
  std::uint16_t channels = 1;
};

// "meeting_record_file_missing", "meeting_transcription_invalid_audio",
// "meeting_transcription_unsupported_codec" or "meeting_transcription_resample_failed".
core::Result<std::unique_ptr<TranscriptionSource>> open_transcription_source(
    const std::filesystem::path& audio, core::CancellationToken token, std::uint32_t stored_segments);

// One sample, or nothing at the end of the audio.
core::Result<std::optional<float>> next_transcription_sample(TranscriptionSource& source);

// The 16-bit value a sample is written as: clamped, scaled by 32767, rounded half away from zero.
std::int16_t segment_sample_value(float sample);

core::Result<TranscriptionSegment> write_segment_wav(float first_sample, TranscriptionSource& source,
                                                     const std::filesystem::path& part_path,
                                                     const std::filesystem::path& final_path);

// Deletes the segment's file; a failure is only logged.
void remove_segment_file(const TranscriptionSegment& segment);

// 1 to 64 characters of "-", "a"-"z" and "0"-"9".
bool is_valid_segment_record_id(std::string_view record_id);

}  // namespace tavolet::meeting
