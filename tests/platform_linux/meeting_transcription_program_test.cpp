// Transcription of a saved recording in the real program under a window manager: a 150-second recording
// in the recorder's format (espeak-ng speaks sentences of the recogniser's grammar in minutes 0 and 2,
// minute 1 is silent) is seeded as a saved row; the self-hosted PocketSphinx server is the speech provider
// and a fake chat-completions provider the language model. On the recorder page, its controls found by
// role and name through the accessibility tree and clicked through XTest, 转文字 stores
// the three raw segments, 生成纪要 stores the model's minutes, 导出 writes through the real save dialog, 复制
// is read back with xclip, and 发送到快捷 AI brings the transcript to quick AI, whose next question carries
// it to the model; 取消 while a speech provider holds its reply leaves the job cancelled and no segment file;
// a speech service that cannot be reached fails the job with the way to the voice settings; while the
// minutes are recognised one by one, the row's count rises with each stored one.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recordings_desk.h"
#include "support/desktop_program.h"
#include "support/fake_ai_provider.h"
#include "support/fake_speech_provider.h"
#include "support/pocketsphinx_server.h"
#include "support/speech_audio.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::file_text;
using test_support::query_text;
using test_support::run_sql;
using test_support::x::ChildProcess;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::XSession;

constexpr auto kBound = 60s;
constexpr auto kRecognitionBound = 240s;

// Lets the speech requests through one at a time, when the test says: between two of them the page is seen
// as the run leaves it. Open for good once the test ends, so that no request waits on a server going away.
class RequestGate {
 public:
  void let_through(std::size_t requests) {
    std::lock_guard lock(mutex_);
    allowed_ = requests;
    changed_.notify_all();
  }
  void open() { let_through(SIZE_MAX); }
  // Request `index` (from 0) waits here until it may pass.
  void pass(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kRecognitionBound, [&] { return index < allowed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t allowed_ = 0;
};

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
      database, std::string(test_support::kMeetingRecordingsSchema) +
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

  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, "program.log");
  ASSERT_TRUE(program.started()) << program.output();
  ASSERT_TRUE(program.open_page("会议录音")) << program.output();
  auto& driver = program.driver();
  const auto button = [](const std::string& name) { return ControlQuery("push button", name, "launcher"); };
  const auto version = [](const std::string& name) { return ControlQuery("radio button", name, "launcher"); };

  // 转文字 while the speech provider holds its reply: 取消 stops the job, its segment file goes.
  const std::string job =
      "SELECT phase||'|'||total_segments||'|'||coalesce(error_code,'') FROM "
      "meeting_transcription_jobs WHERE record_id='m-1a2b-5'";
  ASSERT_TRUE(program.click_until_taken(button("转文字"))) << program.output();
  ASSERT_TRUE(poll_until([&] { return !holding->requests().empty(); }, kBound)) << program.output();
  EXPECT_TRUE(fs::exists(temp / "m-1a2b-5-0.wav"));
  ASSERT_TRUE(driver.wait_for(ControlQuery("progress bar", "转写进度", "launcher"))) << program.output();
  ASSERT_TRUE(program.click_until_taken(button("取消"))) << program.output();
  ASSERT_TRUE(poll_until(
      [&] {
        return query_text(database, job) ==
               std::optional<std::string>("cancelled|3|meeting_transcription_cancelled");
      },
      kBound))
      << query_text(database, job).value_or("no job") << "\n"
      << program.output();
  EXPECT_FALSE(fs::exists(temp / "m-1a2b-5-0.wav"));
  holding->server().release();

