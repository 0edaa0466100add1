// Dictation in the real program on a private X desktop with an isolated PulseAudio daemon: the voice
// shortcut pressed while a real GTK editor has the focus shows the overlay, the overlay page records the
// virtual microphone (fed with espeak-ng's speech) into the spool, and a second press ends the recording
// in a finished WAV that holds the speech.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform_linux/voice_settings_seed.h"
#include "support/desktop_program.h"
#include "support/pocketsphinx_server.h"
#include "support/pulse_daemon.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::seed_voice_settings;
using test_support::x::ChildProcess;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::wait_for_words;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;

constexpr auto kBound = 120s;

using test_support::pulse::run_to_end;

std::optional<fs::path> find_file(const fs::path& folder, std::string_view ending) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().ends_with(ending)) return entry.path();
  return std::nullopt;
}

// Mousepad on an empty document, as the window the user dictates into; its window once it is shown.
std::optional<test_support::x::XWindowInfo> open_editor(const XSession& session,
                                                        const std::map<std::string, std::string>& env,
                                                        const fs::path& document,
                                                        std::unique_ptr<ChildProcess>& editor) {
  std::ofstream(document) << "";
  editor = ChildProcess::start({TAVOLET_MOUSEPAD_PATH, "--disable-server", document.string()}, env,
                               session.root() / "editor.log");
  if (!editor) return std::nullopt;
  std::optional<test_support::x::XWindowInfo> shown;
  poll_until(
      [&] {
        for (const auto& w : session.windows(false))
          if (w.viewable && w.title.find(document.filename().string()) != std::string::npos && w.width > 1)
            shown = w;
        return shown.has_value();
      },
      30s);
  return shown;
}

void activate(const XSession& session, std::uint64_t window) {
  Display* display = XOpenDisplay(session.display().c_str());
  ASSERT_TRUE(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(display);
  XCloseDisplay(display);
}

std::string file_text(const fs::path& path);

// Plays the speech into the virtual microphone and waits until the recording holds all of it and a little
// silence after it, as a speaker pauses before pressing the key: on a loaded machine the end of the
// sentence may still be crossing PulseAudio and WebKit's capture when paplay ends, and a stop then cuts it
// off (the recogniser hears nothing it knows).
void speak_and_pause(const XSession& session, const std::map<std::string, std::string>& env,
                     const ChildProcess& program, const fs::path& part, const fs::path& speech) {
  constexpr std::uintmax_t kRecordedPerSecond = 16000 * 2;  // 16 kHz, 16-bit mono
  const std::uintmax_t before = fs::file_size(part);
  // espeak-ng writes 22.05 kHz, 16-bit mono.
  const double seconds = static_cast<double>(fs::file_size(speech) - 44) / 2 / 22050;
  const auto wanted = before + static_cast<std::uintmax_t>((seconds + 0.5) * kRecordedPerSecond);
  ASSERT_TRUE(run_to_end({TAVOLET_PAPLAY, "--device=mic", speech.string()}, env, session.root() / "paplay.log"));
  std::error_code ec;
  ASSERT_TRUE(poll_until([&] { return fs::file_size(part, ec) >= wanted && !ec; }, 60s))
      << "the recording holds " << fs::file_size(part, ec) << " bytes of the " << wanted << " wanted\n"
      << program.output();
}

// What every dictation stands on: the sound, speech and editor tools, a PocketSphinx recogniser of the
// sentences' grammar, an X desktop with its accessibility bus as users run it, and the isolated PulseAudio
// daemon whose virtual microphone the speech is played into.
class DictationOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path models = TAVOLET_POCKETSPHINX_MODELDIR;
    const test_support::PocketSphinxModel model{models / "en-us" / "en-us", models / "en-us" / "cmudict-en-us.dict",
                                                TAVOLET_SPEECH_GRAMMAR};
    for (const char* tool : {TAVOLET_PULSEAUDIO, TAVOLET_PACTL, TAVOLET_PAPLAY, TAVOLET_ESPEAK,
                             TAVOLET_MOUSEPAD_PATH, TAVOLET_XCLIP_TOOL})
      if (std::string(tool).empty() || !fs::exists(model.acoustic_model / "mdef")) {
        if (test_support::x::running_in_ci()) FAIL() << "a sound, speech or editor tool is missing";
        GTEST_SKIP() << "a sound, speech or editor tool is missing";
      }
    recogniser = test_support::PocketSphinxServer::start(model);
    ASSERT_TRUE(recogniser);
    std::string error;
    session = XSession::start({.window_manager = true}, &error);
    ASSERT_TRUE(session) << error;
    env = session->environment();
    ASSERT_EQ(env.count("NO_AT_BRIDGE"), 0u) << "the accessibility bus is on, as on users' desktops";
    daemon = test_support::pulse::start_isolated_pulse(session->root(), {TAVOLET_PULSEAUDIO, TAVOLET_PACTL}, env,
                                                       error);
    ASSERT_TRUE(daemon) << error;
    roaming = fs::path(env.at("XDG_DATA_HOME")) / "app.tavolet.pet";
    database = roaming / "launcher.sqlite3";
    audio = roaming / "voice-audio";
  }

  std::unique_ptr<test_support::PocketSphinxServer> recogniser;
  std::unique_ptr<XSession> session;
  std::map<std::string, std::string> env;
  std::unique_ptr<ChildProcess> daemon;
  fs::path roaming, database, audio;
};

