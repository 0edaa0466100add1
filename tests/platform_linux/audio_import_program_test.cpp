// Audio files dropped on the pet in the real program under a window manager: a GTK drag source of our own
// offers each fixture's URI and XTest carries it onto the pet's figure. espeak-ng speaks a sentence of the
// recogniser's grammar into a WAV file, lame and ffmpeg make an MP3, an M4A and a raw AAC stream named .m4a
// of it. The audio-choice page opens for each; its 保存录音, found by role and name on the accessibility
// bus, stores a saved row of the file's kind whose file is the source byte for byte, and the recorder page
// lists it; 转文字 with the self-hosted PocketSphinx server as the provider completes a job with the
// sentence. Two files dropped at once and a text file stage nothing and the pet says why, and a file the
// import refuses leaves the recordings as they were while the page says why.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recordings_desk.h"
#include "support/desktop_program.h"
#include "support/loopback_listener.h"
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
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::Point;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;
constexpr auto kRecognitionBound = 240s;
// The folder that keeps the test's screenshots for a person to look at, when the variable names one.
constexpr const char* kScreenshots = "TAVOLET_AUDIO_IMPORT_SCREENSHOTS";

// Writes the whole screen as `name` into the folder that kScreenshots names, when it names one.
void keep_screenshot(const XSession& session, const std::string& name) {
  if (const char* folder = std::getenv(kScreenshots))
    if (auto shot = session.capture(0, 0, 1920, 1080)) shot->write_ppm(fs::path(folder) / name);
}
constexpr const char* kDropHanded = "target:pet;action:file_drop;count:";
constexpr const char* kPetReloaded = "target:pet_renderer;action:recover;status:requested";
constexpr const char* kImportRefused =
    "target:meeting_audio_drop;action:import;status:error;code:meeting_import_invalid_audio";

std::string voice_seed(const std::string& endpoint) {
  return "CREATE TABLE IF NOT EXISTS voice_settings (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = "
         "1), engine_mode TEXT NOT NULL, output_mode TEXT NOT NULL, polishing_mode TEXT NOT NULL, "
         "context_enabled INTEGER NOT NULL, selected_text_editing_enabled INTEGER NOT NULL, "
         "keep_success_audio INTEGER NOT NULL, retention_days INTEGER NOT NULL, "
         "retention_max_bytes INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
         "CREATE TABLE IF NOT EXISTS voice_provider_profiles (profile_id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "provider_id TEXT NOT NULL, endpoint TEXT NOT NULL, model TEXT NOT NULL, credential_configured "
         "INTEGER NOT NULL, encrypted_credential BLOB, updated_at INTEGER NOT NULL);"
         "INSERT OR REPLACE INTO voice_settings VALUES (1, 'self_hosted', 'direct', 'faithful', 0, 0, 0, 7, "
         "536870912, 1);"
         "INSERT INTO voice_provider_profiles (provider_id, endpoint, model, credential_configured, "
         "encrypted_credential, updated_at) VALUES ('self_hosted', '" +
         endpoint + "', 'pocketsphinx', 0, NULL, 1);";
}

