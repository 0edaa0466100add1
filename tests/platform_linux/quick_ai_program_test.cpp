// Quick AI in the real program under a window manager: its shortcut opens the page, the question typed into
// it reaches the user's own provider (a fake one on this machine), the answer streams back and the turn is
// stored.
#include <gtest/gtest.h>
#include <sqlite3.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/fake_ai_provider.h"
#include "support/x_harness.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;

class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
  ~Keyboard() {
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }
  void chord(std::initializer_list<KeySym> keys) {
    for (KeySym key : keys) XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, key), True, 0);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
      XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, *it), False, 0);
    XFlush(x_);
  }
  // The window manager's _NET_ACTIVE_WINDOW.
  std::uint64_t active() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::uint64_t window = 0;
    if (XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False), 0, 1,
                           False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && count == 1)
      window = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return window;
  }
  // Lower-case letters, digits and spaces: each one a key of its own on any layout.
  void type(const std::string& text) {
    for (char c : text) chord({c == ' ' ? static_cast<KeySym>(XK_space) : static_cast<KeySym>(c)});
  }

 private:
  Display* x_;
};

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

bool run_sql(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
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
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  const fs::path database = data / "launcher.sqlite3";
  fs::create_directories(data);
  ASSERT_TRUE(
      run_sql(database,
              "CREATE TABLE ai_provider_settings (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1), "
              "provider_id TEXT NOT NULL, endpoint TEXT NOT NULL, model TEXT NOT NULL, encrypted_api_key "
              "BLOB, service_source TEXT NOT NULL DEFAULT 'custom');"
              "INSERT INTO ai_provider_settings VALUES (1, 'custom', '" +
                  provider->chat_endpoint() + "', 'local-model', NULL, 'custom');"));

  auto program =
      ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  ASSERT_TRUE(poll_until(
      [&] {
        auto pet = session->window_by_role("pet");
        return (pet && pet->viewable) || !program->running();
      },
      kStartBound));
  ASSERT_TRUE(program->running()) << program->output();

  Keyboard keys(session->display());
  ASSERT_TRUE(keys.ok());
  auto launcher_viewable = [&] {
    auto launcher = session->window_by_role("launcher");
    return launcher && launcher->viewable;
  };
  keys.chord({XK_Control_L, XK_Shift_L, XK_Q});
  ASSERT_TRUE(poll_until(launcher_viewable, kBound)) << program->output();
  // Keys go where the focus is: wait for the window to have it and for its page to stand still, so that
  // the question does not begin before the input has the focus.
  const auto shown = *session->window_by_role("launcher");
  ASSERT_TRUE(poll_until([&] { return keys.active() == shown.id; }, kBound)) << program->output();
  std::optional<test_support::x::Screenshot> before;
  poll_until(
      [&] {
        auto now = session->capture(shown.x, shown.y, shown.width, shown.height);
        const bool settled = now && before && now->rgb == before->rgb && now->distinct_colours() > 16;
        before = std::move(now);
        return settled;
      },
      kBound, 500ms);

  // The page asks for the status once it is shown; the send waits for a configured one, so a question typed
  // before it is ready is simply not sent: type again until the provider has it.
  const std::string question = "what is the capital of france";
  ASSERT_TRUE(poll_until(
      [&] {
        if (!program->running()) return true;
        if (!provider->requests().empty()) return true;
        keys.chord({XK_Control_L, XK_a});
        keys.type(question);
        keys.chord({XK_Return});
        return poll_until([&] { return !provider->requests().empty(); }, 3s);
      },
      kStartBound))
      << program->output();
  ASSERT_TRUE(program->running()) << program->output();
  const char* kept = std::getenv("TAVOLET_QUICK_AI_SCREENSHOT");
  const fs::path picture = kept ? fs::path(kept) : session->root() / "quick_ai.ppm";
  auto keep_picture = [&] {
    auto launcher = session->window_by_role("launcher");
    auto shot = launcher ? session->capture(launcher->x, launcher->y, launcher->width, launcher->height)
                         : std::nullopt;
    return shot && shot->write_ppm(picture);
  };
  if (provider->requests().empty()) keep_picture();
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
  auto launcher = session->window_by_role("launcher");
  ASSERT_TRUE(launcher);
  // The page replaces the live answer with the stored one: take the picture once two in a row agree.
  std::optional<test_support::x::Screenshot> shot;
  poll_until(
      [&] {
        auto now = session->capture(launcher->x, launcher->y, launcher->width, launcher->height);
        const bool settled = now && shot && now->rgb == shot->rgb;
        shot = std::move(now);
        return settled;
      },
      kBound, 500ms);
  ASSERT_TRUE(shot);
  EXPECT_GT(shot->distinct_colours(), 16u);
  EXPECT_TRUE(shot->write_ppm(picture)) << picture;

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

}  // namespace
}  // namespace tavolet
