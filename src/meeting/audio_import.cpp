/*
 * Imports an audio file into the recording store by probing it, copying it and probing the copy. A
 * probe goes from extension to size to leading bytes, then decodes the whole file to count frames,
 * from which the duration follows. The copy grows under a .part name and gets its final name only
 * once it is synced and its length agrees. The record is saved last, with the duration measured on
 * the copy. import_dropped_audio lists the id as in progress for the whole of this and removes the
 * files if a step fails.
 */
#include "meeting/audio_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "meeting/audio_decoder.h"
#include "meeting/meeting_audio_writer.h"
#include "meeting/meeting_recording_state.h"

namespace tavolet::meeting {

namespace fs = std::filesystem;
using core::fail;
using core::Result;

namespace {

// One byte above the limit, so a source that grew past it shows up as a length mismatch instead of
// being cut off at a plausible size.
constexpr std::uint64_t kMaxCopyRead = kMaxImportBytes + 1;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

// An open descriptor closed once.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  bool close_now() {
    // The descriptor is forgotten before closing, even if close fails, so the destructor cannot
    // close a number that has meanwhile been given to another file. Call this only while fd is
    // open.
    const int closing = std::exchange(fd, -1);
    return ::close(closing) == 0;
  }
};

bool codec_accepted(AudioImportKind kind, const AudioTrackCodec& track) {
  const bool aac = track.codec_id == audio_codec_id_aac();
  // An unknown profile passes as low complexity; other AAC profiles are refused.
  const bool aac_lc = aac && (track.profile == kAudioProfileUnknown || track.profile == kAudioProfileAacLow);
  switch (kind) {
    case AudioImportKind::wav:
      // For WAV only the AAC profile is restricted. Other codecs pass here, and the decoder's own
      // support decides.
      return !aac || aac_lc;
    case AudioImportKind::mp3:
      return track.codec_id == audio_codec_id_mp3();
    case AudioImportKind::m4a:
      return aac_lc || track.codec_id == audio_codec_id_alac();
    case AudioImportKind::aac:
      return aac_lc;
  }
  return false;
}

// Folds the decoder's failures into the import's codes: damage becomes invalid audio, while a file
// with no audio track counts as an unsupported codec.
std::string_view count_error_code(AudioCountError error) {
  switch (error) {
    case AudioCountError::container_unreadable:
    case AudioCountError::packet_unreadable:
    case AudioCountError::packet_undecodable:
      return "meeting_import_invalid_audio";
    case AudioCountError::no_audio_track:
    case AudioCountError::codec_refused:
    case AudioCountError::unsupported_feature:
      return "meeting_import_unsupported_codec";
    case AudioCountError::frame_overflow:
      return "meeting_import_size_invalid";
  }
  return "meeting_import_invalid_audio";
}

// Removes the id from the imports in progress when the import ends, whatever its outcome.
struct InProgress {
  RecordingStore& store;
  std::string id;
  ~InProgress() {
    if (auto running = store.imports_in_progress.lock()) (*running)->erase(id);
  }
};

}  // namespace

std::string_view audio_import_extension(AudioImportKind kind) {
  switch (kind) {
    case AudioImportKind::wav:
      return "wav";
    case AudioImportKind::mp3:
      return "mp3";
    case AudioImportKind::m4a:
      return "m4a";
    case AudioImportKind::aac:
      return "aac";
  }
  return "wav";
}

// Returns the extension in its original case. "a.b.WAV" gives "WAV"; ".wav" gives nothing because
// its dot comes first, and "a.flac" gives nothing because only three characters pass.
std::optional<std::string> audio_path_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 3 || !core::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// The drop check passes false for `with_aac`. The probe passes true, which it needs to read back a
// stored copy named .aac.
std::optional<AudioImportKind> audio_kind_of_extension(const fs::path& path, bool with_aac) {
  const auto ext = audio_path_extension(path);
  if (!ext) return std::nullopt;
  for (auto kind : {AudioImportKind::wav, AudioImportKind::mp3, AudioImportKind::m4a, AudioImportKind::aac}) {
    if (kind == AudioImportKind::aac && !with_aac) continue;
    if (same_ascii_nocase(*ext, audio_import_extension(kind))) return kind;
  }
  return std::nullopt;
}

bool is_adts_sync(const unsigned char* bytes) {
  // The mask ignores bits 0 and 3 and needs the two layer bits to be zero. 0xF1 gives 0xF0 and
  // passes; 0xFB, common in MP3 frames, gives 0xF2 and fails.
  return bytes[0] == 0xFF && (bytes[1] & 0xF6) == 0xF0;
}

