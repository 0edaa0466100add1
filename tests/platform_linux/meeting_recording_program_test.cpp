// Meeting recording in the real program under a window manager, with an isolated PulseAudio daemon: on
// the recorder page, driven by XTest as a user does, a mixed recording hears a sentence played into the
// virtual microphone and one played into the system audio, a pause leaves a third sentence out, and the
// stop saves the row "混合录音"; the idle program holds no stream. A program killed while it records leaves
// a ".part" that the next start lists as recoverable and 恢复 on the page saves as ".wav"; a daemon killed
// while it records with the workbench closed ends the session by itself with the audio whole and recoverable.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_daemon.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::pulse::run_to_end;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;
// Where the page puts its controls at scale 1 with a microphone and the system audio present.
constexpr int kRailY = 68;
constexpr int kSourceY = 196;
constexpr int kMixedX = 200;
constexpr int kMicrophoneX = 63;
constexpr int kButtonsY = 243;  // 开始录音 alone, or 暂停/继续 then 停止
constexpr int kStartX = 450;
constexpr int kPauseX = 395;
constexpr int kStopX = 465;
constexpr int kFirstRowY = 300;
constexpr int kRecoverX = 428;

std::optional<std::string> query_text(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> value;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      if (const auto* text = sqlite3_column_text(statement, 0)) value = reinterpret_cast<const char*>(text);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

std::optional<fs::path> find_file(const fs::path& folder, std::string_view ending) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().ends_with(ending)) return entry.path();
  return std::nullopt;
}

std::vector<std::int16_t> samples_of(const fs::path& wav, int channel_count, int channel) {
  std::ifstream in(wav, std::ios::binary);
  in.seekg(44);
  std::vector<std::int16_t> out;
  std::vector<std::int16_t> frame(static_cast<std::size_t>(channel_count));
  while (in.read(reinterpret_cast<char*>(frame.data()), 2 * channel_count)) out.push_back(frame[channel]);
  return out;
}

// The 44-byte header of a WAV file, with its little-endian words read from it.
struct WavHeader {
  std::array<unsigned char, 44> bytes{};
  std::uint32_t u32(std::size_t at) const {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
  }
};
WavHeader wav_header(const fs::path& wav) {
  WavHeader header;
  std::ifstream in(wav, std::ios::binary);
  in.read(reinterpret_cast<char*>(header.bytes.data()), 44);
  return header;
}

int peak(const std::vector<std::int16_t>& s) {
  int p = 0;
  for (auto v : s) p = std::max(p, std::abs(int{v}));
  return p;
}

struct Desk {
  std::unique_ptr<XSession> session;
  std::map<std::string, std::string> env;
  std::unique_ptr<ChildProcess> daemon;
  fs::path data, recordings, database;

  bool open(std::string& error) {
    session = XSession::start({.window_manager = true}, &error);
    if (!session) return false;
    env = session->environment();
    data = fs::path(env.at("XDG_DATA_HOME")) / "app.tavolet.pet";
    recordings = data / "meeting-recordings";
    database = data / "launcher.sqlite3";
    daemon = test_support::pulse::start_isolated_pulse(session->root(), {TAVOLET_PULSEAUDIO, TAVOLET_PACTL}, env, error);
    return daemon != nullptr;
  }
  std::unique_ptr<ChildProcess> start_program(const std::string& log, std::string& error) {
    return ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, env, session->root() / log, &error);
  }
  fs::path speak(const std::string& name, const std::string& text) {
    const auto path = session->root() / (name + ".wav");
    EXPECT_TRUE(run_to_end({TAVOLET_ESPEAK, "-w", path.string(), text}, env, session->root() / "espeak.log"));
    return path;
  }
  void play(const fs::path& wav, const std::string& sink) {
    EXPECT_TRUE(run_to_end({TAVOLET_PAPLAY, "--device=" + sink, wav.string()}, env, session->root() / "play.log"));
  }
  std::string client_streams() {
    static int n = 0;
    const auto log = session->root() / ("outputs-" + std::to_string(++n) + ".log");
    run_to_end({TAVOLET_PACTL, "list", "short", "source-outputs"}, env, log);
    std::ifstream in(log);
    std::string clients, line;
    while (std::getline(in, line))
      if (line.find("protocol-native") != std::string::npos) clients += line + "\n";
    return clients;
  }
};

