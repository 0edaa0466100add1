// Audio files dropped on the pet and imported as recordings, on the in-memory desktop with the real
// recordings store: files of every kind made at test time (espeak-ng speaks, ffmpeg and lame encode), the
// drop's commands as the dispatcher calls them, and the events the pet and the workbench receive.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "meeting/audio_decoder.h"
#include "meeting/audio_drop.h"
#include "meeting/audio_import.h"
#include "meeting/transcription_runtime.h"
#include "meeting/transcription_store.h"
#include "meeting_fixture.h"
#include "shell/recording_event_sink.h"
#include "support/fake_speech_provider.h"
#include "support/loopback_listener.h"
#include "surfaces/primary_surface/popup.h"
#include "surfaces/primary_surface/workbench.h"
#include "voice/provider_profiles.h"
#include "voice/voice_store.h"

namespace tavolet::meeting::testing {
namespace {

bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The files every test draws from, made once per run: a spoken sentence as WAV, MP3 (lame), M4A with
// AAC-LC, with ALAC and with the AAC Main profile, and a raw ADTS stream.
struct AudioFiles {
  test_support::TempDir folder;
  bool made = false;
  std::string missing;

  AudioFiles() {
    const fs::path espeak = TAVOLET_MEETING_ESPEAK, ffmpeg = TAVOLET_MEETING_FFMPEG,
                   lame = TAVOLET_MEETING_LAME;
    for (const auto& tool : {espeak, ffmpeg, lame})
      if (tool.empty() || !fs::exists(tool)) missing += tool.string() + " ";
    if (!missing.empty()) return;
    const auto at = [this](const char* name) { return "'" + (folder.path() / name).string() + "'"; };
    const std::string ff = ffmpeg.string() + " -nostdin -loglevel error -y -i " + at("speech.wav");
    made = run(espeak.string() + " -w " + at("speech.wav") + " 'the audio file becomes a recording'") &&
           run(lame.string() + " --quiet " + at("speech.wav") + " " + at("speech.mp3")) &&
           run(ff + " -c:a aac " + at("lc.m4a")) && run(ff + " -c:a alac " + at("alac.m4a")) &&
           run(ff + " -c:a aac -profile:a aac_main " + at("main.m4a")) &&
           run(ff + " -c:a aac -f adts " + at("adts.aac"));
  }
  fs::path operator[](const char* name) const { return folder.path() / name; }

  static const AudioFiles& get() {
    static AudioFiles files;
    return files;
  }
};

// A WAV file of 16-bit mono silence at `rate` lasting `seconds`.
void write_silence(const fs::path& path, std::uint32_t rate, std::uint64_t seconds) {
  write_wav(path, 1, rate, rate * seconds, static_cast<std::size_t>(rate * seconds * 2));
}

struct ImportDesk : MeetingDesk {
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::shared_ptr<PendingAudioDropState> drops = std::make_shared<PendingAudioDropState>();
  std::shared_ptr<surfaces::WorkbenchState> workbench = std::make_shared<surfaces::WorkbenchState>();
  test_support::TempDir outside;  // where the dropped files come from

  explicit ImportDesk(bool with_workbench = true) {
    EXPECT_TRUE(start());
    auto s = services();
    s.events = events;
    app = std::make_unique<shell::AppContext>(std::move(s));
    EXPECT_TRUE(register_meeting_commands(app->commands()));
    app->manage(state);
    app->manage(drops);
    if (!with_workbench) return;
    EXPECT_TRUE(desk.windows->create_window({.label = "pet", .logical_width = 200, .logical_height = 200}));
    EXPECT_TRUE(
        desk.windows->create_window({.label = "launcher", .logical_width = 800, .logical_height = 600}));
    app->manage(workbench);
    app->emplace<surfaces::WorkbenchForegroundState>();
    app->emplace<surfaces::WorkbenchForegroundHook>();
  }

  // A copy of a made file under another name, outside the recordings.
  fs::path source(const char* made, const std::string& name) {
    const auto& files = AudioFiles::get();
    const auto to = outside.path() / name;
    fs::copy_file(files[made], to, fs::copy_options::overwrite_existing);
    return to;
  }
  fs::path bytes_file(const std::string& name, const std::string& bytes) {
    const auto to = outside.path() / name;
    write_text(to, bytes);
    return to;
  }

