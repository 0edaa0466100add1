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

#include "platform_linux/accessibility_tree.h"
#include "support/pocketsphinx_server.h"
#include "support/pulse_daemon.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XSession;

constexpr auto kBound = 120s;

using test_support::pulse::run_to_end;

// The shared isolated daemon in the session's folder.
std::unique_ptr<ChildProcess> start_isolated_pulse(const XSession& session,
                                                   std::map<std::string, std::string>& env,
                                                   std::string& error) {
  return test_support::pulse::start_isolated_pulse(session.root(), {TAVOLET_PULSEAUDIO, TAVOLET_PACTL}, env, error);
}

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
void seed_voice_settings(const fs::path& database, const std::string& endpoint, const std::string& output_mode,
                         const std::string& polishing_mode = "faithful");

TEST(DictationOnTheDesktop, TheShortcutRecordsTheMicrophoneIntoAFinishedWavWhileAnEditorKeepsTheFocus) {
  for (const char* tool :
       {TAVOLET_PULSEAUDIO, TAVOLET_PACTL, TAVOLET_PAPLAY, TAVOLET_ESPEAK, TAVOLET_MOUSEPAD_PATH})
    if (std::string(tool).empty()) {
      if (test_support::x::running_in_ci()) FAIL() << "a sound or editor tool is missing";
      GTEST_SKIP() << "a sound or editor tool is missing";
    }
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto env = session->environment();
  auto daemon = start_isolated_pulse(*session, env, error);
  ASSERT_TRUE(daemon) << error;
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

  const fs::path audio = fs::path(env.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "voice-audio";
  // An engine that can recognise, or the press says so instead of recording; nothing answers at its address,
  // since this test follows only the recording.
  seed_voice_settings(audio.parent_path() / "launcher.sqlite3", "http://127.0.0.1:9/v1/audio/transcriptions",
                      "direct");
  // Started as at log-in, so no workbench comes forward and takes the focus from the editor.
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, env,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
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
  ASSERT_TRUE(
      run_to_end({TAVOLET_PAPLAY, "--device=mic", speech.string()}, env, session->root() / "paplay.log"));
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

  // A stop pressed right after the start (while the page is still preparing the microphone) ends the
  // session with the microphone closed: PulseAudio soon records for nobody, and the recording is finished.
  fs::remove(*finished);
  keys.chord({XK_Alt_L, XK_q});
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  keys.chord({XK_Alt_L, XK_q});
  ASSERT_TRUE(poll_until([&] { return find_file(audio, ".wav").has_value() && !find_file(audio, ".part"); }, 60s))
      << program->output();
  // The virtual microphone's own module records its master; a program's capture is a client's.
  std::string open_outputs;
  EXPECT_TRUE(poll_until(
      [&] { return (open_outputs = source_outputs()).find("protocol-native") == std::string::npos; }, 20s,
      500ms))
      << "still recording: " << open_outputs;
  EXPECT_TRUE(program->running()) << program->output();
}

// The program's voice settings and one self-hosted speech profile, written before it starts as the settings
// page would have saved them.
void seed_voice_settings(const fs::path& database, const std::string& endpoint, const std::string& output_mode,
                         const std::string& polishing_mode) {
  fs::create_directories(database.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  const std::string script =
      "CREATE TABLE IF NOT EXISTS voice_settings (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1), "
      "engine_mode TEXT NOT NULL, output_mode TEXT NOT NULL, polishing_mode TEXT NOT NULL, "
      "context_enabled INTEGER NOT NULL, selected_text_editing_enabled INTEGER NOT NULL, "
      "keep_success_audio INTEGER NOT NULL, retention_days INTEGER NOT NULL, "
      "retention_max_bytes INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS voice_provider_profiles (profile_id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "provider_id TEXT NOT NULL, endpoint TEXT NOT NULL, model TEXT NOT NULL, credential_configured INTEGER "
      "NOT NULL, encrypted_credential BLOB, updated_at INTEGER NOT NULL);"
      "INSERT OR REPLACE INTO voice_settings VALUES (1, 'self_hosted', '" +
      output_mode +
      "', '" + polishing_mode + "', 0, 0, 0, 7, 536870912, 1);"
      "DELETE FROM voice_provider_profiles;"
      "INSERT INTO voice_provider_profiles (provider_id, endpoint, model, credential_configured, "
      "encrypted_credential, updated_at) VALUES ('self_hosted', '" +
      endpoint + "', 'pocketsphinx', 0, NULL, 1);";
  char* message = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
  const std::string detail = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << detail;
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
  ASSERT_TRUE(run_to_end({TAVOLET_PAPLAY, "--device=mic", speech.string()}, env, session.root() / "paplay.log"));
  // A little silence after the speech, as a speaker pauses before pressing the key; long enough for the
  // sound to cross PulseAudio and WebKit's capture on a loaded machine (with 700 ms the end of the
  // sentence was now and then still on its way, and the recogniser heard nothing it knew).
  std::this_thread::sleep_for(1500ms);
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
TEST(DictationOnTheDesktop, ASpokenSentenceLandsInTheEditorAndTheClipboardComesBack) {
  const fs::path models = TAVOLET_POCKETSPHINX_MODELDIR;
  test_support::PocketSphinxModel model{models / "en-us" / "en-us", models / "en-us" / "cmudict-en-us.dict",
                                        TAVOLET_SPEECH_GRAMMAR};
  for (const char* tool : {TAVOLET_PULSEAUDIO, TAVOLET_PACTL, TAVOLET_PAPLAY, TAVOLET_ESPEAK,
                           TAVOLET_MOUSEPAD_PATH, TAVOLET_XCLIP_TOOL})
    if (std::string(tool).empty() || !fs::exists(model.acoustic_model / "mdef")) {
      if (test_support::x::running_in_ci()) FAIL() << "a sound, speech or editor tool is missing";
      GTEST_SKIP() << "a sound, speech or editor tool is missing";
    }
  auto recogniser = test_support::PocketSphinxServer::start(model);
  ASSERT_TRUE(recogniser);
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto env = session->environment();
  auto daemon = start_isolated_pulse(*session, env, error);
  ASSERT_TRUE(daemon) << error;

  const fs::path roaming = fs::path(env.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  seed_voice_settings(roaming / "launcher.sqlite3", recogniser->endpoint(), "direct");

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
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, env,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kBound)) << program->output();
  const fs::path audio = roaming / "voice-audio";

  auto dictate = [&](const std::string& sentence) {
    dictate_into(*session, env, keys, *program, audio, editor_window->id, sentence);
  };

  // Direct mode: the sentence goes into the editor and the recording is gone once it has.
  const std::string first = "turn on the light please";
  dictate(first);
  ASSERT_TRUE(poll_until([&] { return !find_file(audio, ".wav") && !recogniser->requests().empty(); }, 90s))
      << program->output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"")
      << "\"\nthe history's codes: " << join(history_error_codes(roaming / "launcher.sqlite3"), ", ");
  EXPECT_EQ(keys.active(), editor_window->id);
  // A second dictation pressed about a second after the first was delivered records and delivers as well
  // (with the speech to say made in between, the press comes about a second after the paste).
  std::this_thread::sleep_for(500ms);
  dictate(first);
  ASSERT_TRUE(poll_until([&] { return !find_file(audio, ".wav") && recogniser->requests().size() >= 2; }, 90s))
      << program->output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"") << "\"";
  const std::string delivered = first + first;
  keys.chord({XK_Control_L, XK_s});
  ASSERT_TRUE(poll_until([&] { return file_text(document) == delivered; }, 10s))
      << "the editor holds: " << file_text(document) << "\n"
      << program->output();
  EXPECT_EQ(clipboard("text/html"), html) << "the user's rich text is back";
  EXPECT_NE(clipboard("TARGETS").find("text/html"), std::string::npos);

  // Preview mode: the sentence waits on the workbench; the editor gets nothing by itself.
  seed_voice_settings(roaming / "launcher.sqlite3", recogniser->endpoint(), "preview");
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
      << program->output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"")
      << "\"\nprogram log:\n"
      << file_text(fs::path(env.at("XDG_STATE_HOME")) / "app.tavolet.pet" / "logs" / "tavolet.log");
  std::this_thread::sleep_for(1500ms);
  if (const char* shots = std::getenv("TAVOLET_SCREENSHOT_DIR")) {
    (void)run_to_end({"/usr/bin/import", "-window", "root", (fs::path(shots) / "voice-result.png").string()},
                     env, session->root() / "import.log");
  }
  EXPECT_EQ(keys.active(), editor_window->id) << "the result page comes forward without taking the focus";
  EXPECT_EQ(file_text(document), delivered) << "preview mode pastes nothing by itself";
  // "粘贴到应用" on the page (below the text, at the left of the panel's buttons at scale 1): the click
  // gives the workbench the focus, so the page asks for the place; the shortcut pressed in the editor then
  // writes the kept text there.
  keys.click({workbench->x + 94, workbench->y + 386});
  ASSERT_TRUE(poll_until([&] { return keys.active() == workbench->id; }, 10s));
  std::this_thread::sleep_for(1s);
  if (const char* shots = std::getenv("TAVOLET_SCREENSHOT_DIR")) {
    (void)run_to_end(
        {"/usr/bin/import", "-window", "root", (fs::path(shots) / "voice-result-pick.png").string()}, env,
        session->root() / "import.log");
  }
  activate(*session, editor_window->id);
  ASSERT_TRUE(poll_until([&] { return keys.active() == editor_window->id; }, 10s));
  keys.chord({XK_Alt_L, XK_q});
  ASSERT_TRUE(poll_until([&] { return !find_file(audio, ".wav"); }, 30s)) << program->output();
  keys.chord({XK_Control_L, XK_s});
  ASSERT_TRUE(poll_until([&] { return file_text(document) == delivered + " " + second; }, 10s))
      << "the editor holds: " << file_text(document) << "\n"
      << program->output();
  EXPECT_EQ(clipboard("text/html"), html) << "the user's rich text is back again";
  EXPECT_TRUE(program->running()) << program->output();
}

