// Components installed by the real program from the fake makers' service: the conversion page prepares
// ffmpeg and core, after which a Ctrl+drag of speech.wav out of the file manager offers MP3 in the donut
// and converts it, while the conversion page, brought back during the run, shows the run's end by itself;
// a kill -9 in the middle of a download and a new start resume without fetching the finished part again.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_makers_service.h"
#include "support/x_harness.h"
#include "support/x_input.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::x::ChildProcess;
using test_support::x::Point;
using test_support::x::poll_until;
using test_support::x::Rect;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;
const fs::path kComponents = TAVOLET_COMPONENTS_FOLDER;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What Tesseract reads in a screenshot, its words joined without spaces (it splits Chinese into words).
std::string read_text(const XSession& session, const test_support::x::Screenshot& shot, const std::string& name) {
  const fs::path image = session.root() / (name + ".ppm");
  const fs::path out = session.root() / name;
  if (!shot.write_ppm(image)) return {};
  std::string error;
  auto run = ChildProcess::start({TAVOLET_TESSERACT_TOOL, image.string(), out.string(), "-l", "chi_sim+eng"},
                                 session.environment(), session.root() / (name + ".log"), &error);
  if (!run || run->wait_for_exit(60s) != 0) return {};
  std::ifstream in(out.string() + ".txt");
  std::string text;
  for (char c; in.get(c);)
    if (c != ' ') text += c;
  return text;
}

class Desk {
 public:
  Desk(XSession& session, XInput& input) : session_(session), input_(input) {}
  std::optional<XWindowInfo> shown(const std::string& title) const {
    for (const auto& w : session_.windows(false))
      if (w.title == title && w.viewable) return w;
    return std::nullopt;
  }
  std::optional<XWindowInfo> donut() const {
    auto w = session_.window_by_role("conversion-donut");
    if (w && w->viewable) return w;
    return std::nullopt;
  }
  bool donut_drawn() const {
    auto w = donut();
    if (!w) return false;
    for (const auto& r : input_.input_shape(w->id))
      if (r.width > 0 && r.height > 0) return true;
    return false;
  }
  void shot(const std::string& name, const XWindowInfo& w) const {
    const char* kept = std::getenv("TAVOLET_CONVERSION_SCREENSHOTS");
    if (auto picture = session_.still_capture(w.x, w.y, w.width, w.height, 3s, 300ms))
      picture->write_ppm((kept ? fs::path(kept) : session_.root()) / (name + ".ppm"));
  }
  void click(const XWindowInfo& w, int x, int y) { input_.click(Point{w.x + x, w.y + y}); }

 private:
  XSession& session_;
  XInput& input_;
};