  // 继续 with a speech service that cannot be reached: the row says so, and its 打开语音设置 shows the
  // settings with the focus in the voice section, on its engine's first choice, not at the page's top.
  ASSERT_TRUE(run_sql(database, "UPDATE voice_provider_profiles SET endpoint='http://127.0.0.1:1/v1'"));
  ASSERT_TRUE(program.click_until_taken(button("继续"))) << program.output();
  ASSERT_TRUE(test_support::x::wait_for_words(driver, "launcher", "转写失败：连不上语音识别服务"))
      << query_text(database, job).value_or("no job") << "\n"
      << program.output();
  ASSERT_TRUE(driver.click(button("打开语音设置"))) << program.output();
  ASSERT_TRUE(driver.wait_until(ControlQuery("radio button", "账号服务", "launcher"), "focused",
                                [](const Control& c) { return c.has("focused"); }))
      << program.output();
  ASSERT_TRUE(program.open_page("会议录音")) << program.output();

  // 继续 with PocketSphinx: the three minutes go to it one after another, each let through by the test, and
  // the row counts each stored one; the silent one is stored empty.
  auto gate = std::make_shared<RequestGate>();
  auto relay = test_support::FakeSpeechProvider::start();
  ASSERT_TRUE(relay);
  struct OpenAtEnd {
    RequestGate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{*gate};
  auto relayed = std::make_shared<std::atomic<std::size_t>>(0);
  relay->server().on(
      "POST", test_support::kTranscriptionsPath,
      [gate, relayed, sphinx = recogniser.get()](const test_support::RecordedRequest& request) {
        gate->pass((*relayed)++);
        for (const auto& part : request.parts)
          if (part.name == "file")
            if (auto audio = test_support::parse_wav(part.content))
              return test_support::transcript_reply(sphinx->recognise(audio->samples));
        return test_support::plain_reply(400, "no 16 kHz WAV file part");
      });
  ASSERT_TRUE(run_sql(
      database, "UPDATE voice_provider_profiles SET endpoint='" + relay->transcription_endpoint() + "'"));
  ASSERT_TRUE(program.click_until_taken(button("继续"))) << program.output();
  ASSERT_TRUE(test_support::x::wait_for_words(driver, "launcher", "正在识别 0/3")) << program.output();
  for (std::size_t stored = 1; stored < 3; ++stored) {
    gate->let_through(stored);
    ASSERT_TRUE(test_support::x::wait_for_words(
        driver, "launcher", "正在识别 " + std::to_string(stored) + "/3", kRecognitionBound))
        << query_text(database, job).value_or("no job") << "\n"
        << program.output();
  }
  gate->open();
  ASSERT_TRUE(
      poll_until([&] { return query_text(database, job) == std::optional<std::string>("completed|3|"); },
                 kRecognitionBound))
      << query_text(database, job).value_or("no job") << "\n"
      << program.output();
  const auto segment = [&](int index) {
    return query_text(database,
                      "SELECT text FROM meeting_transcription_segments WHERE record_id='m-1a2b-5' "
                      "AND stage='raw' AND segment_index=" +
                          std::to_string(index));
  };
  EXPECT_EQ(segment(0), "open the window");
  EXPECT_EQ(segment(1), "");
  EXPECT_EQ(segment(2), "send the report today");
  EXPECT_EQ(relay->requests().size(), 3u);
  EXPECT_TRUE(fs::is_empty(temp));

  // 查看文字 opens the texts, 原文 first.
  ASSERT_TRUE(program.click_until(button("查看文字"), button("收起文字"))) << program.output();
  ASSERT_TRUE(driver.wait_until(version("原文"), "checked", [](const Control& c) {
    return c.has("checked");
  })) << program.output();

  // 复制: another program reads the raw text back from the clipboard.
  ASSERT_TRUE(driver.click(button("复制"))) << program.output();
  const fs::path pasted = session->root() / "pasted.txt";
  const auto read_clipboard = [&] {
    auto clip = ChildProcess::start(
        {"/bin/sh", "-c",
         std::string(TAVOLET_XCLIP_TOOL) + " -selection clipboard -o > '" + pasted.string() + "'"},
        session->environment(), session->root() / "xclip.log", &error);
    if (!clip || clip->wait_for_exit(kBound) != 0) return std::string();
    return file_text(pasted);
  };
  ASSERT_TRUE(
      poll_until([&] { return read_clipboard() == "open the window\n\nsend the report today"; }, kBound))
      << read_clipboard() << "\n"
      << program.output();