  shell::Answer stage(const fs::path& path) {
    return invoke("stage_audio_drop", {{"sourcePath", path.string()}}, "pet");
  }
  shell::Answer choose(std::uint64_t id, const std::string& action) {
    return invoke("choose_audio_drop", {{"id", id}, {"action", action}});
  }
  std::vector<json> sent(const std::string& label, const std::string& event) const {
    std::vector<json> out;
    for (const auto& r : events->records())
      if (r.label == label && r.event == event) out.push_back(r.payload);
    return out;
  }
  std::vector<fs::path> stored() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(recordings()))
      if (entry.is_regular_file()) out.push_back(entry.path());
    return out;
  }
  surfaces::WorkbenchPage page() { return workbench->fields.lock().value()->page; }
};

// The pet's one "meeting-audio-drop-result".
std::vector<json> one_result(const char* status, std::optional<std::string> code) {
  return {json{{"status", status}, {"code", code ? json(*code) : json(nullptr)}}};
}

std::string code_of(const shell::Answer& answer) {
  return answer ? std::string("ok") : answer.error();
}
std::string code_of(const core::Result<MeetingRecord>& record) {
  return record ? std::string("ok") : record.error().code();
}

class AudioImport : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& files = AudioFiles::get();
    if (!files.missing.empty()) {
      if (on_ci()) FAIL() << "missing " << files.missing << "(scripts/setup installs them)";
      GTEST_SKIP() << "missing " << files.missing;
    }
    ASSERT_TRUE(files.made) << "the fixtures could not be made";
  }
};

TEST_F(AudioImport, EachKindIsStoredAsItCameOrRefusedByItsCode) {
  struct Case {
    const char* made;
    std::string name;
    std::string outcome;  // the stored extension, or the failure code
  };
  const std::vector<Case> cases = {
      {"speech.wav", "speech.wav", "wav"},
      {"speech.mp3", "speech.mp3", "mp3"},
      {"speech.mp3", "LOUD.MP3", "mp3"},
      {"lc.m4a", "lc.m4a", "m4a"},
      {"alac.m4a", "alac.m4a", "m4a"},
      {"adts.aac", "adts-in.m4a", "aac"},
      {"adts.aac", "raw.aac", "aac"},
      {"main.m4a", "main.m4a", "meeting_import_unsupported_codec"},
      {"speech.mp3", "mp3-inside.wav", "meeting_import_invalid_audio"},
  };
  ImportDesk desk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = desk.source(c.made, c.name);
    auto imported = import_dropped_audio(*desk.state, source);
    if (c.outcome.starts_with("meeting_")) {
      EXPECT_EQ(code_of(imported), c.outcome);
      continue;
    }
    ASSERT_TRUE(imported) << imported.error().code();
    EXPECT_EQ(imported->file_ext, c.outcome);
    EXPECT_EQ(imported->status, "saved");
    EXPECT_TRUE(std::regex_match(imported->id, std::regex("m-import-[0-9a-f]+-[0-9a-f]+")));
    const auto stored = desk.file(imported->id + "." + c.outcome);
    EXPECT_EQ(read_all(stored), read_all(source));
    EXPECT_EQ(imported->bytes, fs::file_size(source));
    EXPECT_EQ(imported->title, fs::path(c.name).stem().string());
    // The spoken sentence lasts about two seconds in every encoding.
    EXPECT_GT(imported->duration_ms, 1000u);
    EXPECT_LT(imported->duration_ms, 5000u);
  }
  // MP3s as taggers leave them: two ID3 tags one after the other, and a tag followed by zero bytes its size
  // does not count. Both are the MP3 they say, whatever stands between the first tag and the first frame.
  {
    const std::string mp3 = read_all(AudioFiles::get()["speech.mp3"]);
    const std::string title("TIT2\0\0\0\x05\0\0\x03" "abcd", 15);
    const std::string tag = std::string("ID3\x03\0\0\0\0\0\x0f", 10) + title;
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"two-tags.mp3", tag + tag + mp3},
                                      {"padded-tag.mp3", tag + std::string(300, '\0') + mp3}}) {
      SCOPED_TRACE(name);
      auto imported = import_dropped_audio(*desk.state, desk.bytes_file(name, bytes));
      ASSERT_TRUE(imported) << imported.error().code();
      EXPECT_EQ(imported->file_ext, "mp3");
      EXPECT_GT(imported->duration_ms, 1000u);
    }
  }
  // A RIFF file that is not WAVE, and one too short to show its kind.
  EXPECT_EQ(
      code_of(import_dropped_audio(*desk.state, desk.bytes_file("avi.wav", "RIFF\x10\0\0\0AVI LIST0000"))),
      "meeting_import_invalid_audio");
  EXPECT_EQ(code_of(import_dropped_audio(*desk.state, desk.bytes_file("short.wav", "RIFF1234WAV"))),
            "meeting_import_invalid_audio");
  // Only the nine imported files are left, no ".part" file, and one row each.
  EXPECT_EQ(desk.stored().size(), 9u);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 9);
}

