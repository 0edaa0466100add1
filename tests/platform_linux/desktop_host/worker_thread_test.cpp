// The real desktop backend on a private X server, in this process: every operation of every interface the
// Linux backend implements answers a worker thread exactly as it answers the UI thread. GTK is not
// thread-safe, so the GTK-backed operations hand themselves to the UI thread, and a development build stops
// at once (naming the operation) when GTK is reached from any other; the X11 services keep connections of
// their own. The test thread is the UI thread: it creates the host and runs GTK's loop while a worker waits.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/desktop_host.h"
#include "platform/linux/gtk/ui_thread_check.h"
#include "platform/linux/x11/desktop_watch.h"
#include "platform/linux/x11/x11_input.h"
#include "support/x_harness.h"
#include "support/x_window_manager.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace tavolet::platform::desktop {
namespace {
using namespace std::chrono_literals;
using test_support::x::poll_until;
using test_support::x::XSession;

// What an answer says, as text that two answers can be compared by.
std::string text(const core::Error& error) {
  return "error:" + error.text();
}
std::string text(bool value) {
  return value ? "true" : "false";
}
std::string text(double value) {
  return std::to_string(value);
}
std::string text(NativeWindow value) {
  return "window:" + std::to_string(value);
}
std::string text(const std::string& value) {
  return "text:" + value;
}
std::string text(const PhysicalRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}
std::string text(const Monitor& m) {
  return m.name + " " + text(m.bounds) + " work " + text(m.work_area) + " scale " + text(m.scale_factor);
}
std::string text(const PointerState& p) {
  return std::to_string(p.position.x) + "," + std::to_string(p.position.y) + text(p.left_down) +
         text(p.right_down) + text(p.middle_down);
}
std::string text(const WindowProbeReport& r) {
  auto edges = [](const WindowEdges& e) {
    return std::to_string(e.left) + "," + std::to_string(e.top) + "," + std::to_string(e.right) + "," +
           std::to_string(e.bottom);
  };
  return text(r.visible) + text(r.minimized) + edges(r.rect) + " region " +
         std::to_string(static_cast<int>(r.region)) + " " + edges(r.region_box) + " " +
         std::to_string(r.affinity);
}
std::string text(const ClipboardContents& contents) {
  std::string out = "contents";
  for (const auto& r : contents.representations) out += " " + r.target + "=" + r.data;
  return out;
}
template <class T>
std::string text(const std::optional<T>& value) {
  return value ? text(*value) : "none";
}
template <class T>
std::string text(const std::vector<T>& values) {
  std::string out = "[";
  for (const auto& value : values) out += text(value) + ";";
  return out + "]";
}
template <class T>
std::string text(const core::Result<T>& result) {
  if (!result) return text(result.error());
  if constexpr (std::is_void_v<T>)
    return "ok";
  else
    return text(*result);
}

struct Case {
  const char* name;
  std::function<std::string()> call;
  std::function<void()> prepare = [] {};  // on the UI thread before each of the two calls
};

class DesktopHostOffTheUiThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    session = XSession::start({}, &error).release();
    ASSERT_TRUE(session) << error;
    // GTK, GLib and WebKit read these at their start, in this process.
    for (const auto& [name, value] : session->environment()) setenv(name.c_str(), value.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    auto created = DesktopHost::create({});
    ASSERT_TRUE(created) << created.error().text();
    host = created->release();
    host->set_invoke_handler([](PageRequest, PageResponder respond) { respond({false, "unknown_command"}); });
    for (const char* label : {"probe", "probe-shown"})
      ASSERT_TRUE(
          host->create_window({.label = label, .title = label, .logical_width = 160, .logical_height = 120}));
    ASSERT_TRUE(host->show("probe-shown"));
    auto shortcuts = x11::open_global_shortcuts(session->display(), nullptr);
    ASSERT_TRUE(shortcuts) << shortcuts.error().text();
    auto keyboard = x11::open_keyboard_observer(session->display());
    ASSERT_TRUE(keyboard) << keyboard.error().text();
    auto foreground = x11::open_foreground_watcher(session->display(), nullptr);
    ASSERT_TRUE(foreground) << foreground.error().text();
    auto probe = x11::open_window_probe(session->display());
    ASSERT_TRUE(probe) << probe.error().text();
    x = new XServices{*shortcuts, *keyboard, *foreground, *probe};
    drain();
  }
  static void TearDownTestSuite() {
    delete x;
    x = nullptr;
    delete host;  // before the display goes
    host = nullptr;
    for (int& fd : watched_pipe)
      if (fd >= 0) close(std::exchange(fd, -1));
    delete session;
    session = nullptr;
  }

