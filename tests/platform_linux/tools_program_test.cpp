// The tools page of the real program under openbox: a desktop application for mousepad found by typing its
// name and opened with Enter, brought back (the same process, restored and active) when it runs minimised;
// a web entry opened through the desktop's opener (a recording xdg-open on PATH); the browsers of the
// desktop entries stored by the detection pass; a built-in program whose menu entry wraps its start in env,
// by a link of another name, started as itself.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <strings.h>
// After GoogleTest: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/accessibility_driver.h"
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

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;

// The running program writes the same file (its detection pass stores the browsers): wait for its lock
// instead of failing at once with SQLITE_BUSY.
constexpr int kLockWaitMs = 10000;

bool exec(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                    sqlite3_busy_timeout(db, kLockWaitMs) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

std::vector<std::string> rows(const fs::path& database, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, kLockWaitMs);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

// The window manager's clients as another X client sees them.
class Clients {
 public:
  explicit Clients(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
  ~Clients() {
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }

  struct Client {
    Window id = 0;
    long pid = 0;
    bool hidden = false;
  };
  // The clients whose WM_CLASS instance or class is `name` (ASCII case ignored).
  std::vector<Client> of_class(const std::string& name) {
    std::vector<Client> out;
    for (auto window : cardinals(DefaultRootWindow(x_), "_NET_CLIENT_LIST", XA_WINDOW)) {
      XClassHint hint{};
      if (!XGetClassHint(x_, window, &hint)) continue;
      const bool match = (hint.res_name && strcasecmp(hint.res_name, name.c_str()) == 0) ||
                         (hint.res_class && strcasecmp(hint.res_class, name.c_str()) == 0);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!match) continue;
      Client client;
      client.id = window;
      auto pid = cardinals(window, "_NET_WM_PID", XA_CARDINAL);
      client.pid = pid.empty() ? 0 : static_cast<long>(pid[0]);
      const Atom hidden = XInternAtom(x_, "_NET_WM_STATE_HIDDEN", False);
      for (auto state : cardinals(window, "_NET_WM_STATE", XA_ATOM))
        if (state == hidden) client.hidden = true;
      out.push_back(client);
    }
    return out;
  }
  Window active() {
    auto list = cardinals(DefaultRootWindow(x_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return list.empty() ? 0 : list[0];
  }
  void iconify(Window window) {
    XIconifyWindow(x_, window, DefaultScreen(x_));
    XFlush(x_);
  }

 private:
  std::vector<unsigned long> cardinals(Window window, const char* property, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x_, window, XInternAtom(x_, property, False), 0, 4096, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      const auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }
  Display* x_;
};

// Opens the workbench by its shortcut, types into the search field (focused on show), presses Enter and
// waits for the workbench to hide, as it does after a launch.
void launch_from_search(const XSession& session, ChildProcess& program, XInput& input, const std::string& text) {
  auto workbench = [&] {
    auto wb = session.window_by_role("launcher");
    return wb && wb->viewable;
  };
  poll_until(
      [&] {
        if (workbench() || !program.running()) return true;
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until(workbench, 3s);
      },
      kStartBound);
  ASSERT_TRUE(workbench()) << program.output();
  // The list is read once the page shows; give the row time to be there before Enter.
  std::this_thread::sleep_for(1500ms);
  input.chord({XK_Control_L, XK_a});
  input.type(text);
  std::this_thread::sleep_for(500ms);
  input.chord({XK_Return});
  EXPECT_TRUE(poll_until([&] { return !workbench(); }, kBound)) << "the workbench hides after a launch";
}

// Mousepad as the other application, on a desktop under openbox.
class ToolsOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
    if (mousepad.empty() || !fs::exists(mousepad)) {
      if (test_support::x::running_in_ci()) FAIL() << "mousepad comes from scripts/setup";
      GTEST_SKIP() << "mousepad is not installed";
    }
    std::string error;
    session = XSession::start({.window_manager = true}, &error);
    ASSERT_TRUE(session) << error;
    environment = session->environment();
  }
  // The program on this desktop, up to its pet, with input and the clients' view of the desktop.
  void start_program() {
    program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                  session->root() / "program.log", &error);
    ASSERT_TRUE(program) << error;
    input_ = std::make_unique<XInput>(session->display());
    clients_ = std::make_unique<Clients>(session->display());
    ASSERT_TRUE(input_->ok() && clients_->ok());
    ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound)) << program->output();
  }
  const std::string mousepad = TAVOLET_MOUSEPAD_PATH;
  std::unique_ptr<XSession> session;
  std::unique_ptr<ChildProcess> program;
  std::unique_ptr<XInput> input_;
  std::unique_ptr<Clients> clients_;
  std::map<std::string, std::string> environment;
  std::string error;
};