TEST_F(DictationOnTheDesktop, TheShortcutRecordsTheMicrophoneIntoAFinishedWavWhileAnEditorKeepsTheFocus) {
  std::string error;
  const fs::path speech = session->root() / "speech.wav";
  ASSERT_TRUE(run_to_end({TAVOLET_ESPEAK, "-w", speech.string(),
                          "hello, this sentence is dictated into the editor through the voice overlay"},
                         env, session->root() / "espeak.log"));

  auto editor =
      ChildProcess::start({TAVOLET_MOUSEPAD_PATH, "--disable-server"}, env, session->root() / "editor.log");
  ASSERT_TRUE(editor);
  std::optional<test_support::x::XWindowInfo> editor_window;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : session->windows(false))
          if (w.viewable && w.title.find("Mousepad") != std::string::npos && w.width > 1) editor_window = w;
        return editor_window.has_value();
      },
      30s));
  activate(*session, editor_window->id);
  test_support::x::XInput keys(session->display());
  ASSERT_TRUE(keys.ok());
  ASSERT_TRUE(poll_until([&] { return keys.active() == editor_window->id; }, 10s));

  // An engine that can recognise, or the press says so instead of recording; nothing answers at its address,
  // since this test follows only the recording.
  seed_voice_settings(database, "http://127.0.0.1:9/v1/audio/transcriptions", "direct");
  // Started as at log-in, so no workbench comes forward and takes the focus from the editor.
  DesktopProgram started(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, env, "program.log");
  ASSERT_TRUE(started.started()) << started.output();
  ChildProcess* program = &started.process();
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kBound)) << program->output();
  // The pet appears without taking the focus; the editor keeps it.
  activate(*session, editor_window->id);
  ASSERT_TRUE(poll_until([&] { return keys.active() == editor_window->id; }, 10s));

  keys.chord({XK_Alt_L, XK_q});
  std::optional<fs::path> part;
  ASSERT_TRUE(poll_until([&] { return (part = find_file(audio, ".wav.part")).has_value(); }, 60s))
      << program->output();
  auto overlay = session->window_by_role("voice-overlay");
  ASSERT_TRUE(overlay && overlay->viewable);
  EXPECT_EQ(keys.active(), editor_window->id) << "the overlay does not take the focus";
  // Centred at the bottom of the work area, 64 pixels above it at scale 1.
  EXPECT_EQ(overlay->x + overlay->width / 2, 1920 / 2);
  // Audio played before the first samples arrive is lost: wait for them.
  ASSERT_TRUE(poll_until([&] { return fs::file_size(*part) > 44 + 3200; }, 60s)) << program->output();
  // The page's capture is a client of PulseAudio while it records.
  int reads = 0;
  const auto source_outputs = [&] {
    const auto out = session->root() / ("source-outputs-" + std::to_string(++reads) + ".log");
    if (!run_to_end({TAVOLET_PACTL, "list", "short", "source-outputs"}, env, out, 10s)) return std::string("?");
    return file_text(out);
  };
  EXPECT_NE(source_outputs().find("protocol-native"), std::string::npos);
  speak_and_pause(*session, env, *program, *part, speech);
  keys.chord({XK_Alt_L, XK_q});

  std::optional<fs::path> finished;
  ASSERT_TRUE(poll_until(
      [&] { return (finished = find_file(audio, ".wav")).has_value() && !find_file(audio, ".part"); }, 60s))
      << program->output();
  std::ifstream in(*finished, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GE(bytes.size(), 44u);
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(40), bytes.size() - 44);
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_EQ(u32(24), 16000u);
  const std::size_t samples = (bytes.size() - 44) / 2;
  const auto speech_seconds = static_cast<double>(fs::file_size(speech) - 44) / 2 / 22050;
  EXPECT_GE(samples / 16000.0, speech_seconds) << "the recording holds the whole sentence";
  // The loudest half second is speech, not the silence of an unfed microphone.
  double loudest = 0;
  for (std::size_t start = 0; start + 8000 <= samples; start += 8000) {
    double sum = 0;
    for (std::size_t i = start; i < start + 8000; ++i) {
      const auto lo = static_cast<unsigned char>(bytes[44 + 2 * i]);
      const auto hi = static_cast<unsigned char>(bytes[45 + 2 * i]);
      const auto v = static_cast<std::int16_t>(lo | (hi << 8));
      sum += static_cast<double>(v) * v;
    }
    loudest = std::max(loudest, std::sqrt(sum / 8000));
  }
  EXPECT_GT(loudest, 1000.0);

  // A stop pressed right after the start, as soon as the session has begun its recording and while the page
  // is still preparing the microphone, ends the session with the microphone closed: PulseAudio soon records
  // for nobody, and the recording is finished. (A second press before the first has begun a session would
  // be a second start, not a stop.) The start comes once the bar says the recognition of the last recording
  // failed at the dead address: a press while it still runs stops that session instead.
  ASSERT_TRUE(poll_until(
      [&] {
        return started.driver().find({"push button", "重试", "voice-overlay"}) ||
               started.driver().find({"push button", "去设置", "voice-overlay"});
      },
      60s))
      << "the bar never said the recognition ended; it showed:\n"
      << started.window_text("voice-overlay");
  fs::remove(*finished);
  keys.chord({XK_Alt_L, XK_q});
  ASSERT_TRUE(poll_until([&] { return find_file(audio, ".wav.part").has_value(); }, 60s)) << program->output();
  keys.chord({XK_Alt_L, XK_q});
  const auto spool = [&] {
    std::string names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(audio, ec)) names += entry.path().filename().string() + " ";
    return names;
  };
  ASSERT_TRUE(poll_until([&] { return find_file(audio, ".wav").has_value() && !find_file(audio, ".part"); }, 60s))
      << "the spool holds: " << spool() << "\n"
      << program->output();
  // The virtual microphone's own module records its master; a program's capture is a client's.
  std::string open_outputs;
  EXPECT_TRUE(poll_until(
      [&] { return (open_outputs = source_outputs()).find("protocol-native") == std::string::npos; }, 20s,
      500ms))
      << "still recording: " << open_outputs;
  EXPECT_TRUE(program->running()) << program->output();
}

