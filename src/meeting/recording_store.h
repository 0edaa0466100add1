// The recordings store of meeting recording: the folder "meeting-recordings", the table `meeting_recordings`
// on its own connection to "launcher.sqlite3", the rules for record ids, titles and extensions, the start-up
// recovery scan that lists what an interrupted recording left behind, the emptying of the temporary
// transcription folder, and the store operations the commands call (save, locate, rename).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"
#include "core/wav.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tavolet::meeting {

inline constexpr std::string_view kMeetingModule = "tavolet_lib::meeting_recording";
inline constexpr std::string_view kStoreModule = "tavolet_lib::meeting_recording::store";
inline constexpr std::string_view kTranscriptionModule = "tavolet_lib::meeting_recording::transcription";

inline constexpr std::string_view kRecoveredTitle = "恢复的录音";
inline constexpr std::size_t kMaxTitleChars = 120;

struct MeetingRecord {
  std::string id;
  std::string title;
  std::string status;  // "saved" or "recoverable"
  std::string file_ext;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  std::uint64_t created_at_ms = 0;
  bool operator==(const MeetingRecord&) const = default;
};

struct RecordingStore {
  RecordingStore(std::filesystem::path dir, std::unique_ptr<SQLite::Database> db,
                 std::shared_ptr<const core::Clock> clock);
  ~RecordingStore();
  RecordingStore(const RecordingStore&) = delete;
  RecordingStore& operator=(const RecordingStore&) = delete;

  std::filesystem::path recordings_dir;
  core::Guarded<std::unique_ptr<SQLite::Database>> connection;
  std::shared_ptr<const core::Clock> clock;
  // The ids of audio imports between their first file and their row. The recovery scan takes an import's
  // file without a row for what an interrupted import left, and a failed recording runs the scan at any
  // time: these are the files of an import still running, which the scan leaves alone.
  core::Guarded<std::set<std::string>> imports_in_progress{"meeting_store_lock_failed"};
  // The record id of the recording being made, from before its ".part" exists until it is saved or failed:
  // a header alone is what a recording looks like in its first seconds, and the scan would take it for the
  // remains of one killed before it wrote a frame.
  core::Guarded<std::optional<std::string>> recording_in_progress{"meeting_store_lock_failed"};
  // The ids of recordings being deleted, from before their file becomes the tombstone until the tombstone is
  // gone: the page's list scans at any time, and a tombstone whose row is not deleted yet would be moved back
  // under the deleting command, which would then leave the file without its row, listed again.
  core::Guarded<std::set<std::string>> deletes_in_progress{"meeting_store_lock_failed"};
};

// A recording's WAV file as it lies on disk. The writer rewrites the header's sizes only now and then, so a
// killed recording holds more audio than its header says, and may end in a torn frame: the audio is every
// whole frame after the header.
struct RecordedWav {
  core::WavHeader header;
  std::uint64_t file_bytes = 0;
  std::uint64_t frames = 0;  // whole frames on disk
  // True when the data chunk ends the file (as the writer leaves it); a file with chunks after its data
  // keeps the length its header states.
  bool data_ends_file = true;
  std::uint64_t duration_ms() const { return frames * 1000 / header.sample_rate; }
};
// "wav_unreadable" / "wav_header_invalid" as the header reader answers them.
core::Result<RecordedWav> measure_recorded_wav(const std::filesystem::path& path);
// Cuts a torn last frame, rewrites the RIFF and data sizes to cover every whole frame and syncs the file:
// "meeting_file_sync_failed" when it cannot be opened, written or synced.
core::Status repair_recorded_wav(const std::filesystem::path& path, const RecordedWav& wav);
// When a recording began, in ms since 1970: from a recorder's id ("m-<ns, hex>-<n, hex>"), else the file's
// time less its duration.
std::uint64_t recording_started_ms(std::string_view id, const std::filesystem::path& path,
                                   std::uint64_t duration_ms);

// 1 to 64 characters of "-", "0"-"9", "a"-"z"; otherwise "meeting_record_id_invalid".
bool is_valid_record_id(std::string_view id);
core::Status check_record_id(std::string_view id);
// Not blank, at most 120 characters; otherwise "meeting_record_title_invalid".
core::Status check_record_title(std::string_view title);
// "wav", "mp3", "m4a" or "aac"; otherwise "meeting_record_extension_invalid".
core::Status check_record_extension(std::string_view ext);

// Milliseconds since 1970 on the wall clock; "meeting_clock_failed" before 1970.
core::Result<std::uint64_t> meeting_now_ms(const core::Clock& clock);

// The columns "id,title,status,duration_ms,bytes,created_at_ms,file_ext" of one row; a negative number
// reads as 0. Throws what SQLiteCpp throws for an unreadable column.
MeetingRecord meeting_record_from_row(const SQLite::Statement& row);
inline constexpr const char* kRecordColumns = "id,title,status,duration_ms,bytes,created_at_ms,file_ext";

// Steps 1 to 4 of the state's construction: the folder, the connection, the table and its migration.
core::Result<std::unique_ptr<RecordingStore>> open_recording_store(
    const std::filesystem::path& database, const std::filesystem::path& recordings_dir,
    std::shared_ptr<const core::Clock> clock);

// The scan of the recordings folder; answers the number of rows it inserted.
core::Result<std::uint64_t> recover_interrupted_recordings(RecordingStore& store);
// The scan run again where its failure must not fail its caller (a failed recording, the page's list): a
// failure is logged with the step that ran it, and the next list tries again.
void rescan_interrupted_recordings(RecordingStore& store, std::string_view after);

// Empties the temporary transcription folder of stale segment files; answers how many were removed.
core::Result<std::uint64_t> clear_transcription_temp(const std::filesystem::path& temp_dir);
// Whether a file name in that folder is a segment file of some recording ("<id>-<n>.wav[.part]").
bool is_segment_file_name(std::string_view name);

core::Result<MeetingRecord> save_recording_record(RecordingStore& store, std::string_view id,
                                                  std::string_view title, std::string_view file_ext,
                                                  std::uint64_t duration_ms, std::uint64_t bytes);
core::Result<std::filesystem::path> locate_recording_file(RecordingStore& store, std::string_view id);
core::Status rename_recording_record(RecordingStore& store, std::string_view id, std::string_view title);

}  // namespace tavolet::meeting
