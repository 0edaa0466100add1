/*
 * Keeps the table of recordings in step with the files in the recordings folder. A finished
 * recording gets a "saved" row; the scan finds files without a row, left by a crash or a failure,
 * and lists them as "recoverable", removes unfinished imports and settles interrupted deletes. The
 * scan consults the sets of running deletes, imports and recordings first, so that it leaves live
 * work alone, and lets go of each of those locks before it takes the connection. WAV lengths are
 * measured from the file as well as the header, since a header can lag behind the audio on disk.
 */
#include "meeting/recording_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "core/wav.h"
#include "settings/connection.h"

namespace tavolet::meeting {

namespace fs = std::filesystem;
using core::fail;
using core::Result;
using core::Status;

namespace {

// Run at each open: foreign_keys is a setting of the connection and not of the file, while the
// CREATE does nothing when the table is there.
constexpr const char* kSetUp =
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS meeting_recordings ("
    "id TEXT PRIMARY KEY, "
    "title TEXT NOT NULL, "
    "status TEXT NOT NULL CHECK(status IN ('saved','recoverable')), "
    "duration_ms INTEGER NOT NULL, "
    "bytes INTEGER NOT NULL, "
    "created_at_ms INTEGER NOT NULL, "
    "file_ext TEXT NOT NULL DEFAULT 'wav')";

// An empty text passes, so callers check the length themselves.
bool id_chars_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// An id of an interrupted or unfinished import: "m-import-" and id characters, 9 to 64 in all.
bool is_import_id(std::string_view stem) {
  return stem.size() >= 9 && stem.size() <= 64 && stem.starts_with("m-import-") && id_chars_only(stem);
}

// SQLite integers are signed: a plain cast of 2^63 would be stored as a negative number, so larger
// values become 2^63-1.
std::int64_t as_sql(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The counterpart for reading: a stored -5 becomes 0 instead of a huge unsigned number.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The extension and the stem as the scan judges a name: no extension without a "." after the first
// character, and none for "..".
struct NameParts {
  std::string_view stem;
  std::string_view extension;
};
std::optional<NameParts> split_name(std::string_view name) {
  if (name == "..") return std::nullopt;
  // The last dot counts: "m-1.part" gives "m-1" and "part", while "m-1.wav.part" gives the stem
  // "m-1.wav", which fails the id check later because of its dot.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return NameParts{name.substr(0, dot), name.substr(dot + 1)};
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

struct RowState {
  std::string status;
  std::string file_ext;
};

// "SELECT status,file_ext ..." for one id; nullopt when there is no row. Throws on SQL failures.
std::optional<RowState> read_row_state(SQLite::Database& db, std::string_view id) {
  SQLite::Statement query(db, "SELECT status,file_ext FROM meeting_recordings WHERE id=?1");
  query.bind(1, std::string(id));
  if (!query.executeStep()) return std::nullopt;
  return RowState{query.getColumn(0).getString(), query.getColumn(1).getString()};
}


// Lowest byte first, as RIFF stores its sizes, whatever the byte order of the machine: 0x01020304
// is written as 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A chunk header (four printable characters and a length) that ends exactly at the file's end. Audio
// after a lagging header does not look like this; a LIST or id3 chunk a tool appended does.
bool chunk_ends_file(int fd, std::uint64_t at, std::uint64_t file_bytes) {
  // A chunk header takes 8 bytes; with fewer left there can be none.
  if (at + 8 > file_bytes) return false;
  std::array<std::uint8_t, 8> head{};
  if (::pread(fd, head.data(), head.size(), static_cast<off_t>(at)) != 8) return false;
  for (int i = 0; i < 4; ++i)
    if (head[i] < 0x20 || head[i] > 0x7e) return false;
  const std::uint64_t length = std::uint64_t{head[4]} | (std::uint64_t{head[5]} << 8) |
                               (std::uint64_t{head[6]} << 16) | (std::uint64_t{head[7]} << 24);
  // RIFF pads a chunk of odd length with one byte that the length does not count. Tools differ in
  // writing it, so both ends are accepted: a length of 5 at offset 1044 fits a file of 1057 or
  // 1058 bytes.
  const std::uint64_t end = at + 8 + length + (length & 1u);
  return end == file_bytes || at + 8 + length == file_bytes;
}

// Parses "m-<hex>-<hex>" and answers the first number as ms, when it is a plausible time.
std::optional<std::uint64_t> start_from_recorder_id(std::string_view id) {
  if (!id.starts_with("m-")) return std::nullopt;
  const auto rest = id.substr(2);
  const auto dash = rest.find('-');
  // At most 16 hex digits fit into 64 bits, so the loop below cannot overflow.
  if (dash == std::string_view::npos || dash == 0 || dash > 16) return std::nullopt;
  const auto session = rest.substr(dash + 1);
  if (session.empty() || session.size() > 16) return std::nullopt;
  std::uint64_t ns = 0;
  for (char c : rest.substr(0, dash)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // Each digit moves the value up by four bits: "1f" gives 1 and then 1*16+15 = 31.
    ns = ns * 16 + static_cast<std::uint64_t>(digit);
  }
  for (char c : session)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  // An import's id ("m-import-...") or a test's short one ("m-1") reads as no time at all.
  constexpr std::uint64_t kYear2000Ns = 946'684'800'000'000'000ULL;
  if (ns < kYear2000Ns) return std::nullopt;
  // The way back from meeting_record_id: "m-17979cfe362a0000-1" gives 1,700,000,000,000 ms.
  return ns / 1'000'000;
}

bool has_row(SQLite::Database& db, std::string_view id) {
  SQLite::Statement query(db, "SELECT 1 FROM meeting_recordings WHERE id=?1");
  query.bind(1, std::string(id));
  return query.executeStep();
}

}  // namespace

// Decides whether the audio runs to the end of the file or stops where the header says. With a
// 44-byte header that states 1000 data bytes, a file of 5044 bytes has 5000 bytes of audio, or
// 1250 frames in 16-bit stereo. A file of 1078 bytes with a 26-byte LIST chunk at 1044 keeps the
// stated 1000.
Result<RecordedWav> measure_recorded_wav(const fs::path& path) {
  RecordedWav wav;
  wav.header = TRY(core::read_wav_header(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("wav_unreadable", std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return fail("wav_unreadable", std::strerror(error));
  }
  wav.file_bytes = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t frame_bytes = std::uint64_t{wav.header.channels} * (wav.header.bits_per_sample / 8);
  // A file shorter than its own header has no audio; the test keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t on_disk = wav.file_bytes > wav.header.data_offset ? wav.file_bytes - wav.header.data_offset : 0;
  const std::uint64_t stated_end = wav.header.data_offset + wav.header.data_bytes;
  // The next chunk starts on an even offset, hence the extra byte after odd data. A header that
  // still states 0 bytes says nothing about the end, so everything after it counts as audio.
  wav.data_ends_file = !(wav.header.data_bytes > 0 && stated_end < wav.file_bytes &&
                         chunk_ends_file(fd, stated_end + (wav.header.data_bytes & 1u), wav.file_bytes));
  ::close(fd);
  std::uint64_t data = wav.data_ends_file ? on_disk : wav.header.data_bytes;
  // The 32-bit sizes of RIFF hold no more.
  data = std::min<std::uint64_t>(data, 0xFFFFFFFFull - 36);
  // The division drops a frame that was cut off: 5002 bytes at 4 bytes a frame give 1250 frames. A
  // zero frame size gives no frames instead of a division by zero.
  wav.frames = frame_bytes == 0 ? 0 : data / frame_bytes;
  return wav;
}

// Brings the sizes in the header into line with what measure_recorded_wav found, and syncs the
// file. The measurement has to belong to the file as it is now, since the cut and both sizes are
// computed from it.
Status repair_recorded_wav(const fs::path& path, const RecordedWav& wav) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail("meeting_file_sync_failed", std::strerror(errno));
  auto failed = [fd](const char* what) {
    const int error = errno;
    ::close(fd);
    return fail("meeting_file_sync_failed", std::string(what) + ": " + std::strerror(error));
  };
  // When another chunk follows the audio, the header is already right and cutting would remove
  // that chunk, so the file is only synced.
  if (wav.data_ends_file) {
    const std::uint64_t frame_bytes = std::uint64_t{wav.header.channels} * (wav.header.bits_per_sample / 8);
    const std::uint64_t data = wav.frames * frame_bytes;
    const std::uint64_t end = wav.header.data_offset + data;
    // Cuts off the remainder of a partial frame: 1250 frames of 4 bytes after a 44-byte header end
    // at 5044, so a file of 5046 loses 2 bytes.
    if (end < wav.file_bytes && ::ftruncate(fd, static_cast<off_t>(end)) != 0) return failed("truncate");
    std::array<std::uint8_t, 4> riff{}, size{};
    // The RIFF size leaves out the first 8 bytes of the file: an end of 5044 gives 5036. It stands
    // at offset 4, and the data size, here 5000, in the four bytes just before the audio.
    put_u32(riff.data(), static_cast<std::uint32_t>(end - 8));
    put_u32(size.data(), static_cast<std::uint32_t>(data));
    if (::pwrite(fd, riff.data(), 4, 4) != 4 ||
        ::pwrite(fd, size.data(), 4, static_cast<off_t>(wav.header.data_offset - 4)) != 4)
      return failed("header");
  }
  // The sync comes after the writes so that the new sizes reach the disk together with the cut.
  if (::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) return fail("meeting_file_sync_failed", std::strerror(errno));
  return core::ok();
}

std::uint64_t recording_started_ms(std::string_view id, const fs::path& path, std::uint64_t duration_ms) {
  // The id is preferred because it holds the start itself and does not change when the file is
  // copied or touched.
  if (const auto start = start_from_recorder_id(id)) return *start;
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::file_clock::to_sys(written).time_since_epoch())
                      .count();
  if (ms <= 0) return 0;
  const auto at = static_cast<std::uint64_t>(ms);
  // The last write is taken as the end of the recording: written at 1,700,000,060,000 ms with
  // 60,000 ms of audio, it began at 1,700,000,000,000. An answer of 0 means that the time is
  // unknown, and the scan uses the current time then.
  return at > duration_ms ? at - duration_ms : 0;
}

RecordingStore::RecordingStore(fs::path dir, std::unique_ptr<SQLite::Database> db,
                               std::shared_ptr<const core::Clock> clock_in)
    : recordings_dir(std::move(dir)),
      connection("meeting_store_lock_failed", std::move(db)),
      clock(std::move(clock_in)) {}
RecordingStore::~RecordingStore() = default;

// Neither "." nor "/" is an id character, so an id joined to the recordings folder names a file
// directly in it.
bool is_valid_record_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && id_chars_only(id);
}
Status check_record_id(std::string_view id) {
  if (!is_valid_record_id(id)) return fail("meeting_record_id_invalid");
  return core::ok();
}
Status check_record_title(std::string_view title) {
  // Encoding is checked before the text is trimmed and counted. Trimming only serves the test for
  // a blank title; the title itself is stored with its outer spaces, and they count towards the
  // limit.
  if (!core::is_valid_utf8(title) || core::trim_white_space(title).empty() ||
      core::scalar_count(title) > kMaxTitleChars)
    return fail("meeting_record_title_invalid");
  return core::ok();
}
Status check_record_extension(std::string_view ext) {
  if (ext != "wav" && ext != "mp3" && ext != "m4a" && ext != "aac")
    return fail("meeting_record_extension_invalid");
  return core::ok();
}

Result<std::uint64_t> meeting_now_ms(const core::Clock& clock) {
  const auto now = clock.now_unix_ms();
  if (now < 0) return fail("meeting_clock_failed");
  return static_cast<std::uint64_t>(now);
}

MeetingRecord meeting_record_from_row(const SQLite::Statement& row) {
  // The query has to select id, title, status, duration_ms, bytes, created_at_ms and file_ext in
  // this order. The extension is column 6 there but the fourth field of the record.
  return MeetingRecord{row.getColumn(0).getString(),
                       row.getColumn(1).getString(),
                       row.getColumn(2).getString(),
                       row.getColumn(6).getString(),
                       non_negative(row.getColumn(3).getInt64()),
                       non_negative(row.getColumn(4).getInt64()),
                       non_negative(row.getColumn(5).getInt64())};
}

Result<std::unique_ptr<RecordingStore>> open_recording_store(const fs::path& database,
                                                             const fs::path& recordings_dir,
                                                             std::shared_ptr<const core::Clock> clock) {
  std::error_code ec;
  // An existing folder is no error, so a later start passes here too.
  fs::create_directories(recordings_dir, ec);
  if (ec) return fail("meeting_directory_create_failed", ec.message());
  auto db = settings::open_store_connection(database);
  if (!db) return fail("meeting_database_open_failed", db.error().text());
  try {
    (*db)->exec(kSetUp);
  } catch (const std::exception& error) {
    return fail("meeting_database_migration_failed", error.what());
  }
  try {
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so one without file_ext is
    // extended here. SQLite wants a default for an added NOT NULL column; rows already there then
    // read as "wav".
    SQLite::Statement columns(**db, "PRAGMA table_info(meeting_recordings)");
    bool has_ext = false;
    while (columns.executeStep())
      if (columns.getColumn(1).getString() == "file_ext") has_ext = true;
    if (!has_ext)
      (*db)->exec("ALTER TABLE meeting_recordings ADD COLUMN file_ext TEXT NOT NULL DEFAULT 'wav'");
  } catch (const std::exception& error) {
    return fail("meeting_database_migration_failed", error.what());
  }
  return std::make_unique<RecordingStore>(recordings_dir, std::move(*db), std::move(clock));
}

// Goes through the folder once and answers how many rows it added. It can run again at any time: a
// file that has its row is passed over. It writes rows but does not repair headers or rename
// recordings, so a recovered ".part" keeps its name.
Result<std::uint64_t> recover_interrupted_recordings(RecordingStore& store) {
  std::error_code ec;
  fs::directory_iterator it(store.recordings_dir, ec);
  if (ec) return fail("meeting_directory_read_failed", ec.message());
  std::uint64_t inserted = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("meeting_directory_read_failed", ec.message());
    const fs::path path = it->path();
    // Folders are never recordings, whatever their names.
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    const std::string name = path.filename().string();
    const auto parts = split_name(name);
    if (!parts || !core::is_valid_utf8(parts->extension)) continue;
    const std::string stem(parts->stem);
    const std::string_view ext = parts->extension;

    if (ext == "deleted") {
      if (!is_valid_record_id(stem)) continue;
      // A delete that is still running owns its tombstone. When the set cannot be read, the file
      // is left as well, since a running delete could not be ruled out. The lock ends with this
      // statement, before the connection is taken.
      if (auto deleting = store.deletes_in_progress.lock(); !deleting || (*deleting)->contains(stem)) continue;
      std::optional<RowState> row;
      {
        auto db = TRY(store.connection.lock());
        try {
          row = read_row_state(**db, stem);
        } catch (const std::exception& error) {
          return fail("meeting_record_recovery_failed", error.what());
        }
      }
      std::error_code move_ec;
      // A row that is still there means the delete did not complete, so the file gets its name
      // back: "m-1.deleted" becomes "m-1.mp3" for a saved mp3 and "m-1.part" for a recoverable
      // recording. Without a row the delete had gone through, and just the file remains to be
      // removed.
      if (row) {
        TRY(check_record_extension(row->file_ext));
        const std::string suffix = row->status == "saved" ? row->file_ext : "part";
        // A failed move leaves the tombstone for the next scan.
        fs::rename(path, store.recordings_dir / (stem + "." + suffix), move_ec);
      } else {
        fs::remove(path, move_ec);
      }
      continue;
    }

    if (ext != "wav" && ext != "mp3" && ext != "m4a" && ext != "aac" && ext != "part") continue;
    if (is_import_id(stem)) {
      // Judged before the row: an import leaves the set only after its row is saved or its files removed.
      auto running = store.imports_in_progress.lock();
      // A set that cannot be read counts as a running import, because the branch below deletes
      // files.
      if (!running || (*running)->contains(stem)) continue;
      running->unlock();
      bool import_has_row = false;
      {
        auto db = TRY(store.connection.lock());
        try {
          import_has_row = has_row(**db, stem);
        } catch (const std::exception& error) {
          return fail("meeting_record_recovery_failed", error.what());
        }
      }
      // An import that is neither running nor saved was broken off. Its file is removed and not
      // recovered, whichever of the accepted extensions it has.
      if (!import_has_row) {
        std::error_code remove_ec;
        fs::remove(path, remove_ec);
        // Ends the whole scan, unlike the removal of an empty recording further down, which is
        // only logged.
        if (remove_ec) return fail("meeting_orphan_cleanup_failed", remove_ec.message());
        core::log::info(kStoreModule)
            .kv("target", "meeting_store")
            .kv("action", "orphan_cleanup")
            .kv("record_id", stem)
            .kv("status", "success");
        continue;
      }
    }
    // Finished compressed files are kept as they are; only WAV can be taken up from its header.
    if (ext != "wav" && ext != "part") continue;
    if (!is_valid_record_id(stem)) continue;
    {
      // Its ".part" while it is written, and its ".wav" between the writer's rename and the row its stop
      // saves: taken up here, that row would make the stop's own insert fail.
      auto recording = store.recording_in_progress.lock();
      // With no recording in progress the optional is empty and equals no stem. The block ends the
      // lock before the connection is locked.
      if (!recording || **recording == stem) continue;
    }
    // A file that has its row changes nothing; asking first spares reading the header of every saved
    // recording each time the page lists them.
    {
      auto db = TRY(store.connection.lock());
      try {
        // This also settles two files of one id: once "m-1.wav" has its row, "m-1.part" is passed
        // over.
        if (has_row(**db, stem)) continue;
      } catch (const std::exception& error) {
        return fail("meeting_record_recovery_failed", error.what());
      }
    }
    const auto wav = measure_recorded_wav(path);
    // A file whose header cannot be read or makes no sense stays on disk without a row, and the
    // scan goes on.
    if (!wav || wav->header.channels < 1 || wav->header.sample_rate < 1) continue;
    if (wav->frames == 0) {
      // A recording killed before it wrote one whole frame: there is nothing to keep.
      if (ext != "part") continue;
      std::error_code remove_ec;
      fs::remove(path, remove_ec);
      core::log::Line(remove_ec ? core::log::Level::error : core::log::Level::info, kStoreModule)
          .kv("target", "meeting_store")
          .kv("action", "remove_empty")
          .kv("record_id", stem)
          .kv("status", remove_ec ? "error" : "success");
      continue;
    }
    const std::uint64_t duration_ms = wav->duration_ms();
    const std::uint64_t bytes = wav->file_bytes;
    const std::uint64_t started = recording_started_ms(stem, path, duration_ms);
    // The lock was free while the file was measured, so another caller may have added the row
    // since the check above. OR IGNORE turns that into no change instead of an error.
    auto db = TRY(store.connection.lock());
    const auto now = TRY(meeting_now_ms(*store.clock));
    try {
      // The columns leave out file_ext, so the row takes its default, "wav", even when the file
      // still ends in ".part"; locate_recording_file allows for that.
      SQLite::Statement insert(**db,
                               "INSERT OR IGNORE INTO meeting_recordings "
                               "(id,title,status,duration_ms,bytes,created_at_ms) "
                               "VALUES (?1,?2,'recoverable',?3,?4,?5)");
      insert.bind(1, stem);
      insert.bind(2, std::string(kRecoveredTitle));
      insert.bind(3, as_sql(duration_ms));
      insert.bind(4, as_sql(bytes));
      // The library sorts by this time: the recording belongs where it was made, not at the restart.
      insert.bind(5, as_sql(started > 0 ? started : now));
      // An ignored insert changes 0 rows and is not counted.
      inserted += static_cast<std::uint64_t>(std::max(insert.exec(), 0));
    } catch (const std::exception& error) {
      return fail("meeting_record_recovery_failed", error.what());
    }
  }
  if (inserted > 0)
    core::log::info(kStoreModule)
        .kv("target", "meeting_store")
        .kv("action", "recover")
        .kv("status", "success")
        .kv("count", inserted);
  return inserted;
}

// For callers whose own result must not depend on the scan: a failure goes to the log, with
// "after" naming the occasion, and is not returned.
void rescan_interrupted_recordings(RecordingStore& store, std::string_view after) {
  auto scanned = recover_interrupted_recordings(store);
  if (scanned) return;
  core::log::error(kStoreModule)
      .kv("target", "meeting_store")
      .kv("action", "recover")
      .kv("status", "error")
      .kv("after", after)
      .kv("code", scanned.error().code())
      .kv("detail", scanned.error().text());
}

bool is_segment_file_name(std::string_view name) {
  std::string_view rest = name;
  if (rest.ends_with(".wav.part"))
    rest.remove_suffix(9);
  else if (rest.ends_with(".wav"))
    rest.remove_suffix(4);
  else
    return false;
  // The last dash separates the number, because the id in front has dashes of its own: "m-1-0.wav"
  // gives "m-1" and "0". A recording named "m-1.wav" leaves just "m" in front and is refused.
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos) return false;
  const auto prefix = rest.substr(0, dash);
  const auto digits = rest.substr(dash + 1);
  if (prefix.size() < 2 || prefix.size() > 64 || !prefix.starts_with("m-") || !id_chars_only(prefix))
    return false;
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes leftover audio segments and answers how many. A folder that cannot be opened is an
// error, and the first file that resists removal ends the pass with the files after it untouched.
Result<std::uint64_t> clear_transcription_temp(const fs::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) return fail("meeting_transcription_temp_failed", ec.message());
  std::uint64_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("meeting_transcription_temp_failed", ec.message());
    const std::string name = it->path().filename().string();
    // Other files in the folder are left alone; the name is the only test.
    if (!core::is_valid_utf8(name) || !is_segment_file_name(name)) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
    if (remove_ec) return fail("meeting_transcription_temp_cleanup_failed", remove_ec.message());
    ++removed;
  }
  if (removed > 0)
    core::log::info(kTranscriptionModule)
        .kv("target", "meeting_transcription")
        .kv("action", "startup_cleanup")
        .kv("count", removed);
  return removed;
}

