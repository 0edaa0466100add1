#include "platform/linux/pulse/pulse_audio_input.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavolet::platform::pulse {

using core::fail;
using core::Result;
using core::Status;

namespace {

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;
// How much of a new stream's audio its arrivals are watched for the source's latency.
constexpr std::uint64_t kLatencyWatchNs = 1'000'000'000;

std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// A connection with its own threaded main loop.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open() {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return fail("pulse_mainloop_failed");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Tavolet");
    if (!c->ctx_) return fail("pulse_context_failed");
    pa_context_set_state_callback(
        c->ctx_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c->loop_);
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail("pulse_connect_failed", pa_error_text(c->ctx_));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("pulse_mainloop_failed");
    c->started_ = true;
    pa_threaded_mainloop_lock(c->loop_);
    for (;;) {
      const auto state = pa_context_get_state(c->ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        std::string text = pa_error_text(c->ctx_);
        pa_threaded_mainloop_unlock(c->loop_);
        return fail("pulse_connect_failed", text);
      }
      pa_threaded_mainloop_wait(c->loop_);
    }
    pa_threaded_mainloop_unlock(c->loop_);
    return c;
  }

  ~Connection() {
    if (ctx_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }

  // Runs an operation to its end; the callbacks signal the loop.
  bool run(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct Endpoint {
  std::string name;
  std::string description;
  bool is_monitor = false;       // a source that monitors a sink
  bool is_sink = false;
  std::string monitor_source;    // of a sink
  pa_sample_spec spec{};
};

struct Snapshot {
  std::string default_source;
  std::string default_sink;
  std::vector<Endpoint> sources;
  std::vector<Endpoint> sinks;
  pa_threaded_mainloop* loop = nullptr;
};

Result<Snapshot> snapshot() {
  auto connection = TRY(Connection::open());
  Snapshot s;
  s.loop = connection->loop();
  Locked lock(connection->loop());
  const bool ok =
      connection->run(pa_context_get_server_info(
          connection->ctx(),
          [](pa_context*, const pa_server_info* info, void* data) {
            auto* snap = static_cast<Snapshot*>(data);
            if (info) {
              snap->default_source = info->default_source_name ? info->default_source_name : "";
              snap->default_sink = info->default_sink_name ? info->default_sink_name : "";
            }
            pa_threaded_mainloop_signal(snap->loop, 0);
          },
          &s)) &&
      connection->run(pa_context_get_source_info_list(
          connection->ctx(),
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* snap = static_cast<Snapshot*>(data);
            if (eol == 0 && info)
              snap->sources.push_back(Endpoint{info->name, info->description ? info->description : info->name,
                                               info->monitor_of_sink != PA_INVALID_INDEX, false, {},
                                               info->sample_spec});
            pa_threaded_mainloop_signal(snap->loop, 0);
          },
          &s)) &&
      connection->run(pa_context_get_sink_info_list(
          connection->ctx(),
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* snap = static_cast<Snapshot*>(data);
            if (eol == 0 && info)
              snap->sinks.push_back(Endpoint{info->name, info->description ? info->description : info->name, false,
                                             true, info->monitor_source_name ? info->monitor_source_name : "",
                                             info->sample_spec});
            pa_threaded_mainloop_signal(snap->loop, 0);
          },
          &s));
  if (!ok) return fail("pulse_query_failed", pa_error_text(connection->ctx()));
  s.loop = nullptr;
  return s;
}

AudioDevice device_of(const Endpoint& e) { return AudioDevice{e.name, e.description, !e.is_sink && !e.is_monitor}; }

const Endpoint* find_in(const Snapshot& s, std::string_view name, bool sinks_too) {
  for (const auto& e : s.sources)
    if (e.name == name) return &e;
  if (sinks_too)
    for (const auto& e : s.sinks)
      if (e.name == name) return &e;
  return nullptr;
}

// A sink's id names the sink; its loopback is recorded from its monitor source.
const Endpoint* find_endpoint(const Snapshot& s, const AudioDevice& device) {
  if (device.is_input) return find_in(s, device.id, false);
  for (const auto& e : s.sinks)
    if (e.name == device.id) return &e;
  return find_in(s, device.id, false);
}

