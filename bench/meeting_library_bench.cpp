// The recordings library over 2,000 recordings with 60 transcript segments each: opening the state (the
// recovery scan reads every file's header), the list and a search that reads every segment, beside their
// references in the same run: a bare listing of the folder with a header read of each file, and the same
// SQL through the sqlite3 library with nothing around it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/wav.h"
#include "meeting/library.h"
#include "meeting/meeting_recording_state.h"

namespace {

namespace fs = std::filesystem;
using namespace tavolet;

constexpr int kRecordings = 2000;
constexpr int kSegments = 60;

struct Library {
  fs::path root;
  fs::path database() const { return root / "launcher.sqlite3"; }
  fs::path recordings() const { return root / "meeting-recordings"; }

  Library() {
    root = fs::temp_directory_path() / ("tavolet-meeting-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(recordings());
    const auto header = *core::wav_header(1, 16000, 16000);
    std::string samples(32000, '\0');
    for (int i = 0; i < kRecordings; ++i) {
      std::ofstream out(recordings() / ("m-" + std::to_string(i) + ".wav"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(header.data()), header.size());
      out << samples;
    }
    // The rows, jobs and segments, written once through a state so that every table has its real form.
    auto state = meeting::open_meeting_recording_state(database(), recordings(),
                                                       std::make_shared<core::FakeClock>(1'760'000'000'000));
    sqlite3* db = nullptr;
    sqlite3_open(database().c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRecordings; ++i) {
      const auto id = "m-" + std::to_string(i);
      const auto sql = "UPDATE meeting_recordings SET status='saved',title='会议 " + std::to_string(i) +
                       "',created_at_ms=" + std::to_string(i) + " WHERE id='" + id +
                       "';INSERT INTO meeting_transcription_jobs(record_id,phase,total_segments) VALUES ('" +
                       id + "','completed'," + std::to_string(kSegments) + ")";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      for (int s = 0; s < kSegments; ++s) {
        const auto segment = "INSERT INTO meeting_transcription_segments VALUES ('" + id + "'," +
                             std::to_string(s) + ",'raw','这是第 " + std::to_string(s) +
                             " 段的文字，讨论了项目的进度和下一步的安排。')";
        sqlite3_exec(db, segment.c_str(), nullptr, nullptr, nullptr);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    (void)state;
  }
  ~Library() { fs::remove_all(root); }
};

Library& library() {
  static Library one;
  return one;
}

void BM_OpenMeetingRecordingState(benchmark::State& state) {
  auto& lib = library();
  auto clock = std::make_shared<core::FakeClock>(1'760'000'000'000);
  for (auto _ : state) {
    auto opened = meeting::open_meeting_recording_state(lib.database(), lib.recordings(), clock);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenMeetingRecordingState)->Unit(benchmark::kMillisecond);

// The reference: list the folder and read each file's header, nothing else.
void BM_ListFolderAndReadHeaders(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    std::size_t read = 0;
    for (const auto& entry : fs::directory_iterator(lib.recordings()))
      if (entry.is_regular_file() && core::read_wav_header(entry.path())) ++read;
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ListFolderAndReadHeaders)->Unit(benchmark::kMillisecond);

std::shared_ptr<meeting::MeetingRecordingState> opened_state() {
  static auto state = *meeting::open_meeting_recording_state(
      library().database(), library().recordings(), std::make_shared<core::FakeClock>(1'760'000'000'000));
  return state;
}

void BM_ListMeetingRecordings(benchmark::State& state) {
  auto meeting_state = opened_state();
  for (auto _ : state) {
    auto listed = meeting::list_meeting_recordings(*meeting_state);
    if (!listed || listed->size() != 50) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListMeetingRecordings)->Unit(benchmark::kMillisecond);

// A word no segment holds: every segment of every recording is read.
void BM_SearchMeetingRecordings(benchmark::State& state) {
  auto meeting_state = opened_state();
  for (auto _ : state) {
    auto found = meeting::search_recording_records(*meeting_state, "预算");
    if (!found) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchMeetingRecordings)->Unit(benchmark::kMillisecond);

// The references: the list's and the search's SQL through sqlite3 alone, rows stepped and dropped.
void run_sql(benchmark::State& state, const char* sql, const char* bound) {
  sqlite3* db = nullptr;
  sqlite3_open(library().database().c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  for (auto _ : state) {
    if (bound) sqlite3_bind_text(statement, 1, bound, -1, SQLITE_STATIC);
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
    sqlite3_reset(statement);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}
void BM_ListSqlThroughSqlite(benchmark::State& state) {
  run_sql(state,
          "SELECT id,title,status,duration_ms,bytes,created_at_ms,file_ext FROM meeting_recordings "
          "ORDER BY created_at_ms DESC LIMIT 50",
          nullptr);
}
BENCHMARK(BM_ListSqlThroughSqlite)->Unit(benchmark::kMillisecond);
void BM_SearchSqlThroughSqlite(benchmark::State& state) {
  run_sql(state,
          "SELECT r.id,r.title,r.status,r.duration_ms,r.bytes,r.created_at_ms,r.file_ext FROM "
          "meeting_recordings r "
          "WHERE ?1='' OR instr(lower(r.title),lower(?1))>0 OR EXISTS (SELECT 1 FROM "
          "meeting_transcription_segments "
          "s WHERE s.record_id=r.id AND instr(lower(s.text),lower(?1))>0) ORDER BY r.created_at_ms DESC,r.id "
          "DESC "
          "LIMIT 101",
          "预算");
}
BENCHMARK(BM_SearchSqlThroughSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
