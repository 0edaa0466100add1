// The recordings library as the recorder page calls it: list and search with the transcription state,
// rename, recover, delete (with its busy rules), play, reveal and close. The answers of one scripted case
// are pinned in answers/, which the page tests serve from their fake bridge.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <future>
#include <sstream>

#include "core/log.h"
#include "meeting/library.h"
#include "meeting/recording_session.h"
#include "meeting_fixture.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::meeting::testing {
namespace {

// Compared as values: the order of keys is the writer's business, their names are the page's.
nlohmann::json pinned(const std::string& name) {
  // A missing file reads as empty text, which the parser throws on, so a lost answer file fails
  // the test instead of comparing as null.
  std::ifstream in(std::string(TAVOLET_MEETING_ANSWERS) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Rows straight into the table, `count` of them, one millisecond apart (the list needs no files).
void insert_rows(MeetingDesk& desk, int count, const std::string& title = "会议") {
  auto db = desk.peek();
  // One prepared statement serves all rows. The creation time is the loop index, so the row with
  // the highest number is the newest: of 101 rows that is m-100.
  SQLite::Statement insert(db,
                           "INSERT INTO meeting_recordings (id,title,status,duration_ms,bytes,created_at_ms) "
                           "VALUES (?1,?2,'saved',1000,10,?3)");
  for (int i = 0; i < count; ++i) {
    insert.bind(1, "m-" + std::to_string(i));
    insert.bind(2, title);
    insert.bind(3, static_cast<std::int64_t>(i));
    insert.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
    // this the second row would fail.
    insert.reset();
  }
}

// The scripted case of the pinned answers: an interrupted recording taken up at the start, and a saved
// one a second later whose transcription has recognised one of two segments.
struct ScriptedDesk : MeetingDesk {
  ScriptedDesk() {
    // The part file has to be on disk before start(), whose scan turns it into a recoverable row.
    // 96000 bytes of mono 16-bit audio are 48000 frames, 3 s at 16000 Hz.
    write_wav(file("m-1a2b-2.part"), 1, 16000, 48000, 96000);
    // The last write lies as long after kStartMs as the audio lasts, 3000 ms, which puts the
    // beginning of the recording at kStartMs.
    set_written_at(file("m-1a2b-2.part"), kStartMs + 3000);
    EXPECT_TRUE(start());
    save("m-1a2b-1", "周会", kStartMs + 1000);
    auto& store = *state->transcription_store;
    // The job announces two segments and only segment 0 gets its text below, so the transcription
    // stays unfinished, with one of two done.
    EXPECT_TRUE(begin_transcription_job(store, "m-1a2b-1", 2));
    EXPECT_TRUE(store_segment_text(store, "m-1a2b-1", 0, "raw", "第一段"));
  }
};

TEST(RecordingsLibrary, TheScriptedCaseAnswersAsPinned) {
  ScriptedDesk desk;
  auto listed = desk.invoke("list_meeting_recordings");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, pinned("list_meeting_recordings.json")) << listed->dump(2);
  auto found = desk.invoke("search_meeting_recordings", {{"query", " 周会 "}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, pinned("search_meeting_recordings.json")) << found->dump(2);
  desk.app->manage(std::make_shared<surfaces::WorkbenchState>());
  // In the file's order: the delete comes last.
  std::ifstream in(std::string(TAVOLET_MEETING_ANSWERS) + "/null_answers.json");
  // A plain json object sorts its keys, which would run the delete before the play and rename
  // commands that still need the recording. ordered_json keeps the order of the file.
  const auto ordered = nlohmann::ordered_json::parse(in);
  for (const auto& [command, args] : ordered.items()) {
    // ordered_json and json are different types, so the arguments pass through text to become what
    // invoke takes.
    auto answer = desk.invoke(command, nlohmann::json::parse(args["args"].dump()));
    ASSERT_TRUE(answer) << command << ": " << answer.error();
    EXPECT_TRUE(answer->is_null()) << command;
  }
  // The third argument names the calling window. The same command that answered above is refused
  // when it comes from another window than the recorder's.
  EXPECT_EQ(answer_code(desk.invoke("list_meeting_recordings", {}, "pet")), "recorder_window_required");
}

TEST(RecordingsLibrary, TheListShowsTheFiftyNewestAndTheSearchAHundred) {
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  // With nothing recorded the page gets an empty array, not null, and the search keeps its object
  // shape with an empty records array.
  EXPECT_EQ(*desk.invoke("list_meeting_recordings"), nlohmann::json::array());
  EXPECT_EQ(*desk.invoke("search_meeting_recordings", {{"query", ""}}),
            (nlohmann::json{{"records", nlohmann::json::array()}, {"truncated", false}}));
  // 101 rows are one more than the search returns and well over what the list returns. Newest
  // first, the list's 50 rows run from m-100 down to m-51.
  insert_rows(desk, 101);
  auto listed = *desk.invoke("list_meeting_recordings");
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front()["id"], "m-100");
  EXPECT_EQ(listed.back()["id"], "m-51");
  // A recording without a transcription job carries null here, so the key is present in either
  // case.
  EXPECT_TRUE(listed.front()["transcription"].is_null());
  // A query of blanks matches like an empty one. The titles hold no space, so a literal search for
  // three spaces would have found nothing.
  auto all = *desk.invoke("search_meeting_recordings", {{"query", "   "}});
  EXPECT_EQ(all["records"].size(), 100u);
  EXPECT_EQ(all["truncated"], true);
  // Exactly 100 rows are left. A full answer alone must not count as truncated; only a row beyond
  // the hundredth does.
  desk.peek().exec("DELETE FROM meeting_recordings WHERE id='m-0'");
  EXPECT_EQ((*desk.invoke("search_meeting_recordings", {{"query", ""}}))["truncated"], false);
  EXPECT_TRUE(desk.invoke("search_meeting_recordings", {{"query", std::string(200, ' ')}}));
  // The length is measured before the blanks are dropped: 201 spaces are refused although they
  // would come down to an empty query, while 200 pass.
  EXPECT_EQ(answer_code(desk.invoke("search_meeting_recordings", {{"query", std::string(201, ' ')}})),
            "meeting_search_invalid");
  // Each of these characters takes three bytes in UTF-8, so the query is 600 bytes long and still
  // accepted: the limit of 200 counts characters, not bytes.
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "会";
  EXPECT_TRUE(desk.invoke("search_meeting_recordings", {{"query", chinese}}));
}

TEST(RecordingsLibrary, TheSearchFindsTitlesWithoutCaseAndTranscriptsExactly) {
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  desk.save("m-1", "xabcx", kStartMs);
  desk.save("m-2", "周会", kStartMs + 1);
  auto& store = *desk.state->transcription_store;
  ASSERT_TRUE(begin_transcription_job(store, "m-2", 1));
  // The same segment gets a raw and a polished text. The word searched for below stands only in
  // the polished one, and not in the title.
  ASSERT_TRUE(store_segment_text(store, "m-2", 0, "raw", "原始文字"));
  ASSERT_TRUE(store_segment_text(store, "m-2", 0, "polished", "讨论了预算"));
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    const auto answer = desk.invoke("search_meeting_recordings", {{"query", query}});
    for (const auto& record : answer.value()["records"]) out.push_back(record["id"]);
    return out;
  };
  // The match may lie inside the title. The whole id list is compared, so a stray hit on the other
  // recording would fail too.
  EXPECT_EQ(ids("ABC"), std::vector<std::string>{"m-1"});
  EXPECT_EQ(ids("预算"), std::vector<std::string>{"m-2"});
  EXPECT_EQ(ids("不存在"), std::vector<std::string>{});
}

TEST(RecordingsLibrary, RenameKeepsTheTitleRule) {
  ScriptedDesk desk;
  // The title limit is inclusive: 120 characters are kept and 121 are refused.
  EXPECT_TRUE(
      desk.invoke("rename_meeting_recording", {{"id", "m-1a2b-1"}, {"title", std::string(120, 'x')}}));
  EXPECT_EQ(answer_code(desk.invoke("rename_meeting_recording",
                                {{"id", "m-1a2b-1"}, {"title", std::string(121, 'x')}})),
            "meeting_record_title_invalid");
  EXPECT_EQ(answer_code(desk.invoke("rename_meeting_recording", {{"id", "m-9"}, {"title", "新"}})),
            "meeting_record_not_found");
  // File names are built from the id, so one that holds a path is refused for its form, with a
  // different code from a well-formed id that has no row.
  EXPECT_EQ(answer_code(desk.invoke("rename_meeting_recording", {{"id", "../x"}, {"title", "新"}})),
            "meeting_record_id_invalid");
}

// What a killed recording leaves: a header that lags the audio by up to one flush, a header never
// flushed at all, a frame cut in half, or no frame yet; after a power cut, a header that reached the disk
// ahead of its audio. The scan lists every whole frame on disk dated when the recording began, and recover
// makes the header say the same.
TEST(RecordingsLibrary, AKilledRecordingIsRecoveredWithEveryWholeFrameAndItsStartTime) {
  // One damaged part file and what must survive of it. The header's sample count and the bytes on
  // disk are set apart from each other because the expected frames follow from the bytes alone.
  struct Crafted {
    const char* what;
    std::uint16_t channels;
    std::uint64_t header_samples;  // what the header's data size says
    std::size_t data_bytes;        // what follows the header on disk
    std::optional<std::uint64_t> frames;  // whole frames kept; none: the file is removed without a row
  };
  // Whole frames are the data bytes divided by two bytes per channel, rounded down. The torn
  // stereo case has 96003 / 4 = 24000 frames with 3 bytes over; the header ahead of its audio
  // claims 32000 samples, but 16000 bytes hold only 8000 frames.
  const std::vector<Crafted> cases{
      {"header lagging 2 s behind", 1, 16000, 64000, 32000},
      {"killed before its first flush", 2, 0, 64000, 16000},
      {"a torn last frame", 2, 8000, 96003, 24000},
      {"a header ahead of the audio a power cut kept", 1, 32000, 16000, 8000},
      {"a header alone", 1, 0, 0, std::nullopt},
      {"half a frame", 2, 0, 3, std::nullopt},
  };
  MeetingDesk desk;
  std::vector<std::string> ids;
  // The starts lie an hour before kStartMs and one second apart, so a row dated by the scan, or
  // with the time of its neighbour, is noticed.
  auto started_ms = [](std::size_t i) { return kStartMs - 3'600'000 + static_cast<std::int64_t>(i) * 1000; };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The id is made from the start time in nanoseconds, hence the factor of a million. The file's
    // own write time is not set here, so it cannot supply the date expected below.
    ids.push_back(meeting_record_id(static_cast<std::uint64_t>(started_ms(i)) * 1'000'000, i + 1));
    write_wav(desk.file(ids[i] + ".part"), cases[i].channels, 16000, cases[i].header_samples, cases[i].data_bytes);
  }
  // A part file without a readable header is neither listed nor removed, unlike one with a good
  // header and no whole frame, which the scan deletes.
  write_text(desk.file("m-1a2b-9.part"), "RIFF....WAVEjunk that is no header");
  // The capture has to exist before start(), because the scan writes its removal lines during that
  // call.
  core::log::LogCapture logs;
  ASSERT_TRUE(desk.start());
  EXPECT_TRUE(fs::exists(desk.file("m-1a2b-9.part")));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings WHERE id='m-1a2b-9'"), 0);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto part = desk.file(ids[i] + ".part");
    const auto rows = "SELECT COUNT(*) FROM meeting_recordings WHERE id='" + ids[i] + "'";
    if (!c.frames) {
      EXPECT_FALSE(fs::exists(part));
      EXPECT_EQ(desk.count(rows), 0);
      EXPECT_TRUE(logs.contains(core::log::Level::info, kStoreModule,
                                "target:meeting_store;action:remove_empty;record_id:" + ids[i] + ";status:success"));
      continue;
    }
    const auto where = " FROM meeting_recordings WHERE id='" + ids[i] + "'";
    // 24000 frames, for instance, give 24000 * 1000 / 16000 = 1500 ms.
    const std::int64_t duration = static_cast<std::int64_t>(*c.frames * 1000 / 16000);
    EXPECT_EQ(desk.count("SELECT duration_ms" + where), duration);
    EXPECT_EQ(desk.count("SELECT created_at_ms" + where), started_ms(i));
    // Before the recovery the row holds the size of the file as it lies on disk, any torn bytes
    // included.
    EXPECT_EQ(desk.count("SELECT bytes" + where), static_cast<std::int64_t>(fs::file_size(part)));