// Needs 12 readable bytes, since WAV is checked up to offset 11. This is a cheap first filter;
// codec_accepted judges the track later.
bool leading_bytes_match(AudioImportKind kind, const unsigned char* bytes) {
  switch (kind) {
    case AudioImportKind::wav:
      return std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WAVE", 4) == 0;
    case AudioImportKind::mp3:
      return std::memcmp(bytes, "ID3", 3) == 0 || (bytes[0] == 0xFF && bytes[1] >= 0xE0);
    case AudioImportKind::m4a:
      return std::memcmp(bytes + 4, "ftyp", 4) == 0;
    case AudioImportKind::aac:
      return is_adts_sync(bytes);
  }
  return false;
}

Result<AudioProbe> probe_import_audio(const fs::path& path) {
  auto kind = audio_kind_of_extension(path, true);
  if (!kind) return fail("meeting_import_unsupported_format");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("meeting_import_source_missing");
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (size < 1 || size > kMaxImportBytes) return fail("meeting_import_size_invalid");
  OpenFile file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail("meeting_import_source_unreadable");
  std::array<unsigned char, 12> lead{};
  // A file shorter than 12 bytes is invalid audio, even though its size passed the range check.
  if (std::fread(lead.data(), 1, lead.size(), file.get()) != lead.size())
    return fail("meeting_import_invalid_audio");
  // A raw AAC stream named .m4a is treated as aac from here on: the container hint, the codec rule
  // and the extension of the stored copy all follow.
  if (*kind == AudioImportKind::m4a && is_adts_sync(lead.data())) kind = AudioImportKind::aac;
  if (!leading_bytes_match(*kind, lead.data())) return fail("meeting_import_invalid_audio");
  // count_audio_frames reads from the current position, so the 12 bytes already read must be given
  // back.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return fail("meeting_import_source_unreadable");
  const auto the_kind = *kind;
  auto counted = count_audio_frames(
      file.get(), audio_import_extension(the_kind),
      [the_kind](const AudioTrackCodec& track) { return codec_accepted(the_kind, track); });
  if (!counted) return fail(std::string(count_error_code(counted.error())));
  if (counted->sample_rate == 0 || counted->frames == 0) return fail("meeting_import_invalid_audio");
  // Milliseconds are frames * 1000 / rate, rounded down: 441,000 frames at 44,100 Hz give 10,000.
  // The product saturates instead of wrapping. 44 frames at that rate give 0, which passes here
  // but is refused for the stored copy.
  const std::uint64_t scaled = counted->frames > std::numeric_limits<std::uint64_t>::max() / 1000
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : counted->frames * 1000;
  return AudioProbe{scaled / counted->sample_rate, size, the_kind};
}

// Only the last extension goes: "team.sync.wav" becomes "team.sync". White space is trimmed before
// the cut, so it does not use up the allowed length.
std::string import_title(const fs::path& source) {
  const std::string stem = source.filename().stem().string();
  if (!core::is_valid_utf8(stem)) return std::string(kImportTitleFallback);
  const auto trimmed = core::trim_white_space(stem);
  const auto cut = core::truncate_scalars(trimmed, kMaxTitleChars);
  // A cut may leave white space at its end; the title rule refuses a blank title only.
  if (core::trim_white_space(cut).empty()) return std::string(kImportTitleFallback);
  return std::string(cut);
}

// Both numbers are in hexadecimal: 255 and 10 give "m-import-ff-a".
std::string import_record_id(std::uint64_t unix_ns, std::uint64_t sequence) {
  return fmt::format("m-import-{:x}-{:x}", unix_ns, sequence);
}

// Keeps ids apart when two imports get the same time stamp. It starts at 0 in each process, so
// across restarts the time has to tell ids apart.
std::uint64_t next_import_sequence() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence.fetch_add(1);
}

Result<std::uint64_t> meeting_now_ns(const core::Clock& clock) {
  // The clocks count whole milliseconds; the real one is read to the nanosecond here, as ids are stamped.
  if (&clock == &core::system_clock()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (ns < 0) return fail("meeting_clock_failed");
    return static_cast<std::uint64_t>(ns);
  }
  // Another clock has only milliseconds, so 5 becomes 5,000,000 ns and close calls may get equal
  // stamps. A time before 1970 is an error, as the cast would make it huge.
  const auto ms = clock.now_unix_ms();
  if (ms < 0) return fail("meeting_clock_failed");
  return static_cast<std::uint64_t>(ms) * 1'000'000;
}