Result<MeetingRecord> save_recording_record(RecordingStore& store, std::string_view id,
                                            std::string_view title, std::string_view file_ext,
                                            std::uint64_t duration_ms, std::uint64_t bytes) {
  // The id and the extension are checked before they form a path, and the input is judged before
  // the connection is locked.
  TRY(check_record_id(id));
  TRY(check_record_title(title));
  TRY(check_record_extension(file_ext));
  std::error_code ec;
  const auto file = store.recordings_dir / (std::string(id) + "." + std::string(file_ext));
  // The file has to carry its final name by now: a recording that still ends in ".part" gets no
  // "saved" row.
  if (!fs::is_regular_file(file, ec)) return fail("meeting_file_not_finalized");
  auto db = TRY(store.connection.lock());
  const auto now = TRY(meeting_now_ms(*store.clock));
  try {
    // A plain INSERT, so an id that already has a row fails on the primary key instead of
    // replacing the earlier recording.
    SQLite::Statement insert(
        **db,
        "INSERT INTO meeting_recordings (id,title,status,duration_ms,bytes,created_at_ms,file_ext) "
        "VALUES (?1,?2,'saved',?3,?4,?5,?6)");
    insert.bind(1, std::string(id));
    insert.bind(2, std::string(title));
    insert.bind(3, as_sql(duration_ms));
    insert.bind(4, as_sql(bytes));
    // The time of saving, which for a recording is its stop; the scan above stores the start where
    // it can find it.
    insert.bind(5, as_sql(now));
    insert.bind(6, std::string(file_ext));
    insert.exec();
  } catch (const std::exception& error) {
    return fail("meeting_record_insert_failed", error.what());
  }
  // Released before logging, so that other users of the connection do not wait for the log.
  db.unlock();
  core::log::info(kStoreModule)
      .kv("target", "meeting_store")
      .kv("action", "save")
      .kv("status", "success")
      .kv("record_id", id)
      .kv("bytes", bytes);
  return MeetingRecord{
      std::string(id), std::string(title), "saved", std::string(file_ext), duration_ms, bytes, now};
}

