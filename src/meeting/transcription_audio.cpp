/*
 * Turns a decoded recording into numbered 16 kHz WAV segments by pulling one sample at a time.
 * Opening creates the source that holds all the state; each request for a sample refills its
 * output queue from decoded packets, through the resampler when the rates differ, and the segment
 * writer keeps asking until a segment is full or the audio ends. Because the position lives in the
 * source, consecutive segments continue where the last one stopped, so calls on one source must
 * not overlap. Failures come back as string codes.
 */
#include "meeting/transcription_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/log.h"
#include "meeting/av_api.h"

namespace tavolet::meeting {

namespace {
// Only reached once opening found the libraries loaded.
const AvApi& lib() {
  return *av_api();
}
}  // namespace

using core::fail;
using core::Result;

namespace {

// Samples are written two bytes at a time, so this buffer gathers 4096 of them for each write to
// the file.
constexpr std::size_t kWriteBufferBytes = 8 * 1024;

// Translates decoder errors into the codes that callers report. The return after the switch
// catches a value outside the listed enumerators.
std::string_view decode_code(AudioDecodeError error) {
  switch (error) {
    case AudioDecodeError::file_missing:
      return "meeting_record_file_missing";
    case AudioDecodeError::invalid_audio:
      return "meeting_transcription_invalid_audio";
    case AudioDecodeError::unsupported_codec:
      return "meeting_transcription_unsupported_codec";
    case AudioDecodeError::decode_failed:
      return "meeting_transcription_decode_failed";
  }
  return "meeting_transcription_decode_failed";
}

// Runs the resampler over the queued input: whole chunks of 4096 frames, and with flush the rest and the
// resampler's own tail. Produced frames first pay off the leading delay, the rest are queued for output.
core::Status resample_pending_samples(TranscriptionSource& source, bool flush) {
  // A source already at 16 kHz has no resampler, and its packets go straight to the output queue.
  if (!source.resampler) return core::ok();
  std::vector<float> out;
  auto step = [&](const float* in, int frames) -> core::Status {
    // This is an upper bound on what the call can produce, not the exact count, so the buffer is
    // sized from it and only the frames reported by the conversion are used. With mono audio one
    // float is one frame, which makes the vector's size the capacity in frames.
    const int room = lib().swr_get_out_samples(source.resampler, frames);
    if (room < 0) return fail("meeting_transcription_resample_failed");
    out.resize(static_cast<std::size_t>(room) + 16);
    auto* out_ptr = reinterpret_cast<std::uint8_t*>(out.data());
    const auto* in_ptr = reinterpret_cast<const std::uint8_t*>(in);
    // A null input tells the resampler that no more audio follows and makes it release buffered
    // frames.
    const int made = lib().swr_convert(source.resampler, &out_ptr, static_cast<int>(out.size()),
                                       in ? &in_ptr : nullptr, frames);
    if (made < 0) return fail("meeting_transcription_resample_failed");
    std::size_t from = 0;
    const auto produced = static_cast<std::size_t>(made);
    if (source.resampler_delay_left > 0) {
      from = static_cast<std::size_t>(std::min<std::uint64_t>(source.resampler_delay_left, produced));
      source.resampler_delay_left -= from;
    }
    source.output_queue.insert(source.output_queue.end(), out.begin() + static_cast<std::ptrdiff_t>(from),
                               out.begin() + static_cast<std::ptrdiff_t>(produced));
    return core::ok();
  };
  // Fewer than 4096 frames stay queued for the next packet. With 10000 queued, two chunks take
  // 8192 and 1808 wait.
  while (source.input_queue.size() - source.input_head >= kResampleChunk) {
    TRY(step(source.input_queue.data() + source.input_head, static_cast<int>(kResampleChunk)));
    source.input_head += kResampleChunk;
  }
  if (flush) {
    const auto rest = source.input_queue.size() - source.input_head;
    if (rest > 0) TRY(step(source.input_queue.data() + source.input_head, static_cast<int>(rest)));
    source.input_head = source.input_queue.size();
    // Drains what the filter still holds.
    while (true) {
      // The drain ends when a pass adds nothing to the output queue.
      const auto before = source.output_queue.size();
      TRY(step(nullptr, 0));
      if (source.output_queue.size() == before) break;
    }
  }
  // Consumed input is removed once, after the loops, instead of shifting the vector for each
  // chunk. The head must return to 0 with it, since it is an index into the vector.
  source.input_queue.erase(source.input_queue.begin(),
                           source.input_queue.begin() + static_cast<std::ptrdiff_t>(source.input_head));
  source.input_head = 0;
  return core::ok();
}

// The length the whole recording should have at 16 kHz, rounded up. For 100000 frames at 44100 Hz,
// 1600000000 / 44100 is 36281.2, giving 36282. On overflow it returns the largest value, so
// nothing gets trimmed.
std::uint64_t expected_total(const TranscriptionSource& source) {
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(source.decoded_frames, std::uint64_t{kTargetRate}, &scaled) ||
      __builtin_add_overflow(scaled, std::uint64_t{source.source_rate - 1}, &scaled))
    return std::numeric_limits<std::uint64_t>::max();
  return scaled / source.source_rate;
}

// Writes the lowest byte first whatever the host's byte order, as WAV fields require.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

// The test also keeps lib() from being called for a source that never made a resampler.
TranscriptionSource::~TranscriptionSource() {
  if (resampler) lib().swr_free(&resampler);
}

bool is_valid_segment_record_id(std::string_view record_id) {
  if (record_id.empty() || record_id.size() > 64) return false;
  for (char c : record_id)
    if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Prepares the decoder and, if needed, the resampler; no audio is read for output yet. If
// resampler setup fails, the source's destructor frees what was allocated.
Result<std::unique_ptr<TranscriptionSource>> open_transcription_source(const std::filesystem::path& audio,
                                                                       core::CancellationToken token,
                                                                       std::uint32_t stored_segments) {
  auto decoder = AudioDecoder::open(audio);
  if (!decoder) return fail(std::string(decode_code(decoder.error())));
  auto source = std::make_unique<TranscriptionSource>();
  source->source_rate = (*decoder)->sample_rate();
  source->decoder = std::move(*decoder);
  source->cancel_token = std::move(token);
  if (source->source_rate != kTargetRate) {
    // Both sides are mono float, so the resampler changes only the rate.
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (lib().swr_alloc_set_opts2(&source->resampler, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(kTargetRate),
                                  &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(source->source_rate), 0,
                                  nullptr) < 0 ||
        lib().swr_init(source->resampler) < 0)
      return fail("meeting_transcription_resample_failed");
    // The resampler aligns its output with its input (the filter's own latency is held back, not
    // emitted), so no leading output is discarded.
    source->resampler_delay_left = 0;
  }
  // Segment numbers start at 0, so the count of stored segments is also the next number. With 3
  // stored, 2880000 samples (180 s) are skipped and the next file is number 3.
  source->skip = static_cast<std::uint64_t>(stored_segments) * kSegmentSamples;
  source->next_segment = stored_segments;
  return source;
}

// Refills the queue until it holds something or the audio ends, discards what a resumed job
// already has, then hands out one sample. After the end, further calls keep returning nothing
// unless the token is cancelled.
Result<std::optional<float>> next_transcription_sample(TranscriptionSource& source) {
  while (true) {
    if (source.cancel_token.is_cancelled()) return fail("meeting_transcription_cancelled");
    while (source.output_queue.empty() && !source.ended) {
      // Checked for every packet too, because many packets may pass before one yields output.
      if (source.cancel_token.is_cancelled()) return fail("meeting_transcription_cancelled");
      source.packet.clear();
      auto read = source.decoder->read_frames(source.packet);
      if (!read) return fail(std::string(decode_code(read.error())));
      if (!*read) {
        source.ended = true;
        // The flush must come before the trimming below, which needs the resampler's tail in the
        // queue.
        if (source.resampler && !source.flushed) {
          TRY(resample_pending_samples(source, true));
          source.flushed = true;
        }
        // Cuts surplus frames from the tail so the total matches the source's duration. One second
        // at 48000 Hz should give 16000 samples; if 15900 have left the queue, at most 100 may
        // remain.
        const auto total = expected_total(source);
        const auto remainder = total > source.emitted ? total - source.emitted : 0;
        if (source.output_queue.size() > remainder)
          source.output_queue.resize(static_cast<std::size_t>(remainder));
        break;
      }
      const auto frames = **read;
      // An empty packet is not the end of the audio; the end is an empty optional.
      if (frames == 0) continue;
      if (source.decoded_frames > std::numeric_limits<std::uint64_t>::max() - frames)
        return fail("meeting_transcription_too_long");
      source.decoded_frames += frames;
      // Counts every decoded frame, including audio that will be skipped. At 48000 Hz exactly
      // 345600000 frames pass and one more fails.
      if (source.decoded_frames > static_cast<std::uint64_t>(source.source_rate) * kMaxSourceSeconds)
        return fail("meeting_transcription_too_long");
      if (source.resampler) {
        source.input_queue.insert(source.input_queue.end(), source.packet.begin(), source.packet.end());
        TRY(resample_pending_samples(source, false));
      } else {
        source.output_queue.insert(source.output_queue.end(), source.packet.begin(), source.packet.end());
      }
    }
    // Skipped samples count as emitted, otherwise the trimming at the end would leave too many. If
    // the queue runs dry first, the outer loop decodes more.
    if (source.skip > 0 && !source.output_queue.empty()) {
      const auto dropped =
          static_cast<std::size_t>(std::min<std::uint64_t>(source.skip, source.output_queue.size()));
      source.output_queue.erase(source.output_queue.begin(),
                                source.output_queue.begin() + static_cast<std::ptrdiff_t>(dropped));
      source.emitted += dropped;
      source.skip -= dropped;
      continue;
    }
    if (!source.output_queue.empty()) {
      const float sample = source.output_queue.front();
      source.output_queue.pop_front();
      ++source.emitted;
      return sample;
    }
    return std::nullopt;
  }
}

// NaN becomes silence first, because clamping would let it through and converting it to an integer
// is undefined. For example, 0.5 gives 16383.5 and is written as 16384, while -2.0 is limited to
// -32767.
std::int16_t segment_sample_value(float sample) {
  double v = std::isnan(sample) ? 0.0 : static_cast<double>(sample);
  v = std::clamp(v, -1.0, 1.0) * 32767.0;
  v = std::round(v);  // half away from zero
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// Writes a segment to the part path and renames it once complete, so a failure before the rename
// leaves the final path untouched. The caller supplies the first sample, so a segment holds at
// least one.
Result<TranscriptionSegment> write_segment_wav(float first_sample, TranscriptionSource& source,
                                               const std::filesystem::path& part_path,
                                               const std::filesystem::path& final_path) {
  std::FILE* file = std::fopen(part_path.c_str(), "wb");
  if (!file) return fail("meeting_transcription_temp_failed");
  // Declared before the closer so that it is destroyed after it: closing the stream may still
  // flush from this memory.
  std::vector<char> buffer(kWriteBufferBytes);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  // Holds a reference to the pointer, so setting it to null after the explicit close prevents a
  // second one.
  struct Closer {
    std::FILE*& f;
    ~Closer() {
      if (f) std::fclose(f);
    }
  } closer{file};
  std::uint8_t header[44] = {};
  // Fills a 44-byte header for 16-bit mono PCM. The first size field counts what follows it, hence
  // 36 plus the data. A size of 0 marks the placeholder written before the length is known.
  auto write_header = [&](std::uint32_t data_bytes) {
    std::memcpy(header, "RIFF", 4);
    put_u32(header + 4, data_bytes == 0 ? 0 : 36 + data_bytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put_u32(header + 16, 16);
    put_u16(header + 20, 1);
    put_u16(header + 22, 1);
    put_u32(header + 24, kTargetRate);
    put_u32(header + 28, kTargetRate * 2);
    put_u16(header + 32, 2);
    put_u16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put_u32(header + 40, data_bytes);
  };
  write_header(0);
  if (std::fwrite(header, 1, sizeof header, file) != sizeof header)
    return fail("meeting_transcription_temp_failed");
  std::uint64_t count = 0;
  auto put = [&](float sample) -> core::Status {
    const auto v = static_cast<std::uint16_t>(segment_sample_value(sample));
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    if (std::fwrite(bytes, 1, 2, file) != 2) return fail("meeting_transcription_temp_failed");
    ++count;
    return core::ok();
  };
  TRY(put(first_sample));
  // The first sample counts towards the limit. A full segment is 960000 samples, or 1920000 bytes;
  // the last one ends early when the source runs out.
  while (count < kSegmentSamples) {
    auto next = TRY(next_transcription_sample(source));
    if (!next) break;
    TRY(put(*next));
  }
  const auto data_bytes = static_cast<std::uint32_t>(count * 2);
  write_header(data_bytes);
  put_u32(header + 4, 36 + data_bytes);
  // Only the two size fields, at offsets 4 and 40, are rewritten in place.
  if (std::fflush(file) != 0 || std::fseek(file, 4, SEEK_SET) != 0 ||
      std::fwrite(header + 4, 1, 4, file) != 4 || std::fseek(file, 40, SEEK_SET) != 0 ||
      std::fwrite(header + 40, 1, 4, file) != 4 || std::fflush(file) != 0)
    return fail("meeting_transcription_temp_failed");
  // Closing can report a late write error, so its result counts. The stream is gone even when
  // closing fails, so the pointer is cleared before the check.
  const int closed = std::fclose(file);
  file = nullptr;
  if (closed != 0) return fail("meeting_transcription_temp_failed");
  // The sync needs a descriptor, and the stream's own is already closed. It comes before the
  // rename so the final name is not given to data still unwritten.
  const int fd = ::open(part_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("meeting_transcription_temp_failed");
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return fail("meeting_transcription_temp_failed");
  std::error_code ec;
  std::filesystem::rename(part_path, final_path, ec);
  if (ec) return fail("meeting_transcription_temp_failed");
  if (source.next_segment == std::numeric_limits<std::uint32_t>::max())
    return fail("meeting_transcription_too_long");
  TranscriptionSegment segment{final_path, count, count * 2, source.next_segment, kTargetRate, 1};
  ++source.next_segment;
  return segment;
}

void remove_segment_file(const TranscriptionSegment& segment) {
  std::error_code ec;
  // A file that is already gone sets no error and is not logged.
  std::filesystem::remove(segment.path, ec);
  if (ec)
    core::log::error(kTranscriptionAudioModule)
        .kv("target", "meeting_transcription")
        .kv("action", "segment_cleanup")
        .kv("status", "error")
        .kv("index", segment.number);
}

}  // namespace tavolet::meeting
