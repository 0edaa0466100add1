// The capture editor in the real program under a window manager: a selection copied to the clipboard is read
// back as image/png by another X client (Debian's xclip) with the desktop's pixels, the result toast shows
// and goes, and a pinned selection floats as its own window that is dragged, resized and closed with XTest.
// The pages' controls are found by their role and name on the accessibility bus; only what is drawn (the
// marks, the pin, the copied picture) is read from pixels.
#include <gtest/gtest.h>

#include "core/png.h"
// After gtest and our own headers: Xlib's macros (None, Bool, Status) would clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture_desk.h"
#include "support/accessibility_driver.h"
#include "support/fake_ai_provider.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::AccessibilityDriver;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;

void keep_screenshot(const XSession& session, const char* variable, int x, int y, int w, int h) {
  if (const char* path = std::getenv(variable))
    if (auto shot = session.capture(x, y, w, h)) shot->write_ppm(path);
}

// The AI provider settings as stored, "source|provider|endpoint|model", or empty while there are none.
std::string stored_provider(const fs::path& database) {
  std::string out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT service_source || '|' || provider_id || '|' || endpoint || '|' || model "
                           "FROM ai_provider_settings WHERE singleton_id = 1",
                           -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return out;
}

struct Desk {
  std::unique_ptr<XSession> session;
  std::unique_ptr<XInput> input;
  std::unique_ptr<ChildProcess> program;
  std::unique_ptr<AccessibilityDriver> driver;
  std::string overlay;  // the window of the capture, once one has started
  std::string error;

  // A desktop of two halves: red left of x = 500, green right of it. `sql` seeds the user's database first.
  void start(const std::string& sql = {}) {
    session = XSession::start({.window_manager = true, .width = 1920, .height = 1080}, &error);
    ASSERT_TRUE(session) << error;
    input = std::make_unique<XInput>(session->display());
    ASSERT_TRUE(input->ok());
    Display* x = input->display();
    const Window root = DefaultRootWindow(x);
    XSetWindowBackground(x, root, 0xc83c28);
    XClearWindow(x, root);
    GC gc = XCreateGC(x, root, 0, nullptr);
    XSetForeground(x, gc, 0x28b446);
    XFillRectangle(x, root, gc, 500, 0, 1420, 1080);
    XFreeGC(x, gc);
    XSync(x, False);
    if (!sql.empty()) {
      const fs::path data = fs::path(session->environment().at("XDG_DATA_HOME")) / "app.tavolet.pet";
      fs::create_directories(data);
      sqlite3* db = nullptr;
      const bool seeded = sqlite3_open((data / "launcher.sqlite3").c_str(), &db) == SQLITE_OK &&
                          sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(db);
      ASSERT_TRUE(seeded) << sql;
    }
    // Started as at log-in: no workbench comes forward over the window to capture.
    program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"},
                                  AccessibilityDriver::program_environment(*session),
                                  session->root() / "program.log", &error);
    ASSERT_TRUE(program) << error;
    ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
    driver = AccessibilityDriver::start(*session, program->pid(), &error);
    ASSERT_TRUE(driver) << error;
  }

  // The clipboard's picture as another X client (xclip) reads it.
  core::Result<core::RgbaImage> copied_picture() const {
    return test_support::clipboard_picture(*session, kBound);
  }

  void wait_for_warm_pool() {
    ASSERT_TRUE(poll_until([&] { return test_support::capture_pool_warm(*program); }, kBound))
        << program->output();
  }

  bool overlay_shown() const { return test_support::capture_overlay_shown(*session); }

  // The shortcut, a drag from (300, 200) to (699, 399) once the overlay takes the pointer, and its
  // 完成选区: the selection is in the editor.
  void select_into_editor() {
    ASSERT_NO_FATAL_FAILURE(wait_for_warm_pool());
    overlay = test_support::start_capture(*driver, *session, kBound);
    ASSERT_FALSE(overlay.empty()) << program->output();
    ASSERT_TRUE(input->wait_until_pointer_free(kBound));
    input->move({300, 200});
    input->button(1, true);
    input->move({500, 300});
    input->move({699, 399});  // the pixels under the press and the release are both in: 400 x 200
    input->button(1, false);
    ASSERT_TRUE(driver->click({"push button", "完成选区", overlay})) << program->output();
    ASSERT_TRUE(driver->wait_for({"push button", "复制到剪贴板 (Enter)", overlay})) << program->output();
  }
};