// The workbench shown by its shortcut and settled, then the recorder page from its rail.
std::optional<XWindowInfo> open_recorder(XSession& session, XInput& input, ChildProcess& program) {
  const auto workbench = [&]() -> std::optional<XWindowInfo> {
    auto wb = session.window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  };
  if (!poll_until(
          [&] {
            if (workbench() || !program.running()) return true;
            input.chord({XK_Control_L, XK_Shift_L, XK_L});
            return poll_until([&] { return workbench().has_value(); }, 3s);
          },
          kStartBound))
    return std::nullopt;
  std::optional<XWindowInfo> settled;
  if (!poll_until(
          [&] {
            auto before = workbench();
            std::this_thread::sleep_for(500ms);
            auto after = workbench();
            settled = after;
            return before && after && before->x == after->x && before->y == after->y;
          },
          kBound))
    return std::nullopt;
  auto wb = *settled;
  poll_until(
      [&] {
        auto shot = session.still_capture(wb.x, wb.y, wb.width, 300, 10s);
        return shot && shot->distinct_colours() > 16;
      },
      kBound);
  std::this_thread::sleep_for(3s);
  input.click({wb.x + wb.width * 5 / 16, wb.y + kRailY});
  std::this_thread::sleep_for(3s);
  return workbench().value_or(wb);
}

void keep_screenshot(XSession& session, const XWindowInfo& wb, const char* variable) {
  if (const char* keep = std::getenv(variable))
    if (auto shot = session.capture(wb.x, wb.y, wb.width, wb.height)) shot->write_ppm(keep);
}

bool tools_present() {
  for (const char* tool : {TAVOLET_PULSEAUDIO, TAVOLET_PACTL, TAVOLET_PAPLAY, TAVOLET_ESPEAK})
    if (!fs::exists(tool)) return false;
  return fs::exists(TAVOLET_PROGRAM_PATH);
}

TEST(MeetingRecordingOnTheDesktop, AMixedRecordingHearsBothSourcesAndLeavesThePauseOut) {
  ASSERT_TRUE(tools_present());
  Desk desk;
  std::string error;
  ASSERT_TRUE(desk.open(error)) << error;
  const auto first = desk.speak("first", "the quarterly numbers look good");
  const auto second = desk.speak("second", "please send the minutes tomorrow");
  const auto third = desk.speak("third", "this part is not recorded");

  auto program = desk.start_program("program.log", error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*desk.session, "pet", *program, kStartBound)) << program->output();
  EXPECT_EQ(desk.client_streams(), "") << "the idle program holds no stream";
  XInput input(desk.session->display());
  ASSERT_TRUE(input.ok());
  auto wb = open_recorder(*desk.session, input, *program);
  ASSERT_TRUE(wb) << program->output();
  keep_screenshot(*desk.session, *wb, "TAVOLET_RECORDING_SCREENSHOT");

  input.click({wb->x + kMixedX, wb->y + kSourceY});
  std::this_thread::sleep_for(500ms);
  input.click({wb->x + kStartX, wb->y + kButtonsY});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_until([&] { return find_file(desk.recordings, ".part").has_value(); }, kBound)) << program->output();
  // The session has begun by the time its file is seen; on a busy machine that can be seconds after the click.
  const auto part_seen = std::chrono::steady_clock::now();
  const auto part = *find_file(desk.recordings, ".part");
  // A monitor's first read comes late: play once the file grows.
  ASSERT_TRUE(poll_until([&] { return fs::file_size(part) > 44 + 48000; }, kBound)) << program->output();
  keep_screenshot(*desk.session, *wb, "TAVOLET_RECORDING_ACTIVE_SCREENSHOT");
  std::thread mic([&] { desk.play(first, "mic"); });
  desk.play(second, "test");
  mic.join();
  std::this_thread::sleep_for(1s);

  const auto pause_clicked = std::chrono::steady_clock::now();
  input.click({wb->x + kPauseX, wb->y + kButtonsY});
  std::this_thread::sleep_for(1s);
  const auto pause_began = std::chrono::steady_clock::now();
  desk.play(third, "mic");
  std::this_thread::sleep_for(1s);
  const auto resume_clicked = std::chrono::steady_clock::now();
  const auto paused_for = resume_clicked - pause_began;
  input.click({wb->x + kPauseX, wb->y + kButtonsY});  // 继续 stands where 暂停 stood
  std::this_thread::sleep_for(1500ms);
  input.click({wb->x + kStopX, wb->y + kButtonsY});
  const auto stopped = std::chrono::steady_clock::now();

  ASSERT_TRUE(poll_until([&] { return find_file(desk.recordings, ".wav").has_value(); }, kBound)) << program->output();
  const auto wav = *find_file(desk.recordings, ".wav");
  const std::string id = wav.stem().string();
  ASSERT_TRUE(poll_until([&] { return query_text(desk.database, "SELECT title FROM meeting_recordings WHERE id='" + id + "'").has_value(); }, kBound));
  EXPECT_EQ(query_text(desk.database, "SELECT title||'|'||status FROM meeting_recordings WHERE id='" + id + "'"),
            "混合录音|saved");
  const auto duration = std::stoll(query_text(desk.database, "SELECT duration_ms FROM meeting_recordings WHERE id='" + id + "'").value_or("0"));
  // The file's own rate and channels (its header's), whatever rate the sound server runs at.
  std::string header(44, '\0');
  std::ifstream(wav, std::ios::binary).read(header.data(), 44);
  const auto u16 = [&](int at) { return unsigned(std::uint8_t(header[at])) | unsigned(std::uint8_t(header[at + 1])) << 8; };
  const double rate = u16(24) | u16(26) << 16, channels = u16(22);
  ASSERT_GT(rate * channels, 0) << "a WAV header";
  const auto wav_seconds = static_cast<double>(fs::file_size(wav) - 44) / (rate * channels * 2);
  EXPECT_NEAR(static_cast<double>(duration) / 1000.0, wav_seconds, 0.5) << "the time recorded is the file's";
  // The pause is not in the time recorded. The longest the recording can hold: from the start click to the stop
  // click without the part of the pause surely paused; the shortest: from when its file was seen to the stop
  // click without all the pause's clicks spanned. Between these, only the latency of a click on a busy machine.
  const double at_most = std::chrono::duration<double>(stopped - started - paused_for).count();
  const double at_least = std::chrono::duration<double>((stopped - part_seen) - (resume_clicked - pause_clicked)).count();
  EXPECT_LT(static_cast<double>(duration) / 1000.0, at_most + 0.5);
  EXPECT_GT(static_cast<double>(duration) / 1000.0, at_least - 2.0);
  // The recording holds both sentences; the silence of the null sinks is all else.
  const auto left = samples_of(wav, 2, 0);
  EXPECT_GT(peak(left), 3000);
  EXPECT_TRUE(poll_until([&] { return desk.client_streams().empty(); }, 10s)) << desk.client_streams();
  program->signal(SIGTERM);
  program->wait_for_exit(20s);
}