    ASSERT_TRUE(desk.invoke("recover_meeting_recording", {{"id", ids[i]}}));
    const auto wav = desk.file(ids[i] + ".wav");
    const std::uint64_t data = *c.frames * c.channels * 2;
    // The recovered file ends after the last whole frame: the torn case shrinks to 44 + 96000 =
    // 96044 bytes, without its 3 loose ones.
    EXPECT_EQ(fs::file_size(wav), 44 + data);
    const auto header = core::read_wav_header(wav);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->data_bytes, data);
    std::ifstream in(wav, std::ios::binary);
    // The RIFF size is the little-endian number at byte 4 and counts everything after itself, so
    // it is the file size less 8, or 36 plus the data. It is read by hand because the data size
    // checked above is a separate field.
    std::array<std::uint8_t, 8> riff{};
    in.read(reinterpret_cast<char*>(riff.data()), 8);
    EXPECT_EQ(riff[4] | (riff[5] << 8) | (riff[6] << 16) | (riff[7] << 24), static_cast<int>(36 + data));
    // The condition on the status makes this also prove that the row went from recoverable to
    // saved.
    EXPECT_EQ(desk.count("SELECT duration_ms" + where + " AND status='saved'"), duration);
    EXPECT_EQ(desk.count("SELECT created_at_ms" + where), started_ms(i));
    EXPECT_EQ(desk.count("SELECT bytes" + where), static_cast<std::int64_t>(44 + data));
  }
}

