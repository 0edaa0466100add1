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
constexpr auto kMixHold = 100ms;
constexpr auto kFlushEvery = 5s;
constexpr auto kDiskCheckEvery = 5s;
constexpr std::size_t kMicrophoneQueueMax = 32;
constexpr std::size_t kSystemQueueMax = 128;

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

std::uint64_t chunk_frames(const MeetingAudioChunk& chunk, std::uint16_t channels) {
  return chunk.samples.size() / channels;
}
std::uint64_t chunk_end(const MeetingAudioChunk& chunk, std::uint16_t channels, std::uint32_t rate) {
  return chunk.capture_ns + chunk_frames(chunk, channels) * 1'000'000'000ULL / rate;
}

void log_code(std::string_view action, const core::Error& error) {
  core::log::error(kAudioModule)
      .kv("target", "meeting_audio")
      .kv("action", action)
      .kv("status", "error")
      .kv("code", error.code());
}

}  // namespace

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
      data_bytes(other.data_bytes) {}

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
  if (!sync_path(writer.part_path, O_WRONLY)) return fail("meeting_file_sync_failed");
  writer.last_flush = env.clock->now();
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
  if (env.clock->now() - writer.last_flush >= kFlushEvery) TRY(flush_meeting_wav(writer, env));
  return core::ok();
}

std::int64_t mix_offset_frames(std::uint64_t microphone_ns, std::uint64_t system_ns, std::uint32_t sample_rate) {
  const Wide num = (static_cast<Wide>(system_ns) - static_cast<Wide>(microphone_ns)) * sample_rate;
  const Wide den = 1'000'000'000;
  Wide q = num / den;
  if (num % den != 0 && num < 0) --q;  // toward minus infinity
  return static_cast<std::int64_t>(q);
}

void mix_into(MeetingAudioChunk& microphone, const MeetingAudioChunk& system, std::uint16_t channels,
              std::uint32_t sample_rate) {
  const auto m_frames = static_cast<std::int64_t>(chunk_frames(microphone, channels));
  const auto s_frames = static_cast<std::int64_t>(chunk_frames(system, channels));
  const std::int64_t offset = mix_offset_frames(microphone.capture_ns, system.capture_ns, sample_rate);
  const std::int64_t first = std::max<std::int64_t>(0, -offset);
  const std::int64_t last = std::min<std::int64_t>(s_frames, m_frames - offset);
  for (std::int64_t i = first; i < last; ++i) {
    const std::int64_t j = offset + i;
    for (std::uint16_t c = 0; c < channels; ++c) {
      auto& out = microphone.samples[static_cast<std::size_t>(j * channels + c)];
      const int sum = out + system.samples[static_cast<std::size_t>(i * channels + c)];
      out = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
    }
  }
}

Result<std::uint64_t> run_meeting_audio_writer(std::shared_ptr<ChunkChannel> channel, MeetingWavWriter writer,
                                               const fs::path& folder, std::shared_ptr<CaptureFlags> flags,
                                               std::uint32_t sample_rate, std::uint16_t channels,
                                               RecordingSource source, const WriterEnvironment& env) {
  const core::Clock& clock = *env.clock;
  core::MonoTime last_disk_check = clock.now();
  std::deque<MeetingAudioChunk> microphone, system;
  bool closed = false;

  // The microphone's chunks, each with the system audio it overlaps added in, once held long enough.
  auto mix_pending = [&] {
    while (!microphone.empty()) {
      if (!closed && clock.now() - microphone.front().received < kMixHold) return;
      if (flags->stop.load()) return;
      MeetingAudioChunk m = std::move(microphone.front());
      microphone.pop_front();
      const std::uint64_t m_start = m.capture_ns;
      const std::uint64_t m_end = chunk_end(m, channels, sample_rate);
      for (const auto& s : system) {
        if (chunk_frames(s, channels) == 0) continue;
        if (s.capture_ns < m_end && chunk_end(s, channels, sample_rate) > m_start)
          mix_into(m, s, channels, sample_rate);
      }
      while (!system.empty() && chunk_end(system.front(), channels, sample_rate) <= m_end) system.pop_front();
      if (auto written = write_meeting_samples(writer, m.samples, folder, last_disk_check, env); !written) {
        log_code("mix", written.error());
        flags->stop.store(true);
      }
    }
  };

  while (!flags->stop.load()) {
    MeetingAudioChunk chunk;
    const auto got = channel->receive(clock, clock.now() + kReceiveWait, chunk);
    if (got == ChunkChannel::Received::chunk) {
      if (source != RecordingSource::mixed) {
        if (auto written = write_meeting_samples(writer, chunk.samples, folder, last_disk_check, env); !written) {
          log_code("write", written.error());
          flags->stop.store(true);
        }
      } else {
        (chunk.source_flag == kSystemFlag ? system : microphone).push_back(std::move(chunk));
        if (microphone.size() > kMicrophoneQueueMax || system.size() > kSystemQueueMax) flags->stop.store(true);
      }
    } else if (got == ChunkChannel::Received::closed) {
      closed = true;
    }
    if (source == RecordingSource::mixed) mix_pending();
    if (closed) break;
  }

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

  TRY(flush_meeting_wav(writer, env));
  if (!rewrite_sizes(writer.fd, writer.data_bytes)) return fail("meeting_wav_finalize_failed");
  const int fd = std::exchange(writer.fd, -1);
  if (::close(fd) != 0) return fail("meeting_wav_finalize_failed");
  if (!sync_path(writer.part_path, O_WRONLY)) return fail("meeting_file_sync_failed");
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