AudioSampleFormat format_of(pa_sample_format_t f) {
  if (f == PA_SAMPLE_S16LE) return AudioSampleFormat::i16;
  if (f == PA_SAMPLE_FLOAT32LE) return AudioSampleFormat::f32;
  return AudioSampleFormat::other;
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

class PulseStream final : public AudioStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, std::string source, pa_sample_spec spec,
              pa_usec_t fragment, AudioDataHandler on_data, AudioErrorHandler on_error)
      : connection_(std::move(connection)),
        source_(std::move(source)),
        spec_(spec),
        fragment_(fragment),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  Status build() {
    Locked lock(connection_->loop());
    pa_channel_map map;
    pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_->ctx(), "Tavolet meeting recording", &spec_, &map);
    if (!stream_) return fail("pulse_stream_new_failed", pa_error_text(connection_->ctx()));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
    pa_context_set_state_callback(connection_->ctx(), &PulseStream::on_context_state, this);
    return core::ok();
  }

  ~PulseStream() override {
    {
      Locked lock(connection_->loop());
      dropped_ = true;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        if (playing_) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      pa_context_set_state_callback(connection_->ctx(), nullptr, nullptr);
      // Released under the loop's lock: no callback runs now, and none will.
      on_data_ = nullptr;
      on_error_ = nullptr;
    }
    connection_.reset();
  }

  Status play() override {
    Locked lock(connection_->loop());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_, &spec_));
    // No timing updates: the stamps need none, and each would cost a round trip to the server.
    const auto flags = PA_STREAM_ADJUST_LATENCY;
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0)
      return fail("pulse_stream_connect_failed", pa_error_text(connection_->ctx()));
    playing_ = true;
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return fail("pulse_stream_failed", pa_error_text(connection_->ctx()));
      pa_threaded_mainloop_wait(connection_->loop());
    }
    ready_ns_ = monotonic_ns();
    ready_ = true;
    return core::ok();
  }

 private:
  void report(AudioStreamErrorKind kind, const std::string& text) {
    if (!dropped_ && on_error_) on_error_(AudioStreamError{kind, text});
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const auto state = pa_stream_get_state(s);
    if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
      self->report(AudioStreamErrorKind::other, "stream ended: " + pa_error_text(self->connection_->ctx()));
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_context_state(pa_context* c, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const auto state = pa_context_get_state(c);
    if (!PA_CONTEXT_IS_GOOD(state) && self->ready_)
      self->report(AudioStreamErrorKind::other, "server connection lost: " + pa_error_text(c));
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_overflow(pa_stream*, void* self_ptr) {
    static_cast<PulseStream*>(self_ptr)->report(AudioStreamErrorKind::xrun, "overflow");
  }

  // When the first byte of what is now readable was captured. The stream's interpolated latency is no help:
  // its timing updates come ever more rarely, and between them it is off by up to a fragment, by a
  // different amount for each source, so two streams' stamps wandered tens of milliseconds apart. What
  // holds is that a stream's audio begins when it became ready (also when its first fragment comes seconds
  // later, as from a sink that was idle: what was played meanwhile is in it), and that the server hands a
  // fragment on once it is complete: the arrival (now, less what is readable) follows the source's clock,
  // late by a slow wake-up at times, and late by a latency of the source's own that it does not always tell
  // (a filter source holds a whole fragment back). That latency is what the earliest arrival of the first
  // second shows beyond the start, so a stamp is the start plus the frames before it, moved only as the
  // source's clock runs off the machine's or as audio is lost.
  std::uint64_t capture_stamp(pa_stream* s) {
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t readable_ns = pa_bytes_to_usec(pa_stream_readable_size(s), &spec_) * 1000ULL;
    const auto arrived = static_cast<std::int64_t>(readable_ns < now ? now - readable_ns : 0);
    const std::uint64_t counted_ns = pa_bytes_to_usec(delivered_bytes_, &spec_) * 1000ULL;
    if (counted_ns < kLatencyWatchNs) {
      const std::int64_t lag = arrived - static_cast<std::int64_t>(ready_ns_ + counted_ns);
      if (!lag_known_ || lag < lag_) lag_ = lag;
      lag_known_ = true;
    }
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, arrived - lag_));
  }

  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const std::size_t frame = pa_frame_size(&self->spec_);
    const std::size_t sample = pa_sample_size(&self->spec_);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      const std::size_t peeked = bytes;
      if (!data) {
        // A hole in the record buffer: what was carried over belongs before it and is lost with it.
        self->carry_.clear();
      } else if (!self->dropped_ && self->on_data_) {
        const std::uint64_t at = self->capture_stamp(s);
        const auto* bytes_in = static_cast<const std::uint8_t*>(data);
        // A fragment may end inside a frame: the rest of that frame comes with the next one.
        if (!self->carry_.empty()) {
          const std::size_t need = frame - self->carry_.size();
          const std::size_t take = std::min(need, bytes);
          self->carry_.insert(self->carry_.end(), bytes_in, bytes_in + take);
          bytes_in += take;
          bytes -= take;
          if (self->carry_.size() == frame) {
            self->on_data_(AudioBuffer{self->carry_.data(), frame / sample, at});
            self->carry_.clear();
          }
        }
        const std::size_t whole = bytes - bytes % frame;
        if (whole > 0) self->on_data_(AudioBuffer{bytes_in, whole / sample, at});
        self->carry_.insert(self->carry_.end(), bytes_in + whole, bytes_in + bytes);
      }
      // Holes too: the audio lost took its time all the same.
      self->delivered_bytes_ += peeked;
      pa_stream_drop(s);
    }
  }

  std::unique_ptr<Connection> connection_;
  std::string source_;
  pa_sample_spec spec_;
  pa_usec_t fragment_;
  std::vector<std::uint8_t> carry_;
  std::uint64_t ready_ns_ = 0;
  std::uint64_t delivered_bytes_ = 0;  // peeked so far, holes included
  std::int64_t lag_ = 0;
  bool lag_known_ = false;
  AudioDataHandler on_data_;
  AudioErrorHandler on_error_;
  pa_stream* stream_ = nullptr;
  bool playing_ = false;
  bool ready_ = false;
  bool dropped_ = false;
};