// The capture page's choice: "window" and "copy" put the picked window's pixels on the clipboard, and the
// editor never comes.
TEST(CaptureEditorOnTheDesktop, TheCapturePagesWindowAndCopyChoiceCopiesThePickedWindow) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  ASSERT_TRUE(fs::exists(TAVOLET_XCLIP_PATH)) << "xclip comes from scripts/setup";
  Desk d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  // Another program's window, blue.
  Display* x = d.input->display();
  Window other = XCreateSimpleWindow(x, DefaultRootWindow(x), 60, 160, 360, 260, 0, 0, 0x2850c8);
  // Where the window manager puts it is its own choice: it is looked up before it is picked.
  XStoreName(x, other, "other application");
  XClassHint kind{const_cast<char*>("other"), const_cast<char*>("Other")};
  XSetClassHint(x, other, &kind);
  XMapRaised(x, other);
  XSync(x, False);
  ASSERT_NO_FATAL_FAILURE(d.wait_for_warm_pool());
  // The workbench by its shortcut, on its tools page: the capture panel's "窗口" among the modes, "复制"
  // among the actions, and its start button.
  auto workbench_shown = [&] {
    auto workbench = d.session->window_by_role("launcher");
    return workbench && workbench->viewable;
  };
  d.input->chord({XK_Control_L, XK_Shift_L, XK_L});
  ASSERT_TRUE(poll_until(workbench_shown, kBound)) << d.program->output();
  // The tool list and a first-run panel come above the capture panel as they load, and move it.
  ASSERT_TRUE(d.driver->wait_until_still("launcher", 1s));
  for (const char* choice : {"窗口", "复制"}) {
    SCOPED_TRACE(choice);
    ASSERT_TRUE(d.driver->click({"radio button", choice, "launcher"}));
    ASSERT_TRUE(d.driver->wait_until({"radio button", choice, "launcher"}, "checked",
                                     [](const auto& c) { return c.has("checked"); }));
  }
  if (const auto workbench = d.session->window_by_role("launcher"))
    keep_screenshot(*d.session, "TAVOLET_CAPTURE_PAGE_SCREENSHOT", workbench->x, workbench->y, workbench->width,
                    workbench->height);
  d.overlay = test_support::start_capture(*d.driver, *d.session, kBound, [&] {
    EXPECT_TRUE(d.driver->click({"push button", "开始截图", "launcher"}));
  });
  ASSERT_FALSE(d.overlay.empty()) << d.program->output();
  ASSERT_TRUE(d.input->wait_until_pointer_free(kBound));
  // In window mode a click takes the window under it, and the selection's buttons come; Enter completes,
  // and the copy follows by itself.
  std::optional<test_support::x::XWindowInfo> placed;
  for (const auto& w : d.session->windows(false))
    if (w.title == "other application" && w.viewable) placed = w;
  ASSERT_TRUE(placed) << "where the window manager put the other window";
  const test_support::x::Point centre{placed->x + placed->width / 2, placed->y + placed->height / 2};
  d.input->move(centre);
  d.input->click(centre);
  ASSERT_TRUE(d.driver->wait_for({"push button", "完成选区", d.overlay})) << d.program->output();
  keep_screenshot(*d.session, "TAVOLET_WINDOW_PICK_SCREENSHOT", 0, 0, 1920, 1080);
  d.input->chord({XK_Return});
  ASSERT_TRUE(poll_until([&] { return !d.overlay_shown(); }, kBound)) << d.program->output();
  EXPECT_NE(d.program->output().find("target:capture;action:enter_editor;status:success"), std::string::npos);

  auto image = d.copied_picture();
  ASSERT_TRUE(image) << image.error().text();
  // The window with its frame as the window manager draws it.
  EXPECT_GE(image->width, 360u);
  EXPECT_GE(image->height, 260u);
  EXPECT_LE(image->width, 360u + 40);
  EXPECT_LE(image->height, 260u + 60);
  const auto* middle = &image->pixels[(std::size_t(image->height - 130) * image->width + image->width / 2) * 4];
  EXPECT_EQ((std::vector<int>{middle[0], middle[1], middle[2]}), (std::vector<int>{0x28, 0x50, 0xc8}))
      << "the picked window's own pixels";
  XDestroyWindow(x, other);
  XSync(x, False);
  EXPECT_TRUE(d.program->running()) << d.program->output();
}

