// The update check in the real program under a window manager, against the fake makers' service: an urgent
// release whose app layer differs from this installation is enforced once no capture runs (the workbench
// comes up on its settings page unasked, the update section shows the offered version), and "检查更新"
// finding nothing releases it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "support/desktop_program.h"
#include "support/fake_makers_service.h"
#include "support/minisign_key.h"
#include "support/x_harness.h"
#include "support/x_input.h"
#include "update_core/lib.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::x::ControlQuery;
using test_support::x::DesktopProgram;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;
// A background pass comes 30 s after the end of the last one; a pass that plans against the program's
// own file hashes it first.
constexpr auto kPassBound = 90s;

TEST(UpdateCheckOnTheDesktop, AnUrgentReleaseIsEnforcedAfterTheCaptureAndReleasedByTheCheckButton) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  std::string error;
  auto session = XSession::start({.window_manager = true}, &error);
  ASSERT_TRUE(session) << error;
  fs::create_directories(session->root() / "pki");
  auto service = test_support::FakeMakersService::start(session->root() / "pki");
  ASSERT_TRUE(service);
  test_support::MinisignKey key;

  // 0.2.19: its app layer names another program than this one, so the plan has work.
  const std::string program_bytes = "the program of 0.2.19";
  update_core::Layer layer;
  layer.id = "app";
  layer.files.push_back({"tavolet", program_bytes.size(), core::sha256_hex(program_bytes)});
  layer.full.files.push_back("tavolet");
  layer.full.parts.push_back({"app-0.2.19.zip.001", "app-0.2.19.zip.001", 4'404'019, std::string(64, 'b')});
  const update_core::Manifest manifest{
      1, std::string(update_core::kManifestLayout), "0.2.19", "notes", {layer}};
  service->publish_download(
      "0.2.19/update.layers.json",
      update_core::signed_manifest_to_json(
          key.envelope(update_core::manifest_to_json(manifest).dump(), "version:0.2.19"))
          .dump());
  const json release = {{"version", "0.2.19"},
                        {"notes", "修复了截图的问题"},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", service->origin() + "/downloads/0.2.19/Tavolet_0.2.19_amd64.AppImage"},
                            {"signature", "s"}}}}},
                        {"policy", {{"channel", "direct"}, {"enforcement", "urgent"}, {"revision", 7}}}};
  auto release_requests = [&] { return service->requests_to("/api/v1/updates/latest").size(); };

  auto environment = session->environment();
  environment["TAVOLET_CONFIG"] =
      service->write_update_config(session->root(), key.public_key_text()).string();
  DesktopProgram started(*session, {TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment, "program.log");
  ASSERT_TRUE(started.started()) << started.output();
  auto* program = &started.process();
  auto& driver = started.driver();
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
  ASSERT_TRUE(poll_until([&] { return release_requests() >= 1; }, kBound)) << program->output();
  EXPECT_EQ(program->output().find("update_public_key_missing"), std::string::npos);
  auto workbench_viewable = [&] {
    auto wb = session->window_by_role("launcher");
    return wb && wb->viewable;
  };
  EXPECT_FALSE(workbench_viewable());

  // A capture runs when the release appears: the passes that find it defer the enforcement.
  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(poll_until(
      [&] {
        const auto out = program->output();
        return out.find("action:pool_initialized;status:ready;label:capture-warm-0") != std::string::npos;
      },
      kStartBound))
      << program->output();
  input.chord({XK_Control_L, XK_Shift_L, XK_a});
  auto capture_shown = [&] {
    for (const auto& w : session->windows())
      if (w.role.starts_with("capture-") && w.role != "capture-result" && w.viewable) return true;
    return false;
  };
  ASSERT_TRUE(poll_until(capture_shown, kBound)) << program->output();
  service->set_update_release(release);
  const auto before = release_requests();
  auto requested = [&] {
    std::string paths;
    for (const auto& r : service->requests()) paths += r.path + " ";
    return paths;
  };
  ASSERT_TRUE(poll_until(
      [&] { return service->requests_to("/downloads/0.2.19/update.layers.json").size() >= 1; }, kPassBound))
      << requested() << program->output();
  ASSERT_GT(release_requests(), before);
  // The pass plans and decides after its last request, and says nothing of a deferral: watch for the fault
  // (the workbench brought up) a while.
  EXPECT_FALSE(poll_until(workbench_viewable, 3s)) << "enforced while the capture ran";

  // The capture ends: the next pass brings the workbench up on the settings page, unasked.
  input.chord({XK_Escape});
  ASSERT_TRUE(poll_until([&] { return !capture_shown(); }, kBound)) << program->output();
  ASSERT_TRUE(poll_until(workbench_viewable, kPassBound)) << program->output();
  const auto wb = *session->window_by_role("launcher");
  ASSERT_TRUE(test_support::x::wait_for_words(driver, "launcher", "0.2.19", kBound))
      << "the offered version is not on the page";
  EXPECT_TRUE(driver.find({"page tab", "设置", "launcher"}).value_or(test_support::x::Control{}).has("selected"))
      << "the workbench came up on another page than the settings";
  if (const char* keep = std::getenv("TAVOLET_UPDATE_SCREENSHOT"))
    if (auto shot = session->capture(wb.x, wb.y, wb.width, wb.height)) shot->write_ppm(keep);

  // While enforced, the workbench's shortcut does nothing: watch for the fault (it hides) a while.
  input.chord({XK_Control_L, XK_Shift_L, XK_L});
  EXPECT_FALSE(poll_until([&] { return !workbench_viewable(); }, 2s)) << "the shortcut hid an enforced workbench";

  // The service withdraws the release; "检查更新" asks at once and the workbench is free again.
  service->set_update_release(std::nullopt);
  const auto asked = release_requests();
  ASSERT_TRUE(driver.click({"push button", "检查更新", "launcher"})) << program->output();
  ASSERT_TRUE(poll_until([&] { return release_requests() > asked; }, 10s)) << "the click asked the service";
  ASSERT_TRUE(poll_until(
      [&] {
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until([&] { return !workbench_viewable(); }, 2s);
      },
      kBound))
      << program->output();
}

}  // namespace
}  // namespace tavolet