// What the transcriptions' decoder gets out of a file: the samples of every frame until the end or an error.
std::size_t decoded_samples(const fs::path& file) {
  auto decoder = AudioDecoder::open(file);
  if (!decoder) return 0;
  std::vector<float> mono;
  for (int i = 0; i < 100000; ++i) {
    auto read = (*decoder)->read_frames(mono);
    if (!read || !*read) break;
  }
  return mono.size();
}

// An "mp3" that is an ID3 tag and then a playlist: one naming an address, one naming another MP3 by a file
// address. Neither is fetched nor read, neither is stored; and the decoder used for transcriptions, told
// the same file, with no tag, or under a name of no kind, opens nothing either.
TEST_F(AudioImport, APlaylistBehindATagIsRefusedBeforeAnythingIsFetchedOrRead) {
  test_support::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  ImportDesk desk;
  const auto other = desk.source("speech.mp3", "other.mp3");
  const std::string tag("ID3\x04\0\0\0\0\0\0", 10);
  auto playlist = [](const std::string& entry) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + entry + "\n#EXT-X-ENDLIST\n";
  };
  struct Case {
    std::string name;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"remote.mp3", "http://127.0.0.1:" + std::to_string(listener.port()) + "/x.mp3"},
      {"local.mp3", "file://" + other.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto crafted = desk.bytes_file(c.name, tag + playlist(c.entry));
    EXPECT_EQ(code_of(import_dropped_audio(*desk.state, crafted)), "meeting_import_invalid_audio");
    // The playlist alone, named .mp3 or with no kind at all (then the content decides, among the kinds only).
    const auto bare = desk.bytes_file("bare-" + c.name, playlist(c.entry));
    const auto nameless = desk.bytes_file("nameless-" + fs::path(c.name).stem().string(), playlist(c.entry));
    for (const auto& file : {crafted, bare, nameless}) EXPECT_EQ(decoded_samples(file), 0u) << file;
    EXPECT_FALSE(listener.reached()) << "a request reached the address";
  }
  EXPECT_TRUE(desk.stored().empty());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 0);
}

TEST_F(AudioImport, TheWavDurationIsTheFramesOfTheDecodedCopy) {
  ImportDesk desk;
  const auto source = desk.outside.path() / "ten.wav";
  write_silence(source, 8000, 10);
  auto probe = probe_import_audio(source);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->duration_ms, 10'000u);
  // The copy measures again; what it measures is what the row keeps, not the first probe's figure.
  AudioProbe first = *probe;
  first.duration_ms = 1;
  std::FILE* file = std::fopen(source.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  auto copied = copy_import_into_store(file, desk.file("m-import-1-0.part"), desk.file("m-import-1-0.wav"),
                                       probe->bytes, first, *desk.state, "m-import-1-0", "ten");
  std::fclose(file);
  ASSERT_TRUE(copied.record) << copied.record.error().code();
  EXPECT_EQ(copied.record->duration_ms, 10'000u);
  EXPECT_FALSE(fs::exists(desk.file("m-import-1-0.part")));
}

TEST_F(AudioImport, TitlesComeFromTheStemTrimmedAndCut) {
  EXPECT_EQ(import_title("/x/   .wav"), "导入录音");
  EXPECT_EQ(import_title("/x/ 周会 .mp3"), "周会");
  // 130 characters in 190 bytes, within a file name's 255.
  std::string long_stem(100, 'a');
  for (int i = 0; i < 30; ++i) long_stem += "录";
  std::string cut(100, 'a');
  for (int i = 0; i < 20; ++i) cut += "录";
  EXPECT_EQ(import_title("/x/" + long_stem + ".m4a"), cut);
  ImportDesk desk;
  auto imported = import_dropped_audio(*desk.state, desk.source("speech.wav", "   .wav"));
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->title, "导入录音");
  imported = import_dropped_audio(*desk.state, desk.source("speech.wav", long_stem + ".wav"));
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->title, cut);
}

