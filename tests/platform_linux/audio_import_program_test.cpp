// Audio files dropped on the pet in the real program under a window manager: a GTK drag source of our own
// offers each fixture's URI and XTest carries it onto the pet's figure. espeak-ng speaks a sentence of the
// recogniser's grammar into a WAV file, lame and ffmpeg make an MP3, an M4A and a raw AAC stream named .m4a
// of it. The audio-choice page opens for each; 保存录音 by XTest stores a saved row of the file's kind whose
// file is the source byte for byte; 转文字 with the self-hosted PocketSphinx server as the provider completes
// a job with the sentence. Two files dropped at once and a text file stage nothing, and a file the import
// refuses leaves the recordings as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "support/pocketsphinx_server.h"
#include "support/speech_audio.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::Point;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;
constexpr auto kRecognitionBound = 240s;
// The audio-choice page's two buttons, from the workbench window's top-left corner: 保存录音, then 转文字.
constexpr int kChoiceY = 207;
constexpr int kSaveX = 67;
constexpr int kTranscribeX = 146;
// The workbench's close button, from its top-right corner.
constexpr int kCloseFromRight = 24;
constexpr int kCloseY = 22;
constexpr const char* kDropHanded = "target:pet;action:file_drop;count:";
constexpr const char* kImportRefused =
    "target:meeting_audio_drop;action:import;status:error;code:meeting_import_invalid_audio";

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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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