TEST(ConversionComponentsOnTheDesktop, ThePageInstallsFromTheServiceAndTheDonutConvertsWithTheFormatsWhileThePageShowsItsRun) {
  if (std::system("command -v pcmanfm >/dev/null 2>&1") != 0) {
    if (test_support::x::running_in_ci()) FAIL() << "pcmanfm is missing";
    GTEST_SKIP() << "pcmanfm is missing";
  }
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  fs::create_directories(session->root() / "service");
  auto service = test_support::FakeMakersService::start(session->root() / "service");
  ASSERT_TRUE(service);
  service->serve_components(kComponents / "parts");
  // The built catalogue with the parts at this service's origin, named by the program's settings file.
  std::string catalog = read_file(kComponents / "catalog.json");
  for (std::size_t at; (at = catalog.find("https://service.tavolet.app")) != std::string::npos;)
    catalog.replace(at, std::string_view("https://service.tavolet.app").size(), service->origin());
  std::ofstream(session->root() / "catalog.json") << catalog;
  std::ofstream(session->root() / "config.json")
      << json{{"service_origin", service->origin()},
              {"service_ca_file", service->ca_file().string()},
              {"conversion_catalog_file", (session->root() / "catalog.json").string()}}
             .dump();
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = (session->root() / "config.json").string();
  const fs::path root = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "managed-tools";
  const fs::path files = session->root() / "files";
  fs::create_directories(files);
  // Twenty minutes of sound: long enough a conversion for the page to be brought back while it runs.
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1200 '" +
                         (files / "speech.wav").string() + "'").c_str()),
            0);

  auto start = [&](const std::string& log) {
    auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                       session->root() / log, &error);
    EXPECT_TRUE(program) << error;
    EXPECT_TRUE(program && wait_for_window_or_exit(*session, "pet", *program, kStartBound) && program->running());
    return program;
  };
  auto open_page = [&]() -> std::optional<XWindowInfo> {
    auto second = ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "second.log", &error);
    if (!second || second->wait_for_exit(kBound) != std::optional<int>(0)) return std::nullopt;
    std::optional<XWindowInfo> workbench;
    if (!poll_until([&] { return (workbench = session->window_by_role("launcher")) && workbench->viewable; }, kBound))
      return std::nullopt;
    return workbench;
  };
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  Desk desk(*session, input);

  // ffmpeg's parts: the first 80 MiB, the second stalls half-way in the first run.
  const auto catalog_json = json::parse(catalog);
  std::vector<std::string> parts;
  for (const auto& component : catalog_json)
    if (component["id"] == "ffmpeg")
      for (const auto& part : component["layer"]["full"]["parts"]) parts.push_back(part["name"]);
  ASSERT_EQ(parts.size(), 2u);
  const std::string second_body = read_file(kComponents / "parts" / parts[1]);
  test_support::FakeReply stalled;
  stalled.content_type = "application/octet-stream";
  stalled.chunks = {second_body.substr(0, second_body.size() / 2)};
  stalled.declared_length = second_body.size();
  stalled.stall_after_chunks = true;
  service->fail_next("GET", "/models/components/" + parts[1], stalled);
  auto fetched = [&](const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : service->requests())
      if (r.path == "/models/components/" + name) ++n;
    return n;
  };
  // On the page: 音视频转换 switched on beside the core, then 下载并准备.
  auto prepare = [&](ChildProcess& program, const std::string& shot) {
    auto workbench = open_page();
    ASSERT_TRUE(workbench) << program.output();
    std::this_thread::sleep_for(2s);
    input.click({workbench->x + workbench->width - 39, workbench->y + 69});  // the rail's last tab: 文件转换
    std::this_thread::sleep_for(2s);
    // The third option (压缩包转换, 电子书转换, 音视频转换, ...), then the button below the six. The options
    // come with the status, which may still be on its way: clicked until the switch shows it is on.
    const auto switched_on = [&] {
      auto pixel = session->capture(workbench->x + 40, workbench->y + 530, 1, 1);
      return pixel && pixel->rgb[0] < 90 && pixel->rgb[2] > 200;
    };
    for (int attempt = 0; attempt < 5 && !switched_on(); ++attempt) {
      desk.click(*workbench, 52, 530);
      poll_until(switched_on, 3s);
    }
    EXPECT_TRUE(switched_on());
    desk.shot(shot, *workbench);
    desk.click(*workbench, 260, 638);
  };

  auto program = start("program.log");
  ASSERT_TRUE(program);
  prepare(*program, "components_chosen");
  const fs::path downloads = root / "downloads" / "ffmpeg";
  ASSERT_TRUE(poll_until([&] { return fs::exists(downloads / parts[0]) && fetched(parts[1]) == 1; }, kBound))
      << program->output();
  std::this_thread::sleep_for(1s);
  // Killed while the second part comes.
  program->signal(SIGKILL);
  ASSERT_TRUE(program->wait_for_exit(kBound).has_value());
  EXPECT_TRUE(fs::exists(root / "component-receipts" / "conversion-core.json"));
  EXPECT_FALSE(fs::exists(root / "component-receipts" / "conversion-ffmpeg.json"));

  program = start("program-again.log");
  ASSERT_TRUE(program);
  prepare(*program, "components_again");
  ASSERT_TRUE(poll_until([&] { return fs::exists(root / "component-receipts" / "conversion-ffmpeg.json"); }, kBound))
      << program->output();
  EXPECT_EQ(fetched(parts[0]), 1u) << "the finished part is never fetched again";
  EXPECT_EQ(fetched(parts[1]), 2u);
  EXPECT_TRUE(fs::exists(root / "components" / "conversion" / "ffmpeg"));
  // The page stays on the conversion tab, idle; the workbench gives way once the file manager is in front.
  auto workbench = session->window_by_role("launcher");
  ASSERT_TRUE(workbench);
  desk.shot("components_prepared", *workbench);

  // speech.wav dragged out of the file manager with Ctrl: the donut offers MP3 first, at twelve o'clock.
  auto manager = ChildProcess::start({"/usr/bin/pcmanfm", files.string()}, environment,
                                     session->root() / "pcmanfm.log", &error);
  ASSERT_TRUE(manager) << error;
  std::optional<XWindowInfo> folder;
  ASSERT_TRUE(poll_until([&] { return (folder = desk.shown("files")).has_value(); }, kBound));
  std::this_thread::sleep_for(2s);
  Point at{folder->x + 205, folder->y + 100};
  input.move(at);
  std::this_thread::sleep_for(300ms);
  input.button(1, true);
  for (int i = 0; i < 10; ++i) {
    at = {at.x + 5, at.y + 3};
    input.move(at);
    std::this_thread::sleep_for(40ms);
  }
  input.press({XK_Control_L});
  for (int i = 0; i < 4; ++i) {
    at = {at.x + 4, at.y + 2};
    input.move(at);
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(poll_until([&] { return desk.donut_drawn(); }, 10s)) << program->output();
  auto donut = desk.donut();
  ASSERT_TRUE(donut);
  const double s = donut->width / 360.0;
  const Point mp3{donut->x + static_cast<int>(180 * s), donut->y + static_cast<int>(75 * s)};
  // Lit once the worker's formats are in.
  bool lit = false;
  for (int i = 0; i < 60 && !lit; ++i) {
    input.move({mp3.x + (i % 2 ? 2 : -2), mp3.y});
    std::this_thread::sleep_for(250ms);
    auto pixel = session->capture(mp3.x, donut->y + static_cast<int>(50 * s), 1, 1);
    lit = pixel && pixel->rgb[0] < 90 && pixel->rgb[2] > 200;
  }
  desk.shot("donut_audio", *donut);
  EXPECT_TRUE(lit) << program->output();
  input.button(1, false);
  input.release({XK_Control_L});
  // Brought back while the drop's run goes on, the page shows it, and then its end as it comes: the page
  // hears of the run's steps, nobody reopens or clicks it.
  ASSERT_TRUE(open_page()) << program->output();
  EXPECT_FALSE(fs::exists(files / "speech.mp3")) << "the run ended before the page was back";
  std::string seen;
  EXPECT_TRUE(poll_until(
      [&] {
        auto shown = session->window_by_role("launcher");
        if (!shown || !shown->viewable) return false;
        auto picture = session->still_capture(shown->x, shown->y, shown->width, shown->height, 3s, 300ms);
        seen = picture ? read_text(*session, *picture, "page_after_drop") : "";
        return seen.find("转换结果") != std::string::npos && seen.find("speech.mp3") != std::string::npos;
      },
      2 * kBound))
      << seen;
  if (workbench = session->window_by_role("launcher"); workbench) desk.shot("page_after_drop", *workbench);
  ASSERT_TRUE(fs::exists(files / "speech.mp3"));
  const std::string check = "ffmpeg -v error -i '" + (files / "speech.mp3").string() + "' -f null - 2>/dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0);
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace tavolet