  // Runs what the UI loop has ready now: configure and map replies, posted work.
  static void drain() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  // The call on a worker thread, while this thread runs the UI loop for whatever it hands over.
  static std::string on_worker(const std::function<std::string()>& call) {
    std::atomic<bool> done{false};
    std::string answer;
    std::thread worker([&] {
      answer = call();
      done = true;
      (void)host->post([] {});  // wakes the loop
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    worker.join();
    drain();
    return answer;
  }

  struct XServices {
    std::shared_ptr<GlobalShortcuts> shortcuts;
    std::shared_ptr<KeyboardObserver> keyboard;
    std::shared_ptr<ForegroundWatcher> foreground;
    std::shared_ptr<WindowProbe> probe;
  };
  static inline XSession* session = nullptr;
  static inline DesktopHost* host = nullptr;
  static inline XServices* x = nullptr;
  static inline int watched_pipe[2] = {-1, -1};
};

std::vector<std::uint8_t> icon_pixels() {
  return std::vector<std::uint8_t>(64 * 64 * 4, 0x80);
}

std::shared_ptr<const WindowBackdrop> solid_picture(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t word) {
  auto picture = std::make_shared<WindowBackdrop>();
  picture->width = width;
  picture->height = height;
  picture->pixels.assign(std::size_t(width) * height, word);
  return picture;
}

TEST_F(DesktopHostOffTheUiThread, EveryOperationAnswersAWorkerAsItAnswersTheUiThread) {
  DesktopHost& h = *host;
  const NativeWindow probe_window = h.native_handle("probe").value_or(0);
  ASSERT_NE(probe_window, 0u);
  // Watched until the host goes: a descriptor closed under its watch could be reused by WebKit's own.
  ASSERT_EQ(pipe(watched_pipe), 0);
  auto done = [](auto&&...) { return std::string("done"); };

  const std::vector<Case> cases = {
      // UiThread
      {"post", [&] { return text(h.post([] {})); }},
      {"exit",
       [&] {
         h.exit(0);
         return done();
       }},
      // WindowHost
      {"create_window",
       [&] {
         return text(h.create_window({.label = "probe-made", .logical_width = 90, .logical_height = 60}));
       },
       [&] { (void)h.destroy_window("probe-made"); }},
      {"create_window twice", [&] { return text(h.create_window({.label = "probe"})); }},
      {"destroy_window", [&] { return text(h.destroy_window("probe-gone")); },
       [&] { (void)h.create_window({.label = "probe-gone", .logical_width = 90, .logical_height = 60}); }},
      {"destroy_window missing", [&] { return text(h.destroy_window("none")); }},
      {"has_window", [&] { return text(h.has_window("probe")) + text(h.has_window("none")); }},
      {"labels", [&] { return text(h.labels()); }},
      {"show", [&] { return text(h.show("probe-shown")); }},
      {"show_passive", [&] { return text(h.show_passive("probe-shown")); }},
      {"focus", [&] { return text(h.focus("probe-shown")); }},
      {"hide", [&] { return text(h.hide("probe")); }},
      {"hide_passive", [&] { return text(h.hide_passive("probe")); }},
      {"show missing", [&] { return text(h.show("none")); }},
      {"is_visible", [&] { return text(h.is_visible("probe")) + text(h.is_visible("none")); }},
      // A worker is answered these two without the UI thread, from what it keeps: they follow every change.
      {"is_visible after show and hide",
       [&] {
         std::string seen = text(h.show("probe-shown")) + text(h.is_visible("probe-shown"));
         return seen + text(h.hide("probe-shown")) + text(h.is_visible("probe-shown"));
       },
       [&] { (void)h.show("probe-shown"); }},
      {"has_window after destroy and create",
       [&] {
         std::string seen = text(h.destroy_window("probe-gone")) + text(h.has_window("probe-gone")) +
                            text(h.is_visible("probe-gone"));
         (void)h.create_window({.label = "probe-gone", .logical_width = 90, .logical_height = 60});
         return seen + text(h.has_window("probe-gone")) + text(h.is_visible("probe-gone"));
       },
       [&] {
         if (!h.has_window("probe-gone"))
           (void)h.create_window({.label = "probe-gone", .logical_width = 90, .logical_height = 60});
       }},
      {"is_focused", [&] { return text(h.is_focused("probe")); }},
      {"set_outer_position",
       [&] {
         return text(h.set_outer_position("probe", {40, 30}));
       }},
      {"set_inner_size",
       [&] {
         return text(h.set_inner_size("probe", {200, 150}));
       }},
      {"outer_bounds", [&] { return text(h.outer_bounds("probe")) + text(h.outer_bounds("none")); }},
      {"inner_bounds", [&] { return text(h.inner_bounds("probe")); }},
      {"scale_factor", [&] { return text(h.scale_factor("probe")); }},
      {"is_minimized", [&] { return text(h.is_minimized("probe")); }},
      {"is_maximized", [&] { return text(h.is_maximized("probe")); }},
      {"minimize", [&] { return text(h.minimize("probe")); }},
      {"unminimize", [&] { return text(h.unminimize("probe")); }},
      {"maximize", [&] { return text(h.maximize("probe")); }},
      {"unmaximize", [&] { return text(h.unmaximize("probe")); }},
      {"set_always_on_top", [&] { return text(h.set_always_on_top("probe", true)); }},
      {"set_skip_taskbar", [&] { return text(h.set_skip_taskbar("probe", true)); }},
      {"set_focusable", [&] { return text(h.set_focusable("probe", false)); }},
      {"set_shape",
       [&] {
         return text(h.set_shape("probe-shown", std::vector<PhysicalRect>{{0, 0, 20, 10}}));
       }},
      {"set_shape full", [&] { return text(h.set_shape("probe-shown", std::nullopt)); }},
      {"set_backdrop", [&] { return text(h.set_backdrop("probe", [] { return solid_picture(16, 8, 0xFF102030); })); }},
      {"set_backdrop invalid",
       [&] {
         auto short_of_pixels = std::make_shared<WindowBackdrop>();
         short_of_pixels->width = 16;
         short_of_pixels->height = 8;
         short_of_pixels->pixels.resize(16 * 7);
         return text(h.set_backdrop("probe", [&] { return short_of_pixels; })) +
                text(h.set_backdrop("probe", [] { return nullptr; })) +
                text(h.set_backdrop("none", [] { return solid_picture(16, 8, 0xFF102030); }));
       }},
      {"set_icon", [&] { return text(h.set_icon("probe", icon_pixels(), 64, 64)); }},
      {"set_icon invalid", [&] { return text(h.set_icon("probe", icon_pixels(), 64, 63)); }},
      {"native_handle", [&] { return text(h.native_handle("probe")) + text(h.native_handle("none")); }},
      {"current_monitor", [&] { return text(h.current_monitor("probe")); }},
      {"primary_monitor", [&] { return text(h.primary_monitor()); }},
      {"monitors", [&] { return text(h.monitors()); }},
      {"monitor_at",
       [&] {
         return text(h.monitor_at({5, 5})) + text(h.monitor_at({-5000, -5000}));
       }},
      {"reload", [&] { return text(h.reload("probe")); }},
      {"set_event_handler",
       [&] {
         h.set_event_handler([](const WindowEvent&) { return false; });
         return done();
       }},
      // WebViewHost
      {"set_invoke_handler",
       [&] {
         h.set_invoke_handler([](PageRequest, PageResponder respond) {
           respond({false, "unknown_command"});
         });
         return done();
       }},
      {"set_body_limit",
       [&] {
         h.set_body_limit([](std::string_view) { return std::size_t{1} << 20; });
         return done();
       }},
      {"set_navigation_hook",
       [&] {
         h.set_navigation_hook(
             [](std::string_view, std::string_view url) { return navigation_allowed(url); });
         return done();
       }},
      {"set_renderer_failure_handler",
       [&] {
         h.set_renderer_failure_handler([](std::string_view, std::string_view) {});
         return done();
       }},
      {"emit",
       [&] {
         return text(h.emit("probe", "probe://event", {{"n", 1}})) +
                text(h.emit("none", "probe://event", nullptr));
       }},
      {"emit to every window", [&] { return text(h.emit({}, "probe://event", nullptr)); }},
      {"send_channel",
       [&] {
         return text(h.send_channel("probe", 7, {{"n", 1}})) + text(h.send_channel("none", 7, nullptr));
       }},
      // PopupMenus
      {"popup",
       [&] {
         return text(h.popup("probe-shown", {4, 4}, std::vector<MenuItem>{{"a", "甲", true}, {}}));
       }},
      {"popup missing",
       [&] {
         return text(h.popup("none", {4, 4}, std::vector<MenuItem>{}));
       }},
      {"set_handler",
       [&] {
         h.set_handler([](std::string_view) {});
         return done();
       }},
      // Clipboard
      {"write_text", [&] { return text(h.write_text("剪贴板 text")); }},
      {"read_text", [&] { return text(h.read_text()); }},
      {"save_contents", [&] { return text(h.save_contents(1 << 20)); }},
      {"restore_contents",
       [&] {
         return text(h.restore_contents({{{"UTF8_STRING", "UTF8_STRING", 8, "剪贴板 text"}}}));
       }},
      // Pointer
      {"state", [&] { return text(h.state()); }},
      {"double_click_time", [&] { return std::to_string(h.double_click_time().count()); }},
      // The loop's descriptor watch
      {"watch_fd",
       [&] {
         h.watch_fd(watched_pipe[0], [] {});
         return done();
       }},
      // GlobalShortcuts
      {"parse",
       [&] { return text(x->shortcuts->parse("Ctrl+Alt+F7")) + text(x->shortcuts->parse("Ctrl+Nope")); }},
      {"register_accelerator", [&] { return text(x->shortcuts->register_accelerator("Ctrl+Alt+F7")); },
       [&] { (void)x->shortcuts->unregister_accelerator("Ctrl+Alt+F7"); }},
      {"register_accelerator held", [&] { return text(x->shortcuts->register_accelerator("Ctrl+Alt+F8")); },
       [&] { (void)x->shortcuts->register_accelerator("Ctrl+Alt+F8"); }},
      {"unregister_accelerator", [&] { return text(x->shortcuts->unregister_accelerator("Ctrl+Alt+F8")); }},
      {"is_registered", [&] { return text(x->shortcuts->is_registered("Ctrl+Alt+F7")); }},
      {"shortcuts set_handler",
       [&] {
         x->shortcuts->set_handler([](std::string_view, ShortcutState) {});
         return done();
       }},
      // KeyboardObserver
      {"keyboard start",
       [&] { return text(x->keyboard->start([](const KeyEvent&) { return KeyDecision{}; })); },
       [&] { x->keyboard->stop(); }},
      {"keyboard stop",
       [&] {
         x->keyboard->stop();
         return done();
       }},
      // ForegroundWatcher
      {"foreground start", [&] { return text(x->foreground->start([](NativeWindow) {})); }},
      {"foreground",
       [&] { return text(x->foreground->foreground()) + text(x->foreground->owner(probe_window)); }},
      {"foreground stop",
       [&] {
         x->foreground->stop();
         return done();
       }},
      // WindowProbe
      {"probe", [&] { return text(x->probe->probe(probe_window)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drain();
    c.prepare();
    drain();
    const std::string on_ui = c.call();
    drain();
    c.prepare();
    drain();
    const std::string from_worker = on_worker(c.call);
    EXPECT_EQ(from_worker, on_ui);
  }
  // Answers that mean something, not two equal failures.
  EXPECT_EQ(text(h.has_window("probe")), "true");
  EXPECT_EQ(on_worker([&] { return text(h.read_text()); }), "text:剪贴板 text");
  EXPECT_EQ(on_worker([&] { return text(h.destroy_window("none")); }), "error:window_not_found:none");
}

// The save dialog apart: GTK's file chooser beside WebKit takes GLib past its first block of quarks, which
// GLib then leaves behind by design, so this one runs without the leak check (see CMakeLists.txt).
// The mend of the paste: what another X client offers (rich text, an image large enough to travel in
// INCR pieces) is read whole, our text takes its place, and the saved content is offered again, byte for
// byte, under its own target.
TEST_F(DesktopHostOffTheUiThread, AnotherClientsClipboardContentComesBackByteForByteAfterOurText) {
  if (std::string(TAVOLET_XCLIP_PATH).empty()) {
    if (test_support::x::running_in_ci()) FAIL() << "xclip is missing";
    GTEST_SKIP() << "xclip is missing";
  }
  auto env = session->environment();
  const auto folder = session->root();
  std::string image = "\x89PNG\r\n\x1a\n";
  std::uint32_t seed = 12345;
  while (image.size() < 300'000) {
    seed = seed * 1103515245u + 12345u;
    image.push_back(static_cast<char>(seed >> 16));
  }
  const std::vector<std::pair<std::string, std::string>> cases{
      {"text/html", "<meta charset=\"utf-8\"><p>今天 <b>bold</b> &amp; <i>rich</i></p>"},
      {"image/png", image},
  };
  int reads = 0;
  auto xclip_out = [&](const std::string& target, const std::string& name) {
    const auto out = folder / (std::to_string(++reads) + "-" + name);
    return on_worker([&] {
      auto child = test_support::x::ChildProcess::start(
          {TAVOLET_XCLIP_PATH, "-selection", "clipboard", "-o", "-t", target}, env, out);
      if (!child || child->wait_for_exit(std::chrono::seconds(10)) != 0) return std::string("<xclip failed>");
      std::ifstream in(out, std::ios::binary);
      return std::string{std::istreambuf_iterator<char>(in), {}};
    });
  };
  for (const auto& [target, bytes] : cases) {
    SCOPED_TRACE(target);
    const auto source = folder / "source.bin";
    std::ofstream(source, std::ios::binary) << bytes;
    auto owner = test_support::x::ChildProcess::start(
        {TAVOLET_XCLIP_PATH, "-selection", "clipboard", "-quiet", "-t", target, "-i", source.string()}, env,
        folder / "owner.log");
    ASSERT_TRUE(owner);
    ASSERT_TRUE(
        poll_until([&] { return xclip_out("TARGETS", "targets.txt").find(target) != std::string::npos; },
                   std::chrono::seconds(10)));
    core::Result<ClipboardContents> saved = core::fail("not run");
    const auto written = on_worker([&] {
      saved = host->save_contents(64u << 20);
      return text(host->write_text("dictated words"));
    });
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_EQ(saved->representations.size(), 1u);
    EXPECT_EQ(saved->representations[0].target, target);
    EXPECT_EQ(saved->representations[0].data.size(), bytes.size());
    EXPECT_EQ(written, "ok");
    EXPECT_EQ(xclip_out("UTF8_STRING", "text.txt"), "dictated words");
    EXPECT_TRUE(poll_until([&] { return !owner->running(); }, std::chrono::seconds(5)))
        << "the other client saw its selection taken";
    EXPECT_EQ(on_worker([&] { return text(host->restore_contents(*saved)); }), "ok");
    const auto back = xclip_out(target, "back.bin");
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes) << "the bytes differ";
    EXPECT_NE(xclip_out("TARGETS", "targets.txt").find(target), std::string::npos);
  }
  // A clipboard nobody owns is saved as empty and emptied again.
  on_worker([&] { return text(host->restore_contents({})); });
  core::Result<ClipboardContents> empty = core::fail("not run");
  on_worker([&] {
    empty = host->save_contents(1024);
    return std::string();
  });
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->representations.empty());
}

TEST_F(DesktopHostOffTheUiThread, TheSaveDialogOpensForAWorkerAsForTheUiThread) {
  const SaveFileRequest save{
      .parent_label = "probe", .title = "保存", .default_name = "a.md", .filters = {{"Markdown", {"md"}}}};
  auto open = [&] { return text(host->open_save_dialog(save, [](std::optional<SaveFileChoice>) {})); };
  const std::string on_ui = open();
  EXPECT_EQ(on_ui, "ok");
  EXPECT_EQ(on_worker(open), on_ui);
}

// The UI thread stalls past the reply bound while workers ask it to create and to show a window: each
// worker has its time-out, and when the loop runs again neither window change happens behind their backs.
TEST_F(DesktopHostOffTheUiThread, WindowWorkThatTimedOutIsNotDoneLater) {
  DesktopHost& h = *host;
  ASSERT_FALSE(*h.is_visible("probe"));
  std::string created, shown;
  std::atomic<int> answered{0};
  std::thread creator([&] {
    created = text(h.create_window({.label = "probe-late", .logical_width = 90, .logical_height = 60}));
    ++answered;
  });
  std::thread shower([&] {
    shown = text(h.show("probe"));
    ++answered;
  });
  while (answered < 2) std::this_thread::sleep_for(50ms);  // the loop is not run meanwhile
  creator.join();
  shower.join();
  EXPECT_EQ(created, "error:ui_reply_timeout");
  EXPECT_EQ(shown, "error:ui_reply_timeout");
  drain();
  EXPECT_FALSE(h.has_window("probe-late"));
  EXPECT_FALSE(*h.is_visible("probe"));
  EXPECT_EQ(on_worker([&] { return text(h.create_window({.label = "probe-late"})); }), "ok");
  EXPECT_EQ(on_worker([&] { return text(h.destroy_window("probe-late")); }), "ok");
}

// A window made without a sizing border (a capture overlay) grown to its monitor and then given a smaller
// size while hidden (the editor after a scrolling capture) has that size once shown again.
TEST_F(DesktopHostOffTheUiThread, AFixedSizeWindowShrinksToTheSizeItIsGiven) {
  DesktopHost& h = *host;
  ASSERT_TRUE(h.create_window({.label = "probe-fixed", .logical_width = 1, .logical_height = 1}));
  ASSERT_TRUE(h.set_outer_position("probe-fixed", {0, 0}));
  ASSERT_TRUE(h.set_inner_size("probe-fixed", {1024, 700}));
  ASSERT_TRUE(h.show("probe-fixed"));
  auto size_is = [&](std::uint32_t width, std::uint32_t height) {
    return poll_until(
        [&] {
          drain();
          auto bounds = h.inner_bounds("probe-fixed");
          return bounds && bounds->width == width && bounds->height == height;
        },
        5s);
  };
  EXPECT_TRUE(size_is(1024, 700)) << text(h.inner_bounds("probe-fixed"));
  ASSERT_TRUE(h.hide("probe-fixed"));
  drain();
  ASSERT_TRUE(h.set_inner_size("probe-fixed", {680, 516}));
  ASSERT_TRUE(h.set_outer_position("probe-fixed", {100, 50}));
  ASSERT_TRUE(h.show("probe-fixed"));
  EXPECT_TRUE(size_is(680, 516)) << text(h.inner_bounds("probe-fixed"));
  // The frame the window system reports, not only the size GTK was asked for.
  EXPECT_TRUE(poll_until(
      [&] {
        drain();
        auto frame = h.outer_bounds("probe-fixed");
        return frame && frame->width == 680 && frame->height == 516;
      },
      5s))
      << text(h.outer_bounds("probe-fixed"));
  ASSERT_TRUE(h.destroy_window("probe-fixed"));
  drain();
}

// A capture overlay's first paint after a show is its page's frame of this showing, 50-110 ms after the map:
// until then the display shows the window's background, and the backdrop is what stands there. A hide
// drops it, so a later show never puts up an old picture, and every show takes the picture of its own
// showing (a pooled window shown before would otherwise put up the last capture's frame).
TEST_F(DesktopHostOffTheUiThread, EveryMapOfAWindowShowsItsOwnBackdropUntilItIsHidden) {
  DesktopHost& h = *host;
  const std::string label = "probe-backdrop";
  // Made as a capture overlay is.
  ASSERT_TRUE(h.create_window({.label = label,
                               .logical_width = 1,
                               .logical_height = 1,
                               .transparent = true,
                               .opaque_without_compositor = true}));
  ASSERT_TRUE(h.set_outer_position(label, {300, 200}));
  ASSERT_TRUE(h.set_inner_size(label, {400, 300}));
  drain();
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(session->display().c_str()), XCloseDisplay);
  ASSERT_TRUE(display);
  auto pixel = [&] {
    XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), 450, 350, 1, 1, AllPlanes, ZPixmap);
    const unsigned long value = image ? XGetPixel(image, 0, 0) & 0xFFFFFF : ~0ul;
    if (image) XDestroyImage(image);
    return value;
  };
  const unsigned long desktop = pixel();
  // What the display puts at a point of the window when the window manager maps it, before this program
  // has handled a single event of the map (the request is only sent): nullopt when the point still shows
  // the desktop a second later.
  auto shown_at_map = [&]() -> std::optional<unsigned long> {
    EXPECT_TRUE(h.show(label));
    gdk_display_flush(gdk_display_get_default());
    std::optional<unsigned long> first;
    for (int i = 0; i < 500 && !first; ++i) {
      if (const unsigned long now = pixel(); now != desktop) first = now;
      std::this_thread::sleep_for(2ms);
    }
    drain();
    std::this_thread::sleep_for(300ms);  // the page's own paint, for the next show to find
    drain();
    EXPECT_TRUE(h.hide(label));
    drain();
    return first;
  };
  auto colour = [](std::optional<unsigned long> value) {
    return value ? std::to_string(*value) : std::string("the desktop");
  };