// With the accessibility bus on, as our users run it: ten direct dictations in a row into one focused
// mousepad all arrive, none refused or left waiting. How long each took from the recogniser's answer to
// the editor's read of the text is printed (the goal is within a second).
TEST(DictationOnTheDesktop, TenDirectDictationsIntoMousepadAllArriveWithTheAccessibilityBusOn) {
  const fs::path models = TAVOLET_POCKETSPHINX_MODELDIR;
  test_support::PocketSphinxModel model{models / "en-us" / "en-us", models / "en-us" / "cmudict-en-us.dict",
                                        TAVOLET_SPEECH_GRAMMAR};
  for (const char* tool : {TAVOLET_PULSEAUDIO, TAVOLET_PACTL, TAVOLET_PAPLAY, TAVOLET_ESPEAK,
                           TAVOLET_MOUSEPAD_PATH})
    if (std::string(tool).empty() || !fs::exists(model.acoustic_model / "mdef")) {
      if (test_support::x::running_in_ci()) FAIL() << "a sound, speech or editor tool is missing";
      GTEST_SKIP() << "a sound, speech or editor tool is missing";
    }
  auto recogniser = test_support::PocketSphinxServer::start(model);
  ASSERT_TRUE(recogniser);
  std::string error;
  auto session = XSession::start({.window_manager = true, .accessibility_bus = true}, &error);
  ASSERT_TRUE(session) << error;
  auto env = session->environment();
  ASSERT_EQ(env.count("NO_AT_BRIDGE"), 0u);
  auto daemon = start_isolated_pulse(*session, env, error);
  ASSERT_TRUE(daemon) << error;
  const fs::path roaming = fs::path(env.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  const fs::path database = roaming / "launcher.sqlite3";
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
  const fs::path audio = roaming / "voice-audio";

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
TEST(DictationOnTheDesktop, ADictationIntoAPasswordFieldIsRefusedWithTheAccessibilityBusOn) {
  const fs::path models = TAVOLET_POCKETSPHINX_MODELDIR;
  test_support::PocketSphinxModel model{models / "en-us" / "en-us", models / "en-us" / "cmudict-en-us.dict",
                                        TAVOLET_SPEECH_GRAMMAR};
  for (const char* tool : {TAVOLET_PULSEAUDIO, TAVOLET_PACTL, TAVOLET_PAPLAY, TAVOLET_ESPEAK})
    if (std::string(tool).empty() || !fs::exists(model.acoustic_model / "mdef")) {
      if (test_support::x::running_in_ci()) FAIL() << "a sound or speech tool is missing";
      GTEST_SKIP() << "a sound or speech tool is missing";
    }
  auto recogniser = test_support::PocketSphinxServer::start(model);
  ASSERT_TRUE(recogniser);
  std::string error;
  auto session = XSession::start({.window_manager = true, .accessibility_bus = true}, &error);
  ASSERT_TRUE(session) << error;
  auto env = session->environment();
  ASSERT_EQ(env.count("NO_AT_BRIDGE"), 0u);
  auto daemon = start_isolated_pulse(*session, env, error);
  ASSERT_TRUE(daemon) << error;
  const fs::path roaming = fs::path(env.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  seed_voice_settings(roaming / "launcher.sqlite3", recogniser->endpoint(), "direct");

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

  const fs::path audio = roaming / "voice-audio";
  const fs::path speech = session->root() / "speech.wav";
  ASSERT_TRUE(run_to_end({TAVOLET_ESPEAK, "-v", "en-us", "-s", "130", "-w", speech.string(),
                          "turn on the light please"},
                         env, session->root() / "espeak.log"));
  keys.chord({XK_Alt_L, XK_q});
  std::optional<fs::path> part;
  ASSERT_TRUE(poll_until([&] { return (part = find_file(audio, ".wav.part")).has_value(); }, 60s))
      << program->output();
  ASSERT_TRUE(poll_until([&] { return fs::file_size(*part) > 44 + 16000; }, 60s)) << program->output();
  ASSERT_TRUE(
      run_to_end({TAVOLET_PAPLAY, "--device=mic", speech.string()}, env, session->root() / "paplay.log"));
  std::this_thread::sleep_for(1500ms);
  keys.chord({XK_Alt_L, XK_q});

  // The refused paste leaves the text on the workbench's result page, and the history says why.
  const fs::path database = roaming / "launcher.sqlite3";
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
TEST(DictationOnTheDesktop, WithoutAnAiServiceTheOrganisedDictationSaysWhyAndKeepsTheRecognisedText) {
  const fs::path models = TAVOLET_POCKETSPHINX_MODELDIR;
  test_support::PocketSphinxModel model{models / "en-us" / "en-us", models / "en-us" / "cmudict-en-us.dict",
                                        TAVOLET_SPEECH_GRAMMAR};
  for (const char* tool : {TAVOLET_PULSEAUDIO, TAVOLET_PACTL, TAVOLET_PAPLAY, TAVOLET_ESPEAK,
                           TAVOLET_MOUSEPAD_PATH})
    if (std::string(tool).empty() || !fs::exists(model.acoustic_model / "mdef")) {
      if (test_support::x::running_in_ci()) FAIL() << "a sound, speech or editor tool is missing";
      GTEST_SKIP() << "a sound, speech or editor tool is missing";
    }
  auto recogniser = test_support::PocketSphinxServer::start(model);
  ASSERT_TRUE(recogniser);
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto env = session->environment();
  // The accessibility bridge keeps what it allocated to answer the probe.
  test_support::x::unwind_accessibility_leaks(env);
  auto daemon = start_isolated_pulse(*session, env, error);
  ASSERT_TRUE(daemon) << error;
  const fs::path roaming = fs::path(env.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  seed_voice_settings(roaming / "launcher.sqlite3", recogniser->endpoint(), "direct", "organize");

  const fs::path document = session->root() / "note.txt";
  std::unique_ptr<ChildProcess> editor;
  const auto editor_window = open_editor(*session, env, document, editor);
  ASSERT_TRUE(editor_window);
  test_support::x::XInput keys(session->display());
  ASSERT_TRUE(keys.ok());
  // Started by hand: the workbench opens, and its settings say before the first dictation what 整理 needs.
  auto program =
      ChildProcess::start({TAVOLET_PROGRAM_PATH}, env, session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(wait_for_window_or_exit(*session, "launcher", *program, kBound)) << program->output();
  test_support::AccessibilityTree tree(*session, env);
  ASSERT_TRUE(poll_until([&] { return tree.press("page tab", "设置"); }, kBound)) << program->output();
  EXPECT_TRUE(poll_until([&] { return tree.shows("paragraph", "整理需要 AI 服务，现在还没有设置"); }, kBound))
      << program->output();
  if (const char* shots = std::getenv("TAVOLET_SCREENSHOT_DIR")) {
    (void)run_to_end({"/usr/bin/import", "-window", "root", (fs::path(shots) / "settings.png").string()},
                     env, session->root() / "import.log");
  }

  const std::string sentence = "turn on the light please";
  dictate_into(*session, env, keys, *program, roaming / "voice-audio", editor_window->id, sentence);
  ASSERT_TRUE(poll_until([&] { return !recogniser->requests().empty(); }, 90s)) << program->output();
  // The reason, in words, and the recognised words as they were heard, on the voice result page.
  EXPECT_TRUE(poll_until([&] { return tree.shows("*", "还没有设置 AI 服务，文字没能润色，所以没有自动粘贴"); }, 90s))
      << program->output() << "\nthe recogniser heard: \"" << join(recogniser->heard(), "\" \"") << "\"";
  EXPECT_TRUE(poll_until([&] { return tree.shows("*", sentence); }, kBound)) << program->output();
  // Nothing was pasted: the editor holds only what is typed into it now.
  activate(*session, editor_window->id);
  ASSERT_TRUE(poll_until([&] { return keys.active() == editor_window->id; }, 10s));
  keys.type("x");
  keys.chord({XK_Control_L, XK_s});
  EXPECT_TRUE(poll_until([&] { return file_text(document) == "x"; }, 10s))
      << "the editor holds: " << file_text(document);
  EXPECT_TRUE(program->running()) << program->output();
}

}  // namespace
}  // namespace tavolet
