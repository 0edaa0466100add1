// The audio import: an audio file from outside checked by its extension, its first 12 bytes and the codec
// of its first audio track, decoded whole to measure its duration, copied unconverted into the recordings
// folder under a new "m-import-" id and saved as a recording. One blocking operation, run by the audio drop
// on the blocking pool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "meeting/recording_store.h"

namespace tavolet::meeting {

struct MeetingRecordingState;

enum class AudioImportKind { wav, mp3, m4a, aac };

inline constexpr std::uint64_t kMaxImportBytes = 1'000'000'000;
inline constexpr std::uint64_t kImportFreeBytesMargin = 256'000'000;
inline constexpr std::size_t kImportCopyBlockBytes = 8'192;
inline constexpr std::string_view kImportTitleFallback = "导入录音";

// "wav", "mp3", "m4a", "aac".
std::string_view audio_import_extension(AudioImportKind kind);

// The extension of a path's file name: after its last "."; none for "..", for a name whose only "." is its
// first character, and none unless it is valid Unicode of exactly 3 bytes. Case is kept.
std::optional<std::string> audio_path_extension(const std::filesystem::path& path);
// The kind named by a path's extension, ASCII case ignored (aac accepted only when `with_aac`).
std::optional<AudioImportKind> audio_kind_of_extension(const std::filesystem::path& path, bool with_aac);

// The first 12 bytes show this kind.
bool leading_bytes_match(AudioImportKind kind, const unsigned char* bytes);
// The first two bytes are an ADTS sync word.
bool is_adts_sync(const unsigned char* bytes);

struct AudioProbe {
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  AudioImportKind kind = AudioImportKind::wav;
};

core::Result<AudioProbe> probe_import_audio(const std::filesystem::path& path);

// The recording's title from the source path: its stem trimmed of white space, cut to 120 characters,
// "导入录音" when nothing is left (also when the stem is not valid Unicode).
std::string import_title(const std::filesystem::path& source);

// "m-import-<nanoseconds, hex>-<sequence, hex>".
std::string import_record_id(std::uint64_t unix_ns, std::uint64_t sequence);
// The process-wide import sequence: read and counted up once per import that reaches the naming step.
std::uint64_t next_import_sequence();

// Wall nanoseconds since 1970 on the clock of the recordings; "meeting_clock_failed" before 1970.
core::Result<std::uint64_t> meeting_now_ns(const core::Clock& clock);

struct ImportCopyResult {
  core::Result<MeetingRecord> record;
  bool final_made = false;
};

ImportCopyResult copy_import_into_store(std::FILE* source, const std::filesystem::path& copy_path,
                                        const std::filesystem::path& final_path, std::uint64_t expected_size,
                                        const AudioProbe& first, MeetingRecordingState& state,
                                        std::string_view id, std::string_view title);

core::Result<MeetingRecord> import_dropped_audio(MeetingRecordingState& state,
                                                 const std::filesystem::path& source);

}  // namespace tavolet::meeting