TEST_F(AudioImport, StagingChecksTheExtensionAndTheSize) {
  ImportDesk desk;
  const auto empty = desk.bytes_file("empty.wav", "");
  const auto over = desk.outside.path() / "over.wav";
  const auto limit = desk.outside.path() / "limit.wav";
  write_text(over, "");
  fs::resize_file(over, 1'000'000'001);  // sparse
  write_text(limit, "");
  fs::resize_file(limit, 1'000'000'000);
  fs::create_directory(desk.outside.path() / "folder.wav");
  EXPECT_EQ(code_of(desk.stage(empty)), "meeting_import_size_invalid");
  EXPECT_EQ(code_of(desk.stage(over)), "meeting_import_size_invalid");
  EXPECT_EQ(code_of(desk.stage(desk.outside.path() / "folder.wav")), "meeting_import_size_invalid");
  EXPECT_EQ(code_of(desk.stage(desk.source("adts.aac", "raw.aac"))), "meeting_import_unsupported_format");
  EXPECT_EQ(code_of(desk.stage(desk.outside.path() / "gone.wav")), "meeting_import_source_missing");
  EXPECT_EQ(code_of(desk.invoke("stage_audio_drop", {{"sourcePath", limit.string()}}, "launcher")),
            "pet_window_required");
  EXPECT_TRUE(desk.sent("launcher", "meeting-audio-drop-staged").empty());
  auto staged = desk.stage(limit);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, (json{{"id", 1}, {"fileName", "limit.wav"}}));
  EXPECT_EQ(desk.page(), surfaces::WorkbenchPage::audio_import);
  EXPECT_EQ(desk.sent("launcher", "meeting-audio-drop-staged"), std::vector<json>{json(1)});
  EXPECT_EQ(*desk.invoke("get_audio_drop"), staged.value());
  EXPECT_EQ(code_of(desk.invoke("get_audio_drop", {}, "pet")), "audio_choice_window_required");
}

TEST_F(AudioImport, AnElevenByteWavIsStagedAndItsChoiceFailsForThePet) {
  ImportDesk desk;
  auto staged = desk.stage(desk.bytes_file("tiny.wav", "RIFF1234WAV"));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(code_of(desk.choose(1, "save_audio")), "meeting_import_invalid_audio");
  EXPECT_EQ(desk.sent("pet", "meeting-audio-drop-result"),
            one_result("failed", "meeting_import_invalid_audio"));
  EXPECT_TRUE(desk.stored().empty());
  // The import has ended: a new drop is accepted.
  EXPECT_TRUE(desk.stage(desk.source("speech.wav", "next.wav")));
}

TEST_F(AudioImport, TheDropShowsTheFirstSixtyCharactersOfItsName) {
  ImportDesk desk;
  std::string name(66, 'n');
  name += ".wav";
  auto staged = desk.stage(desk.source("speech.wav", name));
  ASSERT_TRUE(staged);
  EXPECT_EQ((*staged)["fileName"], name.substr(0, 60));
  EXPECT_EQ(audio_drop_file_name(fs::path("/x/") / std::string("\xff\xfe.wav")), "音频文件");
}

TEST_F(AudioImport, SavingADropImportsItShowsTheRecorderAndTellsBothWindows) {
  ImportDesk desk;
  const auto source = desk.source("speech.mp3", "例会.mp3");
  auto staged = desk.stage(source);
  ASSERT_TRUE(staged);
  auto saved = desk.choose(1, "save_audio");
  ASSERT_TRUE(saved) << saved.error();
  const auto id = (*saved)["id"].get<std::string>();
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved->items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 7u);
  EXPECT_FALSE(saved->contains("transcription"));
  EXPECT_EQ((*saved)["fileExt"], "mp3");
  EXPECT_EQ((*saved)["title"], "例会");
  EXPECT_EQ(desk.page(), surfaces::WorkbenchPage::recorder);
  EXPECT_EQ(desk.sent("launcher", "meeting-recording-imported"), std::vector<json>{json(id)});
  EXPECT_EQ(desk.sent("pet", "meeting-audio-drop-result"), one_result("saved", std::nullopt));
  EXPECT_EQ(read_all(desk.file(id + ".mp3")), read_all(source));
  EXPECT_TRUE(desk.invoke("get_audio_drop")->is_null());
  // The same drop cannot be chosen twice.
  EXPECT_EQ(code_of(desk.choose(1, "save_audio")), "meeting_drop_stale");
}