std::string join(const std::vector<std::string>& parts, const std::string& between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? between : "") + parts[i];
  return out;
}

// The error codes the voice history holds, in order (empty when the database cannot be read yet).
std::vector<std::string> history_error_codes(const fs::path& database) {
  std::vector<std::string> codes;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT error_code FROM voice_history WHERE error_code IS NOT NULL ORDER BY history_id",
                           -1, &query, nullptr) == SQLITE_OK)
      while (sqlite3_step(query) == SQLITE_ROW)
        codes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return codes;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One dictation by the shortcut while the editor window has the focus: the shortcut starts it, espeak-ng
// speaks the sentence into the virtual microphone once the recording runs, and the shortcut stops it.
void dictate_into(const XSession& session, const std::map<std::string, std::string>& env,
                  test_support::x::XInput& keys, const ChildProcess& program, const fs::path& audio,
                  std::uint64_t editor, const std::string& sentence) {
  activate(session, editor);
  ASSERT_TRUE(poll_until([&] { return keys.active() == editor; }, 10s));
  const fs::path speech = session.root() / "speech.wav";
  ASSERT_TRUE(run_to_end({TAVOLET_ESPEAK, "-v", "en-us", "-s", "130", "-w", speech.string(), sentence}, env,
                         session.root() / "espeak.log"));
  keys.chord({XK_Alt_L, XK_q});
  std::optional<fs::path> part;
  ASSERT_TRUE(poll_until([&] { return (part = find_file(audio, ".wav.part")).has_value(); }, 60s))
      << program.output();
  ASSERT_TRUE(poll_until([&] { return fs::file_size(*part) > 44 + 16000; }, 60s)) << program.output();
  speak_and_pause(session, env, program, *part, speech);
  keys.chord({XK_Alt_L, XK_q});
}

