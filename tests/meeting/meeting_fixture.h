// Meeting recording on the in-memory desktop: the real state on a SQLite file and a recordings folder in a
// temporary folder, a fake clock, the fake opener, and the commands as the dispatcher calls them.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/wav.h"
#include "meeting/commands.h"
#include "meeting/meeting_recording_state.h"
#include "meeting/recorder_commands.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/recording_event_sink.h"
#include "support/temp_dir.h"

namespace tavolet::meeting::testing {

using nlohmann::json;
namespace fs = std::filesystem;

inline constexpr std::int64_t kStartMs = 1'760'000'000'000;

// A command's answer as a test compares it: "answered <json>", or the error code a failure carries (the
// error's JSON string, or its raw text when it is not one).
inline std::string answer_code(const shell::Answer& answer) {
  if (answer) return "answered " + answer->dump();
  auto parsed = json::parse(answer.error(), nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : answer.error();
}

// A WAV file whose header claims `samples`; only `data_bytes` bytes of samples follow, as an interrupted
// writer may leave it.
inline void write_wav(const fs::path& path, std::uint16_t channels, std::uint32_t rate, std::uint64_t samples,
                      std::size_t data_bytes = 64) {
  auto header = core::wav_header(channels, rate, samples);
  ASSERT_TRUE(header);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
  out << std::string(data_bytes, '\0');
}
// Gives a file the modification time `unix_ms`, as if its writer had stopped then.
inline void set_written_at(const fs::path& path, std::int64_t unix_ms) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
}
inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct MeetingDesk {
  platform::fake::FakePlatform desk;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(kStartMs);
  test_support::TempDir folder;
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<MeetingRecordingState> state;

  MeetingDesk() {
    // Closing the recorder re-fits the workbench on the UI thread; here it runs where it is posted.
    desk.ui->run_posts_at_once = true;
    shell::AppServices services;
    services.platform = desk.platform();
    services.clock = clock;
    app = std::make_unique<shell::AppContext>(std::move(services));
    EXPECT_TRUE(register_meeting_commands(app->commands()));
    fs::create_directories(recordings());
  }

  fs::path database() const { return folder.path() / "launcher.sqlite3"; }
  fs::path recordings() const { return folder.path() / "meeting-recordings"; }
  fs::path file(const std::string& name) const { return recordings() / name; }

  // What a start does: builds the state over the folder and registers it.
  core::Status start() {
    auto opened = open_meeting_recording_state(database(), recordings(), clock);
    if (!opened) return std::unexpected(opened.error());
    state = *opened;
    app = std::make_unique<shell::AppContext>(services());
    EXPECT_TRUE(register_meeting_commands(app->commands()));
    wind_up_failed_captures_natively(*app, state);
    app->manage(state);
    return core::ok();
  }

  shell::AppServices services() {
    shell::AppServices s;
    s.platform = desk.platform();
    s.clock = clock;
    s.events = events;
    return s;
  }

  // A saved WAV recording made `age_ms` before now (rows are stamped with the clock).
  MeetingRecord save(const std::string& id, const std::string& title, std::int64_t at_ms) {
    write_wav(file(id + ".wav"), 1, 16000, 32000);
    clock->set_unix_ms(at_ms);
    auto saved =
        save_recording_record(*state->store, id, title, "wav", 2000, fs::file_size(file(id + ".wav")));
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? *saved : MeetingRecord{};
  }

  shell::Answer invoke(const std::string& command, json args = json::object(),
                       std::string label = "launcher") {
    const auto* handler = app->commands().find(command);
    if (!handler) return std::unexpected("no handler for " + command);
    shell::Invocation invocation{command, std::move(label), std::move(args), {}, nullptr};
    return (*handler)(*app, invocation);
  }

  SQLite::Database peek() const { return SQLite::Database(database().string(), SQLite::OPEN_READWRITE); }
  std::int64_t count(const std::string& sql) const {
    auto db = peek();
    return db.execAndGet(sql).getInt64();
  }
};

}  // namespace tavolet::meeting::testing