TEST_F(AudioImport, ADropLivesSixtySecondsOnTheClock) {
  ImportDesk desk;
  ASSERT_TRUE(desk.stage(desk.source("speech.wav", "a.wav")));
  desk.clock->set_unix_ms(kStartMs + 59'999);
  EXPECT_FALSE(desk.invoke("get_audio_drop")->is_null());
  EXPECT_TRUE(desk.choose(1, "save_audio"));

  ASSERT_TRUE(desk.stage(desk.source("speech.wav", "b.wav")));  // staged at T' = T + 59,999
  desk.clock->set_unix_ms(kStartMs + 59'999 + 60'000);
  EXPECT_TRUE(desk.invoke("get_audio_drop")->is_null());
  EXPECT_EQ(code_of(desk.choose(2, "save_audio")), "meeting_drop_expired");
  EXPECT_EQ(code_of(desk.choose(2, "save_audio")), "meeting_drop_stale");  // gone
  EXPECT_TRUE(desk.invoke("get_audio_drop")->is_null());
  // Nothing of it reached the pet or the store.
  EXPECT_EQ(desk.sent("pet", "meeting-audio-drop-result").size(), 1u);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 1);
  // An expired drop left unclaimed is discarded by the next staging.
  ASSERT_TRUE(desk.stage(desk.source("speech.wav", "c.wav")));
  desk.clock->set_unix_ms(kStartMs + 59'999 + 120'000);
  EXPECT_EQ((*desk.stage(desk.source("speech.wav", "d.wav")))["id"], 4);
}