struct HistoryRow {
  std::int64_t finished_at = 0;
  std::string error_code;  // empty when none
};

// The voice history's finished rows, in order (empty when the database cannot be read yet).
std::vector<HistoryRow> finished_history(const fs::path& database) {
  std::vector<HistoryRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT finished_at, coalesce(error_code, '') FROM voice_history "
                           "WHERE finished_at IS NOT NULL ORDER BY history_id",
                           -1, &query, nullptr) == SQLITE_OK)
      while (sqlite3_step(query) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(query, 0),
                        reinterpret_cast<const char*>(sqlite3_column_text(query, 1))});
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return rows;
}

// Dictation from end to end: mousepad has the focus and rich text is on the clipboard (offered by xclip);
// the voice shortcut starts dictation, espeak-ng speaks a sentence of the recogniser's grammar into the
// virtual microphone, the shortcut stops it, the self-hosted PocketSphinx server recognises it, and the
// program pastes exactly that sentence into mousepad's document and then offers the user's rich text again.
// Once more in preview mode: the sentence waits on the workbench's voice result page, and the shortcut
// pressed in the editor after the page asked for the place writes it there.
TEST_F(DictationOnTheDesktop, ASpokenSentenceLandsInTheEditorAndTheClipboardComesBack) {
  seed_voice_settings(database, recogniser->endpoint(), "direct");

  const fs::path document = session->root() / "note.txt";
  std::unique_ptr<ChildProcess> editor;
  const auto editor_window = open_editor(*session, env, document, editor);
  ASSERT_TRUE(editor_window);
  test_support::x::XInput keys(session->display());
  ASSERT_TRUE(keys.ok());

  // Rich text on the clipboard, from another X client.
  const std::string html = "<meta charset=\"utf-8\"><p>会议纪要 <b>draft</b></p>";
  const fs::path rich = session->root() / "rich.html";
  std::ofstream(rich, std::ios::binary) << html;
  auto owner = ChildProcess::start(
      {TAVOLET_XCLIP_TOOL, "-selection", "clipboard", "-quiet", "-t", "text/html", "-i", rich.string()}, env,
      session->root() / "xclip-owner.log");
  ASSERT_TRUE(owner);
  int reads = 0;
  auto clipboard = [&](const std::string& target) {
    const auto out = session->root() / ("xclip-out-" + std::to_string(++reads) + ".bin");
    if (!run_to_end({TAVOLET_XCLIP_TOOL, "-selection", "clipboard", "-o", "-t", target}, env, out, 10s))
      return std::string("<unreadable>");
    return file_text(out);
  };
  ASSERT_TRUE(poll_until([&] { return clipboard("text/html") == html; }, 10s));

  // Started as at log-in, so no workbench comes forward and takes the focus from the editor.
  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, env, "program.log");
  ASSERT_TRUE(program.started()) << program.output();
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", program.process(), kBound)) << program.output();

  auto dictate = [&](const std::string& sentence) {
    dictate_into(*session, env, keys, program.process(), audio, editor_window->id, sentence);
  };

  // Direct mode: the sentence goes into the editor and the recording is gone once it has.
  const std::string first = "turn on the light please";
  dictate(first);
  ASSERT_TRUE(poll_until([&] { return !find_file(audio, ".wav") && !recogniser->requests().empty(); }, 90s))
      << program.output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"")
      << "\"\nthe history's codes: " << join(history_error_codes(database), ", ");
  EXPECT_EQ(keys.active(), editor_window->id);
  // A second dictation pressed about a second after the first was delivered records and delivers as well
  // (with the speech to say made in between, the press comes about a second after the paste).
  std::this_thread::sleep_for(500ms);
  dictate(first);
  ASSERT_TRUE(poll_until([&] { return !find_file(audio, ".wav") && recogniser->requests().size() >= 2; }, 90s))
      << program.output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"") << "\"";
  const std::string delivered = first + first;
  keys.chord({XK_Control_L, XK_s});
  ASSERT_TRUE(poll_until([&] { return file_text(document) == delivered; }, 10s))
      << "the editor holds: " << file_text(document) << "\n"
      << program.output();
  EXPECT_EQ(clipboard("text/html"), html) << "the user's rich text is back";
  EXPECT_NE(clipboard("TARGETS").find("text/html"), std::string::npos);

  // Preview mode: the sentence waits on the workbench; the editor gets nothing by itself.
  seed_voice_settings(database, recogniser->endpoint(), "preview");
  keys.chord({XK_End});
  keys.type(" ");
  // The same sentence again: through the virtual microphone and the page's capture, PocketSphinx now and
  // then hears nothing it knows in "send the report today" on a loaded machine (from espeak-ng's file it
  // always does), while this one has never been missed.
  const std::string second = first;
  dictate(second);
  std::optional<test_support::x::XWindowInfo> workbench;
  ASSERT_TRUE(poll_until(
      [&] {
        workbench = session->window_by_role("launcher");
        return workbench && workbench->viewable;
      },
      90s))
      << program.output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"")
      << "\"\nprogram log:\n"
      << file_text(fs::path(env.at("XDG_STATE_HOME")) / "app.tavolet.pet" / "logs" / "tavolet.log");
  // The result page, with the sentence in its field, ready for the user.
  auto& driver = program.driver();
  const ControlQuery kept("entry", "要输入的文字", "launcher");
  EXPECT_TRUE(driver.wait_until(kept, "holding the sentence", [&](const Control& c) { return c.text == second; }))
      << program.output();
  const ControlQuery paste("push button", "粘贴到应用", "launcher");
  ASSERT_TRUE(driver.wait_until(paste, "enabled", [](const Control& c) { return c.has("enabled"); }))
      << program.output();
  if (const char* shots = std::getenv("TAVOLET_SCREENSHOT_DIR")) {
    (void)run_to_end({"/usr/bin/import", "-window", "root", (fs::path(shots) / "voice-result.png").string()},
                     env, session->root() / "import.log");
  }
  EXPECT_EQ(keys.active(), editor_window->id) << "the result page comes forward without taking the focus";
  EXPECT_EQ(file_text(document), delivered) << "preview mode pastes nothing by itself";
  // Its 粘贴到应用: the click gives the workbench the focus, so the page asks for the place; the shortcut
  // pressed in the editor then writes the kept text there.
  ASSERT_TRUE(program.click_until(paste, [&] {
    return static_cast<bool>(wait_for_words(driver, "launcher", "请先点一下要输入文字的地方，再按一次语音快捷键", 1ms));
  })) << program.output();
  ASSERT_TRUE(poll_until([&] { return keys.active() == workbench->id; }, 10s));
  if (const char* shots = std::getenv("TAVOLET_SCREENSHOT_DIR")) {
    (void)run_to_end(
        {"/usr/bin/import", "-window", "root", (fs::path(shots) / "voice-result-pick.png").string()}, env,
        session->root() / "import.log");
  }
  activate(*session, editor_window->id);
  ASSERT_TRUE(poll_until([&] { return keys.active() == editor_window->id; }, 10s));
  keys.chord({XK_Alt_L, XK_q});
  ASSERT_TRUE(poll_until([&] { return !find_file(audio, ".wav"); }, 30s)) << program.output();
  keys.chord({XK_Control_L, XK_s});
  ASSERT_TRUE(poll_until([&] { return file_text(document) == delivered + " " + second; }, 10s))
      << "the editor holds: " << file_text(document) << "\n"
      << program.output();
  EXPECT_EQ(clipboard("text/html"), html) << "the user's rich text is back again";
  EXPECT_TRUE(program.running()) << program.output();
}