  ASSERT_NE(desktop, 0xC06030u);
  int asked = 0;
  auto picture = [&](std::uint32_t word) {
    return [&asked, word] {
      ++asked;
      return solid_picture(400, 300, word);
    };
  };
  // Asked from a worker, as a capture's start asks.
  EXPECT_EQ(on_worker([&] { return text(h.set_backdrop(label, picture(0xFFC06030))); }), "ok");
  EXPECT_EQ(asked, 1);
  const auto first = shown_at_map();
  EXPECT_EQ(first, 0xC06030u) << colour(first);
  // Shown again: the old picture is gone, and this showing's is what the map puts up.
  EXPECT_TRUE(h.set_backdrop(label, picture(0xFF2090E0)));
  EXPECT_EQ(asked, 2);
  const auto again = shown_at_map();
  EXPECT_EQ(again, 0x2090E0u) << colour(again);
  ASSERT_TRUE(h.destroy_window(label));
  drain();
}

// A window asked to stand partly past the screen's edge (the pet's canvas margin) is pulled on screen by
// its window manager when first mapped, and asked for its place again once mapped. On a loaded machine the
// UI loop sees the window manager's steps one by one: first the window at the asked-for place (the window
// manager carrying out GTK's own move while the window is not yet its own), then pulled on screen, and only
// then mapped. Until then the window's place is still the one asked for: a workbench placed beside the pet
// meanwhile opened beside the place the pet was pulled to.
TEST_F(DesktopHostOffTheUiThread, ANewWindowKeepsItsAskedForPlaceUntilItsWindowManagerHasMappedIt) {
  DesktopHost& h = *host;
  test_support::x::ScriptedWindowManager manager(session->display());
  ASSERT_TRUE(manager.ok());
  std::vector<PhysicalPoint> moves;
  h.set_event_handler([&](const WindowEvent& event) {
    if (event.label == "probe-placed" && event.kind == WindowEventKind::kMoved)
      moves.push_back(event.position);
    return false;
  });
  auto seen_at = [&](PhysicalPoint at) { return std::ranges::find(moves, at) != moves.end(); };
  ASSERT_TRUE(h.create_window({.label = "probe-placed", .logical_width = 160, .logical_height = 120}));
  const NativeWindow window = *h.native_handle("probe-placed");
  const PhysicalPoint asked{1920 - 100, 300};
  ASSERT_TRUE(h.set_outer_position("probe-placed", asked));
  ASSERT_TRUE(h.show_passive("probe-placed"));
  const std::string asked_bounds = text(h.outer_bounds("probe-placed"));

  EXPECT_TRUE(poll_until(
      [&] {
        drain();
        return manager.serve(window) && seen_at(asked);
      },
      10s));
  const auto size = *h.outer_bounds("probe-placed");
  const PhysicalPoint pulled{1920 - static_cast<std::int32_t>(size.width), asked.y};
  manager.move(window, {pulled.x, pulled.y});
  EXPECT_TRUE(poll_until(
      [&] {
        drain();
        return seen_at(pulled);
      },
      10s));
  EXPECT_EQ(text(h.outer_bounds("probe-placed")), asked_bounds);
  EXPECT_EQ(on_worker([&] { return text(h.outer_bounds("probe-placed")); }), asked_bounds);

  // Once mapped, the place is asked for again, and the window stands there.
  manager.map(window);
  EXPECT_TRUE(poll_until(
      [&] {
        drain();
        manager.serve(window);
        const auto at = manager.origin(window);
        return at.x == asked.x && at.y == asked.y;
      },
      10s));
  EXPECT_EQ(text(h.outer_bounds("probe-placed")), asked_bounds);
  h.set_event_handler(nullptr);
  ASSERT_TRUE(h.destroy_window("probe-placed"));
  drain();
}