class PulseAudioInput final : public AudioInput {
 public:
  explicit PulseAudioInput(std::chrono::microseconds fragment) : fragment_(fragment) {}

  Result<std::optional<AudioDevice>> default_input() override {
    const auto s = TRY(snapshot());
    const auto* e = find_in(s, s.default_source, false);
    if (!e || e->is_monitor) return std::optional<AudioDevice>{};
    return std::optional<AudioDevice>(device_of(*e));
  }

  Result<std::optional<AudioDevice>> default_output() override {
    const auto s = TRY(snapshot());
    for (const auto& e : s.sinks)
      if (e.name == s.default_sink) return std::optional<AudioDevice>(device_of(e));
    return std::optional<AudioDevice>{};
  }

  Result<std::vector<AudioDevice>> input_devices() override {
    const auto s = TRY(snapshot());
    std::vector<AudioDevice> out;
    for (const auto& e : s.sources)
      if (!e.is_monitor) out.push_back(device_of(e));
    return out;
  }

  // PulseAudio's names are printable ASCII without spaces.
  bool parse_device_id(std::string_view id) override {
    if (id.empty() || id.size() > 255) return false;
    for (unsigned char c : id)
      if (c <= ' ' || c >= 0x7f) return false;
    return true;
  }

  Result<std::optional<AudioDevice>> find_device(std::string_view id) override {
    const auto s = TRY(snapshot());
    if (const auto* e = find_in(s, id, true)) return std::optional<AudioDevice>(device_of(*e));
    return std::optional<AudioDevice>{};
  }

  Result<AudioConfig> default_config(const AudioDevice& device) override {
    const auto s = TRY(snapshot());
    const auto* e = find_endpoint(s, device);
    if (!e) return fail("pulse_device_gone");
    return AudioConfig{e->spec.channels, e->spec.rate, format_of(e->spec.format)};
  }

  // The server converts to any rate, count and format: its own channel count first, then mono and stereo.
  Result<std::vector<AudioConfigRange>> supported_configs(const AudioDevice& device) override {
    const auto s = TRY(snapshot());
    const auto* e = find_endpoint(s, device);
    if (!e) return fail("pulse_device_gone");
    std::vector<std::uint16_t> counts;
    if (e->spec.channels >= 1 && e->spec.channels <= 2) counts.push_back(e->spec.channels);
    for (std::uint16_t c : {std::uint16_t{1}, std::uint16_t{2}})
      if (std::find(counts.begin(), counts.end(), c) == counts.end()) counts.push_back(c);
    std::vector<AudioConfigRange> ranges;
    for (auto c : counts)
      for (auto f : {AudioSampleFormat::f32, AudioSampleFormat::i16})
        ranges.push_back(AudioConfigRange{c, kMinRate, kMaxRate, f});
    return ranges;
  }

  Result<std::unique_ptr<AudioStream>> build_stream(const AudioDevice& device, const AudioConfig& config,
                                                    AudioDataHandler on_data, AudioErrorHandler on_error) override {
    if (config.format != AudioSampleFormat::i16 && config.format != AudioSampleFormat::f32)
      return fail("pulse_format_unsupported");
    const auto s = TRY(snapshot());
    const auto* e = find_endpoint(s, device);
    if (!e) return fail("pulse_device_gone");
    const std::string source = e->is_sink ? e->monitor_source : e->name;
    pa_sample_spec spec{};
    spec.format = config.format == AudioSampleFormat::i16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&spec)) return fail("pulse_format_unsupported");
    auto connection = TRY(Connection::open());
    auto stream =
        std::make_unique<PulseStream>(std::move(connection), source, spec,
                                      static_cast<pa_usec_t>(fragment_.count()), std::move(on_data),
                                      std::move(on_error));
    TRY(stream->build());
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  std::chrono::microseconds fragment_;
};

}  // namespace

std::shared_ptr<AudioInput> make_pulse_audio_input(std::chrono::microseconds fragment) {
  return std::make_shared<PulseAudioInput>(fragment);
}

}  // namespace tavolet::platform::pulse