// With the accessibility bus on, as our users run it: ten direct dictations in a row into one focused
// mousepad all arrive, none refused or left waiting. How long each took from the recogniser's answer to
// the editor's read of the text is printed (the goal is within a second).
TEST_F(DictationOnTheDesktop, TenDirectDictationsIntoMousepadAllArriveWithTheAccessibilityBusOn) {
  std::string error;
  seed_voice_settings(database, recogniser->endpoint(), "direct");

  const fs::path document = session->root() / "note.txt";
  std::unique_ptr<ChildProcess> editor;
  const auto editor_window = open_editor(*session, env, document, editor);
  ASSERT_TRUE(editor_window);
  test_support::x::XInput keys(session->display());
  ASSERT_TRUE(keys.ok());
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, env,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kBound)) << program->output();

  const std::string sentence = "turn on the light please";
  constexpr std::size_t kRounds = 10;
  std::vector<std::int64_t> delays;
  for (std::size_t round = 0; round < kRounds; ++round) {
    dictate_into(*session, env, keys, *program, audio, editor_window->id, sentence);
    std::vector<HistoryRow> rows;
    ASSERT_TRUE(poll_until([&] { return (rows = finished_history(database)).size() > round; }, 90s))
        << "round " << round << "\n"
        << program->output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"") << "\"";
    EXPECT_EQ(rows[round].error_code, "") << "round " << round;
    const auto answered = recogniser->answered_at();
    ASSERT_EQ(answered.size(), round + 1);
    delays.push_back(rows[round].finished_at - answered.back());
  }
  std::string figures;
  for (auto d : delays) figures += std::to_string(d) + " ";
  std::cout << "from the recogniser's answer to the paste read by the editor (ms): " << figures << "\n";
  RecordProperty("delivery_ms", figures);

  activate(*session, editor_window->id);
  ASSERT_TRUE(poll_until([&] { return keys.active() == editor_window->id; }, 10s));
  keys.chord({XK_Control_L, XK_s});
  std::string all;
  for (std::size_t round = 0; round < kRounds; ++round) all += sentence;
  EXPECT_TRUE(poll_until([&] { return file_text(document) == all; }, 10s))
      << "the editor holds: " << file_text(document) << "\n"
      << program->output();
  EXPECT_TRUE(program->running()) << program->output();
}