TEST_F(ToolsOnTheDesktop, OpensMousepadFromTheListAndBringsTheRunningOneBack) {
  // The desktop's opener records what it was asked to open.
  const auto bin = session->root() / "bin";
  fs::create_directories(bin);
  const auto opened = session->root() / "opened.txt";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  environment["PATH"] = bin.string() + ":" + environment["PATH"];
  const fs::path data = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet";
  fs::create_directories(data);
  const auto database = data / "launcher.sqlite3";
  // Mousepad as the guest's desktop application, and one web entry, as the catalogue stores them.
  ASSERT_TRUE(exec(database,
                   "CREATE TABLE navigation_desktop_apps(namespace TEXT NOT NULL,id TEXT NOT NULL,"
                   "name TEXT NOT NULL,category TEXT NOT NULL,executable_path TEXT NOT NULL,PRIMARY KEY(namespace,id),"
                   "UNIQUE(namespace,executable_path));"
                   "INSERT INTO navigation_desktop_apps VALUES('guest','app:8f0e2b8c-6c55-4f7e-9d7e-0c9b1a3f5d21',"
                   "'Mousepad','写作','" + mousepad + "');"));

  ASSERT_NO_FATAL_FAILURE(start_program());
  auto& input = *input_;
  auto& clients = *clients_;
  auto launch_by_typing = [&](const std::string& text) { launch_from_search(*session, *program, input, text); };

  launch_by_typing("Mousepad");
  ASSERT_TRUE(poll_until([&] { return clients.of_class("mousepad").size() == 1; }, kBound))
      << program->output();
  const auto first = clients.of_class("mousepad").front();
  EXPECT_EQ(rows(database,
                 "SELECT count(*) FROM navigation_preferences WHERE namespace='guest' AND "
                 "tool_id='app:8f0e2b8c-6c55-4f7e-9d7e-0c9b1a3f5d21' AND last_launched_at>0"),
            std::vector<std::string>{"1"});

  clients.iconify(first.id);
  ASSERT_TRUE(poll_until([&] { return clients.of_class("mousepad").front().hidden; }, kBound));
  launch_by_typing("Mousepad");
  EXPECT_TRUE(poll_until(
      [&] {
        auto now = clients.of_class("mousepad");
        return now.size() == 1 && !now.front().hidden && clients.active() == first.id;
      },
      kBound))
      << "the same window restored and active";
  EXPECT_EQ(clients.of_class("mousepad").front().pid, first.pid) << "no second process";

  // The detection pass stored the desktop's browsers; Debian's Chromium among them.
  EXPECT_TRUE(poll_until(
      [&] { return !rows(database, "SELECT name FROM detected_browser_apps WHERE lower(name) LIKE '%chromium%'").empty(); },
      kBound))
      << program->output();

  // A web entry of the catalogue opens through the desktop's opener.
  ASSERT_TRUE(exec(database,
                   "INSERT INTO navigation_entries(namespace,id,name,url,note,cat,revision) VALUES"
                   "('guest','custom:41','Answers Site','https://answers.example.com/start','','写作',1)"));
  launch_by_typing("Answers Site");
  EXPECT_TRUE(poll_until([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }, kBound));
  std::ifstream in(opened);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "https://answers.example.com/start\n");

  for (auto client : clients.of_class("mousepad")) ::kill(static_cast<pid_t>(client.pid), SIGTERM);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

