// A scripted audio input: devices with their configurations (or the failure to read them), the defaults,
// and streams that the test feeds by hand from its own thread. A device id is any text without a space.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace tavolet::platform::fake {

struct FakeAudioDevice {
  AudioDevice device;
  std::optional<AudioConfig> default_config;                  // none: it cannot be read
  std::optional<std::vector<AudioConfigRange>> ranges = std::vector<AudioConfigRange>{};  // none: unreadable
  bool build_fails = false;
  bool play_fails = false;
};

class FakeAudioStream;

// What a built stream left for the test: its device, its configuration and its handlers.
struct FakeStreamRecord {
  std::string device_id;
  AudioConfig config;
  AudioDataHandler on_data;
  AudioErrorHandler on_error;
  bool playing = false;
  bool dropped = false;
};

class FakeAudioInput final : public AudioInput {
 public:
  std::vector<FakeAudioDevice> devices;
  std::optional<std::string> default_input_id;
  std::optional<std::string> default_output_id;
  bool listing_fails = false;

  void add(FakeAudioDevice device) { devices.push_back(std::move(device)); }

  // The streams built so far, in their order; a test feeds one with feed().
  std::vector<std::shared_ptr<FakeStreamRecord>> streams() {
    std::lock_guard guard(mutex_);
    return streams_;
  }
  // Calls a playing stream's data handler as its capture thread would; false when it is not playing.
  template <class Sample>
  bool feed(std::size_t stream, const std::vector<Sample>& samples, std::uint64_t capture_ns) {
    auto record = stream_at(stream);
    std::lock_guard guard(record_mutex_);
    if (!record || !record->playing || record->dropped) return false;
    record->on_data(AudioBuffer{samples.data(), samples.size(), capture_ns});
    return true;
  }
  bool fail(std::size_t stream, AudioStreamErrorKind kind, const std::string& text) {
    auto record = stream_at(stream);
    std::lock_guard guard(record_mutex_);
    if (!record || record->dropped) return false;
    record->on_error(AudioStreamError{kind, text});
    return true;
  }
  // Streams that are built and not dropped.
  std::size_t open_streams() {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (auto& s : streams_) n += s->dropped ? 0 : 1;
    return n;
  }

  core::Result<std::optional<AudioDevice>> default_input() override { return lookup(default_input_id); }
  core::Result<std::optional<AudioDevice>> default_output() override { return lookup(default_output_id); }
  core::Result<std::vector<AudioDevice>> input_devices() override {
    if (listing_fails) return core::fail("fake_listing_failed");
    std::vector<AudioDevice> out;
    for (auto& d : devices)
      if (d.device.is_input) out.push_back(d.device);
    return out;
  }
  bool parse_device_id(std::string_view id) override {
    return !id.empty() && id.find(' ') == std::string_view::npos;
  }
  core::Result<std::optional<AudioDevice>> find_device(std::string_view id) override {
    return lookup(std::string(id));
  }
  core::Result<AudioConfig> default_config(const AudioDevice& device) override {
    auto* d = entry(device.id);
    if (!d || !d->default_config) return core::fail("fake_config_unreadable");
    return *d->default_config;
  }
  core::Result<std::vector<AudioConfigRange>> supported_configs(const AudioDevice& device) override {
    auto* d = entry(device.id);
    if (!d || !d->ranges) return core::fail("fake_ranges_unreadable");
    return *d->ranges;
  }
  core::Result<std::unique_ptr<AudioStream>> build_stream(const AudioDevice& device, const AudioConfig& config,
                                                          AudioDataHandler on_data,
                                                          AudioErrorHandler on_error) override;

 private:
  friend class FakeAudioStream;
  std::shared_ptr<FakeStreamRecord> stream_at(std::size_t i) {
    std::lock_guard guard(mutex_);
    return i < streams_.size() ? streams_[i] : nullptr;
  }
  FakeAudioDevice* entry(const std::string& id) {
    for (auto& d : devices)
      if (d.device.id == id) return &d;
    return nullptr;
  }
  core::Result<std::optional<AudioDevice>> lookup(const std::optional<std::string>& id) {
    if (!id) return std::optional<AudioDevice>{};
    auto* d = entry(*id);
    return d ? std::optional<AudioDevice>(d->device) : std::nullopt;
  }

  std::mutex mutex_;
  std::mutex record_mutex_;  // a feed and a drop never overlap, as the real capture thread guarantees
  std::vector<std::shared_ptr<FakeStreamRecord>> streams_;
};

class FakeAudioStream final : public AudioStream {
 public:
  FakeAudioStream(FakeAudioInput& owner, std::shared_ptr<FakeStreamRecord> record, bool play_fails)
      : owner_(owner), record_(std::move(record)), play_fails_(play_fails) {}
  ~FakeAudioStream() override {
    std::lock_guard guard(owner_.record_mutex_);
    record_->dropped = true;
    record_->playing = false;
    record_->on_data = nullptr;
    record_->on_error = nullptr;
  }
  core::Status play() override {
    if (play_fails_) return core::fail("fake_play_failed");
    std::lock_guard guard(owner_.record_mutex_);
    record_->playing = true;
    return core::ok();
  }

 private:
  FakeAudioInput& owner_;
  std::shared_ptr<FakeStreamRecord> record_;
  bool play_fails_;
};

inline core::Result<std::unique_ptr<AudioStream>> FakeAudioInput::build_stream(const AudioDevice& device,
                                                                               const AudioConfig& config,
                                                                               AudioDataHandler on_data,
                                                                               AudioErrorHandler on_error) {
  auto* d = entry(device.id);
  if (!d || d->build_fails) return core::fail("fake_build_failed");
  auto record = std::make_shared<FakeStreamRecord>(
      FakeStreamRecord{device.id, config, std::move(on_data), std::move(on_error), false, false});
  {
    std::lock_guard guard(mutex_);
    streams_.push_back(record);
  }
  return std::unique_ptr<AudioStream>(std::make_unique<FakeAudioStream>(*this, record, d->play_fails));
}

}  // namespace tavolet::platform::fake