// A recording that failed on a full disk could not insert its row; the page's next list shows its audio.
TEST(RecordingsLibrary, TheListTakesUpAudioThatAFailedScanLeftWithoutARow) {
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  // The file appears only after start(), so the scan at the start cannot have seen it and the list
  // command has to look for itself. Its header claims no samples; the 1000 ms expected come from
  // 32000 bytes, or 16000 mono frames.
  write_wav(desk.file("m-1a2b-7.part"), 1, 16000, 0, 32000);
  auto listed = desk.invoke("list_meeting_recordings");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], "m-1a2b-7");
  EXPECT_EQ((*listed)[0]["status"], "recoverable");
  EXPECT_EQ((*listed)[0]["durationMs"], 1000);
}

TEST(RecordingsLibrary, RecoverAnswersForRowsItCannotTakeUp) {
  MeetingDesk desk;
  // Both files are there before the start so that each gets a recoverable row. What happens to
  // them afterwards makes the row and the file disagree.
  write_wav(desk.file("m-2.part"), 1, 16000, 16000, 32000);
  write_wav(desk.file("m-3.part"), 1, 16000, 16000, 32000);
  ASSERT_TRUE(desk.start());
  desk.save("m-4", "已保存", kStartMs);
  // Emptied to a header alone once the row exists.
  write_wav(desk.file("m-2.part"), 1, 16000, 0, 0);
  // The audio already has its final name while the row still says recoverable. Recover then has
  // only the row to bring up to date.
  fs::rename(desk.file("m-3.part"), desk.file("m-3.wav"));

  // A recording with no frame left is refused and nothing is touched, neither file nor row,
  // whereas the scan at the start would remove such a file.
  EXPECT_EQ(answer_code(desk.invoke("recover_meeting_recording", {{"id", "m-2"}})), "meeting_record_wav_invalid");
  EXPECT_TRUE(fs::exists(desk.file("m-2.part")));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings WHERE id='m-2' AND status='recoverable'"), 1);

  EXPECT_TRUE(desk.invoke("recover_meeting_recording", {{"id", "m-3"}}));
  EXPECT_TRUE(fs::exists(desk.file("m-3.wav")));
  EXPECT_EQ(desk.count("SELECT duration_ms FROM meeting_recordings WHERE id='m-3' AND status='saved'"), 1000);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings WHERE id='m-3' AND title='恢复的录音'"), 1);

  EXPECT_EQ(answer_code(desk.invoke("recover_meeting_recording", {{"id", "m-4"}})),
            "meeting_record_not_recoverable");
  EXPECT_EQ(answer_code(desk.invoke("recover_meeting_recording", {{"id", "m-9"}})), "meeting_record_not_found");
}

