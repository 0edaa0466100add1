// The audio capture of a meeting recording: the choice of devices and formats for the source, one input
// stream per device (the system audio first), the data handlers that turn every buffer into 16-bit chunks
// of the file's channel count, and the start and end of the writer thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "meeting/meeting_audio_writer.h"
#include "platform/audio_input.h"

namespace tavolet::meeting {

inline constexpr std::uint64_t kStartFreeBytesMin = 1'250'000'000;

using MeetingCaptureConfig = platform::AudioConfig;

// The conversions of the data handler.
std::int16_t sample_from_f32(float value);
std::int16_t sample_from_u16(std::uint16_t value);
// Whole frames of `in_channels` mapped to `out_channels` (equal, 2 → 1, 1 → 2); a partial frame is ignored.
template <class Sample>
std::vector<std::int16_t> convert_meeting_samples(const Sample* samples, std::size_t count,
                                                  std::uint16_t in_channels, std::uint16_t out_channels);

bool is_accepted_format(platform::AudioSampleFormat format);

core::Result<MeetingCaptureConfig> select_loopback_config(platform::AudioInput& input,
                                                          const platform::AudioDevice& output);

// A running capture: its streams, the writer thread and the values both sides share.
class MeetingCaptureRun {
 public:
  MeetingCaptureRun() = default;
  MeetingCaptureRun(const MeetingCaptureRun&) = delete;
  MeetingCaptureRun& operator=(const MeetingCaptureRun&) = delete;
  ~MeetingCaptureRun();

  std::string record_id;
  RecordingSource source = RecordingSource::microphone;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::shared_ptr<CaptureFlags> flags = std::make_shared<CaptureFlags>();
  std::vector<std::unique_ptr<platform::AudioStream>> streams;
  // Written by the writer thread as its last act; read after it is joined. Declared before the thread,
  // so that the thread is joined before the result goes.
  std::optional<core::Result<std::uint64_t>> writer_result;
  std::jthread writer;

  std::uint64_t elapsed_ms() const;
};

struct CaptureEnvironment {
  platform::AudioInput* input = nullptr;
  WriterEnvironment writer;
  // Called on the writer thread as its last act when the capture failed by itself (a stream error, a full
  // channel, a failure of the file), so that it is wound up without anyone asking for the status. It must
  // not wait: the wind-up joins this very thread.
  std::function<void()> on_failed_by_itself;
};

core::Result<std::shared_ptr<MeetingCaptureRun>> start_meeting_audio(const CaptureEnvironment& env,
                                                                     RecordingSource source,
                                                                     const std::optional<std::string>& device_id,
                                                                     const std::filesystem::path& folder,
                                                                     const std::string& record_id);

// Drops the streams (closing the channel), waits for the writer and answers its result.
core::Result<std::uint64_t> stop_meeting_audio(MeetingCaptureRun& capture);

}  // namespace tavolet::meeting