Result<fs::path> locate_recording_file(RecordingStore& store, std::string_view id) {
  TRY(check_record_id(id));
  std::optional<RowState> row;
  {
    auto db = TRY(store.connection.lock());
    try {
      row = read_row_state(**db, id);
    } catch (const std::exception&) {
      // A database error gets the same answer as an id without a row.
      return fail("meeting_record_not_found");
    }
  }
  if (!row) return fail("meeting_record_not_found");
  TRY(check_record_extension(row->file_ext));
  const std::string base(id);
  const auto part = store.recordings_dir / (base + ".part");
  const auto finished = store.recordings_dir / (base + "." + row->file_ext);
  // A recoverable recording may still have its ".part" name or already the finished one, because
  // the scan takes up both. The part is tried first; a saved recording is looked for only under
  // its own extension.
  const auto chosen = row->status == "recoverable" && file_exists(part) ? part : finished;
  if (!file_exists(chosen)) return fail("meeting_record_file_missing");
  return chosen;
}

// Changes the title in the row alone; the file is named after the id, so it does not move.
Status rename_recording_record(RecordingStore& store, std::string_view id, std::string_view title) {
  TRY(check_record_id(id));
  TRY(check_record_title(title));
  auto db = TRY(store.connection.lock());
  int changed = 0;
  try {
    SQLite::Statement update(**db, "UPDATE meeting_recordings SET title=?2 WHERE id=?1");
    update.bind(1, std::string(id));
    update.bind(2, std::string(title));
    changed = update.exec();
  } catch (const std::exception& error) {
    return fail("meeting_record_update_failed", error.what());
  }
  // SQLite counts a matched row even when the new title equals the old one, so 0 means that no row
  // has this id.
  if (changed == 0) return fail("meeting_record_not_found");
  return core::ok();
}

}  // namespace tavolet::meeting
