/*
 * Checks the stored voice history: listing, search, detail, deletion, export, pruning and the
 * start-up steps that open the store. Most checks go through desk.invoke, so command names, JSON
 * fields and error codes are tested together, while rows are seeded by calling the store functions
 * directly. Ids count up from 1 on a fresh desk, which is why literal ids such as 3 or 999 can be
 * used. An insert also prunes, so the timestamps and order of seeded rows matter. Deletion passes
 * through a session gate, and export through a save dialog and one shared busy flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "shell/startup.h"
#include "voice/history.h"
#include "voice/history_store.h"
#include "voice/session_gate.h"
#include "voice/voice_fixture.h"

namespace tavolet::voice {
namespace {

using nlohmann::json;
using testing::VoiceDesk;

// Milliseconds in a day (24 * 60 * 60 * 1000), the unit of created_at and of the clock's
// now_unix_ms().
constexpr std::int64_t kDay = 86'400'000;

// Inserts an uncompleted row and returns its id. A failure is recorded with EXPECT, because ASSERT
// cannot be used in a function that returns a value; the test then goes on with 0, an id the
// commands refuse.
std::int64_t add(VoiceDesk& desk, const std::string& raw, std::int64_t created_at,
                 std::optional<std::string> audio = std::nullopt) {
  auto id =
      insert_voice_history_entry(*desk.store, 7, raw, "openai", "whisper-1", std::move(audio), created_at);
  EXPECT_TRUE(id) << id.error().text();
  return id ? *id : 0;
}

// Finishes a row with a fixed duration of 1500 and the completed outcome, which the listing test
// reads back. ASSERT only leaves this helper, so the calling test continues after a failure here.
void complete(VoiceDesk& desk, std::int64_t id, std::optional<std::string> polished) {
  ASSERT_TRUE(update_voice_history(*desk.store, id,
                                   {std::move(polished), std::nullopt, 1500, VoiceOutcome::completed},
                                   desk.clock->now_unix_ms()));
}

// A dictation session that exists (or not), for the deletions.
struct FakeGate final : VoiceSessionGate {
  // Makes the gate refuse the work as busy, as if a dictation were running.
  bool session = false;
  // Makes the gate fail before it looks at the session, so this error wins when both flags are
  // set.
  bool broken = false;
  // Runs the work synchronously on the caller's thread and hands back its result unchanged. In
  // both refusing states the work is never called, so a refused deletion cannot have touched a
  // row.
  core::Result<std::int64_t> run_without_session(
      const std::function<core::Result<std::int64_t>()>& work) override {
    if (broken) return core::fail("voice_state_lock_failed");
    if (session) return core::fail("voice_history_busy");
    return work();
  }
};

// Two rows share the time 2000 so that the order between equal times is tested as well as the
// order by time.
TEST(VoiceHistoryStore, ListsNewestFirstWithThePolishedTextUnlessItIsBlank) {
  VoiceDesk desk;
  const auto plain = add(desk, "raw one", 1000);
  const auto polished = add(desk, "raw two", 2000);
  const auto blank = add(desk, "raw three", 2000);
  complete(desk, polished, "Polished two.");
  // Three spaces count as no polished text, so the list must fall back to the raw transcript for
  // this row.
  complete(desk, blank, "   ");
  auto listed = desk.invoke("list_voice_history");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  // With equal times the row inserted later comes first, so the order stays fixed when timestamps
  // collide.
  EXPECT_EQ((*listed)[0]["id"], blank);
  EXPECT_EQ((*listed)[0]["text"], "raw three");
  EXPECT_EQ((*listed)[1]["text"], "Polished two.");
  EXPECT_EQ((*listed)[1]["durationMs"], 1500);
  EXPECT_EQ((*listed)[1]["outcome"], "completed");
  // A row that was never completed keeps its keys with null values instead of leaving them out.
  // Comparing the whole object also fails if a field is added or renamed.
  EXPECT_EQ((*listed)[2],
            json::parse(R"({"id":)" + std::to_string(plain) +
                        R"(,"text":"raw one","outcome":null,"durationMs":null,"createdAtMs":1000,)"
                        R"("finishedAtMs":null})"));

  // The detail and the search must treat the blank text as the list does: null in one, hasPolished
  // false in the other.
  auto detail = desk.invoke("get_voice_history_detail", {{"id", blank}});
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ((*detail)["polishedText"], nullptr);
  auto search = desk.invoke("search_voice_history", {{"query", "raw three"}});
  ASSERT_TRUE(search);
  EXPECT_EQ((*search)["items"][0]["hasPolished"], false);
}

TEST(VoiceHistoryStore, AStoredOutcomeOrDurationOutsideTheRulesFailsTheReads) {
  VoiceDesk desk;
  add(desk, "raw", 1000);
  // Plain SQL gets past the checks of the store functions. The capital C alone makes the outcome
  // invalid, so stored words are matched exactly.
  desk.peek().exec("UPDATE voice_history SET outcome = 'Completed'");
  auto listed = desk.invoke("list_voice_history");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "voice_outcome_invalid");
  // The empty query reads the same row, and it must fail too instead of dropping the row from its
  // answer.
  auto searched = desk.invoke("search_voice_history", {{"query", ""}});
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error(), "voice_outcome_invalid");
  // The outcome is set back to NULL in the same statement, leaving the duration as the only
  // invalid value and so the only possible cause of the next error.
  desk.peek().exec("UPDATE voice_history SET outcome = NULL, duration_ms = -1");
  listed = desk.invoke("list_voice_history");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "voice_duration_invalid");
  // The write path refuses a negative duration as well. Id 1 is the row added above, so a missing
  // row cannot be the reason.
  auto negative =
      update_voice_history(*desk.store, 1, {std::nullopt, std::nullopt, -1, VoiceOutcome::completed}, 5);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "voice_duration_invalid");
  EXPECT_TRUE(
      update_voice_history(*desk.store, 99, {std::nullopt, std::nullopt, 1, VoiceOutcome::completed}, 5))
      << "completing a row deleted meanwhile changes nothing";
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. SQLite integers
  // are signed 64-bit, so the id must be refused and not wrapped to a negative number.
  auto too_big =
      insert_voice_history_entry(*desk.store, 9223372036854775808u, "raw", "openai", "", std::nullopt, 5);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "voice_session_id_invalid");
}

TEST(VoiceHistorySearch, AnEmptyQueryAnswersTheNewest100AndSaysTruncated) {
  VoiceDesk desk;
  // The times run from 1000 to 1100, so "utterance 100" is the newest row and "utterance 0", with
  // id 1, the oldest.
  for (int i = 0; i < 101; ++i) add(desk, "utterance " + std::to_string(i), 1000 + i);
  // The second query holds only ordinary spaces and an ideographic space (U+3000). It must count
  // as empty, so trimming has to know more than ASCII white space.
  for (const char* query : {"", "  \u3000 "}) {
    SCOPED_TRACE(query);
    auto answer = desk.invoke("search_voice_history", {{"query", query}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["items"].size(), 100u);
    EXPECT_EQ((*answer)["truncated"], true);
    EXPECT_EQ((*answer)["items"][0]["text"], "utterance 100");
  }
  // Exactly 100 rows remain. A full answer with nothing left out must not be reported as
  // truncated, so the flag cannot be derived from the item count alone.
  desk.peek().exec("DELETE FROM voice_history WHERE history_id = 1");
  auto exact = desk.invoke("search_voice_history", {{"query", ""}});
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["truncated"], false);
}

TEST(VoiceHistorySearch, MatchesRawOrPolishedTextIgnoringAsciiCaseAndBoundsTheQuery) {
  VoiceDesk desk;
  const auto raw = add(desk, "open the tavolet settings", 1000);
  const auto polished = add(desk, "something else", 2000);
  complete(desk, polished, "Only the polished text says PocketSphinx");
  add(desk, "unrelated", 3000);
  // The query has outer spaces and capitals while the row has neither, so it matches only if the
  // query is trimmed and case is ignored.
  auto by_raw = desk.invoke("search_voice_history", {{"query", "  TAVOLET "}});
  ASSERT_TRUE(by_raw);
  ASSERT_EQ((*by_raw)["items"].size(), 1u);
  EXPECT_EQ((*by_raw)["items"][0]["id"], raw);
  // The word occurs only in the polished text, so this hit cannot come from the raw transcript.
  auto by_polished = desk.invoke("search_voice_history", {{"query", "pocketsphinx"}});
  ASSERT_TRUE(by_polished);
  ASSERT_EQ((*by_polished)["items"].size(), 1u);
  EXPECT_EQ((*by_polished)["items"][0]["hasPolished"], true);

  // 128 characters of 3 bytes each make 384 bytes. Accepting them shows that the limit counts
  // characters, and the added outer spaces show that it is applied after trimming.
  std::string longest;
  for (int i = 0; i < 128; ++i) longest += "语";
  auto accepted = desk.invoke("search_voice_history", {{"query", " " + longest + " "}});
  EXPECT_TRUE(accepted) << accepted.error();
  // One character more, 129 in all, is refused with an error and not cut down to the limit.
  auto refused = desk.invoke("search_voice_history", {{"query", longest + "语"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "voice_history_query_invalid");
}

TEST(VoiceHistoryDetail, RefusesBadIdsMissingRowsAndTextsOverTheLimit) {
  VoiceDesk desk;
  // The limit covers raw and polished text together: 8388600 + 8 = 8388608 bytes, exactly 8 MiB,
  // still fits.
  const auto id = add(desk, std::string(8388600, 'a'), 1000);
  complete(desk, id, std::string(8, 'b'));
  auto fits = desk.invoke("get_voice_history_detail", {{"id", id}});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ((*fits)["polishedText"], std::string(8, 'b'));
  // Completing the row again replaces the polished text. The sum is now 8388609, one byte over.
  complete(desk, id, std::string(9, 'b'));
  // The first case is the row that was readable a moment ago. Id 0 is refused as malformed, while
  // 42 is well formed but has no row, and the two have different codes.
  const std::pair<json, const char*> cases[] = {{json(id), "voice_history_too_large"},
                                                {json(0), "voice_history_id_invalid"},
                                                {json(42), "voice_history_not_found"}};
  for (const auto& [arg, code] : cases) {
    SCOPED_TRACE(arg.dump());
    auto answer = desk.invoke("get_voice_history_detail", {{"id", arg}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), code);
  }
}

TEST(VoiceHistoryDelete, DeletesDistinctIdsAllOrNothing) {
  VoiceDesk desk;
  for (int i = 0; i < 5; ++i) add(desk, "entry " + std::to_string(i), 1000 + i);
  core::log::LogCapture logs;
  // Id 3 is given twice but counts once: two rows go, three of the five stay, and the log line
  // reports 2 as well.
  auto deleted = desk.invoke("delete_voice_history", {{"ids", {3, 3, 5}}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(desk.count("voice_history"), 3);
  EXPECT_TRUE(logs.contains(core::log::Level::info, "tavolet_lib::voice::store::history_store",
                            "target:voice_history;action:delete;status:success;count:2"));

  // Id 1 exists and 999 does not. The count below must still be 3, so one missing id has to undo
  // or prevent the deletion of the others.
  auto missing = desk.invoke("delete_voice_history", {{"ids", {1, 999}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "voice_history_not_found");
  EXPECT_EQ(desk.count("voice_history"), 3) << "nothing deleted";
  EXPECT_TRUE(logs.contains(core::log::Level::warn, "tavolet_lib::voice::history",
                            "target:voice_history;action:delete;status:rejected"));

  // All 101 entries are id 1, which still exists. Refusing them shows that the length of the list
  // is checked before duplicates are merged.
  std::vector<std::int64_t> too_many(101, 1);
  // The other refused lists are an empty one, one with zero, and one where a negative id stands
  // beside a valid one; a single bad id spoils the whole list.
  for (const json& ids : {json::array(), json(too_many), json({0}), json({1, -2})}) {
    SCOPED_TRACE(ids.dump());
    auto answer = desk.invoke("delete_voice_history", {{"ids", ids}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "voice_history_ids_invalid");
  }
  // A fraction fails while the arguments are read, before the rule for ids applies, so the error
  // names the argument instead of giving a voice_history code.
  auto not_integers = desk.invoke("delete_voice_history", {{"ids", {1.5}}});
  ASSERT_FALSE(not_integers);
  EXPECT_NE(not_integers.error().find("invalid args `ids`"), std::string::npos);
}

TEST(VoiceHistoryDelete, ASessionMakesDeleteAndClearBusyUntilItEnds) {
  VoiceDesk desk;
  auto gate = std::make_shared<FakeGate>();
  // The app holds the gate under its interface while the test keeps its own pointer, so flipping a
  // flag below changes what the next command meets.
  desk.app->manage<VoiceSessionGate>(gate);
  add(desk, "entry", 1000);
  gate->session = true;
  for (const auto& [command, args] : {std::pair{"delete_voice_history", json{{"ids", {1}}}},
                                      std::pair{"clear_voice_history", json::object()}}) {
    SCOPED_TRACE(command);
    auto answer = desk.invoke(command, args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "voice_history_busy");
  }
  gate->session = false;
  // A gate that fails must stop the deletion just as a running session does, but with its own
  // error code.
  gate->broken = true;
  auto broken = desk.invoke("clear_voice_history");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "voice_state_lock_failed");
  // The row has outlived the refused delete, the refused clear and the failed gate.
  EXPECT_EQ(desk.count("voice_history"), 1);
  gate->broken = false;
  core::log::LogCapture logs;
  auto cleared = desk.invoke("clear_voice_history");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 1);
  // Clearing an empty history is a success with 0, and it is still logged.
  cleared = desk.invoke("clear_voice_history");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 0);
  EXPECT_TRUE(logs.contains(core::log::Level::info, "tavolet_lib::voice",
                            "target:voice_history;action:clear;status:success;deleted_count:0"));
}

// Reads in binary mode so that line ends are compared byte for byte. A file that cannot be opened
// gives an empty string, which then fails the comparison with the expected text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VoiceHistoryExport, WritesTheChosenTextUnchangedAndAddsAMissingExtension) {
  VoiceDesk desk;
  const auto id = add(desk, "原文 raw\n", 1000);
  complete(desk, id, "# 润色后\n");
  const auto folder = desk.folder.path();
  // The chosen name has no extension, so the export must add the one of the format: "note" becomes
  // "note.md".
  desk.desk.save_dialog->answer_with(platform::SaveFileChoice{folder / "note"});
  auto saved = desk.invoke("export_voice_history", {{"id", id}, {"version", "polished"}, {"format", "md"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, true);
  EXPECT_EQ(read_file(folder / "note.md"), "# 润色后\n");
  // The request shows what the user would have been offered: a default name built from the id and
  // the version, the parent window and a single filter for the format.
  const auto request = desk.desk.save_dialog->requests().back();
  EXPECT_EQ(request.default_name, "语音输入-" + std::to_string(id) + "-polished.md");
  EXPECT_EQ(request.parent_label, "launcher");
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "语音文字");
  EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"md"});

  // An extension that differs only in case is accepted as it stands; no second ".txt" is added.
  // This also exports the raw text of a row that has a polished one.
  desk.desk.save_dialog->answer_with(platform::SaveFileChoice{folder / "NOTE.TXT"});
  ASSERT_TRUE(desk.invoke("export_voice_history", {{"id", id}, {"version", "raw"}, {"format", "txt"}}));
  EXPECT_EQ(read_file(folder / "NOTE.TXT"), "原文 raw\n");

  // A different extension is neither replaced nor extended. The export is refused and no file may
  // be left behind.
  desk.desk.save_dialog->answer_with(platform::SaveFileChoice{folder / "note.doc"});
  auto doc = desk.invoke("export_voice_history", {{"id", id}, {"version", "raw"}, {"format", "txt"}});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "voice_history_export_path_invalid");
  EXPECT_FALSE(std::filesystem::exists(folder / "note.doc"));

  // No choice means the user closed the dialog. That is a success with the value false, not an
  // error, and it is logged as cancelled.
  desk.desk.save_dialog->answer_with(std::nullopt);
  core::log::LogCapture logs;
  auto cancelled = desk.invoke("export_voice_history", {{"id", id}, {"version", "raw"}, {"format", "txt"}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, false);
  EXPECT_TRUE(logs.contains(core::log::Level::info, "tavolet_lib::voice::history",
                            "target:voice_history;action:export;status:cancelled"));
}

TEST(VoiceHistoryExport, RefusesBadWordsAndAMissingPolishedTextBeforeAnyDialog) {
  VoiceDesk desk;
  const auto id = add(desk, "raw only", 1000);
  // Each case spoils one thing: the row has no polished text, "Raw" has a capital, "doc" is not a
  // known format, and 0 is not a valid id.
  const std::pair<json, const char*> cases[] = {
      {json{{"id", id}, {"version", "polished"}, {"format", "txt"}}, "voice_history_polished_missing"},
      {json{{"id", id}, {"version", "Raw"}, {"format", "txt"}}, "voice_history_export_invalid"},
      {json{{"id", id}, {"version", "raw"}, {"format", "doc"}}, "voice_history_export_invalid"},
      {json{{"id", 0}, {"version", "raw"}, {"format", "txt"}}, "voice_history_id_invalid"},
  };
  core::log::LogCapture logs;
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(args.dump());
    auto answer = desk.invoke("export_voice_history", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), code);
  }
  // The desk's dialog records its requests, so an empty list proves that the refusals came before
  // the user was asked anything.
  EXPECT_TRUE(desk.desk.save_dialog->requests().empty());
  EXPECT_TRUE(logs.contains(core::log::Level::error, "tavolet_lib::voice::history",
                            "target:voice_history;action:export;status:failed"));
}

TEST(VoiceHistoryExport, ASecondExportWhileTheFirstDialogIsOpenIsBusyAndTheFlagIsReleasedAfterAFailure) {
  VoiceDesk desk;
  const auto id = add(desk, "raw", 1000);
  // Two promises fix the order of the threads: opened tells the test that the first export is
  // inside its dialog, and release keeps it there until the test has made its second attempt.
  std::promise<void> opened;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  VoiceSaveDialog slow =
      [&](const platform::SaveFileRequest&) -> core::Result<std::optional<platform::SaveFileChoice>> {
    opened.set_value();
    release_future.wait();
    // The folder does not exist, so writing fails after the dialog has answered; this is the
    // failure after which the flag must be released.
    return platform::SaveFileChoice{desk.folder.path() / "missing-folder" / "out.txt"};
  };
  // std::launch::async forces a separate thread. A deferred call would not start until
  // first.get(), and the wait on opened would never end.
  auto first = std::async(std::launch::async, [&] {
    return export_voice_history_file(*desk.store, "launcher", id, "raw", "txt", slow);
  });
  // Waiting here makes the flag check certain: the dialog is reached only with the export under
  // way.
  opened.get_future().wait();
  EXPECT_TRUE(voice_history_export_active.load());
  // The second export goes through the command with the desk's own dialog, yet it is refused,
  // because both paths share the same flag.
  auto second = desk.invoke("export_voice_history", {{"id", id}, {"version", "raw"}, {"format", "txt"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "voice_history_export_busy");
  // The release must come before first.get(), or the two threads would wait for each other.
  release.set_value();
  auto failed = first.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "text_export_write_failed");
  EXPECT_FALSE(voice_history_export_active.load());

  // A complete export through the command shows that the flag can be taken again after the
  // failure, not only that it reads false.
  desk.desk.save_dialog->answer_with(platform::SaveFileChoice{desk.folder.path() / "out.txt"});
  auto after = desk.invoke("export_voice_history", {{"id", id}, {"version", "raw"}, {"format", "txt"}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, true);
}

// The user's retention: rows (and the recordings they kept) older than the days, or past the bytes.
void keep_settings(VoiceDesk& desk, std::uint32_t days, std::uint64_t bytes) {
  VoiceSettings settings;
  settings.keep_success_audio = true;
  settings.retention_days = days;
  settings.retention_max_bytes = bytes;
  // Inserting and pruning are given the store but no settings, so the limits have to be saved
  // there before any row is added.
  ASSERT_TRUE(save_voice_settings(*desk.store, settings, desk.clock->now_unix_ms()));
}

// Creates a file of the given size in the audio folder and returns the bare name, the form in
// which a row refers to its recording. The temporary stream closes at the end of the statement, so
// the file has its full size before the row is inserted.
std::string recording(VoiceDesk& desk, const std::string& name, std::size_t bytes) {
  std::ofstream(desk.store->audio_folder / name, std::ios::binary) << std::string(bytes, 'w');
  return name;
}

TEST(VoiceHistoryPruning, AnInsertRemovesRowsAndRecordingsOlderThanTheRetentionDays) {
  VoiceDesk desk;
  keep_settings(desk, 7, 536870912);
  const std::int64_t now = desk.clock->now_unix_ms();
  // Both rows survive at first, because the age is measured from the created_at of the row being
  // inserted: when the six-day-old row goes in, the cutoff is thirteen days before now. This is
  // also why rows stamped 1000 or 2000 survive in the other tests.
  add(desk, "eight days old", now - 8 * kDay, recording(desk, "old.wav", 100));
  add(desk, "six days old", now - 6 * kDay, recording(desk, "recent.wav", 100));
  ASSERT_EQ(desk.count("voice_history"), 2);
  // This insert moves the cutoff to seven days before now, so the eight-day-old row falls behind
  // it and the six-day-old one does not.
  add(desk, "now", now);
  auto db = desk.peek();
  EXPECT_EQ(
      db.execAndGet("SELECT COUNT(*) FROM voice_history WHERE raw_transcript = 'eight days old'").getInt64(),
      0);
  EXPECT_EQ(desk.count("voice_history"), 2);
  EXPECT_FALSE(std::filesystem::exists(desk.store->audio_folder / "old.wav"));
  EXPECT_TRUE(std::filesystem::exists(desk.store->audio_folder / "recent.wav"));
}

TEST(VoiceHistoryPruning, AnInsertRemovesTheOldestRowsOnceTextAndRecordingsPassTheRetentionBytes) {
  VoiceDesk desk;
  // Ten years of retention keep age out of the test, so only the 1000 bytes can remove a row.
  keep_settings(desk, 3650, 1000);
  const std::int64_t now = desk.clock->now_unix_ms();
  // Text and recording count together: 100 + 400 = 500 bytes here and 100 + 300 = 400 for the next
  // row.
  add(desk, std::string(100, 'a'), now - 3000, recording(desk, "first.wav", 400));
  add(desk, std::string(100, 'b'), now - 2000, recording(desk, "second.wav", 300));
  ASSERT_EQ(desk.count("voice_history"), 2) << "900 bytes fit";
  add(desk, std::string(150, 'c'), now - 1000);
  // Newest first: 150, then 550, then 1050 passes 1000: the first row goes with its recording.
  EXPECT_EQ(desk.count("voice_history"), 2);
  EXPECT_FALSE(std::filesystem::exists(desk.store->audio_folder / "first.wav"));
  EXPECT_TRUE(std::filesystem::exists(desk.store->audio_folder / "second.wav"));

  // 5000 bytes are over the limit on their own. The older rows go, with the remaining recording,
  // but a text just dictated must not vanish at once.
  const auto newest = add(desk, std::string(5000, 'd'), now);
  EXPECT_EQ(desk.count("voice_history"), 1) << "the newest row stays even alone past the bytes";
  EXPECT_TRUE(desk.invoke("get_voice_history_detail", {{"id", newest}}));
  EXPECT_FALSE(std::filesystem::exists(desk.store->audio_folder / "second.wav"));
}

TEST(VoiceHistoryPruning, AtStartUpTheStoredHistoryIsPrunedAndNoFileOutsideTheAudioFolderIsTouched) {
  VoiceDesk desk;
  const std::int64_t now = desk.clock->now_unix_ms();
  const auto outside = desk.folder.path() / "outside.wav";
  std::ofstream(outside) << "not ours";
  recording(desk, "older.wav", 10);
  {
    // Plain SQL is used because an ordinary insert would prune, and because one audio name has to
    // point out of the folder. The block ends the connection before pruning starts.
    auto db = desk.peek();
    SQLite::Statement insert(db,
                             "INSERT INTO voice_history (session_id, raw_transcript, engine_id, model_id, "
                             "audio_file_id, created_at) VALUES (1, ?1, 'openai', '', ?2, ?3)");
    const std::tuple<const char*, const char*, std::int64_t> rows[] = {
        {"old", "../outside.wav", now - 30 * kDay},
        {"older", "older.wav", now - 40 * kDay},
        {"fresh", nullptr, now - kDay}};
    for (const auto& [raw, audio, created] : rows) {
      // SQLite refuses to bind values to a statement that has run until it is reset.
      insert.reset();
      insert.bind(1, raw);
      // A reset keeps the earlier bindings, so the missing name must be bound as NULL explicitly;
      // otherwise the "fresh" row would inherit "older.wav" from the row before it.
      if (audio)
        insert.bind(2, audio);
      else
        insert.bind(2);
      insert.bind(3, created);
      insert.exec();
    }
  }
  auto pruned = prune_voice_history(*desk.store, now);
  ASSERT_TRUE(pruned) << pruned.error().text();
  // Both old rows are removed but only one recording: "../outside.wav" leads out of the audio
  // folder, so its row goes while the file stays and is not counted.
  EXPECT_EQ(*pruned, (VoiceHistoryPruning{2, 1})) << "the default retention of 7 days";
  EXPECT_EQ(desk.count("voice_history"), 1);
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(desk.store->audio_folder / "older.wav"));
}

TEST(VoiceStartUp, OpensTheStoreAtItsStepManagesItAtItsRegistrationAndPrunesTheKeptHistory) {
  test_support::TempDir folder;
  auto clock = std::make_shared<core::FakeClock>(1'760'000'000'000);
  shell::AppContext app(shell::AppServices{.platform = platform::fake::make_fake_platform(), .clock = clock});
  const auto database = folder.path() / "launcher.sqlite3";
  {
    // The seeding store lives only in this block, so the start-up step below has to open the
    // database file itself.
    auto seeded = open_voice_store(database);
    ASSERT_TRUE(seeded);
    ASSERT_TRUE(insert_voice_history_entry(**seeded, 1, "a month old", "openai", "", std::nullopt,
                                           clock->now_unix_ms() - 30 * kDay));
    ASSERT_TRUE(
        insert_voice_history_entry(**seeded, 2, "today", "openai", "", std::nullopt, clock->now_unix_ms()));
  }
  shell::StartupHooks hooks;
  add_voice_startup_steps(hooks);
  // The steps take their paths from this scope, which the test fills by hand instead of running
  // the whole start-up.
  shell::StartupScope scope{app, {}};
  scope.roaming_folder = folder.path();
  scope.database_path = database;
  // Opening and registering are separate steps and must run in this order, since the second
  // publishes the store that the first opened.
  ASSERT_TRUE(hooks.steps.at(shell::StartupStep::kVoiceStore)(scope));
  EXPECT_FALSE(app.has<VoiceStore>()) << "managed only at its registration step";
  ASSERT_TRUE(hooks.steps.at(shell::StartupStep::kRegisterVoiceStore)(scope));
  auto store = app.find<VoiceStore>();
  ASSERT_TRUE(store);
  // The audio folder is derived from the roaming folder, not from the place of the database.
  EXPECT_EQ(store->audio_folder, folder.path() / "voice-audio");
  auto listed = list_voice_history_entries(*store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().text, "today");

  // SQLite creates a missing file but not a missing folder, so opening fails here. The step must
  // return an error with a text instead of throwing.
  shell::StartupScope broken{app, {}};
  broken.database_path = folder.path() / "missing-folder" / "launcher.sqlite3";
  auto failed = hooks.steps.at(shell::StartupStep::kVoiceStore)(broken);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().text().empty());
}

}  // namespace
}  // namespace tavolet::voice