TEST_F(DesktopHostOffTheUiThread, OnlyTheThreadThatCreatedTheHostIsTheUiThread) {
  EXPECT_TRUE(host->is_ui_thread());
  EXPECT_EQ(on_worker([] { return text(host->is_ui_thread()); }), "false");
}

// The web process of this test's views: a child of this process.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

TEST_F(DesktopHostOffTheUiThread, AnEventForAWindowThatIsGoneOrWhoseRendererEndedIsRefused) {
  DesktopHost& h = *host;
  EXPECT_EQ(text(h.emit("none", "probe://event", nullptr)), "error:window_not_found:none");
  // The pet's page asks the native side for its surface as soon as it runs: then the views' web process is
  // up (ending it while it starts would only test WebKit's launcher), and it ends as a crash would.
  std::atomic<bool> page_running{false};
  h.set_invoke_handler([&](PageRequest request, PageResponder respond) {
    if (request.label == "pet") page_running = true;
    respond({false, "unknown_command"});
  });
  ASSERT_TRUE(h.create_window({.label = "pet", .logical_width = 150, .logical_height = 150}));
  ASSERT_TRUE(h.emit("pet", "probe://event", nullptr));
  ASSERT_TRUE(poll_until(
      [&] {
        drain();
        return page_running.load();
      },
      60s));
  const auto processes = web_processes();
  ASSERT_FALSE(processes.empty());
  std::string ended;
  h.set_renderer_failure_handler([&](std::string_view label, std::string_view reason) {
    if (label == "pet") ended = reason;
  });
  for (pid_t process : processes) ASSERT_EQ(kill(process, SIGKILL), 0);
  ASSERT_TRUE(poll_until(
      [&] {
        drain();
        return !ended.empty();
      },
      30s));
  EXPECT_EQ(ended, "crashed");
  EXPECT_EQ(text(h.emit("pet", "probe://event", nullptr)), "error:webview_unavailable:pet");
  EXPECT_EQ(on_worker([&] { return text(h.emit("pet", "probe://event", nullptr)); }),
            "error:webview_unavailable:pet");
  EXPECT_EQ(text(h.send_channel("pet", 3, nullptr)), "error:webview_unavailable:pet");
  // Every view shares that process: no window can take an event for all of them.
  ASSERT_TRUE(poll_until(
      [&] {
        drain();
        return !h.emit({}, "probe://event", nullptr);
      },
      30s));
  EXPECT_EQ(text(h.emit({}, "probe://event", nullptr)), "error:webview_unavailable");

  // A reload starts a new web process, and the view takes messages again.
  page_running = false;
  ASSERT_TRUE(h.reload("pet"));
  ASSERT_TRUE(poll_until(
      [&] {
        drain();
        return page_running && h.emit("pet", "probe://event", nullptr).has_value();
      },
      60s));
  EXPECT_TRUE(h.emit({}, "probe://event", nullptr));
  // Gone, the window takes nothing.
  ASSERT_TRUE(h.destroy_window("pet"));
  EXPECT_EQ(text(h.emit("pet", "probe://event", nullptr)), "error:window_not_found:pet");
  h.set_renderer_failure_handler(nullptr);
  h.set_invoke_handler([](PageRequest, PageResponder respond) { respond({false, "unknown_command"}); });
}

#ifndef NDEBUG
TEST(UiThreadCheck, AGtkOperationOffTheUiThreadStopsADevelopmentBuildNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mark_ui_thread();
        std::thread([] { assert_ui_thread("probe_operation"); }).join();
      },
      "\"probe_operation\" called off the UI thread");
  // On the UI thread itself the check lets the operation run.
  mark_ui_thread();
  assert_ui_thread("probe_operation");
}
#endif

}  // namespace
}  // namespace tavolet::platform::desktop