// A menu entry that starts its program through env, as snap and many packages write them, by a link of
// another name: detection takes the built-in program of that name to be the link itself, not env nor the
// file the link reaches, and launching the built-in opens the program's window.
TEST_F(ToolsOnTheDesktop, AnEnvWrappedMenuEntryIsStartedAsItsProgram) {
  // "code" is Visual Studio Code's program name here: mousepad under that name, whose windows GTK then
  // names by it too.
  const auto bin = session->root() / "linked";
  fs::create_directories(bin);
  fs::create_symlink(mousepad, bin / "code");
  // A download page, were the launch to come to one, goes to an opener that opens nothing. It is not
  // beside "code": a program on PATH is found without the menu.
  const auto opener = session->root() / "opener";
  fs::create_directories(opener);
  std::ofstream(opener / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(opener / "xdg-open", fs::perms::owner_all);
  environment["PATH"] = opener.string() + ":" + environment["PATH"];
  const fs::path applications = fs::path(environment.at("XDG_DATA_HOME")) / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / "code.desktop")
      << "[Desktop Entry]\nType=Application\nName=Code\nExec=env GTK_THEME=Adwaita A=1 " << (bin / "code").string()
      << " %F\n";

  ASSERT_NO_FATAL_FAILURE(start_program());
  auto& input = *input_;
  auto& clients = *clients_;
  launch_from_search(*session, *program, input, "Visual Studio Code");
  ASSERT_TRUE(poll_until([&] { return !clients.of_class("code").empty(); }, kBound)) << program->output();

  for (auto client : clients.of_class("code")) ::kill(static_cast<pid_t>(client.pid), SIGTERM);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

// A menu entry that starts mousepad through env, as snap writes them, under a name of the user's own: the
// add dialog offers it under that name (not as env, nor merged with other env entries), adds it as the
// program itself, and launching the row opens mousepad.
TEST_F(ToolsOnTheDesktop, AProgramOfAnEnvWrappedMenuEntryIsOfferedUnderItsNameAndStartedAsItself) {
  const fs::path applications = fs::path(environment.at("XDG_DATA_HOME")) / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / "quicknotes.desktop")
      << "[Desktop Entry]\nType=Application\nName=QuickNotes\nExec=env GTK_THEME=Adwaita A=1 " << mousepad
      << " %F\n";
  // A second env entry, which once merged with the first into one candidate named after env.
  std::ofstream(applications / "terminal.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other Terminal\nExec=env B=2 /usr/bin/xterm\n";
  // The accessibility bridge keeps what it allocated to answer the driver.
  test_support::x::unwind_accessibility_leaks(environment);
  ASSERT_NO_FATAL_FAILURE(start_program());
  auto& input = *input_;
  auto driver = test_support::x::AccessibilityDriver::start(*session, program->pid(), &error);
  ASSERT_TRUE(driver) << error;
  ASSERT_TRUE(poll_until(
      [&] {
        auto wb = session->window_by_role("launcher");
        if (wb && wb->viewable) return true;
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until([&] { auto w = session->window_by_role("launcher"); return w && w->viewable; }, 3s);
      },
      kStartBound))
      << program->output();

  // A click while the page still lays itself out lands elsewhere: click until the dialog offers the entry.
  ASSERT_TRUE(poll_until(
      [&] {
        if (driver->find({"push button", "QuickNotes"})) return true;
        (void)driver->click({"push button", "添加本机程序"}, 5s);
        return static_cast<bool>(driver->wait_for({"push button", "QuickNotes"}, nullptr, 5s));
      },
      kStartBound))
      << program->output();
  EXPECT_FALSE(driver->find({"push button", "env"})) << "a launcher offered as the program";
  ASSERT_TRUE(driver->click({"push button", "QuickNotes"}));
  ASSERT_TRUE(driver->click({"push button", "添加"}));
  ASSERT_TRUE(driver->wait_gone({"push button", "QuickNotes"})) << program->output();

  const fs::path database = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
  EXPECT_EQ(rows(database, "SELECT name || '|' || executable_path FROM navigation_desktop_apps"),
            std::vector<std::string>{"QuickNotes|" + fs::path(mousepad).lexically_normal().string()});

  auto& clients = *clients_;
  ASSERT_TRUE(clients.of_class("mousepad").empty());
  // Found by its name in the list's search, and started with Enter.
  ASSERT_TRUE(driver->type_into({"entry", "搜索工具"}, "QuickNotes"));
  input.chord({XK_Return});
  ASSERT_TRUE(poll_until([&] { return !clients.of_class("mousepad").empty(); }, kBound)) << program->output();

  for (auto client : clients.of_class("mousepad")) ::kill(static_cast<pid_t>(client.pid), SIGTERM);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

}  // namespace
}  // namespace tavolet