// Every file below the folder with its size: what a refused import must leave as it was.
std::map<std::string, std::uintmax_t> listing(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    files[fs::relative(it->path(), folder).string()] = it->is_regular_file() ? it->file_size() : 0;
  return files;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

bool run_tool(const std::string& command, XSession& session, const char* log) {
  std::string error;
  auto tool =
      ChildProcess::start({"/bin/sh", "-c", command}, session.environment(), session.root() / log, &error);
  return tool && tool->wait_for_exit(kBound) == std::optional<int>(0);
}

std::string file_uri(const fs::path& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

// The pet, the drag source beside it and the program's workbench, driven as a person does.
class AudioImportDesk {
 public:
  XSession& session;
  DesktopProgram& program;
  ChildProcess& probe;
  fs::path list;

  // Carries the files from the drag source onto the middle of the pet's figure, as a hand does, and waits
  // until the drag is over and the pet has been handed them. A pet whose page the program reloaded meanwhile
  // (found unresponsive on a busy machine) has lost what it was handed, and a person drops again.
  ::testing::AssertionResult drop(const std::vector<fs::path>& files) {
    const auto reloads = count_of(program.output(), kPetReloaded);
    auto dropped = drop_once(files);
    if (!dropped || count_of(program.output(), kPetReloaded) == reloads) return dropped;
    if (auto back = program.driver().wait_for(ControlQuery::containing("image", "", "pet"), nullptr, kStartBound);
        !back)
      return back << " (the pet's page did not come back after its reload)";
    return drop_once(files);
  }

  ::testing::AssertionResult drop_once(const std::vector<fs::path>& files) {
    {
      std::ofstream out(list, std::ios::trunc);
      for (const auto& file : files) out << file_uri(file) << "\n";
    }
    auto source = session.window_by_role("file-drag-probe");
    auto pet = session.window_by_role("pet");
    if (!source || !pet) return ::testing::AssertionFailure() << "no drag source or no pet";
    auto& input = program.input();
    const auto shape = input.input_shape(pet->id);
    if (shape.empty()) return ::testing::AssertionFailure() << "the pet has no figure to drop on";
    const Point origin = input.origin(pet->id);
    const Point to{origin.x + shape[0].x + shape[0].width / 2, origin.y + shape[0].y + shape[0].height / 2};
    const Point from{source->x + source->width / 2, source->y + source->height / 2};
    const auto ended = count_of(probe.output(), "ended");
    const std::string handed_line = kDropHanded + std::to_string(files.size());
    const auto handed = count_of(program.output(), handed_line);
    if (!input.drag(from, to, kBound)) return ::testing::AssertionFailure() << "the drag did not begin";
    const bool over = poll_until([&] { return count_of(probe.output(), "ended") > ended; }, kBound);
    // Off the pet again, so that its hover menu stays shut.
    input.move(from);
    if (!over) return ::testing::AssertionFailure() << "the drag did not end: " << probe.output();
    if (!poll_until([&] { return count_of(program.output(), handed_line) > handed; }, kBound))
      return ::testing::AssertionFailure() << "the pet was not handed " << files.size() << " file(s)";
    return ::testing::AssertionSuccess();
  }

  // What the pet says, read from its window.
  ::testing::AssertionResult pet_says(const std::string& words) {
    return program.driver().wait_for_text(ControlQuery::containing("status bar", "", "pet"), words);
  }

  // The audio-choice page shows the staged file with its choice enabled, and the choice is taken.
  ::testing::AssertionResult choose(const std::string& choice) {
    const ControlQuery button("push button", choice, "launcher");
    return program.click_until_taken(button, kBound);
  }
};

TEST(AudioImportOnTheDesktop, FilesDroppedOnThePetBecomeRecordingsOfTheirKind) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  const fs::path models = TAVOLET_POCKETSPHINX_MODELDIR;
  test_support::PocketSphinxModel model{models / "en-us" / "en-us", models / "en-us" / "cmudict-en-us.dict",
                                        TAVOLET_SPEECH_GRAMMAR};
  for (const char* tool : {TAVOLET_ESPEAK, TAVOLET_LAME, TAVOLET_FFMPEG})
    if (std::string(tool).empty() || !fs::exists(model.acoustic_model / "mdef")) {
      if (test_support::x::running_in_ci()) FAIL() << "a speech or audio tool is missing";
      GTEST_SKIP() << "a speech or audio tool is missing";
    }
  auto recogniser = test_support::PocketSphinxServer::start(model);
  ASSERT_TRUE(recogniser);

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  environment["TAVOLET_WEB_CONSOLE"] = "1";
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  const fs::path recordings = data / "meeting-recordings";
  const fs::path database = data / "launcher.sqlite3";
  ASSERT_TRUE(run_sql(database, voice_seed(recogniser->endpoint())));

  // The fixtures: a spoken sentence with a little silence around it, and the MP3 and M4A made of it.
  const fs::path audio = session->root() / "audio";
  fs::create_directories(audio);
  auto spoken = test_support::speak(TAVOLET_ESPEAK, "open the window", session->root());
  ASSERT_TRUE(spoken);
  test_support::PcmAudio padded;
  padded.samples.assign(8000, 0);
  padded.samples.insert(padded.samples.end(), spoken->samples.begin(), spoken->samples.end());
  padded.samples.insert(padded.samples.end(), 8000, 0);
  const fs::path wav = audio / "周会录音.wav";
  const fs::path mp3 = audio / "站会 录音.MP3";
  const fs::path m4a = audio / "评审.m4a";
  std::ofstream(wav, std::ios::binary) << test_support::wav_bytes(padded);
  ASSERT_TRUE(run_tool(std::string(TAVOLET_LAME) + " --quiet '" + wav.string() + "' '" + mp3.string() + "'",
                       *session, "lame.log"));
  ASSERT_TRUE(run_tool(std::string(TAVOLET_FFMPEG) + " -nostdin -loglevel error -i '" + wav.string() +
                           "' -c:a aac -b:a 64k '" + m4a.string() + "'",
                       *session, "ffmpeg.log"));
  // A raw AAC stream (ADTS) under the extension m4a: kept as what it is, kind aac.
  const fs::path adts = audio / "访谈.m4a";
  ASSERT_TRUE(run_tool(std::string(TAVOLET_FFMPEG) + " -nostdin -loglevel error -i '" + wav.string() +
                           "' -c:a aac -b:a 64k -f adts '" + adts.string() + "'",
                       *session, "ffmpeg-adts.log"));
  // Eleven bytes that name themselves WAV: staged, then refused by the import.
  const fs::path broken = audio / "坏的.wav";
  std::ofstream(broken, std::ios::binary) << "RIFF\x04\x00\x00\x00WAV";
  // Two "mp3" files that are an ID3 tag and then a playlist: one names an address, one another MP3 by a file
  // address. Both are refused with nothing fetched or read.
  test_support::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const auto crafted = [&](const char* name, const std::string& entry) {
    const fs::path path = audio / name;
    std::ofstream(path, std::ios::binary) << std::string("ID3\x04\0\0\0\0\0\0", 10)
                                          << "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" << entry
                                          << "\n#EXT-X-ENDLIST\n";
    return path;
  };
  const fs::path remote = crafted("远程.mp3", "http://127.0.0.1:" + std::to_string(listener.port()) + "/x.mp3");
  const fs::path local = crafted("本地.mp3", "file://" + mp3.string());

  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, "program.log");
  ASSERT_TRUE(program.started()) << program.output();
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", program.process(), kStartBound)) << program.output();
  auto& input = program.input();
  // The pet is drawn, shaped to its figure and standing still (its entrance over) before anything is
  // dropped on it: two looks half a second apart find it at the same place with the same shape.
  {
    std::optional<std::pair<Point, std::vector<test_support::x::Rect>>> last;
    ASSERT_TRUE(poll_until(
        [&] {
          auto pet = session->window_by_role("pet");
          if (!pet || !pet->viewable) return false;
          auto now = std::make_pair(input.origin(pet->id), input.input_shape(pet->id));
          const bool still = !now.second.empty() && last == now;
          last = std::move(now);
          return still;
        },
        kStartBound, 500ms))
        << program.output();
  }

  const fs::path list = session->root() / "drag-list.txt";
  std::ofstream(list).flush();
  auto probe = ChildProcess::start({TAVOLET_FILE_DRAG_PROBE, list.string(), "40", "40"},
                                   session->environment(), session->root() / "probe.log", &error);
  ASSERT_TRUE(probe) << error;
  ASSERT_TRUE(poll_until([&] { return probe->output().find("ready") != std::string::npos; }, kBound))
      << probe->output();
  // The drag source mapped and standing still, the window manager done placing it.
  {
    std::optional<std::pair<int, int>> last;
    ASSERT_TRUE(poll_until(
        [&] {
          auto source = session->window_by_role("file-drag-probe");
          if (!source || !source->viewable) return false;
          const auto now = std::make_pair(source->x, source->y);
          const bool still = last == now;
          last = now;
          return still;
        },
        kBound, 500ms));
  }
  AudioImportDesk desk{*session, program, *probe, list};
  auto& driver = program.driver();
  // The pet's page shows its figure on the accessibility bus before the first drop: the page that takes the
  // drop has started, and the workbench the drop opens is read through the same bus.
  ASSERT_TRUE(driver.wait_for(ControlQuery::containing("image", "", "pet"), nullptr, kStartBound))
      << program.output();

  const auto rows = [&] {
    return query_text(database, "SELECT count(*) FROM meeting_recordings").value_or("none");
  };
  // 保存录音 on the audio-choice page: a saved row of the file's kind, its file the source byte for byte,
  // listed on the recorder page under its title.
  const auto save = [&](const fs::path& source, const std::string& kind, const std::string& title,
                        const char* shot) -> std::string {
    EXPECT_TRUE(program.close_workbench()) << program.output();
    EXPECT_TRUE(desk.drop({source})) << program.output();
    EXPECT_TRUE(driver.wait_for({"push button", "保存录音", "launcher"})) << program.output();
    keep_screenshot(*session, shot);
    EXPECT_TRUE(desk.choose("保存录音")) << program.output();
    const std::string row =
        "SELECT id FROM meeting_recordings WHERE status='saved' AND file_ext='" + kind + "'";
    EXPECT_TRUE(poll_until([&] { return query_text(database, row).has_value(); }, kBound))
        << program.output();
    const auto id = query_text(database, row).value_or("");
    EXPECT_EQ(file_text(recordings / (id + "." + kind)), file_text(source)) << id;
    EXPECT_TRUE(desk.pet_says("录音已导入")) << program.output();
    EXPECT_TRUE(driver.wait_for(ControlQuery::containing("push button", title, "launcher"))) << program.output();
    return id;
  };

  const auto mp3_id = save(mp3, "mp3", "站会 录音", "1-mp3-choice.ppm");
  EXPECT_EQ(query_text(database, "SELECT title FROM meeting_recordings WHERE id='" + mp3_id + "'"),
            std::optional<std::string>("站会 录音"));
  const auto m4a_id = save(m4a, "m4a", "评审", "2-m4a-choice.ppm");
  EXPECT_NE(m4a_id, mp3_id);
  const auto aac_id = save(adts, "aac", "访谈", "2b-adts-choice.ppm");
  EXPECT_NE(aac_id, m4a_id);
  keep_screenshot(*session, "3-recorder.ppm");

  // Two files at once reach the pet, which stages neither and says why: the workbench stays hidden.
  ASSERT_TRUE(program.close_workbench()) << program.output();
  const auto before = listing(recordings);
  ASSERT_TRUE(desk.drop({wav, mp3})) << program.output();
  EXPECT_TRUE(desk.pet_says("一次只能导入一个录音文件")) << program.output();
  keep_screenshot(*session, "4-two-files.ppm");
  EXPECT_FALSE(program.workbench().has_value());
  EXPECT_EQ(rows(), "3");
  // A file of another kind reaches the pet too, and is neither staged nor loaded by the pet's view.
  const fs::path notes = audio / "notes.txt";
  std::ofstream(notes) << "not audio\n";
  ASSERT_TRUE(desk.drop({notes})) << program.output();
  EXPECT_TRUE(desk.pet_says("支持 WAV、MP3、M4A 音频")) << program.output();
  EXPECT_FALSE(program.workbench().has_value());
  EXPECT_EQ(program.output().find("action:webview_navigation"), std::string::npos) << program.output();

  // Files the import refuses: staged, chosen, refused with the page's sentence for it; the recordings stay
  // as they were.
  for (const auto& refused : {broken, remote, local}) {
    SCOPED_TRACE(refused.filename().string());
    ASSERT_TRUE(program.close_workbench()) << program.output();
    const auto refusals = count_of(program.output(), kImportRefused);
    ASSERT_TRUE(desk.drop({refused})) << program.output();
    ASSERT_TRUE(desk.choose("保存录音")) << program.output();
    ASSERT_TRUE(poll_until([&] { return count_of(program.output(), kImportRefused) > refusals; }, kBound))
        << program.output();
    EXPECT_TRUE(driver.wait_for_text(ControlQuery::containing("notification", "", "launcher"), "音频内容无法解析"))
        << program.output();
    keep_screenshot(*session, "5-refused-" + refused.stem().string() + ".ppm");
    EXPECT_EQ(listing(recordings), before);
    EXPECT_EQ(rows(), "3");
  }
  EXPECT_FALSE(listener.reached()) << "the playlist's address was requested";

  // 转文字: the WAV is kept byte for byte and its transcription finds the sentence.
  ASSERT_TRUE(program.close_workbench()) << program.output();
  ASSERT_TRUE(desk.drop({wav})) << program.output();
  ASSERT_TRUE(driver.wait_for({"push button", "转文字", "launcher"})) << program.output();
  keep_screenshot(*session, "6-wav-choice.ppm");
  ASSERT_TRUE(desk.choose("转文字")) << program.output();
  const std::string row = "SELECT id FROM meeting_recordings WHERE status='saved' AND file_ext='wav'";
  ASSERT_TRUE(poll_until([&] { return query_text(database, row).has_value(); }, kBound)) << program.output();
  const auto wav_id = query_text(database, row).value_or("");
  EXPECT_EQ(file_text(recordings / (wav_id + ".wav")), file_text(wav));
  const std::string job = "SELECT phase FROM meeting_transcription_jobs WHERE record_id='" + wav_id + "'";
  ASSERT_TRUE(poll_until([&] { return query_text(database, job) == std::optional<std::string>("completed"); },
                         kRecognitionBound))
      << query_text(database, job).value_or("no job") << "\n"
      << program.output();
  EXPECT_EQ(
      query_text(database,
                 "SELECT group_concat(text, ' ') FROM meeting_transcription_segments WHERE record_id='" +
                     wav_id + "' AND stage='raw'"),
      std::optional<std::string>("open the window"));
  keep_screenshot(*session, "7-transcribed.ppm");

  probe->signal(SIGTERM);
}

}  // namespace
}  // namespace tavolet