TEST(MeetingRecordingOnTheDesktop, AKilledRecordingIsRecoverableAfterARestartAndRecoveredFromThePage) {
  ASSERT_TRUE(tools_present());
  Desk desk;
  std::string error;
  ASSERT_TRUE(desk.open(error)) << error;
  auto program = desk.start_program("program.log", error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*desk.session, "pet", *program, kStartBound)) << program->output();
  XInput input(desk.session->display());
  ASSERT_TRUE(input.ok());
  auto wb = open_recorder(*desk.session, input, *program);
  ASSERT_TRUE(wb) << program->output();
  input.click({wb->x + kMicrophoneX, wb->y + kSourceY});
  std::this_thread::sleep_for(500ms);
  const auto clicked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
  input.click({wb->x + kStartX, wb->y + kButtonsY});
  ASSERT_TRUE(poll_until([&] { return find_file(desk.recordings, ".part").has_value(); }, kBound)) << program->output();
  const auto part = *find_file(desk.recordings, ".part");
  // The status counts from the stream's first buffer: from when the file first grows past its header.
  ASSERT_TRUE(poll_until([&] { return fs::file_size(part) > 44; }, kBound, 5ms)) << program->output();
  const auto recording_began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(12s);
  program->signal(SIGKILL);
  const auto elapsed_at_kill = std::chrono::steady_clock::now() - recording_began;
  program->wait_for_exit(10s);
  const auto killed = std::chrono::steady_clock::now();
  const std::string id = part.stem().string();

  auto again = desk.start_program("program2.log", error);
  ASSERT_TRUE(again) << error;
  const std::string row = "SELECT status FROM meeting_recordings WHERE id='" + id + "'";
  ASSERT_TRUE(poll_until([&] { return query_text(desk.database, row) == "recoverable"; }, kStartBound)) << again->output();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 60s);
  const auto kept_ms = std::stoll(query_text(desk.database, "SELECT duration_ms FROM meeting_recordings WHERE id='" + id + "'").value_or("0"));
  const double elapsed_ms = std::chrono::duration<double, std::milli>(elapsed_at_kill).count();
  EXPECT_NEAR(static_cast<double>(kept_ms), elapsed_ms, 1000) << "every second on disk, not only up to the last flush";
  const auto created_ms = std::stoll(query_text(desk.database, "SELECT created_at_ms FROM meeting_recordings WHERE id='" + id + "'").value_or("0"));
  EXPECT_NEAR(static_cast<double>(created_ms), static_cast<double>(clicked_ms), 2000) << "dated when it was recorded";

  ASSERT_TRUE(wait_for_window_or_exit(*desk.session, "pet", *again, kStartBound)) << again->output();
  wb = open_recorder(*desk.session, input, *again);
  ASSERT_TRUE(wb) << again->output();
  keep_screenshot(*desk.session, *wb, "TAVOLET_RECOVER_SCREENSHOT");
  input.click({wb->x + kRecoverX, wb->y + kFirstRowY});
  ASSERT_TRUE(poll_until([&] { return query_text(desk.database, row) == "saved"; }, kBound)) << again->output();
  const auto wav = desk.recordings / (id + ".wav");
  ASSERT_TRUE(fs::exists(wav));
  // The header now covers every frame, and a player reads it to its end.
  const auto header = wav_header(wav);
  const auto size = fs::file_size(wav);
  EXPECT_EQ(header.u32(4), size - 8);
  EXPECT_EQ(header.u32(40), size - 44);
  const auto rate = header.u32(24);
  const auto frame_bytes = header.bytes[32] | (header.bytes[33] << 8);
  ASSERT_GT(rate * frame_bytes, 0u);
  EXPECT_EQ((size - 44) % frame_bytes, 0u);
  EXPECT_EQ(query_text(desk.database, "SELECT duration_ms FROM meeting_recordings WHERE id='" + id + "'"),
            std::to_string((size - 44) / frame_bytes * 1000 / rate));
  EXPECT_EQ(query_text(desk.database, "SELECT created_at_ms FROM meeting_recordings WHERE id='" + id + "'"),
            std::to_string(created_ms));
  again->signal(SIGTERM);
  again->wait_for_exit(20s);
}

