#include "meeting/meeting_audio_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "core/log.h"
#include "meeting/recording_store.h"

namespace tavolet::meeting {

using core::fail;
using core::Result;
using core::Status;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "samples are written as the machine holds them");

namespace {

__extension__ typedef __int128 Wide;

constexpr auto kReceiveWait = 20ms;
constexpr auto kFlushEvery = 5s;
constexpr auto kDiskCheckEvery = 5s;

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

// The header with both sizes 0: a reader of an unflushed ".part" sees no audio rather than a wrong length.
std::array<std::uint8_t, 44> empty_header(std::uint32_t rate, std::uint16_t channels) {
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, channels);
  put_u32(h.data() + 24, rate);
  put_u32(h.data() + 28, rate * channels * 2);
  put_u16(h.data() + 32, static_cast<std::uint16_t>(channels * 2));
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  return h;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool rewrite_sizes(int fd, std::uint64_t data_bytes) {
  std::array<std::uint8_t, 4> riff{}, data{};
  put_u32(riff.data(), static_cast<std::uint32_t>(36 + data_bytes));
  put_u32(data.data(), static_cast<std::uint32_t>(data_bytes));
  return ::pwrite(fd, riff.data(), 4, 4) == 4 && ::pwrite(fd, data.data(), 4, 40) == 4;
}

// The sync of the flush: a second handle on the path, synced to the device and closed.
bool sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

std::string_view stream_name(std::size_t index) { return index == kSystemFlag ? "system" : "microphone"; }

void log_mix(std::string_view action, std::size_t stream, std::int64_t frames) {
  core::log::warn(kAudioModule)
      .kv("target", "meeting_audio")
      .kv("action", action)
      .kv("source", stream_name(stream))
      .kv("frames", frames);
}

// The sync of the periodic flush, on a thread of the writer's own: a busy or removable disk may take
// seconds to sync, and the receiving thread must go on draining the channel meanwhile. A failure is
// answered by the next request.
class BackgroundSync {
 public:
  BackgroundSync(const fs::path& path, const WriterEnvironment& env)
      : path_(path), sync_(env.sync_file), thread_([this] { run(); }) {}
  ~BackgroundSync() {
    {
      std::lock_guard guard(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // False when an earlier sync failed.
  bool request() {
    std::lock_guard guard(mutex_);
    if (failed_) return false;
    requested_ = true;
    cv_.notify_all();
    return true;
  }
  // Waits for a sync under way; false when one failed.
  bool settle() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !requested_ && !busy_; });
    return !failed_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return requested_ || quit_; });
      if (!requested_) return;
      requested_ = false;
      busy_ = true;
      lock.unlock();
      const bool ok = sync_(path_);
      lock.lock();
      busy_ = false;
      if (!ok) failed_ = true;
      cv_.notify_all();
    }
  }

  fs::path path_;
  std::function<bool(const fs::path&)> sync_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool busy_ = false;
  bool quit_ = false;
  bool failed_ = false;
  std::thread thread_;
};

void log_code(std::string_view action, const core::Error& error) {
  core::log::error(kAudioModule)
      .kv("target", "meeting_audio")
      .kv("action", action)
      .kv("status", "error")
      .kv("code", error.code());
}

}  // namespace

bool sync_file_to_device(const fs::path& path) { return sync_path(path, O_WRONLY); }

std::string_view recording_source_json_name(RecordingSource source) {
  switch (source) {
    case RecordingSource::microphone: return "microphone";
    case RecordingSource::system: return "system";
    case RecordingSource::mixed: return "mixed";
  }
  return "microphone";
}

std::string_view recording_source_log_name(RecordingSource source) {
  switch (source) {
    case RecordingSource::microphone: return "Microphone";
    case RecordingSource::system: return "System";
    case RecordingSource::mixed: return "Mixed";
  }
  return "Microphone";
}

std::optional<RecordingSource> parse_recording_source(std::string_view name) {
  if (name == "microphone") return RecordingSource::microphone;
  if (name == "system") return RecordingSource::system;
  if (name == "mixed") return RecordingSource::mixed;
  return std::nullopt;
}

ChunkChannel::Sender::Sender(std::shared_ptr<ChunkChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard guard(channel_->mutex_);
  ++channel_->senders_;
}

ChunkChannel::Sender::~Sender() {
  {
    std::lock_guard guard(channel_->mutex_);
    --channel_->senders_;
  }
  channel_->cv_.notify_all();
}