TEST(CaptureEditorOnTheDesktop, ACopiedSelectionIsReadBackAsPngByAnotherClient) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  ASSERT_TRUE(fs::exists(TAVOLET_XCLIP_PATH)) << "xclip comes from scripts/setup";
  Desk d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  ASSERT_NO_FATAL_FAILURE(d.select_into_editor());
  keep_screenshot(*d.session, "TAVOLET_EDITOR_SCREENSHOT", 0, 0, 1920, 1080);

  d.input->chord({XK_Return});  // copies
  ASSERT_TRUE(poll_until([&] { return !d.overlay_shown(); }, kBound)) << d.program->output();
  ASSERT_TRUE(poll_until(
      [&] {
        auto toast = d.session->window_by_role("capture-result");
        return toast && toast->viewable;
      },
      kBound))
      << "the result toast shows" << d.program->output();
  const auto toast = *d.session->window_by_role("capture-result");
  EXPECT_EQ(toast.width, 240);
  EXPECT_EQ(toast.x, (1920 - 240) / 2);
  EXPECT_EQ(toast.y, 1080 - 48 - 32);
  keep_screenshot(*d.session, "TAVOLET_TOAST_SCREENSHOT", toast.x - 20, toast.y - 20, toast.width + 40,
                  toast.height + 40);
  EXPECT_TRUE(poll_until(
      [&] {
        // The toast may be unmapped or already destroyed: either way it has gone.
        const auto gone = d.session->window_by_role("capture-result");
        return !gone || !gone->viewable;
      },
      10s))
      << "and goes again";

  auto image = d.copied_picture();
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 400u);
  EXPECT_EQ(image->height, 200u);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &image->pixels[(std::size_t(y) * image->width + x) * 4];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(at(10, 100), (std::vector<int>{0xc8, 0x3c, 0x28})) << "left of x = 500: red";
  EXPECT_EQ(at(199, 100), (std::vector<int>{0xc8, 0x3c, 0x28}));
  EXPECT_EQ(at(200, 100), (std::vector<int>{0x28, 0xb4, 0x46})) << "from x = 500: green";
  EXPECT_EQ(at(399, 199), (std::vector<int>{0x28, 0xb4, 0x46}));
  EXPECT_TRUE(d.program->running()) << d.program->output();
}

// The text tool takes typing through the desktop's input method (GTK's XIM one for the Chinese locale
// of these tests, under which the overlay used to stop painting at the first click of the tool): the mark
// shows while it is typed and is in the copied picture.
TEST(CaptureEditorOnTheDesktop, ATextMarkTypedInTheEditorShowsAndIsInTheCopiedPicture) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  ASSERT_TRUE(fs::exists(TAVOLET_XCLIP_PATH)) << "xclip comes from scripts/setup";
  Desk d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  ASSERT_NO_FATAL_FAILURE(d.select_into_editor());
  ASSERT_TRUE(d.driver->click({"toggle button", "文字", d.overlay}));
  ASSERT_TRUE(d.driver->wait_until({"toggle button", "文字", d.overlay}, "pressed",
                                   [](const auto& c) { return c.has("pressed") || c.has("checked"); }));
  const auto before = d.session->still_capture(300, 200, 200, 60, kBound);
  ASSERT_TRUE(before);
  d.input->click({320, 215});
  d.input->type("WWW");
  ASSERT_TRUE(poll_until(
      [&] {
        auto now = d.session->capture(300, 200, 200, 60);
        return now && now->rgb != before->rgb;
      },
      kBound))
      << "the typed mark shows on the overlay" << d.program->output();
  keep_screenshot(*d.session, "TAVOLET_TEXT_MARK_SCREENSHOT", 250, 150, 500, 320);
  d.input->chord({XK_Return});  // ends the text
  d.input->chord({XK_Return});  // copies
  ASSERT_TRUE(poll_until([&] { return !d.overlay_shown(); }, kBound)) << d.program->output();
  auto image = d.copied_picture();
  ASSERT_TRUE(image) << image.error().text();
  ASSERT_EQ(image->width, 400u);
  // The mark's pixels, where the picture was the desktop's plain red.
  std::size_t marked = 0;
  for (std::uint32_t y = 0; y < 60; ++y)
    for (std::uint32_t x = 0; x < 150; ++x) {
      const auto* p = &image->pixels[(std::size_t(y) * image->width + x) * 4];
      if (p[0] != 0xc8 || p[1] != 0x3c || p[2] != 0x28) ++marked;
    }
  EXPECT_GT(marked, 50u) << "the text mark is in the copied picture";
  EXPECT_TRUE(d.program->running()) << d.program->output();
}