  // 纪要 has no words yet: 生成纪要 stands alone, with nothing to copy or export; then the model's minutes
  // are stored.
  ASSERT_TRUE(program.click_until(version("纪要"), button("生成纪要"))) << program.output();
  EXPECT_FALSE(driver.find(button("复制"))) << program.output();
  EXPECT_FALSE(driver.find(button("导出 md"))) << program.output();
  ASSERT_TRUE(driver.wait_until(button("生成纪要"), "enabled", [](const Control& c) {
    return c.has("enabled");
  })) << program.output();
  ASSERT_TRUE(driver.click(button("生成纪要"))) << program.output();
  const std::string minutes = "SELECT phase||'|'||text FROM meeting_minutes WHERE record_id='m-1a2b-5'";
  ASSERT_TRUE(poll_until(
      [&] { return query_text(database, minutes) == "completed|## 纪要\n- 开窗，发送报告"; }, kBound))
      << query_text(database, minutes).value_or("no minutes") << "\n"
      << program.output();
  // Drawn from their Markdown: its heading a heading, not "## 纪要" as typed.
  ASSERT_TRUE(driver.wait_for(ControlQuery("heading", "纪要", "launcher"))) << program.output();

  // 导出 md through the desktop's save dialog: the minutes under their heading.
  const fs::path target = session->root() / "minutes.md";
  ASSERT_TRUE(driver.click(button("导出 md"))) << program.output();
  // The dialog opens with the focus in its file name field (GTK's field, which has no name of its own:
  // its label stands beside it). Only the dialog's window (by the role GTK gives it) is read: the whole
  // program's tree is thousands of reads, too slow for a look on a busy machine.
  const std::string dialog = "GtkFileChooserDialog";
  const ControlQuery file_name("text", "", dialog);
  ASSERT_TRUE(driver.wait_until(file_name, "focused", [](const Control& c) { return c.has("focused"); }))
      << program.output();
  program.input().chord({XK_Control_L, XK_a});
  program.input().type(target.string());
  ASSERT_TRUE(driver.wait_until(file_name, "holding the path", [&](const Control& c) {
    return c.has("focused") && c.text == target.string();
  })) << program.output();
  ASSERT_TRUE(driver.click({"push button", "保存(S)", dialog})) << program.output();
  ASSERT_TRUE(poll_until([&] { return !file_text(target).empty(); }, kBound)) << program.output();
  EXPECT_EQ(file_text(target), "# 周会 - 整理稿\n\n## 纪要\n- 开窗，发送报告\n");

  // 原文 to quick AI: the workbench shows quick AI with the transcript attached, and the next question
  // carries it to the model.
  ASSERT_TRUE(program.click_until(version("原文"), [&] {
    auto raw = driver.find(version("原文"));
    return raw && raw->has("checked");
  })) << program.output();
  ASSERT_TRUE(driver.click(button("发送到快捷 AI"))) << program.output();
  ASSERT_TRUE(driver.wait_for(button("移除").described("移除附件"))) << program.output();
  const ControlQuery question("entry", "问题", "launcher");
  ASSERT_TRUE(driver.wait_until(question, "focused", [](const Control& c) { return c.has("focused"); }))
      << program.output();
  const auto asked_before = provider->requests().size();
  program.input().type("summary please");
  program.input().chord({XK_Return});
  ASSERT_TRUE(poll_until([&] { return provider->requests().size() > asked_before; }, kBound))
      << program.output();
  const auto body = provider->requests().back().body;
  EXPECT_NE(body.find("open the window"), std::string::npos) << body;
  EXPECT_NE(body.find("summary please"), std::string::npos) << body;
  EXPECT_EQ(program.web_process_ends(), std::vector<std::string>{}) << program.output();
}

}  // namespace
}  // namespace tavolet