// With the accessibility bus on, as on a real desktop: a GTK password entry has the focus, the sentence is
// recognised, and the direct paste is refused: the entry receives nothing and the result waits on the
// workbench with the password code.
TEST_F(DictationOnTheDesktop, ADictationIntoAPasswordFieldIsRefusedWithTheAccessibilityBusOn) {
  std::string error;
  seed_voice_settings(database, recogniser->endpoint(), "direct");

  auto secret = ChildProcess::start({TAVOLET_PASSWORD_PROBE}, env, session->root() / "password.log");
  ASSERT_TRUE(secret);
  std::optional<test_support::x::XWindowInfo> secret_window;
  ASSERT_TRUE(poll_until([&] { return (secret_window = session->window_by_role("password-probe")) &&
                                      secret_window->viewable; },
                         30s));
  test_support::x::XInput keys(session->display());
  ASSERT_TRUE(keys.ok());
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, env,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kBound)) << program->output();
  activate(*session, secret_window->id);
  ASSERT_TRUE(poll_until([&] { return keys.active() == secret_window->id; }, 10s));

  dictate_into(*session, env, keys, *program, audio, secret_window->id, "turn on the light please");

  // The refused paste leaves the text on the workbench's result page, and the history says why.
  std::vector<std::string> codes;
  ASSERT_TRUE(poll_until([&] { return !(codes = history_error_codes(database)).empty(); }, 90s))
      << program->output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"") << "\"";
  EXPECT_EQ(codes, std::vector<std::string>{"voice_target_sensitive"});
  std::optional<test_support::x::XWindowInfo> workbench;
  EXPECT_TRUE(poll_until(
      [&] {
        workbench = session->window_by_role("launcher");
        return workbench && workbench->viewable;
      },
      30s));
  EXPECT_EQ(secret->output().find("typed"), std::string::npos) << "the password entry received: "
                                                                << secret->output();
  EXPECT_TRUE(program->running()) << program->output();
}