void keep_screenshot(XSession& session, const char* name) {
  if (const char* folder = std::getenv("TAVOLET_AUDIO_IMPORT_SCREENSHOTS"))
    if (auto shot = session.capture(0, 0, 1920, 1080)) shot->write_ppm((fs::path(folder) / name).string());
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

class AudioImportDesk {
 public:
  XSession& session;
  ChildProcess& program;
  XInput& input;
  ChildProcess& probe;
  fs::path list;

  // Carries the files from the drag source onto the middle of the pet's figure, as a hand does, and waits
  // until the source says the drag is over.
  bool drop(const std::vector<fs::path>& files) {
    {
      std::ofstream out(list, std::ios::trunc);
      for (const auto& file : files) out << file_uri(file) << "\n";
    }
    auto source = session.window_by_role("file-drag-probe");
    auto pet = session.window_by_role("pet");
    if (!source || !pet) return false;
    const auto shape = input.input_shape(pet->id);
    if (shape.empty()) return false;
    const Point origin = input.origin(pet->id);
    const Point to{origin.x + shape[0].x + shape[0].width / 2, origin.y + shape[0].y + shape[0].height / 2};
    const Point from{source->x + source->width / 2, source->y + source->height / 2};
    const auto ended = count_of(probe.output(), "ended");
    input.move(from);
    std::this_thread::sleep_for(200ms);
    input.button(1, true);
    constexpr int kSteps = 40;
    for (int step = 1; step <= kSteps; ++step) {
      input.move({from.x + (to.x - from.x) * step / kSteps, from.y + (to.y - from.y) * step / kSteps});
      std::this_thread::sleep_for(15ms);
    }
    // The target answers each position: stir a little on it before letting go.
    for (int stir = 0; stir < 10; ++stir) {
      input.move({to.x + stir % 2, to.y});
      std::this_thread::sleep_for(50ms);
    }
    input.button(1, false);
    const bool over = poll_until([&] { return count_of(probe.output(), "ended") > ended; }, kBound);
    // Off the pet again, so that its hover menu stays shut.
    input.move(from);
    return over;
  }

  std::optional<XWindowInfo> workbench() const {
    auto wb = session.window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  }

  // The workbench shown and standing still, its page drawn.
  std::optional<XWindowInfo> settled_workbench() {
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
    std::this_thread::sleep_for(1500ms);
    return settled;
  }

  void click_in_workbench(const XWindowInfo& wb, int x, int y) {
    input.click({wb.x + x, wb.y + y});
    std::this_thread::sleep_for(700ms);
  }

  // The workbench is hidden between drops, so that a staged drop shows itself by bringing it forward.
  bool close_workbench() {
    auto wb = workbench();
    if (!wb) return true;
    click_in_workbench(*wb, wb->width - kCloseFromRight, kCloseY);
    return poll_until([&] { return !workbench().has_value(); }, kBound);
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

  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound)) << program->output();
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  // The pet is drawn and shaped to its figure before anything is dropped on it.
  ASSERT_TRUE(poll_until(
      [&] {
        auto pet = session->window_by_role("pet");
        return pet && pet->viewable && !input.input_shape(pet->id).empty();
      },
      kStartBound))
      << program->output();
  std::this_thread::sleep_for(3s);

  const fs::path list = session->root() / "drag-list.txt";
  std::ofstream(list).flush();
  auto probe = ChildProcess::start({TAVOLET_FILE_DRAG_PROBE, list.string(), "40", "40"},
                                   session->environment(), session->root() / "probe.log", &error);
  ASSERT_TRUE(probe) << error;
  ASSERT_TRUE(poll_until([&] { return probe->output().find("ready") != std::string::npos; }, kBound))
      << probe->output();
  ASSERT_TRUE(poll_until([&] { return session->window_by_role("file-drag-probe").has_value(); }, kBound));
  std::this_thread::sleep_for(1s);
  AudioImportDesk desk{*session, *program, input, *probe, list};

  const auto rows = [&] {
    return query_text(database, "SELECT count(*) FROM meeting_recordings").value_or("none");
  };
  // 保存录音 on the audio-choice page: a saved row of the file's kind, its file the source byte for byte.
  const auto save = [&](const fs::path& source, const std::string& kind, const char* shot) -> std::string {
    EXPECT_TRUE(desk.close_workbench());
    EXPECT_TRUE(desk.drop({source})) << probe->output();
    auto wb = desk.settled_workbench();
    EXPECT_TRUE(wb) << program->output();
    if (!wb) return {};
    keep_screenshot(*session, shot);
    desk.click_in_workbench(*wb, kSaveX, kChoiceY);
    const std::string row =
        "SELECT id FROM meeting_recordings WHERE status='saved' AND file_ext='" + kind + "'";
    EXPECT_TRUE(poll_until([&] { return query_text(database, row).has_value(); }, kBound))
        << program->output();
    const auto id = query_text(database, row).value_or("");
    EXPECT_EQ(read_file(recordings / (id + "." + kind)), read_file(source)) << id;
    return id;
  };

  const auto mp3_id = save(mp3, "mp3", "1-mp3-choice.ppm");
  EXPECT_EQ(query_text(database, "SELECT title FROM meeting_recordings WHERE id='" + mp3_id + "'"),
            std::optional<std::string>("站会 录音"));
  const auto m4a_id = save(m4a, "m4a", "2-m4a-choice.ppm");
  EXPECT_NE(m4a_id, mp3_id);
  const auto aac_id = save(adts, "aac", "2b-adts-choice.ppm");
  EXPECT_NE(aac_id, m4a_id);
  std::this_thread::sleep_for(1s);
  keep_screenshot(*session, "3-recorder.ppm");

  // Two files at once reach the pet, which stages neither: the workbench stays hidden.
  ASSERT_TRUE(desk.close_workbench());
  const auto before = listing(recordings);
  const auto handed = count_of(program->output(), std::string(kDropHanded) + "2");
  ASSERT_TRUE(desk.drop({wav, mp3})) << probe->output();
  ASSERT_TRUE(poll_until([&] { return count_of(program->output(), std::string(kDropHanded) + "2") > handed; },
                         kBound))
      << program->output();
  std::this_thread::sleep_for(3s);
  keep_screenshot(*session, "4-two-files.ppm");
  EXPECT_FALSE(desk.workbench().has_value());
  EXPECT_EQ(rows(), "3");
  // A file of another kind reaches the pet too, and is neither staged nor loaded by the pet's view.
  const fs::path notes = audio / "notes.txt";
  std::ofstream(notes) << "not audio\n";
  const auto one = count_of(program->output(), std::string(kDropHanded) + "1");
  ASSERT_TRUE(desk.drop({notes})) << probe->output();
  ASSERT_TRUE(
      poll_until([&] { return count_of(program->output(), std::string(kDropHanded) + "1") > one; }, kBound))
      << program->output();
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(desk.workbench().has_value());
  EXPECT_EQ(program->output().find("action:webview_navigation"), std::string::npos) << program->output();

  // Files the import refuses: staged, chosen, refused; the recordings stay as they were.
  std::optional<XWindowInfo> wb;
  for (const auto& refused : {broken, remote, local}) {
    SCOPED_TRACE(refused.filename().string());
    ASSERT_TRUE(desk.close_workbench());
    const auto refusals = count_of(program->output(), kImportRefused);
    ASSERT_TRUE(desk.drop({refused})) << probe->output();
    wb = desk.settled_workbench();
    ASSERT_TRUE(wb) << program->output();
    desk.click_in_workbench(*wb, kSaveX, kChoiceY);
    ASSERT_TRUE(poll_until([&] { return count_of(program->output(), kImportRefused) > refusals; }, kBound))
        << program->output();
    std::this_thread::sleep_for(1s);
    keep_screenshot(*session, ("5-refused-" + refused.stem().string() + ".ppm").c_str());
    EXPECT_EQ(listing(recordings), before);
    EXPECT_EQ(rows(), "3");
  }
  EXPECT_FALSE(listener.reached()) << "the playlist's address was requested";

  // 转文字: the WAV is kept byte for byte and its transcription finds the sentence.
  ASSERT_TRUE(desk.close_workbench());
  ASSERT_TRUE(desk.drop({wav})) << probe->output();
  wb = desk.settled_workbench();
  ASSERT_TRUE(wb) << program->output();
  keep_screenshot(*session, "6-wav-choice.ppm");
  desk.click_in_workbench(*wb, kTranscribeX, kChoiceY);
  const std::string row = "SELECT id FROM meeting_recordings WHERE status='saved' AND file_ext='wav'";
  ASSERT_TRUE(poll_until([&] { return query_text(database, row).has_value(); }, kBound)) << program->output();
  const auto wav_id = query_text(database, row).value_or("");
  EXPECT_EQ(read_file(recordings / (wav_id + ".wav")), read_file(wav));
  const std::string job = "SELECT phase FROM meeting_transcription_jobs WHERE record_id='" + wav_id + "'";
  ASSERT_TRUE(poll_until([&] { return query_text(database, job) == std::optional<std::string>("completed"); },
                         kRecognitionBound))
      << query_text(database, job).value_or("no job") << "\n"
      << program->output();
  EXPECT_EQ(
      query_text(database,
                 "SELECT group_concat(text, ' ') FROM meeting_transcription_segments WHERE record_id='" +
                     wav_id + "' AND stage='raw'"),
      std::optional<std::string>("open the window"));
  std::this_thread::sleep_for(2s);
  keep_screenshot(*session, "7-transcribed.ppm");

  probe->signal(SIGTERM);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

}  // namespace
}  // namespace tavolet
