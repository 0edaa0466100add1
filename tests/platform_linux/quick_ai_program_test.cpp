// Quick AI in the real program under a window manager, driven from the keyboard: its shortcut opens the page,
// the question typed into it reaches the user's own provider (a fake one on this machine), the answer streams
// back and the turn is stored; a conversation is exported through the desktop's save dialog. The keys follow
// the focus as a screen reader reports it, never a count of Tab presses.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/desktop_program.h"
#include "support/fake_ai_provider.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::AccessibilityDriver;
using test_support::x::ChildProcess;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::move_focus_to;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;

// The first column of the first row, or nothing (also while the program holds the database busy).
std::optional<std::string> query_text(const fs::path& database, const char* sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> value;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      if (const auto* text = sqlite3_column_text(statement, 0)) value = reinterpret_cast<const char*>(text);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// The picture of a window once two in a row agree (the page has finished drawing), or the last one taken.
std::optional<test_support::x::Screenshot> settled_picture(const XSession& session,
                                                           const test_support::x::XWindowInfo& window) {
  std::optional<test_support::x::Screenshot> shot;
  poll_until(
      [&] {
        auto now = session.capture(window.x, window.y, window.width, window.height);
        const bool settled = now && shot && now->rgb == shot->rgb && now->distinct_colours() > 16;
        shot = std::move(now);
        return settled;
      },
      30s, 500ms);
  return shot;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run_sql(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

// The program with its pet on the screen, or null with the reason recorded as a test failure.
std::unique_ptr<DesktopProgram> start_program(XSession& session,
                                              const std::map<std::string, std::string>& environment) {
  auto program = std::make_unique<DesktopProgram>(session, std::vector<std::string>{TAVOLET_PROGRAM_PATH},
                                                  environment, "program.log");
  if (!program->started()) return nullptr;
  const bool shown = wait_for_window_or_exit(session, "pet", program->process(), kStartBound);
  EXPECT_TRUE(shown && program->running()) << program->output();
  return shown && program->running() ? std::move(program) : nullptr;
}

const ControlQuery kQuestion("entry", "问题", "launcher");

// Quick AI's shortcut, then the workbench once it has the focus and its question field holds it, so that keys
// sent next reach the field. Null when it did not come.
std::optional<test_support::x::XWindowInfo> open_quick_ai(XSession& session, DesktopProgram& program) {
  XInput& keys = program.input();
  keys.chord({XK_Control_L, XK_Shift_L, XK_Q});
  std::optional<test_support::x::XWindowInfo> shown;
  poll_until(
      [&] {
        shown = session.window_by_role("launcher");
        return shown && shown->viewable && keys.active() == shown->id;
      },
      kBound);
  if (!shown || !shown->viewable || keys.active() != shown->id) return std::nullopt;
  const auto focused =
      program.driver().wait_until(kQuestion, "focused", [](const Control& c) { return c.has("focused"); });
  EXPECT_TRUE(focused);
  if (!focused) return std::nullopt;
  return shown;
}

fs::path picture_path(const XSession& session, const std::string& suffix) {
  const char* kept = std::getenv("TAVOLET_QUICK_AI_SCREENSHOT");
  const fs::path base = kept ? fs::path(kept) : session.root() / "quick_ai.ppm";
  return suffix.empty() ? base : base.parent_path() / (base.stem().string() + "_" + suffix + ".ppm");
}

void seed(const fs::path& database, const std::string& sql) {
  fs::create_directories(database.parent_path());
  ASSERT_TRUE(run_sql(database, sql)) << sql;
}

fs::path database_of(const std::map<std::string, std::string>& environment) {
  return fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
}

TEST(QuickAiOnTheDesktop, AnswersAQuestionFromTheOwnProviderAndStoresTheTurn) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  auto provider = test_support::FakeAiProvider::start();
  ASSERT_TRUE(provider);
  // Markdown in pieces: the emphasis is split across two deltas.
  provider->stream_chat(test_support::chat_answer({"The capital is **Pa", "ris**.\n\n- first\n- second"}));

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  environment["TAVOLET_WEB_CONSOLE"] = "1";
  // The user's own provider on this machine: plain http to loopback needs no key.
  const fs::path database = database_of(environment);
  seed(database,
       "CREATE TABLE ai_provider_settings (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1), "
       "provider_id TEXT NOT NULL, endpoint TEXT NOT NULL, model TEXT NOT NULL, encrypted_api_key BLOB, "
       "service_source TEXT NOT NULL DEFAULT 'custom');"
       "INSERT INTO ai_provider_settings VALUES (1, 'custom', '" +
           provider->chat_endpoint() + "', 'local-model', NULL, 'custom');");
  ASSERT_FALSE(HasFatalFailure());
  auto program = start_program(*session, environment);
  ASSERT_TRUE(program);
  XInput& keys = program->input();
  const auto shown = open_quick_ai(*session, *program);
  ASSERT_TRUE(shown) << program->output();

  // The page asks for the status once it is shown; the send waits for a configured one, so a question typed
  // before it is ready is simply not sent: type again until the provider has it.
  const std::string question = "what is the capital of france";
  ASSERT_TRUE(poll_until(
      [&] {
        if (!program->running() || !provider->requests().empty()) return true;
        keys.chord({XK_Control_L, XK_a});
        keys.type(question);
        keys.chord({XK_Return});
        return poll_until([&] { return !provider->requests().empty(); }, 3s);
      },
      kStartBound))
      << program->output();
  ASSERT_TRUE(program->running()) << program->output();
  if (provider->requests().empty())
    if (auto shot = session->capture(shown->x, shown->y, shown->width, shown->height))
      shot->write_ppm(picture_path(*session, ""));
  const auto requests = provider->requests();
  ASSERT_FALSE(requests.empty()) << program->output();
  EXPECT_EQ(requests.front().path, test_support::kChatCompletionsPath);
  EXPECT_NE(requests.front().body.find(question), std::string::npos) << requests.front().body;
  EXPECT_NE(requests.front().body.find("local-model"), std::string::npos) << requests.front().body;

  // The turn is stored once the answer has completed, with the answer as the provider sent it.
  ASSERT_TRUE(poll_until(
      [&] { return query_text(database, "SELECT answer FROM quick_ai_turns").has_value(); }, kBound))
      << program->output();
  EXPECT_EQ(query_text(database, "SELECT prompt FROM quick_ai_turns"), question);
  EXPECT_EQ(query_text(database, "SELECT answer FROM quick_ai_turns"),
            "The capital is **Paris**.\n\n- first\n- second");
  EXPECT_EQ(query_text(database, "SELECT count(*) FROM quick_ai_turns"), "1");

  // What the page shows after the answer, for a person to look at.
  auto shot = settled_picture(*session, *shown);
  ASSERT_TRUE(shot);
  EXPECT_GT(shot->distinct_colours(), 16u);
  EXPECT_TRUE(shot->write_ppm(picture_path(*session, ""))) << picture_path(*session, "");
}

TEST(QuickAiOnTheDesktop, ExportsAConversationThroughTheDesktopsSaveDialog) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();
  // The file chooser keeps its view in GSettings; without a session bus it stays in memory.
  environment["GSETTINGS_BACKEND"] = "memory";
  // Once a process holds more than 2048 GLib quarks, which the file chooser beside WebKit brings about,
  // GLib leaves its first quark block behind by design; its stack ends in GLib's own start-up, where no
  // suppression can name it. The program's leaks are checked by the test above and the smoke test.
  environment["ASAN_OPTIONS"] =
      (environment.count("ASAN_OPTIONS") ? environment["ASAN_OPTIONS"] + ":" : "") + "detect_leaks=0";
  seed(
      database_of(environment),
      "CREATE TABLE quick_ai_conversations (id INTEGER PRIMARY KEY, title TEXT NOT NULL DEFAULT '新对话', "
      "updated_at INTEGER NOT NULL DEFAULT (unixepoch()), selected INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE quick_ai_turns (id INTEGER PRIMARY KEY, conversation_id INTEGER NOT NULL REFERENCES "
      "quick_ai_conversations(id) ON DELETE CASCADE, prompt TEXT NOT NULL, answer TEXT NOT NULL, preview_png "
      "BLOB);"
      "INSERT INTO quick_ai_conversations (id, title, selected) VALUES (1, '周报', 1);"
      "INSERT INTO quick_ai_turns (conversation_id, prompt, answer) VALUES (1, '写一句话', "
      "'**本周**完成了 `导出`。');");
  ASSERT_FALSE(HasFatalFailure());
  auto program = start_program(*session, environment);
  ASSERT_TRUE(program);
  XInput& keys = program->input();
  auto& driver = program->driver();
  const auto shown = open_quick_ai(*session, *program);
  ASSERT_TRUE(shown) << program->output();

  // From the question field back to the history button, which opens the list and becomes its way back.
  ASSERT_TRUE(move_focus_to(driver, {XK_Shift_L, XK_ISO_Left_Tab}, {"push button", "历史", "launcher"}));
  keys.chord({XK_space});
  ASSERT_TRUE(driver.wait_for({"push button", "返回对话", "launcher"})) << program->output();
  ASSERT_TRUE(driver.wait_for({"entry", "搜索会话", "launcher"})) << program->output();

  // Along the list (back, new conversation, search, the conversation, rename) to its Markdown export, then
  // on to the text export.
  struct Export {
    ControlQuery button;
    fs::path target;
    std::string expected;
  };
  const Export exports[] = {
      {ControlQuery("push button", "MD", "launcher").described("导出为 Markdown"), session->root() / "exported.md",
       "# 周报\n\n## 用户\n写一句话\n\n## AI\n**本周**完成了 `导出`。\n\n"},
      {ControlQuery("push button", "TXT", "launcher").described("导出为文本"), session->root() / "exported.txt",
       "周报\n\n用户\n写一句话\n\nAI\n本周完成了 导出。\n\n"},
  };
  for (const auto& e : exports) {
    SCOPED_TRACE(e.target.string());
    ASSERT_TRUE(move_focus_to(driver, {XK_Tab}, e.button));
    keys.chord({XK_space});
    // The dialog takes the focus over the workbench.
    ASSERT_TRUE(poll_until([&] { return keys.active() != shown->id && keys.active() != 0; }, kBound))
        << program->output();
    std::optional<test_support::x::XWindowInfo> dialog;
    for (const auto& window : session->windows(false))
      if (window.id == keys.active()) dialog = window;
    ASSERT_TRUE(dialog);
    if (auto picture = settled_picture(*session, *dialog))
      picture->write_ppm(picture_path(*session, "save_" + e.target.extension().string().substr(1)));
    keys.chord({XK_Control_L, XK_a});
    keys.type(e.target.string());
    keys.chord({XK_Return});
    ASSERT_TRUE(poll_until([&] { return !read_file(e.target).empty(); }, kBound)) << program->output();
    EXPECT_EQ(read_file(e.target), e.expected);
    // Back on the page once the dialog is gone, where the focus returns to the export button.
    ASSERT_TRUE(poll_until([&] { return keys.active() == shown->id; }, kBound))
        << "the focus stays on " << keys.active() << " after the dialog closed";
    EXPECT_TRUE(driver.wait_until(e.button, "focused", [](const Control& c) { return c.has("focused"); }));
    // And says so at the head of the list, where the user exported.
    EXPECT_TRUE(driver.wait_for({"status bar", "会话已导出", "launcher"})) << program->output();
  }
  if (auto shot = settled_picture(*session, *shown)) shot->write_ppm(picture_path(*session, "history"));
}

// A page whose text field has the focus keeps painting what is typed into it under every input method the
// desktop may hand the program: GTK's XIM module, which it picks for a Chinese locale and under which every
// view froze once a field had the focus (without a server, named by GTK_IM_MODULE, and with ibus serving
// XIM), and its simple context.
TEST(QuickAiOnTheDesktop, TypedTextIsPaintedUnderEveryInputMethod) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  struct Desktop {
    const char* what;
    std::map<std::string, std::string> environment;
    bool ibus = false;  // an ibus daemon serving XIM on a session bus of its own
  };
  const Desktop desktops[] = {
      {"a Chinese locale, no input-method server", {{"LANG", "zh_CN.UTF-8"}}},
      {"XIM named under C.UTF-8", {{"LANG", "C.UTF-8"}, {"GTK_IM_MODULE", "xim"}}},
      {"the simple context named", {{"LANG", "zh_CN.UTF-8"}, {"GTK_IM_MODULE", "gtk-im-context-simple"}}},
      {"a Chinese locale with ibus serving XIM", {{"LANG", "zh_CN.UTF-8"}, {"XMODIFIERS", "@im=ibus"}}, true},
  };
  for (const auto& desktop : desktops) {
    SCOPED_TRACE(desktop.what);
    std::string error;
    auto session = XSession::start({.window_manager = true}, &error);
    ASSERT_TRUE(session) << error;
    auto environment = session->environment();
    for (const auto& [name, value] : desktop.environment) environment[name] = value;
    std::unique_ptr<ChildProcess> bus, ibus;
    if (desktop.ibus) {
      ASSERT_TRUE(fs::exists(TAVOLET_DBUS_DAEMON_PATH) && fs::exists(TAVOLET_IBUS_DAEMON_PATH))
          << "dbus-daemon and ibus come from scripts/setup";
      // ibus lives on the session bus: the session's own when it has one, else one of the test's.
      if (!environment.contains("DBUS_SESSION_BUS_ADDRESS")) {
        const std::string address = "unix:path=" + (session->root() / "ibus-session-bus").string();
        bus = ChildProcess::start(
            {TAVOLET_DBUS_DAEMON_PATH, "--session", "--nofork", "--nopidfile", "--address=" + address},
            environment, session->root() / "dbus.log", &error);
        ASSERT_TRUE(bus) << error;
        environment["DBUS_SESSION_BUS_ADDRESS"] = address;
        ASSERT_TRUE(poll_until([&] { return fs::exists(session->root() / "ibus-session-bus"); }, kBound));
      }
      ibus = ChildProcess::start({TAVOLET_IBUS_DAEMON_PATH, "--xim", "--panel=disable", "--replace"},
                                 environment, session->root() / "ibus.log", &error);
      ASSERT_TRUE(ibus) << error;
      XInput probe(session->display());
      ASSERT_TRUE(poll_until([&] { return probe.root_atoms("XIM_SERVERS").size() > 0; }, kBound))
          << ibus->output();
    }
    auto program = start_program(*session, environment);
    ASSERT_TRUE(program);
    XInput& keys = program->input();
    const auto shown = open_quick_ai(*session, *program);
    ASSERT_TRUE(shown) << program->output();
    // Dark pixels of the page: the question typed in wide capitals adds a few hundred of them, the caret a
    // dozen.
    auto dark_pixels = [&] {
      auto shot = session->capture(shown->x, shown->y, shown->width, shown->height);
      std::size_t dark = 0;
      if (shot)
        for (std::size_t i = 0; i + 2 < shot->rgb.size(); i += 3)
          if (shot->rgb[i] < 110 && shot->rgb[i + 1] < 110 && shot->rgb[i + 2] < 110) ++dark;
      return dark;
    };
    const auto before = settled_picture(*session, *shown);
    ASSERT_TRUE(before);
    const std::size_t dark_before = dark_pixels();
    keys.type("WMWMWMWMWMWM");
    EXPECT_TRUE(program->driver().wait_until(kQuestion, "holding what was typed",
                                             [](const Control& c) { return c.text == "WMWMWMWMWMWM"; }))
        << program->output();
    // The field may hold the text while the view stays frozen: the words must reach the screen.
    EXPECT_TRUE(poll_until([&] { return dark_pixels() > dark_before + 120; }, kBound))
        << "no typed text on the screen: " << dark_pixels() << " dark pixels against " << dark_before << "\n"
        << program->output();
    if (desktop.ibus) {
      EXPECT_NE(program->output().find("module:ibus"), std::string::npos)
          << "ibus's own module takes the place of its XIM bridge\n"
          << program->output();
    }
    if (auto shot = settled_picture(*session, *shown))
      shot->write_ppm(picture_path(*session, std::string("typed_") + std::to_string(&desktop - desktops)));
  }
}

}  // namespace
}  // namespace tavolet