TEST(CaptureEditorOnTheDesktop, APinnedSelectionIsDraggedResizedAndClosed) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  Desk d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  ASSERT_NO_FATAL_FAILURE(d.select_into_editor());
  ASSERT_TRUE(d.driver->click({"push button", "贴到桌面", d.overlay}));
  auto pin = [&]() -> std::optional<test_support::x::XWindowInfo> {
    for (const auto& w : d.session->windows())
      if (w.role.starts_with("pin-") && w.viewable) return w;
    return std::nullopt;
  };
  ASSERT_TRUE(poll_until([&] { return pin().has_value(); }, kBound)) << d.program->output();
  EXPECT_FALSE(d.overlay_shown()) << "the capture has ended";
  auto placed = *pin();
  EXPECT_EQ(placed.width, 400);
  EXPECT_EQ(placed.height, 200);
  EXPECT_EQ(placed.x, (1920 - 400) / 2);
  EXPECT_EQ(placed.y, (1080 - 200) / 2);
  {
    auto shot = d.session->still_capture(placed.x, placed.y, placed.width, placed.height, 10s);
    ASSERT_TRUE(shot);
    const auto* p = &shot->rgb[(100 * shot->width + 100) * 3];
    EXPECT_NEAR(p[0], 0xc8, 8) << "the pin shows the captured pixels";
  }
  keep_screenshot(*d.session, "TAVOLET_PIN_SCREENSHOT", placed.x - 40, placed.y - 40, placed.width + 80,
                  placed.height + 80);

  // Presses, moves as a hand would and keeps stirring at the target until the window manager, which follows
  // the pointer once the page's request reached it, has done what `done` asks; then releases.
  auto drag = [&](test_support::x::Point from, test_support::x::Point to, const std::function<bool()>& done) {
    d.input->move(from);
    d.input->button(1, true);
    for (int step = 1; step <= 20; ++step)
      d.input->move({from.x + (to.x - from.x) * step / 20, from.y + (to.y - from.y) * step / 20});
    int stir = 0;
    const bool followed = poll_until(
        [&] {
          d.input->move({to.x + (++stir % 2), to.y});
          return done();
        },
        kBound);
    d.input->move(to);
    d.input->button(1, false);
    d.input->wait_until_pointer_free(10s);
    return followed;
  };
  auto near = [](int a, int b) { return std::abs(a - b) <= 3; };

  // Dragged by its picture.
  ASSERT_TRUE(d.input->wait_until_pointer_free(kBound));
  ASSERT_TRUE(drag({placed.x + 200, placed.y + 100}, {placed.x + 300, placed.y + 150}, [&] {
    auto now = pin();
    return now && near(now->x, placed.x + 100) && near(now->y, placed.y + 50);
  })) << (pin() ? "at " + std::to_string(pin()->x) + "," + std::to_string(pin()->y) : "gone");
  const auto moved = *pin();

  // Resized from its bottom-right corner.
  ASSERT_TRUE(drag({moved.x + moved.width - 3, moved.y + moved.height - 3},
                   {moved.x + moved.width + 57, moved.y + moved.height + 37},
                   [&] {
                     auto now = pin();
                     return now && now->width > moved.width + 40 && now->height > moved.height + 25;
                   }))
      << (pin() ? "now " + std::to_string(pin()->width) + "x" + std::to_string(pin()->height) : "gone");
  EXPECT_TRUE(near(pin()->x, moved.x)) << "the corner's opposite edges stay";
  EXPECT_TRUE(near(pin()->y, moved.y));

  // Closed with Escape.
  d.input->click({moved.x + 100, moved.y + 100});
  d.input->chord({XK_Escape});
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : d.session->windows())
          if (w.role.starts_with("pin-")) return false;
        return true;
      },
      kBound))
      << d.program->output();
  EXPECT_TRUE(d.program->running()) << d.program->output();
}