TEST_F(AudioImport, OneDropAtATime) {
  ImportDesk desk;
  ASSERT_TRUE(desk.stage(desk.source("speech.wav", "a.wav")));
  EXPECT_EQ(code_of(desk.stage(desk.source("speech.wav", "b.wav"))), "meeting_drop_busy");
  // Another id, and an unknown action, change nothing.
  EXPECT_TRUE(desk.invoke("cancel_audio_drop", {{"id", 7}})->is_null());
  EXPECT_EQ(desk.page(), surfaces::WorkbenchPage::audio_import);
  EXPECT_EQ(code_of(desk.choose(1, "delete")), "meeting_drop_action_unavailable");
  EXPECT_EQ((*desk.invoke("get_audio_drop"))["id"], 1);
  EXPECT_TRUE(desk.invoke("cancel_audio_drop", {{"id", 1}})->is_null());
  EXPECT_EQ(desk.page(), surfaces::WorkbenchPage::tools);
  EXPECT_TRUE(desk.invoke("get_audio_drop")->is_null());
  auto next = desk.stage(desk.source("speech.wav", "b.wav"));
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], 2);

  // While the drop is being imported (held at its free-space query), a new drop is refused.
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, release = false;
  desk.state->free_disk_bytes = [&](const fs::path&) -> core::Result<std::uint64_t> {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return std::uint64_t{1} << 40;
  };
  std::jthread choosing([&] { EXPECT_TRUE(desk.choose(2, "save_audio")); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  EXPECT_EQ(code_of(desk.stage(desk.source("speech.wav", "c.wav"))), "meeting_drop_busy");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  choosing.join();
  EXPECT_EQ((*desk.stage(desk.source("speech.wav", "c.wav")))["id"], 3);
}

TEST_F(AudioImport, WithoutTheRecorderPageThePetHearsPanelFailed) {
  ImportDesk desk(false);
  // Nor can the audio-choice page be shown: the staging answers the page's code and keeps no drop.
  EXPECT_EQ(code_of(desk.stage(desk.source("speech.wav", "a.wav"))), "workbench_window_missing");
  EXPECT_TRUE(desk.invoke("get_audio_drop")->is_null());
  EXPECT_TRUE(desk.sent("launcher", "meeting-audio-drop-staged").empty());
  {
    auto fields = desk.drops->fields.lock();
    ASSERT_TRUE(fields);
    ASSERT_TRUE(stage_pending_drop(**fields, desk.source("speech.wav", "a.wav"), kStartMs));
  }
  auto saved = desk.choose(2, "save_audio");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(desk.sent("launcher", "meeting-recording-imported").empty());
  EXPECT_EQ(desk.sent("pet", "meeting-audio-drop-result"), one_result("saved-panel-failed", std::nullopt));
}

// With a self-hosted speech provider configured, so that transcription is available.
struct TranscribingDesk : ImportDesk {
  std::unique_ptr<test_support::FakeSpeechProvider> speech = test_support::FakeSpeechProvider::start();
  std::shared_ptr<voice::VoiceStore> voice;
  TranscribingDesk() {
    voice = *voice::open_voice_store(database());
    app->manage(voice);
    voice::VoiceProviderProfileInput profile{std::nullopt, "self_hosted", speech->transcription_endpoint(),
                                             "whisper", ""};
    EXPECT_TRUE(
        voice::store_voice_provider_profile(*voice, *desk.credentials, profile, clock->now_unix_ms()));
    voice::VoiceSettings s;
    s.engine_mode = voice::VoiceEngineMode::SelfHosted;
    EXPECT_TRUE(voice::save_voice_settings(*voice, s, clock->now_unix_ms()));
  }
};

TEST_F(AudioImport, TranscribeWhileAJobRunsIsBusyAndTheDropCanStillBeSaved) {
  TranscribingDesk desk;
  ASSERT_TRUE(desk.stage(desk.source("speech.wav", "a.wav")));
  auto held = reserve_transcription_runtime(desk.state->transcription_runtime, "m-other");
  ASSERT_TRUE(held);
  EXPECT_EQ(code_of(desk.choose(1, "transcribe")), "meeting_transcription_busy");
  EXPECT_EQ((*desk.invoke("get_audio_drop"))["id"], 1);
  EXPECT_TRUE(desk.choose(1, "save_audio"));
  ASSERT_TRUE(stop_transcription_runtime(desk.state->transcription_runtime, "m-other"));
}

TEST_F(AudioImport, TranscribeImportsAndStartsTheJobOfTheNewRecording) {
  TranscribingDesk desk;
  ASSERT_TRUE(desk.stage(desk.source("speech.wav", "a.wav")));
  auto chosen = desk.choose(1, "transcribe");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(desk.sent("pet", "meeting-audio-drop-result"), one_result("transcription-started", std::nullopt));
  EXPECT_EQ(desk.sent("launcher", "meeting-recording-imported"), std::vector<json>{(*chosen)["id"]});
  auto status =
      load_transcription_status(*desk.state->transcription_store, (*chosen)["id"].get<std::string>());
  ASSERT_TRUE(status && *status);
  // The job runs on; the desk waits for it to end before it goes.
  for (int i = 0; i < 3000; ++i) {
    auto active = is_meeting_transcription_active(desk.state->transcription_runtime);
    if (active && !*active) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(AudioImport, ARecordingOverTwoHoursIsImportedWithoutItsTranscription) {
  TranscribingDesk desk;
  const auto source = desk.outside.path() / "long.wav";
  write_silence(source, 1000, 7201);
  ASSERT_TRUE(desk.stage(source));
  auto saved = desk.choose(1, "transcribe");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["durationMs"], 7'201'000);
  EXPECT_EQ(desk.sent("pet", "meeting-audio-drop-result"),
            one_result("saved-transcription-unavailable", "meeting_transcription_too_long"));
  EXPECT_EQ(desk.sent("launcher", "meeting-recording-imported").size(), 1u);
}

TEST_F(AudioImport, AFileGrownBeforeItsCopyLeavesNoFileAndNoRow) {
  ImportDesk desk;
  const auto source = desk.source("speech.wav", "growing.wav");
  // The free-space query sits between the size check and the copy.
  desk.state->free_disk_bytes = [&](const fs::path&) -> core::Result<std::uint64_t> {
    std::ofstream(source, std::ios::binary | std::ios::app) << std::string(4096, '\0');
    return std::uint64_t{1} << 40;
  };
  EXPECT_EQ(code_of(import_dropped_audio(*desk.state, source)), "meeting_import_source_changed");
  EXPECT_TRUE(desk.stored().empty());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 0);
  desk.state->free_disk_bytes = [](const fs::path&) -> core::Result<std::uint64_t> { return 1000; };
  EXPECT_EQ(code_of(import_dropped_audio(*desk.state, source)), "meeting_disk_space_low");
}

TEST_F(AudioImport, TwoImportsInOneNanosecondGetTwoIds) {
  ImportDesk desk;  // the fake clock stands still
  const auto source = desk.source("speech.wav", "twice.wav");
  auto first = import_dropped_audio(*desk.state, source);
  auto second = import_dropped_audio(*desk.state, source);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->id.substr(0, first->id.rfind('-')), second->id.substr(0, second->id.rfind('-')));
}