bool ChunkChannel::Sender::try_send(MeetingAudioChunk&& chunk) {
  {
    std::lock_guard guard(channel_->mutex_);
    if (channel_->queue_.size() >= channel_->capacity_) return false;
    channel_->queue_.push_back(std::move(chunk));
  }
  channel_->cv_.notify_one();
  return true;
}

ChunkChannel::Received ChunkChannel::receive(const core::Clock& clock, core::MonoTime deadline,
                                             MeetingAudioChunk& out) {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, cv_, deadline, {}, [&] { return !queue_.empty() || senders_ == 0; });
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Received::chunk;
  }
  return senders_ == 0 ? Received::closed : Received::timeout;
}

void ChunkChannel::discard_all() {
  std::lock_guard guard(mutex_);
  queue_.clear();
}

Result<std::uint64_t> query_free_disk_bytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return fail("meeting_disk_query_failed");
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

MeetingWavWriter::MeetingWavWriter(MeetingWavWriter&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      part_path(std::move(other.part_path)),
      wav_path(std::move(other.wav_path)),
      last_flush(other.last_flush),
      data_bytes(other.data_bytes),
      flushed_bytes(other.flushed_bytes) {}

MeetingWavWriter::~MeetingWavWriter() {
  if (fd >= 0) ::close(fd);
}

Result<MeetingWavWriter> open_meeting_wav(const fs::path& folder, std::string_view record_id,
                                          std::uint32_t sample_rate, std::uint16_t channels,
                                          const WriterEnvironment& env) {
  if (!is_valid_record_id(record_id)) return fail("meeting_record_id_invalid");
  if (channels < 1 || channels > 2 || sample_rate < 16000 || sample_rate > 48000)
    return fail("meeting_audio_config_invalid");
  MeetingWavWriter writer;
  writer.part_path = folder / (std::string(record_id) + ".part");
  writer.wav_path = folder / (std::string(record_id) + ".wav");
  // O_EXCL: a ".part" of the same name belongs to another recording and stays as it is.
  const int fd = ::open(writer.part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("meeting_file_create_failed");
  writer.fd = fd;
  const auto header = empty_header(sample_rate, channels);
  if (!write_all(fd, header.data(), header.size())) return fail("meeting_wav_create_failed");
  writer.last_flush = env.clock->now();
  writer.data_bytes = 0;
  return writer;
}

Status flush_meeting_wav(MeetingWavWriter& writer, const WriterEnvironment& env) {
  if (writer.fd < 0) return fail("meeting_writer_closed");
  if (!rewrite_sizes(writer.fd, writer.data_bytes)) return fail("meeting_wav_flush_failed");
  if (!env.sync_file(writer.part_path)) return fail("meeting_file_sync_failed");
  writer.last_flush = env.clock->now();
  writer.flushed_bytes = writer.data_bytes;
  return core::ok();
}

Status write_meeting_samples(MeetingWavWriter& writer, const std::vector<std::int16_t>& samples,
                             const fs::path& folder, core::MonoTime& last_disk_check,
                             const WriterEnvironment& env) {
  if (env.clock->now() - last_disk_check >= kDiskCheckEvery) {
    const auto free = TRY(env.free_disk_bytes(folder));
    if (free < kWritingFreeBytesMin) return fail("meeting_disk_space_low");
    last_disk_check = env.clock->now();
  }
  const std::uint64_t bytes = 2 * static_cast<std::uint64_t>(samples.size());
  if (bytes > kMaxAudioDataBytes || writer.data_bytes > kMaxAudioDataBytes - bytes)
    return fail("meeting_audio_limit");
  if (writer.fd < 0) return fail("meeting_writer_closed");
  if (!write_all(writer.fd, samples.data(), bytes)) return fail("meeting_wav_write_failed");
  writer.data_bytes += bytes;
  return core::ok();
}

std::int64_t mix_offset_frames(std::uint64_t microphone_ns, std::uint64_t system_ns, std::uint32_t sample_rate) {
  const Wide num = (static_cast<Wide>(system_ns) - static_cast<Wide>(microphone_ns)) * sample_rate;
  const Wide den = 1'000'000'000;
  Wide q = num / den;
  if (num % den != 0 && num < 0) --q;  // toward minus infinity
  return static_cast<std::int64_t>(q);
}

void SampleQueue::prepend_zeros(std::size_t count) {
  if (count <= head_) {
    head_ -= count;
    std::fill_n(samples_.begin() + static_cast<std::ptrdiff_t>(head_), count, std::int16_t{0});
    return;
  }
  samples_.insert(samples_.begin() + static_cast<std::ptrdiff_t>(head_), count, 0);
}

void SampleQueue::insert_zeros(std::size_t offset, std::size_t count) {
  if (offset == 0) return prepend_zeros(count);
  samples_.insert(samples_.begin() + static_cast<std::ptrdiff_t>(head_ + std::min(offset, size())), count, 0);
}

void SampleQueue::erase(std::size_t offset, std::size_t count) {
  if (offset == 0) return drop_front(count);
  offset = std::min(offset, size());
  const auto from = samples_.begin() + static_cast<std::ptrdiff_t>(head_ + offset);
  samples_.erase(from, from + static_cast<std::ptrdiff_t>(std::min(count, size() - offset)));
}

void SampleQueue::drop_front(std::size_t count) {
  head_ += std::min(count, size());
  if (head_ == samples_.size()) {
    samples_.clear();
    head_ = 0;
  } else if (head_ > samples_.size() / 2) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

StreamMixer::StreamMixer(std::uint16_t channels, std::uint32_t sample_rate)
    : channels_(channels),
      rate_(sample_rate),
      tolerance_(static_cast<std::int64_t>(sample_rate) * kMixDriftTolerance.count() / 1000),
      wait_max_(static_cast<std::int64_t>(sample_rate) * kMixWaitMax.count() / 1000) {}

// A stamp is seldom early and often late (a capture thread woken late, a fragment handed on late): what
// the earlier stamps of a while agree on is the stream's true place, a fifth of the way up from the
// earliest, so that one early stamp moves nothing either.
std::int64_t StreamMixer::typical_deviation(std::vector<std::int64_t> deviations) {
  auto at = deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 5);
  std::nth_element(deviations.begin(), at, deviations.end());
  return *at;
}

std::int64_t StreamMixer::frames_held(const Stream& stream) const {
  return static_cast<std::int64_t>(stream.pending.size() / channels_);
}

void StreamMixer::push(MeetingAudioChunk&& chunk) {
  if (chunk.samples.size() < channels_) return;
  place(streams_[chunk.source_flag == kSystemFlag ? 1 : 0], std::move(chunk));
}

void StreamMixer::place(Stream& stream, MeetingAudioChunk&& chunk) {
  const std::size_t index = static_cast<std::size_t>(&stream - streams_);
  const auto frames = static_cast<std::int64_t>(chunk.samples.size() / channels_);
  // The first chunk of the recording, and the first after each resume, fix where the stamps point. After a
  // pause both streams go on from where the file stands, which is the microphone's end (or the silence
  // filled past it): the system audio may reach further, by how much later the microphone's audio arrives,
  // and the microphone resumed after that would put silence of its latency, time no one recorded, into it.
  if (!anchored_ || chunk.resumes > anchor_resumes_) {
    const Stream& microphone = streams_[kMicrophoneFlag];
    anchor_frame_ = !anchored_            ? 0
                    : microphone.started ? std::max(microphone.end, written_)
                                         : std::max(streams_[0].end, streams_[1].end);
    anchor_ns_ = chunk.capture_ns;
    anchor_resumes_ = chunk.resumes;
    anchored_ = true;
  }
  std::int64_t at = stream.end;  // where its running count puts it
  if (chunk.resumes == anchor_resumes_) {
    const std::int64_t stamped = anchor_frame_ + mix_offset_frames(anchor_ns_, chunk.capture_ns, rate_);
    if (!stream.started) {
      at = stamped;  // may be before the recording's first frame: those frames are cut below
      stream.settled = index == kMicrophoneFlag;
    } else if (stream.resumes != chunk.resumes) {
      at = std::max(stamped, stream.end);  // after a pause: never over its own audio
      stream.resumed = true;
      stream.seam = std::max(stream.end, written_);
      stream.seam_silence = std::max<std::int64_t>(0, at - stream.seam);
      stream.deviations.clear();
      stream.settled = index == kMicrophoneFlag;
    } else if (index == kSystemFlag) {
      // The file follows the microphone; the system audio is kept in step with it: its typical stamp
      // against its count, less the microphone's over the same while, so that stamps moving both alike
      // move nothing.
      stream.deviations.push_back(stamped - stream.end);
      if (stream.deviations.size() >= kMixDriftChunks) {
        const Stream& microphone = streams_[kMicrophoneFlag];
        const std::int64_t drift =
            typical_deviation(stream.deviations) -
            (microphone.deviations.empty() ? 0 : typical_deviation(microphone.deviations));
        stream.deviations.clear();
        if (!stream.settled) {
          // Moved as a whole: the silence before it grows or shrinks, its audio stays as it came.
          stream.settled = true;
          if (stream.resumed) {
            // After a pause its audio of before stays as it came, already in step: the new audio moves, by
            // the silence before it at most when it moves back.
            stream.resumed = false;
            const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(0, stream.seam - written_) * channels_);
            const std::int64_t by = std::max(drift, -stream.seam_silence);
            if (by > 0) stream.pending.insert_zeros(offset, static_cast<std::size_t>(by * channels_));
            else if (by < 0) stream.pending.erase(offset, static_cast<std::size_t>(-by * channels_));
            stream.end += by;
          } else {
            if (drift > 0) {
              stream.pending.prepend_zeros(static_cast<std::size_t>(drift * channels_));
            } else if (drift < 0) {
              const auto cut = std::min(stream.pending.size(), static_cast<std::size_t>(-drift * channels_));
              stream.pending.drop_front(cut);
            }
            stream.end += drift;
          }
          at = stream.end;
        } else if (drift > tolerance_ || -drift > tolerance_) {
          // The device's clock ran off the microphone's (or the stream lost buffers): one correction, by what
          // both estimates agree on, once a second estimate confirms the first.
          // No device clock runs 1000 ppm off: a larger lead this early is a machine that was busy, and
          // moving the audio by it would cut a gap into it. A real lead gets there as the recording goes on.
          const std::int64_t before = stream.unconfirmed_drift;
          if (before != 0 && (before > 0) == (drift > 0)) {
            const std::int64_t plausible = std::max<std::int64_t>(0, stream.end) / 1000;
            const std::int64_t by = std::clamp(std::abs(before) < std::abs(drift) ? before : drift, -plausible, plausible);
            stream.unconfirmed_drift = 0;
            if (by > tolerance_ || -by > tolerance_) {
              log_mix("realign", index, by);
              at = stream.end + by;
            }
          } else {
            stream.unconfirmed_drift = drift;
          }
        } else {
          stream.unconfirmed_drift = 0;
        }
      }
    }
    if (index == kMicrophoneFlag && stream.started && stream.resumes == chunk.resumes) {
      if (stream.deviations.size() == kMixDriftChunks) stream.deviations.erase(stream.deviations.begin());
      stream.deviations.push_back(stamped - at);
    }
  }
  // A chunk of an earlier resume (a stream still catching up on the time before a pause) keeps its count.
  stream.started = true;
  stream.resumes = std::max(stream.resumes, chunk.resumes);

  std::int64_t skip = 0;
  if (at < stream.end) skip = stream.end - at;  // what it already gave for that time is kept
  const std::int64_t start = at + skip;
  if (start > stream.end) {
    // Silence for the time it did not cover, as far as that time is not written yet.
    const std::int64_t from = std::max(stream.end, written_);
    if (start > from) stream.pending.append_zeros(static_cast<std::size_t>((start - from) * channels_));
  }
  // Frames before the output's end came too late for the file (or before the recording began).
  const std::int64_t late = std::max<std::int64_t>(0, written_ - start);
  const std::int64_t first = std::min(frames, skip + late);
  if (late > 0 && frames > skip) {
    if (!stream.late && start > 0) log_mix("late", index, std::min(late, frames - skip));
    stream.late = true;
  } else {
    stream.late = false;
  }
  stream.pending.append(chunk.samples.data() + first * channels_, chunk.samples.data() + chunk.samples.size());
  stream.end = std::max(stream.end, at + frames);
}

void StreamMixer::emit(std::vector<std::int16_t>& out, std::int64_t to, bool closing) {
  if (to <= written_) return;
  const auto count = static_cast<std::size_t>((to - written_) * channels_);
  const std::size_t base = out.size();
  out.resize(base + count, 0);
  for (std::size_t s = 0; s < 2; ++s) {
    auto& pending = streams_[s].pending;
    const std::size_t have = std::min(count, pending.size());
    // At the end one stream simply stopped first.
    if (have < count && streams_[s].started && !streams_[s].filled && !closing) {
      log_mix("fill_silence", s, static_cast<std::int64_t>((count - have) / channels_));
      streams_[s].filled = true;
    } else if (have == count) {
      streams_[s].filled = false;
    }
    std::int16_t* to_mix = out.data() + base;
    const std::int16_t* from = pending.data();
    for (std::size_t i = 0; i < have; ++i)
      to_mix[i] = static_cast<std::int16_t>(std::clamp(to_mix[i] + from[i], -32768, 32767));
    pending.drop_front(have);
  }
  written_ = to;
}

void StreamMixer::take(std::vector<std::int16_t>& out, bool closing) {
  const auto& a = streams_[0];
  const auto& b = streams_[1];
  const std::int64_t ahead = std::max(a.end, b.end);
  std::int64_t to = written_;
  if (closing) {
    // The file (and the time the status counted) follows the microphone.
    to = a.started ? a.end : ahead;
  } else {
    if (a.started && b.started && a.settled && b.settled) to = std::min(a.end, b.end);
    // Waiting for the stream behind holds at most its bound of the other's audio.
    to = std::max(to, ahead - wait_max_);
  }
  emit(out, to, closing);
}

Result<std::uint64_t> run_meeting_audio_writer(std::shared_ptr<ChunkChannel> channel, MeetingWavWriter writer,
                                               const fs::path& folder, std::shared_ptr<CaptureFlags> flags,
                                               std::uint32_t sample_rate, std::uint16_t channels,
                                               RecordingSource source, const WriterEnvironment& env) {
  const core::Clock& clock = *env.clock;
  core::MonoTime last_disk_check = clock.now();
  StreamMixer mixer(channels, sample_rate);
  std::vector<std::int16_t> mixed;
  bool closed = false;
  std::optional<BackgroundSync> background;
  background.emplace(writer.part_path, env);

  auto write = [&](const std::vector<std::int16_t>& samples, std::string_view action) {
    if (samples.empty()) return;
    if (auto written = write_meeting_samples(writer, samples, folder, last_disk_check, env); !written) {
      log_code(action, written.error());
      flags->stop.store(true);
    }
  };
  // Every 5 s, also across a pause or a silent stream: the header is rewritten here and the sync handed to
  // the background thread.
  auto flush_when_due = [&] {
    if (flags->stop.load() || writer.data_bytes == writer.flushed_bytes) return;
    if (clock.now() - writer.last_flush < kFlushEvery) return;
    if (!rewrite_sizes(writer.fd, writer.data_bytes)) {
      log_code("flush", core::Error("meeting_wav_flush_failed"));
      flags->stop.store(true);
      return;
    }
    writer.last_flush = clock.now();
    writer.flushed_bytes = writer.data_bytes;
    if (!background->request()) {
      log_code("flush", core::Error("meeting_file_sync_failed"));
      flags->stop.store(true);
    }
  };

  while (!flags->stop.load()) {
    MeetingAudioChunk chunk;
    const auto got = channel->receive(clock, clock.now() + kReceiveWait, chunk);
    if (got == ChunkChannel::Received::chunk) {
      if (source != RecordingSource::mixed) write(chunk.samples, "write");
      else mixer.push(std::move(chunk));
    } else if (got == ChunkChannel::Received::closed) {
      closed = true;
    }
    if (source == RecordingSource::mixed && !flags->stop.load()) {
      mixed.clear();
      mixer.take(mixed, closed);
      write(mixed, "mix");
    }
    flush_when_due();
    if (closed) break;
  }
  // The last syncs run here, after the one under way.
  const bool synced = background->settle();
  background.reset();

  if (flags->stop.load()) {
    if (flags->overflow.load())
      core::log::error(kAudioModule)
          .kv("target", "meeting_audio")
          .kv("action", "enqueue")
          .kv("status", "error")
          .kv("code", "meeting_audio_queue_full");
    // The last flush makes what was written readable; the ".part" is left for the recovery scan.
    (void)flush_meeting_wav(writer, env);
    channel->discard_all();
    return fail("meeting_capture_failed");
  }
  if (!synced) return fail("meeting_file_sync_failed");

  TRY(flush_meeting_wav(writer, env));
  if (!rewrite_sizes(writer.fd, writer.data_bytes)) return fail("meeting_wav_finalize_failed");
  const int fd = std::exchange(writer.fd, -1);
  if (::close(fd) != 0) return fail("meeting_wav_finalize_failed");
  if (!env.sync_file(writer.part_path)) return fail("meeting_file_sync_failed");
  std::error_code ec;
  fs::rename(writer.part_path, writer.wav_path, ec);
  if (ec) return fail("meeting_file_rename_failed");
  // The rename itself survives a crash only once the folder is synced.
  if (!sync_path(folder, O_RDONLY | O_DIRECTORY)) return fail("meeting_file_sync_failed");
  const auto size = fs::file_size(writer.wav_path, ec);
  if (ec) return fail("meeting_file_metadata_failed");
  return static_cast<std::uint64_t>(size);
}

}  // namespace tavolet::meeting