// Out of the box with a working self-hosted recogniser and no AI service, the stored 整理 cannot run: the voice
// settings say so beside the choice before anything is dictated, and the dictation then pastes nothing and
// puts the recognised words, unpolished, on the voice result page with the reason in words.
TEST_F(DictationOnTheDesktop, WithoutAnAiServiceTheOrganisedDictationSaysWhyAndKeepsTheRecognisedText) {
  seed_voice_settings(database, recogniser->endpoint(), "direct", "organize");

  const fs::path document = session->root() / "note.txt";
  std::unique_ptr<ChildProcess> editor;
  const auto editor_window = open_editor(*session, env, document, editor);
  ASSERT_TRUE(editor_window);
  test_support::x::XInput keys(session->display());
  ASSERT_TRUE(keys.ok());
  // Started by hand: the workbench opens, and its settings say before the first dictation what 整理 needs.
  DesktopProgram program(*session, {TAVOLET_PROGRAM_PATH}, env, "program.log");
  ASSERT_TRUE(program.started()) << program.output();
  ASSERT_TRUE(wait_for_window_or_exit(*session, "launcher", program.process(), kBound)) << program.output();
  auto& driver = program.driver();
  ASSERT_TRUE(program.open_page("设置")) << program.output();
  EXPECT_TRUE(wait_for_words(driver, "launcher", "整理需要 AI 服务，现在还没有设置", kBound))
      << program.output();
  if (const char* shots = std::getenv("TAVOLET_SCREENSHOT_DIR")) {
    (void)run_to_end({"/usr/bin/import", "-window", "root", (fs::path(shots) / "settings.png").string()},
                     env, session->root() / "import.log");
  }

  const std::string sentence = "turn on the light please";
  dictate_into(*session, env, keys, program.process(), audio, editor_window->id, sentence);
  ASSERT_TRUE(poll_until([&] { return !recogniser->requests().empty(); }, 90s)) << program.output();
  // The reason, in words, and the recognised words as they were heard, on the voice result page.
  EXPECT_TRUE(wait_for_words(driver, "launcher", "还没有设置 AI 服务，文字没能润色，所以没有自动粘贴", 90s))
      << program.output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"") << "\"";
  EXPECT_TRUE(driver.wait_until({"entry", "要输入的文字", "launcher"}, "holding the recognised words",
                                [&](const Control& c) { return c.text == sentence; }, nullptr, kBound))
      << program.output();
  // Nothing was pasted: the editor holds only what is typed into it now.
  activate(*session, editor_window->id);
  ASSERT_TRUE(poll_until([&] { return keys.active() == editor_window->id; }, 10s));
  keys.type("x");
  keys.chord({XK_Control_L, XK_s});
  EXPECT_TRUE(poll_until([&] { return file_text(document) == "x"; }, 10s))
      << "the editor holds: " << file_text(document);
  EXPECT_TRUE(program.running()) << program.output();
}

}  // namespace
}  // namespace tavolet