TEST_F(AudioImport, AThrowingImportAnswersTaskFailedAndEndsTheImport) {
  ImportDesk desk;
  ASSERT_TRUE(desk.stage(desk.source("speech.wav", "a.wav")));
  desk.state->free_disk_bytes = [](const fs::path&) -> core::Result<std::uint64_t> {
    throw std::runtime_error("the volume went away");
  };
  EXPECT_EQ(code_of(desk.choose(1, "save_audio")), "meeting_import_task_failed");
  EXPECT_EQ(desk.sent("pet", "meeting-audio-drop-result"),
            one_result("failed", "meeting_import_task_failed"));
  EXPECT_TRUE(desk.stage(desk.source("speech.wav", "b.wav")));
}

TEST_F(AudioImport, TheRecoveryScanLeavesARunningImportsFilesAlone) {
  ImportDesk desk;
  write_text(desk.file("m-import-5-0.part"), "half a copy");
  write_text(desk.file("m-import-6-0.part"), "left by a crash");
  desk.state->store->imports_in_progress.lock().value()->insert("m-import-5-0");
  ASSERT_TRUE(recover_interrupted_recordings(*desk.state->store));
  EXPECT_TRUE(fs::exists(desk.file("m-import-5-0.part")));
  EXPECT_FALSE(fs::exists(desk.file("m-import-6-0.part")));
  desk.state->store->imports_in_progress.lock().value()->erase("m-import-5-0");

  // Imports under scans that run all the time, as failed recordings may run them, all succeed.
  std::atomic<bool> done{false};
  std::jthread scanning([&] {
    while (!done) (void)recover_interrupted_recordings(*desk.state->store);
  });
  const auto source = desk.source("speech.wav", "busy.wav");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(code_of(import_dropped_audio(*desk.state, source)), "ok") << i;
  done = true;
  scanning.join();
  EXPECT_TRUE(desk.state->store->imports_in_progress.lock().value()->empty());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM meeting_recordings"), 8);
}

// The answers the audio-choice page's tests serve are the native side's own (the import's sequence number,
// which counts for the whole process, is the only part of the id that may differ).
TEST_F(AudioImport, TheDropAnswersAreThePinnedOnes) {
  std::ifstream in(std::string(TAVOLET_MEETING_ANSWERS) + "/audio_drop_answers.json");
  const auto pinned = json::parse(in);
  ImportDesk desk;
  const auto source = desk.outside.path() / "周会.wav";
  write_silence(source, 8000, 2);
  EXPECT_EQ(*desk.stage(source), pinned["stage_audio_drop"]["answer"]);
  EXPECT_EQ(*desk.invoke("get_audio_drop"), pinned["get_audio_drop"]["answer"]);
  auto chosen = desk.invoke("choose_audio_drop", pinned["choose_audio_drop"]["args"]);
  ASSERT_TRUE(chosen) << chosen.error();
  const auto id = (*chosen)["id"].get<std::string>();
  const auto pinned_id = pinned["choose_audio_drop"]["answer"]["id"].get<std::string>();
  EXPECT_EQ(id.substr(0, id.rfind('-')), pinned_id.substr(0, pinned_id.rfind('-')));
  (*chosen)["id"] = pinned_id;
  EXPECT_EQ(*chosen, pinned["choose_audio_drop"]["answer"]);
  EXPECT_EQ(*desk.invoke("cancel_audio_drop", pinned["cancel_audio_drop"]["args"]),
            pinned["cancel_audio_drop"]["answer"]);
}

}  // namespace
}  // namespace tavolet::meeting::testing