// The user's own service on this machine, set up on the settings page as a user does, reads no pictures:
// handing it a capture sends nothing and stages nothing, the editor stays open to say why, and a question
// typed afterwards still goes out as text.
TEST(CaptureEditorOnTheDesktop, ACaptureForAServiceThatReadsNoPicturesStaysInTheEditor) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  auto provider = test_support::FakeAiProvider::start();
  ASSERT_TRUE(provider);
  Desk d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  // The user's own provider on this machine, saved through the settings page: plain http to loopback
  // needs no key.
  {
    auto& driver = d.driver;
    auto workbench_active = [&] {
      auto wb = d.session->window_by_role("launcher");
      return wb && wb->viewable && d.input->active() == wb->id;
    };
    ASSERT_TRUE(poll_until(
        [&] {
          if (workbench_active()) return true;
          d.input->chord({XK_Control_L, XK_Shift_L, XK_L});
          return poll_until(workbench_active, 3s);
        },
        kStartBound))
        << d.program->output();
    ASSERT_TRUE(driver->click({"page tab", "设置"}));
    ASSERT_TRUE(driver->click({"radio button", "自己的服务"}));
    ASSERT_TRUE(driver->click({"radio button", "自定义 AI 服务"}));
    ASSERT_TRUE(driver->type_into({"entry", "服务地址"}, provider->chat_endpoint()));
    ASSERT_TRUE(driver->type_into({"entry", "模型"}, "local-model"));
    ASSERT_TRUE(driver->click({"push button", "保存"}));
    const fs::path database =
        fs::path(d.session->environment().at("XDG_DATA_HOME")) / "app.tavolet.pet" / "launcher.sqlite3";
    ASSERT_TRUE(poll_until(
        [&] {
          return stored_provider(database) ==
                 "custom|custom|" + provider->chat_endpoint() + "|local-model";
        },
        kBound))
        << stored_provider(database) << "\n"
        << d.program->output();
    // Escape closes the workbench, and the capture starts from the desktop.
    d.input->chord({XK_Escape});
    ASSERT_TRUE(poll_until(
        [&] {
          auto wb = d.session->window_by_role("launcher");
          return wb && !wb->viewable;
        },
        kBound));
  }
  ASSERT_NO_FATAL_FAILURE(d.select_into_editor());
  ASSERT_TRUE(d.driver->click({"push button", "问问 AI", d.overlay}));
  ASSERT_TRUE(poll_until(
      [&] {
        return d.program->output().find("target:capture;action:stage_quick_ai;status:error;session_id:") !=
               std::string::npos;
      },
      kBound))
      << d.program->output();
  EXPECT_NE(d.program->output().find(";code:ai_image_unsupported"), std::string::npos) << d.program->output();
  EXPECT_TRUE(d.overlay_shown()) << "the editor stays open";
  // The editor's problem line says why, and offers what the service can read instead.
  std::string said;
  EXPECT_TRUE(d.driver->read_text({"notification", "", d.overlay, true}, &said));
  EXPECT_NE(said.find("不能读取图片"), std::string::npos) << said;
  keep_screenshot(*d.session, "TAVOLET_HANDOVER_SCREENSHOT", 0, 200, 1000, 400);
  EXPECT_TRUE(provider->requests().empty()) << "nothing reaches the service";

  // The capture is left with Escape; quick AI then sends a typed question, as text, to the same service.
  ASSERT_TRUE(poll_until(
      [&] {
        d.input->chord({XK_Escape});
        return poll_until([&] { return !d.overlay_shown(); }, 3s);
      },
      kBound))
      << d.program->output();
  d.input->chord({XK_Control_L, XK_Shift_L, XK_Q});
  std::optional<test_support::x::XWindowInfo> workbench;
  ASSERT_TRUE(poll_until(
      [&] {
        workbench = d.session->window_by_role("launcher");
        return workbench && workbench->viewable && d.input->active() == workbench->id;
      },
      kBound))
      << d.program->output();
  const std::string question = "what does the capture say";
  ASSERT_TRUE(d.driver->type_into({"entry", "问题", "launcher"}, question));
  d.input->chord({XK_Return});
  ASSERT_TRUE(poll_until([&] { return !provider->requests().empty(); }, kBound)) << d.program->output();
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u) << d.program->output();
  EXPECT_NE(requests[0].body.find(question), std::string::npos) << requests[0].body;
  EXPECT_EQ(requests[0].body.find("image"), std::string::npos) << "nothing was left staged: " << requests[0].body;
  EXPECT_TRUE(d.program->running()) << d.program->output();
}

}  // namespace
}  // namespace tavolet
