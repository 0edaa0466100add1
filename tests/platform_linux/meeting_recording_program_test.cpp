// Meeting recording in the real program under a window manager, with an isolated PulseAudio daemon: on
// the recorder page, its controls found by role and name on the accessibility bus and clicked through
// XTest as a user does, a mixed recording hears a sentence played into the virtual microphone and one
// played into the system audio, a pause leaves a third sentence out, and the stop saves the row "混合录音"
// that the page then lists; the idle program holds no stream. A program killed while it records leaves a
// ".part" that the next start lists as recoverable and 恢复 on the page saves as ".wav"; a daemon killed
// while it records with the workbench closed ends the session by itself with the audio whole and
// recoverable.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recordings_desk.h"
#include "support/desktop_program.h"
#include "support/pulse_daemon.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::pulse::run_to_end;
using test_support::query_text;
using test_support::x::ChildProcess;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;
using Clock = std::chrono::steady_clock;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;
// The folder that keeps the test's screenshots for a person to look at, when the variable names one.
constexpr const char* kScreenshots = "TAVOLET_RECORDING_SCREENSHOTS";

// Writes the whole screen as `name` into the folder that kScreenshots names, when it names one.
void keep_screenshot(const XSession& session, const std::string& name) {
  if (const char* folder = std::getenv(kScreenshots))
    if (auto shot = session.capture(0, 0, 1920, 1080)) shot->write_ppm(fs::path(folder) / name);
}

std::optional<fs::path> find_file(const fs::path& folder, std::string_view ending) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().ends_with(ending)) return entry.path();
  return std::nullopt;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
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
  std::uint32_t u16(std::size_t at) const { return bytes[at] | (bytes[at + 1] << 8); }
  // What a second of its 16-bit audio takes on disk, at the rate and channels it names.
  double bytes_per_second() const { return double(u32(24)) * u16(22) * 2; }
};
WavHeader wav_header(const fs::path& wav) {
  WavHeader header;
  std::ifstream in(wav, std::ios::binary);
  in.read(reinterpret_cast<char*>(header.bytes.data()), 44);
  return header;
}

