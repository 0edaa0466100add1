// The transcription store: its migrations, the reset of runs a stop interrupted, the limits on stored text
// and the order in which segments may be appended.
#include <gtest/gtest.h>

#include "meeting/transcription_store.h"
#include "meeting_fixture.h"

namespace tavolet::meeting::testing {
namespace {

// Counts pieces, not bytes: 字 takes three bytes in UTF-8, so 200,000 repeats make a string of
// 600,000 bytes.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A started desk with the recording m-1 already saved, which a job needs before it can begin. The
// store is reached through the desk's state, so it is asked for after the start in the
// constructor.
struct StoreDesk : MeetingDesk {
  TranscriptionStore& store() { return *state->transcription_store; }
  StoreDesk() {
    EXPECT_TRUE(start());
    save("m-1", "会议", kStartMs);
  }
};

TEST(TranscriptionStore, AnOlderJobTableGainsThePolishingModeAndLiveRunsReadAsInterrupted) {
  // The plain desk is used here because the test starts it twice, with the tables rebuilt in
  // between.
  MeetingDesk desk;
  ASSERT_TRUE(desk.start());
  desk.save("m-1", "会议", kStartMs);
  desk.save("m-2", "会议", kStartMs);
  {
    auto db = desk.peek();
    // Both tables are dropped and only the job table comes back, without its polishing_mode
    // column. Each table gets one live row, polishing or generating, and one finished row, so the
    // reset can be seen to tell them apart.
    db.exec(
        "DROP TABLE meeting_transcription_segments; DROP TABLE meeting_transcription_jobs;"
        "CREATE TABLE meeting_transcription_jobs (record_id TEXT PRIMARY KEY REFERENCES "
        "meeting_recordings(id) "
        "ON DELETE CASCADE, phase TEXT NOT NULL, total_segments INTEGER NOT NULL, error_code TEXT);"
        "INSERT INTO meeting_transcription_jobs VALUES ('m-1','polishing',2,'x'),('m-2','failed',1,'boom');"
        "INSERT INTO meeting_minutes(record_id,phase) VALUES ('m-1','generating'),('m-2','completed')");
  }
  // The second start meets the older table and the live rows on the existing database, as after a
  // stop in the middle of a run.
  ASSERT_TRUE(desk.start());
  auto& store = *desk.state->transcription_store;
  auto first = load_transcription_status(store, "m-1");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->phase, TranscriptionPhase::Interrupted);
  // The reset also clears the error x that the live row carried, while the failed job of m-2 keeps
  // its boom.
  EXPECT_EQ((*first)->error_code, std::nullopt);
  EXPECT_EQ((*load_transcription_status(store, "m-2"))->error_code, "boom");
  // Only the generating row changes; the completed one is left as it was, hence one and not two.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_minutes WHERE phase='interrupted'"), 1);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM pragma_table_info('meeting_transcription_jobs') "
                       "WHERE name='polishing_mode'"),
            1);
  // The stored mode is NULL: the first polishing starts over.
  EXPECT_EQ(prepare_polishing(store, "m-1", voice::VoicePolishingMode::Concise), 0u);
  // A recording without a job is a success with no value, not an error.
  EXPECT_EQ(load_transcription_status(store, "m-9").value(), std::nullopt);
}