TEST(RecordingsLibrary, DeleteWaitsForTheJobOfItsRecordingAndTakesEverythingWithIt) {
  ScriptedDesk desk;
  // The minutes row gives the delete something to remove in each of the four tables counted below.
  desk.peek().exec(
      "INSERT INTO meeting_minutes(record_id,phase,text) VALUES ('m-1a2b-1','completed','纪要')");
  auto& runtime = desk.state->transcription_runtime;
  ASSERT_TRUE(reserve_transcription_runtime(runtime, "m-1a2b-1"));
  // The task blocks on this future until the test releases it, which keeps the job running for as
  // long as the busy answer is being checked. The future is shared so that the lambda can hold a
  // copy.
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto task = spawn_meeting_task(*desk.app, [gate] { gate.wait(); });
  ASSERT_TRUE(attach_transcription_task(runtime, "m-1a2b-1", task));
  EXPECT_EQ(answer_code(desk.invoke("delete_meeting_recording", {{"id", "m-1a2b-1"}})), "meeting_record_busy");
  release.set_value();
  // Joining first makes sure the job has ended; a delete sent straight after the release could
  // still find it running.
  ASSERT_TRUE(task->join());
  EXPECT_TRUE(desk.invoke("delete_meeting_recording", {{"id", "m-1a2b-1"}}));
  EXPECT_FALSE(fs::exists(desk.file("m-1a2b-1.wav")));
  EXPECT_FALSE(fs::exists(desk.file("m-1a2b-1.deleted")));
  // Each entry carries its table and key column, since the recordings use id and the other tables
  // record_id.
  for (const auto* table :
       {"meeting_recordings WHERE id", "meeting_transcription_jobs WHERE record_id",
        "meeting_transcription_segments WHERE record_id", "meeting_minutes WHERE record_id"})
    EXPECT_EQ(desk.count(std::string("SELECT COUNT(*) FROM ") + table + "='m-1a2b-1'"), 0) << table;
  EXPECT_FALSE(is_meeting_transcription_active(runtime).value());
  EXPECT_TRUE(desk.state->store->deletes_in_progress.lock().value()->empty()) << "its tombstone is the scan's again";
  EXPECT_EQ(answer_code(desk.invoke("delete_meeting_recording", {{"id", "m-1a2b-1"}})),
            "meeting_record_not_found");

  // The recording being made is not deleted under its writer.
  desk.state->session.lock().value()->capture = MeetingAudioCapture{"m-1a2b-2"};
  EXPECT_EQ(answer_code(desk.invoke("delete_meeting_recording", {{"id", "m-1a2b-2"}})), "meeting_record_busy");
  EXPECT_TRUE(fs::exists(desk.file("m-1a2b-2.part")));
}