// Expects `source` open and not yet read. On failure it leaves its files behind; `final_made`
// tells the caller whether the final file is this import's to remove.
ImportCopyResult copy_import_into_store(std::FILE* source, const fs::path& copy_path,
                                        const fs::path& final_path, std::uint64_t expected_size,
                                        const AudioProbe& first, MeetingRecordingState& state,
                                        std::string_view id, std::string_view title) {
  // Starts as a copy failure, so the bare `return out` lines below report that code.
  ImportCopyResult out{fail("meeting_import_copy_failed"), false};
  Descriptor copy;
  // O_EXCL makes an existing .part file an error instead of writing into it.
  copy.fd = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (copy.fd < 0) {
    out.record = fail("meeting_import_create_failed");
    return out;
  }
  // Reads go past the stdio buffer, so bytes already taken through `source` would be missing from
  // the copy.
  const int from = ::fileno(source);
  std::array<char, kImportCopyBlockBytes> block{};
  std::uint64_t copied = 0;
  while (copied < kMaxCopyRead) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kMaxCopyRead - copied));
    const ssize_t got = ::read(from, block.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return out;
    if (got == 0) break;
    std::size_t written = 0;
    // write may take fewer bytes than offered, so the rest of the block is offered again.
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t put = ::write(copy.fd, block.data() + written, static_cast<std::size_t>(got) - written);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return out;
      written += static_cast<std::size_t>(put);
    }
    copied += static_cast<std::uint64_t>(got);
  }
  // The data is synced and closed before the rename, so a write error reported late still stops
  // the file from getting its final name.
  if (::fsync(copy.fd) != 0 || !copy.close_now()) return out;
  if (copied != expected_size) {
    out.record = fail("meeting_import_source_changed");
    return out;
  }
  std::error_code ec;
  // rename would silently replace an existing file. A failed lookup also counts as a collision,
  // because the name is then not known to be free.
  if (fs::exists(final_path, ec) || ec) {
    out.record = fail("meeting_import_id_collision");
    return out;
  }
  if (::rename(copy_path.c_str(), final_path.c_str()) != 0) {
    out.record = fail("meeting_file_rename_failed");
    return out;
  }
  out.final_made = true;
  // Judges the bytes that were stored, as the source may have changed after the first probe. The
  // durations of the two probes are not compared; the copy's only has to be above zero.
  auto second = probe_import_audio(final_path);
  if (!second) {
    out.record = std::unexpected(second.error());
    return out;
  }
  if (second->bytes != first.bytes || second->duration_ms == 0 || second->kind != first.kind) {
    out.record = fail("meeting_import_source_changed");
    return out;
  }
  // If saving the record fails, `final_made` is still true and the caller removes the file.
  out.record = save_recording_record(*state.store, id, title, audio_import_extension(first.kind),
                                     second->duration_ms, copied);
  return out;
}

Result<MeetingRecord> import_dropped_audio(MeetingRecordingState& state, const fs::path& source) {
  const auto first = TRY(probe_import_audio(source));
  std::error_code ec;
  const auto canonical = fs::canonical(source, ec);
  if (ec) return fail("meeting_import_source_missing");
  // The size check and the copy use this one open file, so replacing the path afterwards does not
  // change what is read.
  OpenFile file(std::fopen(canonical.c_str(), "rb"));
  if (!file) return fail("meeting_import_source_unreadable");
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0) return fail("meeting_import_source_unreadable");
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (size != first.bytes || size < 1 || size > kMaxImportBytes) return fail("meeting_import_size_invalid");
  const auto ext = audio_path_extension(canonical);
  const auto kind_ext = audio_import_extension(first.kind);
  // The resolved name must still fit the detected kind. "talk.m4a" holding raw AAC has kind aac,
  // so its m4a ending is let through explicitly.
  if (!ext || !(same_ascii_nocase(*ext, kind_ext) ||
                (first.kind == AudioImportKind::aac && same_ascii_nocase(*ext, "m4a"))))
    return fail("meeting_import_unsupported_format");
  auto& store = *state.store;
  const auto free = TRY(state.free_disk_bytes ? state.free_disk_bytes(store.recordings_dir)
                                              : query_free_disk_bytes(store.recordings_dir));
  if (free < size + kImportFreeBytesMargin) return fail("meeting_disk_space_low");
  const auto title = import_title(canonical);
  const auto now_ns = TRY(meeting_now_ns(*store.clock));
  const auto id = import_record_id(now_ns, next_import_sequence());
  // Both names lie in the same directory, so the rename does not cross file systems.
  const auto copy_path = store.recordings_dir / (id + ".part");
  const auto final_path = store.recordings_dir / (id + "." + std::string(kind_ext));
  {
    // The id is listed before the .part file exists. The lock ends with this block, and the guard
    // below takes it again when the import ends.
    auto running = TRY(store.imports_in_progress.lock());
    running->insert(id);
  }
  // Lives until the function returns, so the id stays listed while a failed import's files are
  // being removed.
  InProgress in_progress{store, id};
  auto copied = copy_import_into_store(file.get(), copy_path, final_path, size, first, state, id, title);
  if (!copied.record) {
    // Removal errors are ignored so that the import's own error is the one returned. The final
    // file goes only if this import made it; after a collision it belongs to another recording.
    std::error_code ignored;
    fs::remove(copy_path, ignored);
    if (copied.final_made) fs::remove(final_path, ignored);
  }
  return std::move(copied.record);
}

}  // namespace tavolet::meeting
