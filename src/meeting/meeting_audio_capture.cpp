/*
 * Captures a microphone, the system's output or both into one WAV file. Starting picks a
 * configuration per device, builds the streams, opens the file, starts the writer thread and only
 * then plays the streams. Each stream's callback converts its samples to 16 bits and the file's
 * channel count and sends them as chunks through a shared channel to the writer. The callbacks,
 * the writer and the owner share CaptureFlags: stop ends the capture, while ending marks a wind-up
 * asked for by the owner. Stopping drops the streams, joins the writer and takes its result.
 */
#include "meeting/meeting_audio_capture.h"

#include <array>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/log.h"

namespace tavolet::meeting {

using core::fail;
using core::Result;
using platform::AudioConfig;
using platform::AudioDevice;
using platform::AudioSampleFormat;
namespace fs = std::filesystem;

namespace {

// In order of preference: a range from 8000 to 44100 yields 44100, because 48000 lies outside it.
constexpr std::array<std::uint32_t, 4> kPreferredRates{48000, 44100, 32000, 16000};

bool usable_channels(std::uint16_t channels) { return channels == 1 || channels == 2; }

// A default may have any rate from 16000 to 48000, such as 22050; the preferred rates matter only
// when the default is refused.
bool usable_default(const AudioConfig& c) {
  return c.sample_rate >= 16000 && c.sample_rate <= 48000 && usable_channels(c.channels) &&
         is_accepted_format(c.format);
}

// The first range (in the library's order) that holds one of the preferred rates, at the first it holds.
std::optional<AudioConfig> first_preferred(const std::vector<platform::AudioConfigRange>& ranges) {
  // The order of ranges outweighs the order of rates: if the first usable range holds only 16000
  // and the second 48000, the result is 16000.
  for (const auto& r : ranges) {
    if (!usable_channels(r.channels) || !is_accepted_format(r.format)) continue;
    for (auto rate : kPreferredRates)
      if (r.min_rate <= rate && rate <= r.max_rate) return AudioConfig{r.channels, rate, r.format};
  }
  return std::nullopt;
}

Result<AudioConfig> microphone_config(platform::AudioInput& input, const AudioDevice& mic,
                                      RecordingSource source, std::uint32_t loopback_rate) {
  const auto def = TRY_OR(input.default_config(mic), "meeting_default_config_unavailable");
  if (source == RecordingSource::microphone) {
    if (usable_default(def)) return def;
    const auto ranges = TRY_OR(input.supported_configs(mic), "meeting_configs_unavailable");
    if (auto chosen = first_preferred(ranges)) return *chosen;
    return fail("meeting_config_unsupported");
  }
  // In a mix the microphone must run at exactly the loopback rate, since the callbacks convert
  // channels and sample format but never the rate. Its channel count may differ from the
  // loopback's.
  if (def.sample_rate == loopback_rate && usable_channels(def.channels) && is_accepted_format(def.format))
    return def;
  const auto ranges = TRY_OR(input.supported_configs(mic), "meeting_configs_unavailable");
  for (const auto& r : ranges)
    if (usable_channels(r.channels) && is_accepted_format(r.format) && r.min_rate <= loopback_rate &&
        loopback_rate <= r.max_rate)
      return AudioConfig{r.channels, loopback_rate, r.format};
  return fail("meeting_mix_config_unsupported");
}

// Brings the three accepted formats to signed 16 bits; such samples pass through unchanged.
template <class Sample>
std::int16_t to_i16(Sample s) {
  if constexpr (std::is_same_v<Sample, float>) return sample_from_f32(s);
  else if constexpr (std::is_same_v<Sample, std::uint16_t>) return sample_from_u16(s);
  else return s;
}

// What a stream's callback needs, held by value or shared pointer because the callback outlives
// the function that builds it. Counting is set on exactly one stream per capture: the microphone
// in a mix, otherwise the only stream. With both counting, the elapsed time of a mix would run at
// double speed.
struct StreamPlan {
  std::shared_ptr<ChunkChannel::Sender> sender;
  std::shared_ptr<CaptureFlags> flags;
  std::shared_ptr<const core::Clock> clock;
  std::uint16_t in_channels;
  std::uint16_t out_channels;
  std::uint8_t source_flag;
  bool counting;
};

// on_meeting_audio_data for one sample format: runs on the stream's capture thread and never waits.
template <class Sample>
platform::AudioDataHandler data_handler(StreamPlan plan) {
  return [plan = std::move(plan)](const platform::AudioBuffer& buffer) {
    auto& flags = *plan.flags;
    // Audio that arrives during a pause is dropped here, so it is neither written nor counted in
    // the elapsed time.
    if (flags.paused.load() || flags.stop.load()) return;
    auto samples = convert_meeting_samples(static_cast<const Sample*>(buffer.data), buffer.samples,
                                           plan.in_channels, plan.out_channels);
    if (samples.empty()) return;
    // Worked out before the samples are moved into the chunk, which leaves the vector empty.
    const std::uint64_t frames = samples.size() / plan.out_channels;
    MeetingAudioChunk chunk{plan.clock->now(), buffer.capture_ns, std::move(samples), plan.source_flag,
                            flags.resumes.load()};
    if (plan.sender->try_send(std::move(chunk))) {
      if (plan.counting) flags.frames.fetch_add(frames);
    } else {
      // A full channel means the writer has fallen behind. Waiting would stall the audio thread,
      // so the capture ends. Overflow is set before stop, so whoever sees this stop can also see
      // its reason.
      flags.overflow.store(true);
      flags.stop.store(true);
    }
  };
}

// on_meeting_audio_error.
platform::AudioErrorHandler error_handler(std::shared_ptr<CaptureFlags> flags) {
  return [flags = std::move(flags)](const platform::AudioStreamError& error) {
    // An xrun loses some audio but the stream goes on, so it is only logged. Any other kind of
    // error stops the capture.
    if (error.kind == platform::AudioStreamErrorKind::xrun) {
      core::log::warn(kAudioModule)
          .kv("target", "meeting_audio")
          .kv("action", "stream")
          .kv("status", "recoverable")
          .kv("code", "meeting_audio_xrun");
      return;
    }
    core::log::error(kAudioModule)
        .kv("target", "meeting_audio")
        .kv("action", "stream")
        .kv("status", "error")
        .kv("detail", error.text);
    flags->stop.store(true);
  };
}

Result<std::unique_ptr<platform::AudioStream>> build_meeting_input_stream(
    platform::AudioInput& input, const AudioDevice& device, const AudioConfig& config, StreamPlan plan) {
  // Must come before the switch, where plan is moved into the data handler and its flags go with
  // it.
  auto on_error = error_handler(plan.flags);
  platform::AudioDataHandler on_data;
  // The buffer arrives as untyped memory, so the format picks the handler that casts it to the
  // right sample type. A mismatch here would misread every sample.
  switch (config.format) {
    case AudioSampleFormat::i16: on_data = data_handler<std::int16_t>(std::move(plan)); break;
    case AudioSampleFormat::u16: on_data = data_handler<std::uint16_t>(std::move(plan)); break;
    case AudioSampleFormat::f32: on_data = data_handler<float>(std::move(plan)); break;
    default: return fail("meeting_sample_format_unsupported");
  }
  return TRY_OR(input.build_stream(device, config, std::move(on_data), std::move(on_error)),
                "meeting_stream_build_failed");
}

// Ends at the first stream that refuses. Those already playing are left running, and the caller
// has to drop them.
bool play_meeting_streams(const std::vector<std::unique_ptr<platform::AudioStream>>& streams) {
  for (const auto& s : streams)
    if (!s->play()) return false;
  return true;
}

}  // namespace

std::int16_t sample_from_f32(float value) {
  // Clamp lets NaN through, and converting NaN to an integer is undefined, so it becomes silence
  // here.
  if (std::isnan(value)) return 0;
  const float clamped = std::clamp(value, -1.0f, 1.0f);
  // Scaling by 32767 keeps both ends in range: 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives
  // 16383 after truncation.
  return static_cast<std::int16_t>(std::trunc(clamped * 32767.0f));
}

// Moves the unsigned midpoint to zero: 0 becomes -32768, 32768 becomes 0 and 65535 becomes 32767.
std::int16_t sample_from_u16(std::uint16_t value) { return static_cast<std::int16_t>(int{value} - 32768); }

template <class Sample>
std::vector<std::int16_t> convert_meeting_samples(const Sample* samples, std::size_t count,
                                                  std::uint16_t in_channels, std::uint16_t out_channels) {
  // Only whole frames count: five stereo samples make two frames and the fifth is dropped. Zero
  // input channels give no frames, which avoids a division by zero.
  const std::size_t frames = in_channels ? count / in_channels : 0;
  std::vector<std::int16_t> out;
  if (frames == 0) return out;
  out.resize(frames * out_channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const Sample* in = samples + f * in_channels;
    std::int16_t* dst = out.data() + f * out_channels;
    if (in_channels == out_channels) {
      for (std::uint16_t c = 0; c < in_channels; ++c) dst[c] = to_i16(in[c]);
    } else if (in_channels == 2 && out_channels == 1) {
      // The sum is formed in int, since two samples of 32767 add up to 65534, too much for 16
      // bits. Halving rounds toward zero.
      dst[0] = static_cast<std::int16_t>((int{to_i16(in[0])} + int{to_i16(in[1])}) / 2);
    } else {
      // This last case is mono to stereo. It writes two samples per frame, so both channel counts
      // must be 1 or 2, as the configuration choice ensures.
      dst[0] = to_i16(in[0]);
      dst[1] = dst[0];
    }
  }
  return out;
}

// The template's body is in this source file, so other files can link only against the sample
// types instantiated here.
template std::vector<std::int16_t> convert_meeting_samples<std::int16_t>(const std::int16_t*, std::size_t,
                                                                         std::uint16_t, std::uint16_t);
template std::vector<std::int16_t> convert_meeting_samples<std::uint16_t>(const std::uint16_t*, std::size_t,
                                                                          std::uint16_t, std::uint16_t);
template std::vector<std::int16_t> convert_meeting_samples<float>(const float*, std::size_t, std::uint16_t,
                                                                  std::uint16_t);

bool is_accepted_format(AudioSampleFormat format) {
  return format == AudioSampleFormat::i16 || format == AudioSampleFormat::u16 || format == AudioSampleFormat::f32;
}

// Unlike the microphone's, this choice is free of any given rate; in a mix it sets the rate the
// microphone has to meet.
Result<MeetingCaptureConfig> select_loopback_config(platform::AudioInput& input, const AudioDevice& output) {
  if (output.is_input) return fail("meeting_output_config_unavailable");
  const auto def = TRY_OR(input.default_config(output), "meeting_output_config_unavailable");
  if (usable_default(def)) return def;
  const auto ranges = TRY_OR(input.supported_configs(output), "meeting_output_config_unavailable");
  if (auto chosen = first_preferred(ranges)) return *chosen;
  return fail("meeting_output_config_unsupported");
}

MeetingCaptureRun::~MeetingCaptureRun() {
  // A capture dropped without its stop still ends its streams before the writer is joined.
  flags->ending.store(true);
  flags->stop.store(true);
  // Dropping the streams destroys their callbacks and the senders these hold. The flags are raised
  // first, so a callback still running sends nothing more after it sees stop.
  streams.clear();
}

std::uint64_t MeetingCaptureRun::elapsed_ms() const {
  const std::uint64_t frames = flags->frames.load();
  std::uint64_t product = 0;
  // The product is capped instead of wrapping round, so a huge frame count cannot show as a short
  // time. Normally 72000 frames at 48000 give 1500 ms; a rate of zero gives 0.
  if (__builtin_mul_overflow(frames, std::uint64_t{1000}, &product))
    product = std::numeric_limits<std::uint64_t>::max();
  return sample_rate ? product / sample_rate : 0;
}

Result<std::shared_ptr<MeetingCaptureRun>> start_meeting_audio(const CaptureEnvironment& env,
                                                               RecordingSource source,
                                                               const std::optional<std::string>& device_id,
                                                               const fs::path& folder, const std::string& record_id) {
  auto& input = *env.input;
  // Checked before a device is touched or a file made, so too little space leaves nothing to clean
  // up.
  const auto free = TRY(env.writer.free_disk_bytes(folder));
  if (free < kStartFreeBytesMin) return fail("meeting_disk_space_low");

  const bool wants_mic = source != RecordingSource::system;
  const bool wants_system = source != RecordingSource::microphone;

  std::optional<AudioDevice> mic;
  if (wants_mic) {
    if (device_id) {
      // A malformed id and a well-formed id of an absent device get different codes. An id that
      // belongs to an output is treated as disconnected.
      if (!input.parse_device_id(*device_id)) return fail("meeting_device_id_invalid");
      auto found = TRY_OR(input.find_device(*device_id), "meeting_device_disconnected");
      if (!found || !found->is_input) return fail("meeting_device_disconnected");
      mic = std::move(found);
    } else {
      auto found = TRY_OR(input.default_input(), "meeting_device_missing");
      if (!found) return fail("meeting_device_missing");
      mic = std::move(found);
    }
  }

  std::optional<AudioDevice> output;
  std::optional<AudioConfig> loopback;
  // The output is settled before the microphone, because its rate is passed to the microphone's
  // choice.
  if (wants_system) {
    auto found = TRY_OR(input.default_output(), "meeting_output_device_missing");
    if (!found) return fail("meeting_output_device_missing");
    output = std::move(found);
    loopback = TRY(select_loopback_config(input, *output));
  }

  std::optional<AudioConfig> mic_config;
  if (wants_mic) mic_config = TRY(microphone_config(input, *mic, source, loopback ? loopback->sample_rate : 0));

  // The loopback's rate and channels shape the file whenever system sound is recorded; a stereo
  // microphone is then averaged down for a mono loopback, and a mono one doubled for a stereo one.
  const AudioConfig& file = wants_system ? *loopback : *mic_config;

  auto capture = std::make_shared<MeetingCaptureRun>();
  capture->record_id = record_id;
  capture->source = source;
  capture->sample_rate = file.sample_rate;
  capture->channels = file.channels;
  auto channel = std::make_shared<ChunkChannel>();

  if (wants_system) {
    StreamPlan plan{ChunkChannel::sender(channel), capture->flags, env.writer.clock, loopback->channels,
                    file.channels, kSystemFlag, source == RecordingSource::system};
    // Built but not yet playing. A failure up to here returns before the WAV file is opened, so no
    // file is left behind.
    capture->streams.push_back(TRY(build_meeting_input_stream(input, *output, *loopback, std::move(plan))));
  }
  if (wants_mic) {
    StreamPlan plan{ChunkChannel::sender(channel), capture->flags, env.writer.clock, mic_config->channels,
                    file.channels, kMicrophoneFlag, true};
    capture->streams.push_back(TRY(build_meeting_input_stream(input, *mic, *mic_config, std::move(plan))));
  }

  auto writer = TRY(open_meeting_wav(folder, record_id, file.sample_rate, file.channels, env.writer));
  // Copied now because the writer is moved into the thread, and both failure paths below need the
  // path to remove the file.
  const fs::path part = writer.part_path;

  try {
    // The thread gets a raw pointer on purpose: a shared one would keep the capture alive from its
    // own writer, and the last release on this thread would make it join itself. The capture must
    // therefore outlive the thread.
    capture->writer = std::jthread([capture_raw = capture.get(), channel, writer = std::move(writer), folder,
                                    flags = capture->flags, rate = file.sample_rate, channels = file.channels,
                                    source, writer_env = env.writer,
                                    on_failed = env.on_failed_by_itself]() mutable {
      try {
        capture_raw->writer_result = run_meeting_audio_writer(channel, std::move(writer), folder, flags, rate,
                                                              channels, source, writer_env);
      } catch (...) {
        // An exception leaves the result empty, which stop_meeting_audio reports as
        // "meeting_writer_thread_failed". Raising stop also makes the callbacks drop further
        // audio.
        flags->stop.store(true);
        capture_raw->writer_result.reset();
      }
      // The capture stays wound up by the next poll or stop when this cannot hand it on.
      if (on_failed && flags->stop.load() && !flags->ending.load()) try {
          // Runs on the writer thread after the result is stored, and only if stop was raised
          // without ending. An owner's own wind-up sets ending first, so it does not trigger this.
          on_failed();
        } catch (...) {
        }
    });
  } catch (const std::system_error&) {
    // No writer thread at all: the streams never started, so the empty ".part" goes with them.
    capture->streams.clear();
    std::error_code ec;
    fs::remove(part, ec);
    return fail("meeting_writer_thread_failed");
  }

  // Playing starts only once the writer thread exists, so the channel has a reader from the first
  // chunk on.
  if (!play_meeting_streams(capture->streams)) {
    // Ending goes up before stop, so the writer does not report this as a capture that failed by
    // itself; the caller already gets the error.
    capture->flags->ending.store(true);
    capture->flags->stop.store(true);
    capture->streams.clear();
    if (capture->writer.joinable()) capture->writer.join();
    std::error_code ec;
    // Only after the join, when the writer no longer uses the file.
    fs::remove(part, ec);
    return fail("meeting_stream_start_failed");
  }

  core::log::info(kAudioModule)
      .kv("target", "meeting_audio")
      .kv("action", "start")
      .kv("status", "success")
      .kv("source", recording_source_log_name(source))
      .kv("rate", file.sample_rate)
      .kv("channels", file.channels);
  return capture;
}

Result<std::uint64_t> stop_meeting_audio(MeetingCaptureRun& capture) {
  // Only ending is raised, not stop. Dropping the streams then releases their senders, and the
  // join waits until the writer has finished with its file.
  capture.flags->ending.store(true);
  capture.streams.clear();
  if (capture.writer.joinable()) capture.writer.join();
  // The result can be taken once: it is moved out and cleared below, so a second call gets this
  // error, as does a writer that threw.
  if (!capture.writer_result) return fail("meeting_writer_thread_failed");
  auto result = std::move(*capture.writer_result);
  capture.writer_result.reset();
  return result;
}

}  // namespace tavolet::meeting