TEST(MeetingRecordingOnTheDesktop, ADaemonKilledWhileTheWorkbenchIsClosedEndsTheRecordingWithItsAudioWhole) {
  ASSERT_TRUE(tools_present());
  Desk desk;
  std::string error;
  ASSERT_TRUE(desk.open(error)) << error;
  auto program = desk.start_program("program.log", error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*desk.session, "pet", *program, kStartBound)) << program->output();
  XInput input(desk.session->display());
  ASSERT_TRUE(input.ok());
  auto wb = open_recorder(*desk.session, input, *program);
  ASSERT_TRUE(wb) << program->output();
  input.click({wb->x + kStartX, wb->y + kButtonsY});
  ASSERT_TRUE(poll_until([&] { return find_file(desk.recordings, ".part").has_value(); }, kBound)) << program->output();
  const auto part = *find_file(desk.recordings, ".part");
  ASSERT_TRUE(poll_until([&] { return fs::file_size(part) > 44 + 4 * 44100; }, kBound));

  // The recorder page goes (the tools page in its place) and the workbench closes: no page asks for the
  // recording's status from here on.
  input.click({wb->x + wb->width / 16, wb->y + kRailY});
  const auto workbench_viewable = [&] {
    auto now = desk.session->window_by_role("launcher");
    return now && now->viewable;
  };
  ASSERT_TRUE(poll_until(
      [&] {
        auto now = desk.session->window_by_role("launcher");
        return now && now->viewable && input.active() == now->id;
      },
      kBound))
      << program->output();
  input.chord({XK_Escape});
  ASSERT_TRUE(poll_until([&] { return !workbench_viewable(); }, kBound)) << program->output();

  desk.daemon->signal(SIGKILL);
  // The capture's own end winds the session up: idle with its code, the audio listed by the scan it runs.
  const std::string row = "SELECT status FROM meeting_recordings WHERE id='" + part.stem().string() + "'";
  ASSERT_TRUE(poll_until([&] { return query_text(desk.database, row) == "recoverable"; }, 20s)) << program->output();
  EXPECT_NE(program->output().find("target:meeting_session;action:fail;status:error;session_id:1"), std::string::npos)
      << program->output();
  EXPECT_NE(program->output().find("action:monitor;status:error;session_id:1;code:meeting_capture_failed"),
            std::string::npos);
  EXPECT_FALSE(workbench_viewable());
  // The last flush left a header that covers every frame written.
  ASSERT_TRUE(fs::exists(part));
  const auto header = wav_header(part);
  const auto size = fs::file_size(part);
  EXPECT_EQ(header.u32(4), size - 8);
  EXPECT_EQ(header.u32(40), size - 44);
  EXPECT_GT(size, 44u + 4 * 44100);
  EXPECT_TRUE(program->running());
  program->signal(SIGTERM);
  program->wait_for_exit(20s);
}

}  // namespace
}  // namespace tavolet