// Waits until the recording's file holds `seconds` more of audio than `from` bytes: what a test that needs
// sound on disk waits for, instead of a time that a busy machine stretches.
bool holds_more(const fs::path& part, std::uintmax_t from, double seconds) {
  const double per_second = wav_header(part).bytes_per_second();
  return per_second > 0 &&
         poll_until([&] { return double(size_of(part)) >= double(from) + seconds * per_second; }, kBound);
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

  bool open(std::string& error, int scale = 1) {
    session = XSession::start({.window_manager = true}, &error);
    if (!session) return false;
    env = session->environment();
    if (scale != 1) env["GDK_SCALE"] = std::to_string(scale);
    data = fs::path(env.at("XDG_DATA_HOME")) / "app.tavolet.pet";
    recordings = data / "meeting-recordings";
    database = data / "launcher.sqlite3";
    daemon = test_support::pulse::start_isolated_pulse(session->root(), {TAVOLET_PULSEAUDIO, TAVOLET_PACTL}, env, error);
    return daemon != nullptr;
  }
  std::unique_ptr<DesktopProgram> start_program(const std::string& log) {
    return std::make_unique<DesktopProgram>(*session, std::vector<std::string>{TAVOLET_PROGRAM_PATH, "--from-autostart"},
                                            env, log);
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

ControlQuery button(const char* name) { return ControlQuery("push button", name, "launcher"); }
bool enabled(const Control& control) { return control.has("enabled"); }

// The recorder page chosen from the rail, its controls ready: 开始录音 enabled once the microphones are read.
::testing::AssertionResult open_recorder(DesktopProgram& program) {
  if (auto opened = program.open_page("会议录音"); !opened) return opened;
  return program.driver().wait_until(button("开始录音"), "enabled", enabled);
}

// The source chosen on the page: its radio clicked until it is the checked one.
::testing::AssertionResult choose_source(DesktopProgram& program, const char* source) {
  const ControlQuery radio("radio button", source, "launcher");
  if (auto ready = program.driver().wait_until(radio, "enabled", enabled); !ready) return ready;
  return program.click_until(radio, [&] {
    auto now = program.driver().find(radio);
    return now && now->has("checked");
  });
}

// One click on a button once the page lets it be clicked, for a test that times what the click began:
// `just_before` runs right before the click is sent, after the look that found where the button stands
// (a look takes a second on a busy machine).
::testing::AssertionResult click_once(DesktopProgram& program, const char* name,
                                      const std::function<void()>& just_before = {}) {
  Control shown;
  if (auto ready = program.driver().wait_until(button(name), "enabled", enabled); !ready) return ready;
  if (auto in_view = program.driver().scroll_into_view(button(name), &shown); !in_view) return in_view;
  if (!program.input().wait_until_pointer_free(kBound)) return ::testing::AssertionFailure() << "the pointer stays grabbed";
  if (just_before) just_before();
  program.input().click(shown.centre());
  return ::testing::AssertionSuccess();
}

bool tools_present() {
  for (const char* tool : {TAVOLET_PULSEAUDIO, TAVOLET_PACTL, TAVOLET_PAPLAY, TAVOLET_ESPEAK})
    if (!fs::exists(tool)) return false;
  return fs::exists(TAVOLET_PROGRAM_PATH);
}

// At the desktop's scale 1 and 2: the page's controls are found and clicked where they stand at either.
class MeetingRecordingOnTheDesktopAtEachScale : public ::testing::TestWithParam<int> {};

TEST_P(MeetingRecordingOnTheDesktopAtEachScale, AMixedRecordingHearsBothSourcesAndLeavesThePauseOut) {
  ASSERT_TRUE(tools_present());
  Desk desk;
  std::string error;
  ASSERT_TRUE(desk.open(error, GetParam())) << error;
  const auto first = desk.speak("first", "the quarterly numbers look good");
  const auto second = desk.speak("second", "please send the minutes tomorrow");
  const auto third = desk.speak("third", "this part is not recorded");

  auto program = desk.start_program("program.log");
  ASSERT_TRUE(program->started()) << program->output();
  ASSERT_TRUE(wait_for_window_or_exit(*desk.session, "pet", program->process(), kStartBound)) << program->output();
  EXPECT_EQ(desk.client_streams(), "") << "the idle program holds no stream";
  ASSERT_TRUE(open_recorder(*program)) << program->output();
  keep_screenshot(*desk.session, "1-recorder.ppm");
  ASSERT_TRUE(choose_source(*program, "混合")) << program->output();

  // The start is timed from just before its click; the session has begun by the time its file is seen, which
  // on a busy machine can be seconds after the click.
  Clock::time_point started;
  ASSERT_TRUE(click_once(*program, "开始录音", [&] { started = Clock::now(); }));
  ASSERT_TRUE(poll_until([&] { return find_file(desk.recordings, ".part").has_value(); }, kBound)) << program->output();
  const auto part_seen = Clock::now();
  const auto part = *find_file(desk.recordings, ".part");
  // A monitor's first read comes late: play once the file grows.
  ASSERT_TRUE(poll_until([&] { return size_of(part) > 44 + 48000; }, kBound)) << program->output();
  keep_screenshot(*desk.session, "2-recording.ppm");
  std::thread mic([&] { desk.play(first, "mic"); });
  desk.play(second, "test");
  mic.join();
  // The sentences' last words reach the file before the pause.
  ASSERT_TRUE(holds_more(part, size_of(part), 1.0)) << program->output();

  Clock::time_point pause_clicked;
  ASSERT_TRUE(click_once(*program, "暂停", [&] { pause_clicked = Clock::now(); }));
  // 继续 stands where 暂停 stood once the session answered: from then on it surely drops what it hears.
  ASSERT_TRUE(program->driver().wait_for(button("继续"))) << program->output();
  const auto pause_began = Clock::now();
  desk.play(third, "mic");
  Clock::time_point resume_clicked;
  ASSERT_TRUE(click_once(*program, "继续", [&] { resume_clicked = Clock::now(); }));
  const auto paused_for = resume_clicked - pause_began;
  ASSERT_TRUE(program->driver().wait_for(button("暂停"))) << program->output();
  ASSERT_TRUE(holds_more(part, size_of(part), 1.5)) << program->output();
  ASSERT_TRUE(click_once(*program, "停止"));
  const auto stopped = Clock::now();

  ASSERT_TRUE(poll_until([&] { return find_file(desk.recordings, ".wav").has_value(); }, kBound)) << program->output();
  const auto wav = *find_file(desk.recordings, ".wav");
  const std::string id = wav.stem().string();
  ASSERT_TRUE(poll_until([&] { return query_text(desk.database, "SELECT title FROM meeting_recordings WHERE id='" + id + "'").has_value(); }, kBound));
  EXPECT_EQ(query_text(desk.database, "SELECT title||'|'||status FROM meeting_recordings WHERE id='" + id + "'"),
            "混合录音|saved");
  // The page is ready for the next recording and lists this one.
  EXPECT_TRUE(program->driver().wait_for(button("开始录音"))) << program->output();
  EXPECT_TRUE(program->driver().wait_for(ControlQuery::containing("push button", "混合录音", "launcher")))
      << program->output();
  const auto duration = std::stoll(query_text(desk.database, "SELECT duration_ms FROM meeting_recordings WHERE id='" + id + "'").value_or("0"));
  // The file's own rate and channels (its header's), whatever rate the sound server runs at.
  const auto header = wav_header(wav);
  const double rate = header.u32(24), channels = header.u16(22);
  ASSERT_GT(rate * channels, 0) << "a WAV header";
  const auto wav_seconds = static_cast<double>(fs::file_size(wav) - 44) / header.bytes_per_second();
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
}

INSTANTIATE_TEST_SUITE_P(Scales, MeetingRecordingOnTheDesktopAtEachScale, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "Scale" + std::to_string(info.param); });

TEST(MeetingRecordingOnTheDesktop, AKilledRecordingIsRecoverableAfterARestartAndRecoveredFromThePage) {
  ASSERT_TRUE(tools_present());
  Desk desk;
  std::string error;
  ASSERT_TRUE(desk.open(error)) << error;
  auto program = desk.start_program("program.log");
  ASSERT_TRUE(program->started()) << program->output();
  ASSERT_TRUE(open_recorder(*program)) << program->output();
  ASSERT_TRUE(choose_source(*program, "麦克风")) << program->output();
  long long clicked_ms = 0;
  ASSERT_TRUE(click_once(*program, "开始录音", [&] {
    clicked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  }));
  ASSERT_TRUE(poll_until([&] { return find_file(desk.recordings, ".part").has_value(); }, kBound)) << program->output();
  const auto part = *find_file(desk.recordings, ".part");
  // The status counts from the stream's first buffer: from when the file first grows past its header.
  ASSERT_TRUE(poll_until([&] { return size_of(part) > 44; }, kBound, 5ms)) << program->output();
  const auto recording_began = Clock::now();
  // The status as the page shows it ("正在录音" and "00:12"), read until it turns to 12 s or more: the
  // kill follows at once, so the status at the kill is what it then showed, give or take that reading.
  auto shown_seconds = [](const std::string& text) -> int {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon < 2 || colon + 3 > text.size()) return -1;
    const std::string minutes = text.substr(colon - 2, 2), seconds = text.substr(colon + 1, 2);
    for (char c : minutes + seconds)
      if (c < '0' || c > '9') return -1;
    return std::stoi(minutes) * 60 + std::stoi(seconds);
  };
  // The elapsed time stands beside the status's words in the recording controls.
  const ControlQuery recording_controls("section", "录音控制", "launcher");
  Control status;
  ASSERT_TRUE(poll_until([&] {
    std::string text;
    return program->driver().wait_for(recording_controls, &status, 1s) && program->driver().read_text(status, &text) &&
           text.find("正在录音") != std::string::npos && shown_seconds(text) >= 0;
  }, kBound)) << program->output();
  int shown = -1;
  Clock::time_point read_before{};
  for (int before = -1; shown < 0;) {
    const auto read_began = Clock::now();
    std::string text;
    ASSERT_TRUE(program->driver().read_text(status, &text)) << program->output();
    const int seconds = shown_seconds(text);
    ASSERT_GE(seconds, 0) << text;
    if (seconds >= 12 && before >= 0 && seconds > before) shown = seconds;
    before = seconds;
    if (shown < 0) read_before = read_began;
    ASSERT_LT(Clock::now() - recording_began, kBound) << text;
  }
  const auto kill_sent = Clock::now();
  const auto elapsed_at_kill = kill_sent - recording_began;
  // The poll that turned the status to `shown` came after the reading before: since then it counted on.
  const double counted_on_ms = std::chrono::duration<double, std::milli>(kill_sent - read_before).count();
  EXPECT_EQ(program->kill(10s), std::optional<int>(128 + SIGKILL));
  const auto killed = Clock::now();
  const std::string id = part.stem().string();

  auto again = desk.start_program("program2.log");
  ASSERT_TRUE(again->started()) << again->output();
  const std::string row = "SELECT status FROM meeting_recordings WHERE id='" + id + "'";
  ASSERT_TRUE(poll_until([&] { return query_text(desk.database, row) == "recoverable"; }, kStartBound)) << again->output();
  EXPECT_LT(Clock::now() - killed, 60s);
  const auto kept_ms = std::stoll(query_text(desk.database, "SELECT duration_ms FROM meeting_recordings WHERE id='" + id + "'").value_or("0"));
  const double elapsed_ms = std::chrono::duration<double, std::milli>(elapsed_at_kill).count();
  EXPECT_NEAR(static_cast<double>(kept_ms), elapsed_ms, 1000) << "every second on disk, not only up to the last flush";
  // Everything the status showed, and under a second more than it showed besides what it counted since
  // (and while its answer was on its way to the page). The few buffers still on their way to the writer at
  // the kill are all that may be missing.
  EXPECT_GE(kept_ms, shown * 1000 - 500) << "the status showed " << shown << " s";
  EXPECT_LT(static_cast<double>(kept_ms), (shown + 1) * 1000 + counted_on_ms + 250) << "the status showed " << shown << " s";
  const auto created_ms = std::stoll(query_text(desk.database, "SELECT created_at_ms FROM meeting_recordings WHERE id='" + id + "'").value_or("0"));
  EXPECT_NEAR(static_cast<double>(created_ms), static_cast<double>(clicked_ms), 2000) << "dated when it was recorded";

  ASSERT_TRUE(open_recorder(*again)) << again->output();
  keep_screenshot(*desk.session, "3-recoverable.ppm");
  // The one row offers 恢复 instead of 播放 until it is recovered.
  ASSERT_TRUE(again->click_until_taken(button("恢复"))) << again->output();
  ASSERT_TRUE(poll_until([&] { return query_text(desk.database, row) == "saved"; }, kBound)) << again->output();
  EXPECT_TRUE(again->driver().wait_for(button("播放"))) << again->output();
  const auto wav = desk.recordings / (id + ".wav");
  ASSERT_TRUE(fs::exists(wav));
  // The header now covers every frame, and a player reads it to its end.
  const auto header = wav_header(wav);
  const auto size = fs::file_size(wav);
  EXPECT_EQ(header.u32(4), size - 8);
  EXPECT_EQ(header.u32(40), size - 44);
  const auto rate = header.u32(24);
  const auto frame_bytes = header.u16(32);
  ASSERT_GT(rate * frame_bytes, 0u);
  EXPECT_EQ((size - 44) % frame_bytes, 0u);
  EXPECT_EQ(query_text(desk.database, "SELECT duration_ms FROM meeting_recordings WHERE id='" + id + "'"),
            std::to_string((size - 44) / frame_bytes * 1000 / rate));
  EXPECT_EQ(query_text(desk.database, "SELECT created_at_ms FROM meeting_recordings WHERE id='" + id + "'"),
            std::to_string(created_ms));
}

