// The real program shows the makers' notices in the workbench header: the dot, the panel with the notice's
// title and its image fetched from the service's image host and fitted, its https link handed to the
// desktop's opener and its plain-web link left as text.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/png.h"
#include "support/fake_makers_service.h"
#include "support/temp_dir.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeMakersService;
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::Screenshot;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;
using test_support::x::XWindowInfo;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 60s;

// A solid magenta 100 x 50 picture: nothing else in the workbench has that colour.
std::string magenta_png() {
  core::PngImage image{100, 50, 3, 8, {}};
  for (int i = 0; i < 100 * 50; ++i) image.samples.insert(image.samples.end(), {255, 0, 255});
  auto png = core::encode_png(image);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

std::size_t count_pixels(const Screenshot& shot, auto&& match) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < shot.rgb.size(); i += 3)
    if (match(shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2])) ++n;
  return n;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CommunityOnTheDesktop, NoticesShowWithTheirImageAndOnlyTheirHttpsLinkOpens) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  test_support::TempDir service_dir;
  auto service = FakeMakersService::start(service_dir.path());
  ASSERT_TRUE(service);
  const auto port = std::to_string(service->server().port());
  const std::string image = "https://icons.test:" + port + "/notice/shot.png";
  service->add_image("/notice/shot.png", magenta_png());
  service->set_announcements(nlohmann::json::array({nlohmann::json{
      {"id", 1},
      {"title", "新版本发布"},
      {"body", "新界面见下图。\n\n![新界面](" + image + ")\n\n[更新说明](https://example.com/notes) 与 [旧站](http://old.example/)"},
      {"severity", "info"},
      {"contentKind", "news"},
      {"updatedAt", "2026-12-01T00:00:00Z"}}}));

  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  const auto config = session->root() / "tavolet-config.json";
  std::ofstream(config) << nlohmann::json{{"service_origin", service->origin()},
                                          {"service_ca_file", service->ca_file().string()},
                                          {"tool_icon_test_hosts", "icons.test 127.0.0.1"},
                                          {"tool_icon_ca_file", service->ca_file().string()}}
                               .dump();
  // A recording opener first on PATH, in place of the desktop's browser.
  const auto bin = session->root() / "bin";
  const auto opened = session->root() / "opened.txt";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] = config.string();
  environment["PATH"] = bin.string() + ":" + environment["PATH"];

  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound)) << program->output();
  auto workbench = [&]() -> std::optional<XWindowInfo> {
    auto wb = session->window_by_role("launcher");
    if (wb && wb->viewable) return wb;
    return std::nullopt;
  };
  ASSERT_TRUE(poll_until(
      [&] {
        if (workbench() || !program->running()) return true;
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until([&] { return workbench().has_value(); }, 3s);
      },
      kStartBound))
      << program->output();
  const auto wb = *workbench();
  // The header's actions stand right-aligned: the notices button is the eighth control from the right.
  const int bell_x = wb.x + wb.width - 228, bell_y = wb.y + 22;
  auto red_dot = [&] {
    auto shot = session->capture(bell_x - 16, bell_y - 16, 32, 32);
    return shot && count_pixels(*shot, [](int r, int g, int b) { return r > 170 && g < 80 && b < 80; }) >= 6;
  };
  ASSERT_TRUE(poll_until(red_dot, kBound)) << "no dot on the notices button\n" << program->output();

  ASSERT_TRUE(poll_until(
      [&] {
        if (!service->server().requests().empty() && !service->requests_to("/notice/shot.png").empty()) return true;
        input.click({bell_x, bell_y});
        return poll_until([&] { return !service->requests_to("/notice/shot.png").empty(); }, 5s);
      },
      kBound))
      << "the panel asked for no image\n" << program->output();
  auto shown = [&] {
    auto shot = session->capture(wb.x, wb.y, wb.width, wb.height);
    return shot && count_pixels(*shot, [](int r, int g, int b) { return r > 240 && g < 20 && b > 240; }) > 2000;
  };
  ASSERT_TRUE(poll_until(shown, kBound)) << "the fitted image does not show\n" << program->output();
  if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS")) {
    auto shot = session->still_capture(wb.x, wb.y, wb.width, wb.height, 5s);
    if (shot) shot->write_ppm(fs::path(shots) / "community-notices-desktop.ppm");
  }

  // The opened panel takes the focus; its close button and then the https link follow. The plain-web link
  // is text and takes no focus.
  ASSERT_TRUE(poll_until(
      [&] {
        if (read_text(opened).find("https://example.com/notes") != std::string::npos) return true;
        // Opened anew, the panel holds the focus.
        input.click({bell_x, bell_y});
        if (poll_until(shown, 1500ms)) {
          input.click({bell_x, bell_y});
          poll_until([&] { return !shown(); }, 3s);
        }
        if (!shown()) input.click({bell_x, bell_y});
        if (!poll_until(shown, 5s)) return false;
        input.chord({XK_Tab});
        input.chord({XK_Tab});
        input.chord({XK_Return});
        return poll_until([&] { return read_text(opened).find("https://example.com/notes") != std::string::npos; },
                          5s);
      },
      kBound))
      << "the https link did not reach the opener\n" << program->output() << [&] {
           if (const char* shots = std::getenv("TAVOLET_COMMUNITY_SHOTS"))
             if (auto shot = session->capture(wb.x, wb.y, wb.width, wb.height))
               shot->write_ppm(fs::path(shots) / "community-link-failed.ppm");
           return "";
         }();
  EXPECT_EQ(read_text(opened).find("old.example"), std::string::npos);

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_for_exit(kBound), std::optional<int>(0)) << program->output();
}

}  // namespace
}  // namespace tavolet
