// Transcription of a saved recording in the real program under a window manager: a 150-second recording
// in the recorder's format (espeak-ng speaks sentences of the recogniser's grammar in minutes 0 and 2,
// minute 1 is silent) is seeded as a saved row; the self-hosted PocketSphinx server is the speech provider
// and a fake chat-completions provider the language model. On the recorder page, by XTest, 转文字 stores
// the three raw segments, 生成纪要 stores the model's minutes, 导出 writes through the real save dialog, 复制
// is read back with xclip, and 发送到快捷 AI brings the transcript to quick AI, whose next question carries
// it to the model; 取消 while a speech provider holds its reply leaves the job cancelled and no segment file.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_ai_provider.h"
#include "support/fake_speech_provider.h"
#include "support/pocketsphinx_server.h"
#include "support/speech_audio.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;
constexpr auto kRecognitionBound = 240s;
constexpr int kRailY = 68;       // the middle of the rail's labels, under the header
// The recording controls above the list push its rows down by this much.
constexpr int kBelowRecordingControls = 355 - 189;
constexpr int kJobButtonX = 57;  // the first row's first transcription button (转文字, then 查看文字)
constexpr int kJobButtonY = 232 + kBelowRecordingControls;
constexpr int kTabsY = 269 + kBelowRecordingControls;  // 原文 / 整理稿 / 纪要 under it
constexpr int kMinutesTabX = 169;
constexpr int kTextButtonsY = 359 + kBelowRecordingControls;  // 复制, 发送到快捷 AI, 导出 md, 导出 txt under the three-line raw text
constexpr int kCopyX = 50;
constexpr int kCancelFromRight = 40;  // 取消 at the end of the progress line
constexpr int kSendX = 138;
constexpr int kRawTabX = 52;
constexpr int kMinutesButtonsY = 339 + kBelowRecordingControls;  // the buttons under the two lines of minutes
constexpr int kExportMdX = 322;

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

