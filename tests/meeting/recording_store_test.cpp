// The recordings store at start-up: what the recovery scan makes of the files an interrupted recording, a
// crashed delete or an unfinished import left behind, what it keeps, and the emptying of the temporary
// transcription folder.
#include <gtest/gtest.h>

#include "meeting/recording_store.h"
#include "meeting_fixture.h"

namespace tavolet::meeting::testing {
namespace {

// Returns nullopt when no row has the id, so a test whose row may be missing asserts the result
// before it reads fields.
std::optional<MeetingRecord> row_of(MeetingDesk& desk, const std::string& id) {
  auto db = desk.peek();
  SQLite::Statement query(db,
                          std::string("SELECT ") + kRecordColumns + " FROM meeting_recordings WHERE id=?1");
  query.bind(1, id);
  if (!query.executeStep()) return std::nullopt;
  return meeting_record_from_row(query);
}

TEST(RecoveryScan, AnInterruptedRecordingBecomesARecoverableRowAndTheFileStays) {
  MeetingDesk desk;
  // The duration follows the last number, not the one before it: 1,920,000 bytes at 48000 × 2
  // channels × 2 bytes = 192,000 a second make 10 seconds, where 960,000 would make 5.
  write_wav(desk.file("m-1a2b-1.part"), 2, 48000, 960000, 1'920'000);
  // Ten seconds past kStartMs, because the scan takes the duration off again: kStartMs + 10,000 -
  // 10,000 is the created_at_ms expected below.
  set_written_at(desk.file("m-1a2b-1.part"), kStartMs + 10'000);
  ASSERT_TRUE(desk.start());
  auto row = row_of(desk, "m-1a2b-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "recoverable");
  EXPECT_EQ(row->title, "恢复的录音");
  EXPECT_EQ(row->duration_ms, 10000u);
  EXPECT_EQ(row->bytes, fs::file_size(desk.file("m-1a2b-1.part")));
  EXPECT_EQ(row->file_ext, "wav");
  // An id that carries no time: the file's time less its duration.
  EXPECT_EQ(row->created_at_ms, static_cast<std::uint64_t>(kStartMs));
  EXPECT_TRUE(fs::exists(desk.file("m-1a2b-1.part")));
  EXPECT_TRUE(fs::is_directory(desk.recordings() / "transcription-temp"));
  // Nothing changed on disk: a second scan finds every file taken.
  EXPECT_EQ(recover_interrupted_recordings(*desk.state->store), 0u);
}

TEST(RecoveryScan, FilesThatAreNoRecordingGetNoRowAndAreKept) {
  MeetingDesk desk;
  // An empty .wav stays on disk, while an empty .part under a valid id is removed, as
  // TheRecordingInProgressIsLeftAloneUntilItEnds shows.
  write_wav(desk.file("m-1a2b-1.wav"), 2, 48000, 0, 0);  // a finished file of not one frame
  write_text(desk.file("m-1a2b-2.part"), "no wav at all");
  write_wav(desk.file("m-1a2b-3.mp3"), 1, 16000, 16000);  // finished compressed audio without a row
  // From here on the name alone rules a file out: a capital letter, a dot inside the id, 65
  // characters, no extension. The same audio in m-1a2b-2.part becomes recoverable in the tombstone
  // test.
  write_wav(desk.file("M-1.part"), 1, 16000, 16000);
  write_wav(desk.file("a.b.part"), 1, 16000, 16000);
  write_wav(desk.file(std::string(65, 'a') + ".part"), 1, 16000, 16000);
  write_wav(desk.file("noext"), 1, 16000, 16000);
  fs::create_directories(desk.file("m-1a2b-4.wav"));
  ASSERT_TRUE(desk.start());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 0);
  for (const auto& name :
       {"m-1a2b-1.wav", "m-1a2b-2.part", "m-1a2b-3.mp3", "M-1.part", "a.b.part", "noext", "m-1a2b-4.wav"})
    EXPECT_TRUE(fs::exists(desk.file(name))) << name;
  EXPECT_TRUE(fs::exists(desk.file(std::string(65, 'a') + ".part")));
}

TEST(RecoveryScan, AFinishedWavWithoutARowIsRecoverableAndARowWithoutAFileIsLeftAlone) {
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  desk.save("m-1a2b-9", "有文件的", kStartMs);
  fs::remove(desk.file("m-1a2b-9.wav"));
  write_wav(desk.file("m-1a2b-1.wav"), 1, 16000, 32000, 64000);
  ASSERT_TRUE(desk.start());
  EXPECT_EQ(row_of(desk, "m-1a2b-1")->status, "recoverable");
  // 64,000 bytes at 16000 × 2 bytes a second are 2 seconds; the 32,000 passed before it would give
  // 1.
  EXPECT_EQ(row_of(desk, "m-1a2b-1")->duration_ms, 2000u);
  EXPECT_EQ(row_of(desk, "m-1a2b-9")->status, "saved");
}

TEST(RecoveryScan, AnImportWithoutItsRowIsRemovedAndOneWithItsRowIsKept) {
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  // Written before its row, because saving wants a finalised file under that name; the m-3 case in
  // the last test shows the refusal.
  write_text(desk.file("m-import-5-8.m4a"), "kept");
  {
    auto saved = save_recording_record(*desk.state->store, "m-import-5-8", "导入的", "m4a", 1000, 4);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  write_text(desk.file("m-import-5-7.m4a"), "orphan");
  // The same audio that makes a recoverable row under a recorder's id; here the m-import- id
  // decides, and the file goes.
  write_wav(desk.file("m-import-5-6.part"), 1, 16000, 16000);
  ASSERT_TRUE(desk.start());
  EXPECT_FALSE(fs::exists(desk.file("m-import-5-7.m4a")));
  EXPECT_FALSE(fs::exists(desk.file("m-import-5-6.part")));
  EXPECT_TRUE(fs::exists(desk.file("m-import-5-8.m4a")));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 1);
}

TEST(RecoveryScan, ATombstoneGoesBackWhenItsRowSurvivedAndIsRemovedWhenItIsGone) {
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  write_text(desk.file("m-1a2b-1.mp3"), "mp3");
  ASSERT_TRUE(save_recording_record(*desk.state->store, "m-1a2b-1", "保存的", "mp3", 1000, 3));
  fs::rename(desk.file("m-1a2b-1.mp3"), desk.file("m-1a2b-1.deleted"));
  write_wav(desk.file("m-1a2b-2.part"), 1, 16000, 16000);
  ASSERT_TRUE(desk.start());  // m-1a2b-2 becomes recoverable
  // The .deleted ending hides what the file was called, so the scan has to work that out from the
  // row. This recoverable row sends its file back to .part, although such a row carries the
  // extension wav (see the first test); the saved row above sends its file back to .mp3.
  fs::rename(desk.file("m-1a2b-2.part"), desk.file("m-1a2b-2.deleted"));
  write_text(desk.file("m-1a2b-3.deleted"), "row gone");
  ASSERT_TRUE(desk.start());
  EXPECT_TRUE(fs::exists(desk.file("m-1a2b-1.mp3")));
  EXPECT_TRUE(fs::exists(desk.file("m-1a2b-2.part")));
  EXPECT_FALSE(fs::exists(desk.file("m-1a2b-3.deleted")));
  EXPECT_FALSE(fs::exists(desk.file("m-1a2b-1.deleted")));
  // Still the two rows from before: the file put back as .part is not taken for a new recording.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 2);
}

// The page's list scans while a delete runs: the tombstone of a row not deleted yet is not moved back under
// the deleting command, nor one whose row is gone removed before the command removes it.
TEST(RecoveryScan, ATombstoneIsLeftToTheDeleteThatMadeIt) {
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  auto& store = *desk.state->store;
  desk.save("m-1a2b-1", "删除中", kStartMs);
  fs::rename(desk.file("m-1a2b-1.wav"), desk.file("m-1a2b-1.deleted"));
  write_text(desk.file("m-1a2b-2.deleted"), "row gone");
  // The guard is a temporary that ends with the statement, so the scan below can take the same
  // lock. Of the two marked ids one has a row and one has none; unmarked, the first file would be
  // moved back and the second removed.
  store.deletes_in_progress.lock().value()->insert("m-1a2b-1");
  store.deletes_in_progress.lock().value()->insert("m-1a2b-2");
  EXPECT_EQ(recover_interrupted_recordings(store), 0u);
  EXPECT_TRUE(fs::exists(desk.file("m-1a2b-1.deleted")));
  EXPECT_TRUE(fs::exists(desk.file("m-1a2b-2.deleted")));
  EXPECT_FALSE(fs::exists(desk.file("m-1a2b-1.wav")));
  // A delete that ended without removing its tombstone leaves it to the scan.
  store.deletes_in_progress.lock().value()->clear();
  // The result counts new recoverable rows, not files handled: this scan moves one file back,
  // removes another and still returns 0.
  EXPECT_EQ(recover_interrupted_recordings(store), 0u);
  EXPECT_TRUE(fs::exists(desk.file("m-1a2b-1.wav")));
  EXPECT_FALSE(fs::exists(desk.file("m-1a2b-2.deleted")));
}

TEST(RecoveryScan, TheRecordingInProgressIsLeftAloneUntilItEnds) {
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  auto& store = *desk.state->store;
  // Its first seconds: a header alone, which a killed recording would have been removed for.
  **store.recording_in_progress.lock() = "m-1a2b-1";
  // Two identical files, of which only the first is marked as in progress, so whatever differs
  // after the scan is due to the mark.
  write_wav(desk.file("m-1a2b-1.part"), 1, 16000, 0, 0);
  write_wav(desk.file("m-1a2b-2.part"), 1, 16000, 0, 0);
  EXPECT_EQ(recover_interrupted_recordings(store), 0u);
  EXPECT_TRUE(fs::exists(desk.file("m-1a2b-1.part")));
  EXPECT_FALSE(fs::exists(desk.file("m-1a2b-2.part")));
  // Now it holds a second of audio, enough to earn an unmarked .part a row.
  write_wav(desk.file("m-1a2b-1.part"), 1, 16000, 0, 32000);
  EXPECT_EQ(recover_interrupted_recordings(store), 0u);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 0);
  // Finalised by its stop, whose row is not written yet: the stop saves it, not the scan.
  fs::rename(desk.file("m-1a2b-1.part"), desk.file("m-1a2b-1.wav"));
  EXPECT_EQ(recover_interrupted_recordings(store), 0u);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 0);
  // Failed: from now on it is what the recording left.
  **store.recording_in_progress.lock() = std::nullopt;
  EXPECT_EQ(recover_interrupted_recordings(store), 1u);
  EXPECT_EQ(row_of(desk, "m-1a2b-1")->duration_ms, 1000u);
}

TEST(RecoveryScan, AnOlderTableGainsTheExtensionColumnAndItsRowsReadAsWav) {
  MeetingDesk desk;
  {
    // Built before the first start, so that start-up meets a table without file_ext. The block
    // closes this connection before the desk opens the database.
    SQLite::Database db(desk.database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE meeting_recordings (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT NOT NULL "
        "CHECK(status IN ('saved','recoverable')), duration_ms INTEGER NOT NULL, bytes INTEGER NOT NULL, "
        "created_at_ms INTEGER NOT NULL);"
        "INSERT INTO meeting_recordings VALUES ('m-1','旧的','saved',-5,10,20)");
  }
  ASSERT_TRUE(desk.start());
  auto row = row_of(desk, "m-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->file_ext, "wav");
  EXPECT_EQ(row->duration_ms, 0u);  // a negative number reads as 0
}

TEST(TranscriptionTemp, OnlySegmentFilesOfRecordingsAreRemovedAtStart) {
  MeetingDesk desk;
  const auto temp = desk.recordings() / "transcription-temp";
  // Made by hand because start-up both creates this folder and clears it; the files must lie there
  // before it runs.
  fs::create_directories(temp);
  // A name is removed when it reads as id, dash, number, then .wav or .wav.part, with a lower-case
  // id that starts with m-. So m-1a2b-7.wav goes as number 7 of m-1a2b, while m-1a2b-.wav has no
  // number, x-1-0.wav lacks the m- and m-1A-0.wav has a capital.
  const std::vector<std::pair<std::string, bool>> names{
      {"m-1a2b-1-0.wav", false}, {"m-1a2b-1-12.wav.part", false},
      {"m-1a2b-7.wav", false},   {"m-1a2b-.wav", true},
      {"x-1-0.wav", true},       {"m-1a2b-1-3.tmp", true},
      {"notes.txt", true},       {"m-1A-0.wav", true},
  };
  for (const auto& [name, stays] : names) write_text(temp / name, "x");
  ASSERT_TRUE(desk.start());
  for (const auto& [name, stays] : names) EXPECT_EQ(fs::exists(temp / name), stays) << name;
}

TEST(RecordingStore, SaveLocateAndRenameKeepTheirRules) {
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  auto& store = *desk.state->store;
  write_wav(desk.file("m-1.wav"), 1, 16000, 16);
  EXPECT_TRUE(save_recording_record(store, "m-1", std::string(120, 'x'), "wav", 1, 2));
  // A taken id fails at the insert: saving is no way to update a row.
  EXPECT_EQ(save_recording_record(store, "m-1", "again", "wav", 1, 2).error().code(),
            "meeting_record_insert_failed");
  // m-2 has no file at all, yet each of these refusals names the bad argument, so the arguments
  // are judged before the file is.
  EXPECT_EQ(save_recording_record(store, "m-2", std::string(121, 'x'), "wav", 1, 2).error().code(),
            "meeting_record_title_invalid");
  EXPECT_EQ(save_recording_record(store, "m-2", "   ", "wav", 1, 2).error().code(),
            "meeting_record_title_invalid");
  EXPECT_EQ(save_recording_record(store, "m-2", "t", "ogg", 1, 2).error().code(),
            "meeting_record_extension_invalid");
  EXPECT_EQ(save_recording_record(store, "M-2", "t", "wav", 1, 2).error().code(),
            "meeting_record_id_invalid");
  fs::create_directories(desk.file("m-3.wav"));
  EXPECT_EQ(save_recording_record(store, "m-3", "t", "wav", 1, 2).error().code(),
            "meeting_file_not_finalized");
  write_wav(desk.file("m-4.wav"), 1, 16000, 16);
  // Blanks around a title are stored as given, although a title of nothing but blanks was refused
  // above.
  EXPECT_EQ(save_recording_record(store, "m-4", "  周会  ", "wav", 1, 2)->title, "  周会  ");

  EXPECT_EQ(locate_recording_file(store, "m-1").value(), desk.file("m-1.wav"));
  EXPECT_EQ(locate_recording_file(store, "m-9").error().code(), "meeting_record_not_found");
  EXPECT_EQ(rename_recording_record(store, "m-9", "新").error().code(), "meeting_record_not_found");
  // The row stays, so the lookup now fails for the file and not for the row; the two cases have
  // separate codes.
  fs::remove(desk.file("m-1.wav"));
  EXPECT_EQ(locate_recording_file(store, "m-1").error().code(), "meeting_record_file_missing");
}

}  // namespace
}  // namespace tavolet::meeting::testing