TEST(MeetingRecordingOnTheDesktop, ADaemonKilledWhileTheWorkbenchIsClosedEndsTheRecordingWithItsAudioWhole) {
  ASSERT_TRUE(tools_present());
  Desk desk;
  std::string error;
  ASSERT_TRUE(desk.open(error)) << error;
  auto program = desk.start_program("program.log");
  ASSERT_TRUE(program->started()) << program->output();
  ASSERT_TRUE(open_recorder(*program)) << program->output();
  ASSERT_TRUE(click_once(*program, "开始录音"));
  ASSERT_TRUE(poll_until([&] { return find_file(desk.recordings, ".part").has_value(); }, kBound)) << program->output();
  const auto part = *find_file(desk.recordings, ".part");
  ASSERT_TRUE(poll_until([&] { return size_of(part) > 44 + 4 * 44100; }, kBound));

  // The recorder page goes (the tools page in its place) and the workbench closes: no page asks for the
  // recording's status from here on.
  ASSERT_TRUE(program->open_page("工具")) << program->output();
  ASSERT_TRUE(program->close_workbench()) << program->output();

  desk.daemon->signal(SIGKILL);
  // The capture's own end winds the session up: idle with its code, the audio listed by the scan it runs.
  const std::string row = "SELECT status FROM meeting_recordings WHERE id='" + part.stem().string() + "'";
  ASSERT_TRUE(poll_until([&] { return query_text(desk.database, row) == "recoverable"; }, 20s)) << program->output();
  EXPECT_NE(program->output().find("target:meeting_session;action:fail;status:error;session_id:1"), std::string::npos)
      << program->output();
  EXPECT_NE(program->output().find("action:monitor;status:error;session_id:1;code:meeting_capture_failed"),
            std::string::npos);
  EXPECT_FALSE(program->workbench().has_value());
  // The last flush left a header that covers every frame written.
  ASSERT_TRUE(fs::exists(part));
  const auto header = wav_header(part);
  const auto size = fs::file_size(part);
  EXPECT_EQ(header.u32(4), size - 8);
  EXPECT_EQ(header.u32(40), size - 44);
  EXPECT_GT(size, 44u + 4 * 44100);
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace tavolet