bool run_sql(const fs::path& database, const std::string& sql) {
  fs::create_directories(database.parent_path());
  sqlite3* db = nullptr;
  const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

void keep_screenshot(XSession& session, const char* name) {
  if (const char* folder = std::getenv("TAVOLET_TRANSCRIPTION_SCREENSHOTS"))
    if (auto shot = session.capture(0, 0, 1920, 1080)) shot->write_ppm((fs::path(folder) / name).string());
}

// The recording: each sentence at the start of its minute, silence elsewhere, 150 s in all.
bool write_recording(const fs::path& path, const fs::path& scratch) {
  test_support::PcmAudio audio;
  audio.samples.assign(150 * 16000, 0);
  const std::pair<const char*, std::size_t> sentences[] = {{"open the window", 2 * 16000},
                                                           {"send the report today", 122 * 16000}};
  for (const auto& [sentence, at] : sentences) {
    auto spoken = test_support::speak(TAVOLET_ESPEAK, sentence, scratch);
    if (!spoken) return false;
    std::copy(spoken->samples.begin(), spoken->samples.end(),
              audio.samples.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::ofstream(path, std::ios::binary) << test_support::wav_bytes(audio);
  return true;
}

const char* kMeetingSchema =
    "CREATE TABLE meeting_recordings (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT "
    "NOT NULL CHECK(status IN ('saved','recoverable')), duration_ms INTEGER NOT NULL, bytes "
    "INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, file_ext TEXT NOT NULL DEFAULT 'wav');";

std::string voice_seed(const std::string& endpoint) {
  return "CREATE TABLE IF NOT EXISTS voice_settings (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = "
         "1), "
         "engine_mode TEXT NOT NULL, output_mode TEXT NOT NULL, polishing_mode TEXT NOT NULL, "
         "context_enabled INTEGER NOT NULL, selected_text_editing_enabled INTEGER NOT NULL, "
         "keep_success_audio INTEGER NOT NULL, retention_days INTEGER NOT NULL, "
         "retention_max_bytes INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
         "CREATE TABLE IF NOT EXISTS voice_provider_profiles (profile_id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "provider_id TEXT NOT NULL, endpoint TEXT NOT NULL, model TEXT NOT NULL, credential_configured "
         "INTEGER "
         "NOT NULL, encrypted_credential BLOB, updated_at INTEGER NOT NULL);"
         "INSERT OR REPLACE INTO voice_settings VALUES (1, 'self_hosted', 'direct', 'faithful', 0, 0, 0, 7, "
         "536870912, 1);"
         "DELETE FROM voice_provider_profiles;"
         "INSERT INTO voice_provider_profiles (provider_id, endpoint, model, credential_configured, "
         "encrypted_credential, updated_at) VALUES ('self_hosted', '" +
         endpoint + "', 'pocketsphinx', 0, NULL, 1);";
}

TEST(MeetingTranscriptionOnTheDesktop, ARecordingBecomesTextMinutesAndAnExportedFile) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  const fs::path models = TAVOLET_POCKETSPHINX_MODELDIR;
  test_support::PocketSphinxModel model{models / "en-us" / "en-us", models / "en-us" / "cmudict-en-us.dict",
                                        TAVOLET_SPEECH_GRAMMAR};
  for (const char* tool : {TAVOLET_ESPEAK, TAVOLET_XCLIP_TOOL})
    if (std::string(tool).empty() || !fs::exists(model.acoustic_model / "mdef")) {
      if (test_support::x::running_in_ci()) FAIL() << "a speech or clipboard tool is missing";
      GTEST_SKIP() << "a speech or clipboard tool is missing";
    }
  auto recogniser = test_support::PocketSphinxServer::start(model);
  ASSERT_TRUE(recogniser);
  auto provider = test_support::FakeAiProvider::start();
  ASSERT_TRUE(provider);
  provider->stream_chat(test_support::chat_answer({"## 纪要\n- 开窗", "，发送报告"}));

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  environment["TAVOLET_WEB_CONSOLE"] = "1";
  // The file chooser keeps its view in GSettings; without a session bus it stays in memory. Beside WebKit
  // it makes GLib leave its first quark block behind by design, where no suppression can name it.
  environment["GSETTINGS_BACKEND"] = "memory";
  environment["ASAN_OPTIONS"] =
      (environment.count("ASAN_OPTIONS") ? environment["ASAN_OPTIONS"] + ":" : "") + "detect_leaks=0";
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  const fs::path recordings = data / "meeting-recordings";
  const fs::path temp = recordings / "transcription-temp";
  const fs::path database = data / "launcher.sqlite3";
  fs::create_directories(recordings);
  ASSERT_TRUE(write_recording(recordings / "m-1a2b-5.wav", session->root()));
  ASSERT_TRUE(run_sql(
      database, std::string(kMeetingSchema) +
                    "INSERT INTO meeting_recordings VALUES ('m-1a2b-5','周会','saved',150000," +
                    std::to_string(fs::file_size(recordings / "m-1a2b-5.wav")) + ",1760000000000,'wav')"));
  // First a speech provider that holds its reply, for the cancel.
  auto holding = test_support::FakeSpeechProvider::start();
  ASSERT_TRUE(holding);
  auto held = test_support::transcript_reply("late");
  held.delay = 120s;
  holding->reply(test_support::kTranscriptionsPath, held);
  ASSERT_TRUE(run_sql(database, voice_seed(holding->transcription_endpoint())));
  ASSERT_TRUE(run_sql(
      database,
      "CREATE TABLE ai_provider_settings (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1), "
      "provider_id TEXT NOT NULL, endpoint TEXT NOT NULL, model TEXT NOT NULL, encrypted_api_key BLOB, "
      "service_source TEXT NOT NULL DEFAULT 'custom');"
      "INSERT INTO ai_provider_settings VALUES (1, 'custom', '" +
          provider->chat_endpoint() + "', 'local-model', NULL, 'custom');"));

  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound)) << program->output();

  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  const auto workbench = [&]() -> std::optional<XWindowInfo> {
    auto wb = session->window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  };
  ASSERT_TRUE(poll_until(
      [&] {
        if (workbench() || !program->running()) return true;
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until([&] { return workbench().has_value(); }, 3s);
      },
      kStartBound))
      << program->output();
  std::optional<XWindowInfo> settled;
  ASSERT_TRUE(poll_until(
      [&] {
        auto before = workbench();
        std::this_thread::sleep_for(500ms);
        auto after = workbench();
        settled = after;
        return before && after && before->x == after->x && before->y == after->y;
      },
      kBound));
  auto wb = *settled;
  ASSERT_TRUE(poll_until(
      [&] {
        auto shot = session->still_capture(wb.x, wb.y, wb.width, 300, 10s);
        return shot && shot->distinct_colours() > 16;
      },
      kBound));
  std::this_thread::sleep_for(3s);
  const auto click = [&](int x, int y) {
    const auto now = workbench().value_or(wb);
    input.click({now.x + x, now.y + y});
    std::this_thread::sleep_for(700ms);
  };
  click(wb.width * 5 / 16, kRailY);
  std::this_thread::sleep_for(3s);
  keep_screenshot(*session, "1-page.ppm");

  // 转文字 while the speech provider holds its reply: 取消 stops the job, its segment file goes.
  const std::string job =
      "SELECT phase||'|'||total_segments||'|'||coalesce(error_code,'') FROM "
      "meeting_transcription_jobs WHERE record_id='m-1a2b-5'";
  click(kJobButtonX, kJobButtonY);
  ASSERT_TRUE(poll_until([&] { return !holding->requests().empty(); }, kBound)) << program->output();
  EXPECT_TRUE(fs::exists(temp / "m-1a2b-5-0.wav"));
  std::this_thread::sleep_for(1s);
  keep_screenshot(*session, "1b-running.ppm");
  click(wb.width - kCancelFromRight, kJobButtonY);
  ASSERT_TRUE(poll_until(
      [&] {
        return query_text(database, job) ==
               std::optional<std::string>("cancelled|3|meeting_transcription_cancelled");
      },
      kBound))
      << query_text(database, job).value_or("no job") << "\n"
      << program->output();
  EXPECT_FALSE(fs::exists(temp / "m-1a2b-5-0.wav"));
  holding->server().release();

  // 继续 with PocketSphinx: the three minutes go to it one after another; the silent one is stored empty.
  ASSERT_TRUE(
      run_sql(database, "UPDATE voice_provider_profiles SET endpoint='" + recogniser->endpoint() + "'"));
  std::this_thread::sleep_for(1s);
  click(kJobButtonX - 10, kJobButtonY);
  ASSERT_TRUE(
      poll_until([&] { return query_text(database, job) == std::optional<std::string>("completed|3|"); },
                 kRecognitionBound))
      << query_text(database, job).value_or("no job") << "\n"
      << program->output();
  const auto segment = [&](int index) {
    return query_text(database,
                      "SELECT text FROM meeting_transcription_segments WHERE record_id='m-1a2b-5' "
                      "AND stage='raw' AND segment_index=" +
                          std::to_string(index));
  };
  EXPECT_EQ(segment(0), "open the window");
  EXPECT_EQ(segment(1), "");
  EXPECT_EQ(segment(2), "send the report today");
  EXPECT_EQ(recogniser->requests().size(), 3u);
  EXPECT_TRUE(fs::is_empty(temp));
  std::this_thread::sleep_for(2s);
  keep_screenshot(*session, "2-completed.ppm");

  // 查看文字 opens the texts, 原文 first.
  click(kJobButtonX, kJobButtonY);
  std::this_thread::sleep_for(2s);
  keep_screenshot(*session, "3-texts.ppm");

  // 复制: another program reads the raw text back from the clipboard.
  click(kCopyX, kTextButtonsY);
  const fs::path pasted = session->root() / "pasted.txt";
  const auto read_clipboard = [&] {
    auto clip = ChildProcess::start(
        {"/bin/sh", "-c",
         std::string(TAVOLET_XCLIP_TOOL) + " -selection clipboard -o > '" + pasted.string() + "'"},
        session->environment(), session->root() / "xclip.log", &error);
    if (!clip || clip->wait_for_exit(kBound) != 0) return std::string();
    std::ifstream in(pasted);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  ASSERT_TRUE(
      poll_until([&] { return read_clipboard() == "open the window\n\nsend the report today"; }, kBound))
      << read_clipboard() << "\n"
      << program->output();

  // 纪要, then 生成纪要: the model's minutes are stored.
  click(kMinutesTabX, kTabsY);
  std::this_thread::sleep_for(1s);
  keep_screenshot(*session, "4-minutes-tab.ppm");
  click(kCopyX, kMinutesButtonsY - 20);  // alone under "（没有文字）": nothing to copy or export yet
  const std::string minutes = "SELECT phase||'|'||text FROM meeting_minutes WHERE record_id='m-1a2b-5'";
  ASSERT_TRUE(poll_until(
      [&] { return query_text(database, minutes) == "completed|## 纪要\n- 开窗，发送报告"; }, kBound))
      << query_text(database, minutes).value_or("no minutes") << "\n"
      << program->output();
  std::this_thread::sleep_for(2s);
  keep_screenshot(*session, "5-minutes.ppm");

  // 导出 md through the desktop's save dialog: the minutes under their heading.
  const fs::path target = session->root() / "minutes.md";
  const auto active_before = input.active();
  click(kExportMdX, kMinutesButtonsY);
  ASSERT_TRUE(poll_until([&] { return input.active() != active_before && input.active() != 0; }, kBound))
      << program->output();
  std::this_thread::sleep_for(1s);
  keep_screenshot(*session, "6-save-dialog.ppm");
  input.chord({XK_Control_L, XK_a});
  input.type(target.string());
  input.chord({XK_Return});
  const auto read = [](const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  ASSERT_TRUE(poll_until([&] { return !read(target).empty(); }, kBound)) << program->output();
  EXPECT_EQ(read(target), "# 周会 - 整理稿\n\n## 纪要\n- 开窗，发送报告\n");
  std::this_thread::sleep_for(2s);

  // 原文 to quick AI: the workbench shows quick AI with the transcript attached, and the next question
  // carries it to the model.
  click(kRawTabX, kTabsY);
  click(kSendX, kTextButtonsY);
  std::this_thread::sleep_for(3s);
  keep_screenshot(*session, "7-quick-ai.ppm");
  const auto asked_before = provider->requests().size();
  input.type("summary please");
  input.chord({XK_Return});
  ASSERT_TRUE(poll_until([&] { return provider->requests().size() > asked_before; }, kBound))
      << program->output();
  const auto body = provider->requests().back().body;
  EXPECT_NE(body.find("open the window"), std::string::npos) << body;
  EXPECT_NE(body.find("summary please"), std::string::npos) << body;

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

}  // namespace
}  // namespace tavolet
