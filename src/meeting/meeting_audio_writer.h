// The file side of a meeting recording: the chunk channel between the input streams and the meeting audio
// writer thread, the shared flags, the ".part" WAV file with its flushes, disk and size guards, the mixing
// of microphone and system audio (`StreamMixer`), and the finish that renames the file to ".wav".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace tavolet::meeting {

inline constexpr std::string_view kAudioModule = "tavolet_lib::meeting_recording::audio";

enum class RecordingSource { microphone = 0, system = 1, mixed = 2 };

std::string_view recording_source_json_name(RecordingSource source);  // "microphone", "system", "mixed"
std::string_view recording_source_log_name(RecordingSource source);   // "Microphone", "System", "Mixed"
std::optional<RecordingSource> parse_recording_source(std::string_view name);

inline constexpr std::uint8_t kMicrophoneFlag = 0;
inline constexpr std::uint8_t kSystemFlag = 1;

struct MeetingAudioChunk {
  core::MonoTime received;
  std::uint64_t capture_ns = 0;
  std::vector<std::int16_t> samples;  // interleaved with the file's channel count, whole frames
  std::uint8_t source_flag = kMicrophoneFlag;
  // How many times the capture had been resumed from a pause when the buffer came: the stamps of a new
  // count are after a gap that the file leaves out.
  std::uint32_t resumes = 0;
};

inline constexpr std::size_t kChunkChannelCapacity = 64;
inline constexpr std::chrono::milliseconds kMixDriftTolerance{20};
inline constexpr std::chrono::milliseconds kMixWaitMax{2000};
inline constexpr std::size_t kMixDriftChunks = 15;

// A bounded queue with one sender per input stream and the writer as its only receiver. It closes when the
// last sender is released; chunks queued before are received first.
class ChunkChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<ChunkChannel> channel);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // Never waits for the receiver: false when the channel is full or closed.
    bool try_send(MeetingAudioChunk&& chunk);

   private:
    std::shared_ptr<ChunkChannel> channel_;
  };

  enum class Received { chunk, timeout, closed };

  explicit ChunkChannel(std::size_t capacity = kChunkChannelCapacity) : capacity_(capacity) {}
  static std::shared_ptr<Sender> sender(const std::shared_ptr<ChunkChannel>& channel) {
    return std::make_shared<Sender>(channel);
  }
  // Waits on the clock until a chunk, the deadline, or the closure of an empty channel.
  Received receive(const core::Clock& clock, core::MonoTime deadline, MeetingAudioChunk& out);
  void discard_all();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<MeetingAudioChunk> queue_;
  std::size_t senders_ = 0;
  bool ever_had_sender_ = false;
};

// Held jointly by the capture and the writer thread.
struct CaptureFlags {
  std::atomic<bool> paused{false};
  std::atomic<bool> stop{false};
  // Set by the stop and by a capture dropped, before they end the streams: a stop the writer sees then
  // was asked for, not a failure of the capture.
  std::atomic<bool> ending{false};
  std::atomic<bool> overflow{false};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint32_t> resumes{0};
};

// The bytes free to this user on the volume of the folder, or "meeting_disk_query_failed".
core::Result<std::uint64_t> query_free_disk_bytes(const std::filesystem::path& folder);

// What the writer reads from outside: the clock it waits on and the free-space query (a seam for tests).
// Opens the file by its path a second time, syncs it to the device and closes it; false on any failure.
bool sync_file_to_device(const std::filesystem::path& path);

// What the writer reads from outside: the clock it waits on, the free-space query and the sync of the file
// (seams for tests).
struct WriterEnvironment {
  std::shared_ptr<const core::Clock> clock;
  std::function<core::Result<std::uint64_t>(const std::filesystem::path&)> free_disk_bytes = query_free_disk_bytes;
  std::function<bool(const std::filesystem::path&)> sync_file = sync_file_to_device;
};

inline constexpr std::uint64_t kMaxAudioDataBytes = 1'000'000'000;
inline constexpr std::uint64_t kWritingFreeBytesMin = 256'000'000;

struct MeetingWavWriter {
  MeetingWavWriter() = default;
  MeetingWavWriter(MeetingWavWriter&& other) noexcept;
  MeetingWavWriter& operator=(MeetingWavWriter&&) = delete;
  ~MeetingWavWriter();

  int fd = -1;  // -1 once finalized: the writer is gone
  std::filesystem::path part_path;
  std::filesystem::path wav_path;
  core::MonoTime last_flush;
  std::uint64_t data_bytes = 0;
  std::uint64_t flushed_bytes = 0;  // what the header said at the last flush
};

core::Result<MeetingWavWriter> open_meeting_wav(const std::filesystem::path& folder, std::string_view record_id,
                                                std::uint32_t sample_rate, std::uint16_t channels,
                                                const WriterEnvironment& env);
