// Audio input: the microphones and the default output device of the desktop, their configurations, and
// capture streams on a microphone or on the loopback of an output device (what it plays). A stream calls
// its data handler with interleaved samples and the capture time of the buffer, and its error handler with
// stream errors, on a capture thread of its own; dropping the stream stops it and releases both handlers
// before the destructor returns. Device ids are text that find_device takes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavolet::platform {

enum class AudioSampleFormat { i16, u16, f32, other };

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_input = false;  // a capture endpoint (a microphone), not an output device
  bool operator==(const AudioDevice&) const = default;
};

struct AudioConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  AudioSampleFormat format = AudioSampleFormat::i16;
  bool operator==(const AudioConfig&) const = default;
};

struct AudioConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  AudioSampleFormat format = AudioSampleFormat::i16;
};

// One buffer as the stream delivers it: `samples` interleaved values of the stream's format at `data`,
// captured at `capture_ns` on the monotonic clock of the machine (the same clock for every stream).
struct AudioBuffer {
  const void* data = nullptr;
  std::size_t samples = 0;
  std::uint64_t capture_ns = 0;
};

enum class AudioStreamErrorKind { xrun, other };
struct AudioStreamError {
  AudioStreamErrorKind kind = AudioStreamErrorKind::other;
  std::string text;
};

using AudioDataHandler = std::function<void(const AudioBuffer&)>;
using AudioErrorHandler = std::function<void(const AudioStreamError&)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;  // stops the stream; no handler runs after it returns
  // Starts delivering buffers; an error text when the stream cannot start.
  virtual core::Status play() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;

  // The default microphone, or none; an error when the devices cannot be asked.
  virtual core::Result<std::optional<AudioDevice>> default_input() = 0;
  virtual core::Result<std::optional<AudioDevice>> default_output() = 0;
  // The microphones in the system's order.
  virtual core::Result<std::vector<AudioDevice>> input_devices() = 0;
  // Whether an id has the form of a device id at all.
  virtual bool parse_device_id(std::string_view id) = 0;
  // The device, input or output, with that id; none when there is no such device.
  virtual core::Result<std::optional<AudioDevice>> find_device(std::string_view id) = 0;

  // An input device's configuration for capture, an output device's for its loopback.
  virtual core::Result<AudioConfig> default_config(const AudioDevice& device) = 0;
  virtual core::Result<std::vector<AudioConfigRange>> supported_configs(const AudioDevice& device) = 0;

  // A stream, built but not playing: on a microphone, or on the loopback of an output device.
  virtual core::Result<std::unique_ptr<AudioStream>> build_stream(const AudioDevice& device,
                                                                  const AudioConfig& config,
                                                                  AudioDataHandler on_data,
                                                                  AudioErrorHandler on_error) = 0;
};

}  // namespace tavolet::platform