TEST(TranscriptionStore, TextLimitsCountCharactersNotBytes) {
  StoreDesk desk;
  auto& store = desk.store();
  ASSERT_TRUE(begin_transcription_job(store, "m-1", 3));
  // Exactly at the limit: 200,000 characters are accepted although they take 600,000 bytes.
  EXPECT_TRUE(store_segment_text(store, "m-1", 0, "raw", repeat("字", 200'000)));
  // SQLite's length() counts characters for text, so this shows that the whole text was stored.
  EXPECT_EQ(desk.count("SELECT length(text) FROM meeting_transcription_segments"), 200'000);
  // The limit covers the raw segments of a recording together: 200,000 stored and one more make
  // 200,001, however short the new segment is.
  EXPECT_EQ(store_segment_text(store, "m-1", 1, "raw", "再").error().code(),
            "meeting_transcription_text_limit");
  // A polished piece is held to the same limit, here passed by one character.
  EXPECT_EQ(store_segment_text(store, "m-1", 0, "polished", repeat("a", 200'001)).error().code(),
            "meeting_transcription_text_limit");

  desk.save("m-2", "会议", kStartMs);
  ASSERT_TRUE(begin_transcription_job(store, "m-2", 3));
  ASSERT_TRUE(store_segment_text(store, "m-2", 0, "raw", repeat("a", 150'000)));
  // Each segment would fit alone, but 150,000 and 150,000 make 300,000. The refused segment leaves
  // no row, so the count below stays at one.
  EXPECT_EQ(store_segment_text(store, "m-2", 1, "raw", repeat("b", 150'000)).error().code(),
            "meeting_transcription_text_limit");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_transcription_segments WHERE record_id='m-2'"), 1);
}

TEST(TranscriptionStore, SegmentsAreOnlyAppendedInOrderAndWithinTheirBounds) {
  StoreDesk desk;
  auto& store = desk.store();
  // A job needs at least one segment.
  EXPECT_EQ(begin_transcription_job(store, "m-1", 0).error().code(), "meeting_transcription_segment_limit");
  ASSERT_TRUE(begin_transcription_job(store, "m-1", 3));
  // A job that exists already and a recording that was never saved answer with the same code.
  EXPECT_EQ(begin_transcription_job(store, "m-1", 3).error().code(), "meeting_transcription_begin_failed");
  EXPECT_EQ(begin_transcription_job(store, "m-9", 3).error().code(), "meeting_transcription_begin_failed");
  // Polished text needs raw text to have been stored first.
  EXPECT_EQ(store_segment_text(store, "m-1", 0, "polished", "p").error().code(),
            "meeting_transcription_raw_missing");
  // The next raw index must equal the number already stored: 1 is refused while none is there, and
  // 0 is refused once it has been written, so a segment is not overwritten.
  EXPECT_EQ(store_segment_text(store, "m-1", 1, "raw", "b").error().code(),
            "meeting_transcription_segment_order_invalid");
  ASSERT_TRUE(store_segment_text(store, "m-1", 0, "raw", "a"));
  EXPECT_EQ(store_segment_text(store, "m-1", 0, "raw", "a").error().code(),
            "meeting_transcription_segment_order_invalid");
  ASSERT_TRUE(store_segment_text(store, "m-1", 1, "raw", "b"));
  ASSERT_TRUE(store_segment_text(store, "m-1", 2, "raw", "c"));
  // With a total of 3 the valid indexes are 0 to 2.
  EXPECT_EQ(store_segment_text(store, "m-1", 3, "raw", "d").error().code(),
            "meeting_transcription_segment_order_invalid");
  // The total cannot fall below the three raw segments already stored, and 121 lies above the
  // upper bound.
  EXPECT_EQ(set_total_segments(store, "m-1", 2).error().code(), "meeting_transcription_segment_limit");
  EXPECT_EQ(set_total_segments(store, "m-1", 121).error().code(), "meeting_transcription_segment_limit");
  ASSERT_TRUE(prepare_polishing(store, "m-1", voice::VoicePolishingMode::Faithful));
  // Polished pieces have a bound of their own. Indexes 0 to 239 are taken although the job has
  // only three raw segments, and 240 is the first one refused.
  for (std::uint32_t i = 0; i < 240; ++i) ASSERT_TRUE(store_segment_text(store, "m-1", i, "polished", "p"));
  EXPECT_EQ(store_segment_text(store, "m-1", 240, "polished", "p").error().code(),
            "meeting_transcription_segment_order_invalid");

  auto status = load_transcription_status(store, "m-1").value().value();
  EXPECT_EQ(status.completed_segments, 3u);
  EXPECT_EQ(status.polished_segments, 240u);
  EXPECT_EQ(status.total_segments, 3u);
  auto [raw, polished] = read_transcription_texts(store, "m-1").value();
  // Raw segments are joined with a line break, polished pieces with nothing between them.
  EXPECT_EQ(raw, "a\nb\nc");
  EXPECT_EQ(polished, repeat("p", 240));
  EXPECT_EQ(read_raw_segment_texts(store, "m-1").value(), (std::vector<std::string>{"a", "b", "c"}));
  // The same mode keeps the polished pieces; another one clears them.
  EXPECT_EQ(prepare_polishing(store, "m-1", voice::VoicePolishingMode::Faithful), 240u);
  EXPECT_EQ(prepare_polishing(store, "m-1", voice::VoicePolishingMode::Custom), 0u);
}

TEST(TranscriptionStore, PhaseChangesCheckTheirCodeAndAStrangePhaseIsRefusedOnRead) {
  StoreDesk desk;
  auto& store = desk.store();
  ASSERT_TRUE(begin_transcription_job(store, "m-1", 1));
  EXPECT_TRUE(set_transcription_phase(store, "m-1", TranscriptionPhase::Cancelled,
                                      "meeting_transcription_cancelled"));
  EXPECT_EQ((*load_transcription_status(store, "m-1"))->error_code, "meeting_transcription_cancelled");
  // Upper case, hyphens and spaces are refused, and so is a code of 81 characters made only of
  // valid letters.
  for (const std::string& bad :
       std::vector<std::string>{"Upper", "with-hyphen", "with space", std::string(81, 'a')})
    EXPECT_EQ(set_transcription_phase(store, "m-1", TranscriptionPhase::Failed, bad).error().code(),
              "meeting_transcription_error_code_invalid")
        << bad;
  // An empty code is valid and is stored as an empty string, which stays distinct from having no
  // code.
  EXPECT_TRUE(set_transcription_phase(store, "m-1", TranscriptionPhase::Failed, ""));
  EXPECT_EQ((*load_transcription_status(store, "m-1"))->error_code, "");
  // No code is given here, so the error can only come from the job that does not exist.
  EXPECT_EQ(set_transcription_phase(store, "m-9", TranscriptionPhase::Failed, std::nullopt).error().code(),
            "meeting_transcription_not_found");
  // The unknown phase is written through a separate connection, since the store's own call takes
  // only the enum. Reading it is an error and not a silent default.
  desk.peek().exec("UPDATE meeting_transcription_jobs SET phase='dreaming'");
  EXPECT_EQ(load_transcription_status(store, "m-1").error().code(), "meeting_transcription_phase_invalid");
}

}  // namespace
}  // namespace tavolet::meeting::testing