core::Status write_meeting_samples(MeetingWavWriter& writer, const std::vector<std::int16_t>& samples,
                                   const std::filesystem::path& folder, core::MonoTime& last_disk_check,
                                   const WriterEnvironment& env);
// Rewrites the header's sizes and syncs the file on the calling thread.
core::Status flush_meeting_wav(MeetingWavWriter& writer, const WriterEnvironment& env);

// A stream's samples waiting for the mix, front first, in one block: the mix adds and drops them by the
// run rather than one by one.
class SampleQueue {
 public:
  std::size_t size() const { return samples_.size() - head_; }
  const std::int16_t* data() const { return samples_.data() + head_; }
  void append(const std::int16_t* first, const std::int16_t* last) { samples_.insert(samples_.end(), first, last); }
  void append_zeros(std::size_t count) { samples_.resize(samples_.size() + count, 0); }
  void prepend_zeros(std::size_t count);
  void drop_front(std::size_t count);
  // At `offset` samples from the front.
  void insert_zeros(std::size_t offset, std::size_t count);
  void erase(std::size_t offset, std::size_t count);

 private:
  std::vector<std::int16_t> samples_;
  std::size_t head_ = 0;  // what was dropped is given back once it is half the block
};

// Two streams made one: each stream's samples are placed by its own running frame count from its first
// chunk, so that the jitter of capture stamps never cuts or doubles a slice. The stamps set where each
// stream starts (and starts again after a pause) and keep the system audio in step with the microphone,
// whose time the file follows: when the typical deviation of the system stream's last kMixDriftChunks stamps
// against the microphone's passes kMixDriftTolerance, and the next estimate agrees, frames are inserted or
// dropped at one point. The typical deviation keeps a stamp taken late by a busy machine from moving
// anything, and the second estimate a machine busy for a second or two: a clock that really runs off keeps
// its lead, while a correction taken on a passing delay would cut a gap into the audio and double it back
// later. A correction is never more than a clock 1000 ppm off could have gathered since the recording began.
// The output waits for the system stream's first estimate, which sets where it starts without a cut. A
// stream that is behind is waited for while the other holds at most kMixWaitMax of audio; past that, its
// part is silence and what it sends for that time later is dropped.
class StreamMixer {
 public:
  StreamMixer(std::uint16_t channels, std::uint32_t sample_rate);
  void push(MeetingAudioChunk&& chunk);
  // The mixed frames that are ready (all that is held when `closing`), appended to `out`.
  void take(std::vector<std::int16_t>& out, bool closing);

 private:
  struct Stream {
    bool started = false;
    std::uint32_t resumes = 0;
    std::int64_t end = 0;  // the timeline frame after its last frame
    SampleQueue pending;  // the samples of frames [max(written, ...), end)
    bool late = false;
    bool filled = false;
    // Stamp against count: the system stream's since its last estimate, the microphone's last
    // kMixDriftChunks.
    std::vector<std::int64_t> deviations;
    // Until its first estimate, where a stream starts rests on one stamp, and the first stamps of a stream
    // are the least exact: it is moved as a whole then, before the output reaches it.
    bool settled = false;
    // An estimate past the tolerance that the next has yet to confirm: 0 when none.
    std::int64_t unconfirmed_drift = 0;
    // After a pause, where its audio of before ends and the silence put in before its new audio: its first
    // estimate moves the new audio there, never its audio of before.
    bool resumed = false;
    std::int64_t seam = 0;
    std::int64_t seam_silence = 0;
  };
  void place(Stream& stream, MeetingAudioChunk&& chunk);
  void emit(std::vector<std::int16_t>& out, std::int64_t to, bool closing);
  std::int64_t frames_held(const Stream& stream) const;
  static std::int64_t typical_deviation(std::vector<std::int64_t> deviations);

  std::uint16_t channels_;
  std::uint32_t rate_;
  std::int64_t tolerance_;
  std::int64_t wait_max_;
  Stream streams_[2];
  bool anchored_ = false;
  std::uint32_t anchor_resumes_ = 0;
  std::uint64_t anchor_ns_ = 0;
  std::int64_t anchor_frame_ = 0;
  std::int64_t written_ = 0;
};

// The writer thread's work: the ".wav" file's size, or an error code ("meeting_capture_failed" after a stop).
core::Result<std::uint64_t> run_meeting_audio_writer(std::shared_ptr<ChunkChannel> channel, MeetingWavWriter writer,
                                                     const std::filesystem::path& folder,
                                                     std::shared_ptr<CaptureFlags> flags,
                                                     std::uint32_t sample_rate, std::uint16_t channels,
                                                     RecordingSource source, const WriterEnvironment& env);

// floor((system start − microphone start) × rate / 1e9).
std::int64_t mix_offset_frames(std::uint64_t microphone_ns, std::uint64_t system_ns, std::uint32_t sample_rate);

}  // namespace tavolet::meeting