TEST(RecordingsLibrary, ARowWhoseFileIsGoneCanStillBeDeleted) {
  ScriptedDesk desk;
  fs::remove(desk.file("m-1a2b-1.wav"));
  EXPECT_EQ(answer_code(desk.invoke("play_meeting_recording", {{"id", "m-1a2b-1"}})),
            "meeting_record_file_missing");
  auto answer = desk.invoke("delete_meeting_recording", {{"id", "m-1a2b-1"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings WHERE id='m-1a2b-1'"), 0);
  // Only the deleted recording had segments, so the whole table must be empty, while the
  // interrupted recording keeps its row.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_transcription_segments"), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 1);
}

TEST(RecordingsLibrary, PlayAndRevealHandTheFileToTheDesktopAndSayWhenItCannot) {
  ScriptedDesk desk;
  auto& opener = *desk.desk.opener;
  // An interrupted recording can be played before it is recovered, so the path handed over ends in
  // .part for it and in .wav for the saved one.
  EXPECT_TRUE(desk.invoke("play_meeting_recording", {{"id", "m-1a2b-2"}}));
  EXPECT_TRUE(desk.invoke("show_meeting_recording_in_folder", {{"id", "m-1a2b-1"}}));
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"open_path " + desk.file("m-1a2b-2.part").string(),
                                                       "reveal_path " + desk.file("m-1a2b-1.wav").string()}));
  // Whatever code the opener fails with, the page receives the code of the command it called.
  opener.failures().fail("open_path", "opener_failed");
  opener.failures().fail("reveal_path", "opener_failed");
  EXPECT_EQ(answer_code(desk.invoke("play_meeting_recording", {{"id", "m-1a2b-1"}})), "meeting_playback_failed");
  EXPECT_EQ(answer_code(desk.invoke("show_meeting_recording_in_folder", {{"id", "m-1a2b-1"}})),
            "meeting_reveal_failed");
  fs::remove(desk.file("m-1a2b-1.wav"));
  // The earlier calls are cleared so that the empty list below proves that the missing file is
  // noticed before the desktop is asked.
  opener.failures().clear_calls();
  EXPECT_EQ(answer_code(desk.invoke("show_meeting_recording_in_folder", {{"id", "m-1a2b-1"}})),
            "meeting_record_file_missing");
  EXPECT_TRUE(opener.opened().empty());
}

TEST(RecordingsLibrary, CloseReturnsToTheToolsOnlyFromTheRecorderPage) {
  ScriptedDesk desk;
  auto workbench = std::make_shared<surfaces::WorkbenchState>();
  desk.app->manage(workbench);
  // From another page the command still answers null but changes nothing, and the revision staying
  // at 0 shows that not even an unchanged page was written back as an update.
  workbench->fields.lock().value()->page = surfaces::WorkbenchPage::settings;
  EXPECT_TRUE(desk.invoke("close_recorder")->is_null());
  EXPECT_EQ(workbench->fields.lock().value()->page, surfaces::WorkbenchPage::settings);
  EXPECT_EQ(workbench->fields.lock().value()->revision, 0u);
  workbench->fields.lock().value()->page = surfaces::WorkbenchPage::recorder;
  EXPECT_TRUE(desk.invoke("close_recorder")->is_null());
  EXPECT_EQ(workbench->fields.lock().value()->page, surfaces::WorkbenchPage::tools);
}

}  // namespace
}  // namespace tavolet::meeting::testing
