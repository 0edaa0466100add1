// The update check in the real program under a window manager, against the fake makers' service: an urgent
// release whose app layer differs from this installation is enforced once no capture runs (the workbench
// comes up on its settings page unasked, the update section shows the offered version), and "检查更新"
// finding nothing releases it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/digest.h"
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
using test_support::x::ChildProcess;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 120s;
constexpr auto kBound = 30s;
// A background pass comes 30 s after the end of the last one; a pass that plans against the program's
// own file hashes it first.
constexpr auto kPassBound = 90s;

struct Word {
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
};

// The words Tesseract reads in a screenshot, with their boxes.
std::vector<Word> read_words(const XSession& session, const test_support::x::Screenshot& shot,
                             const std::string& name) {
  const fs::path image = session.root() / (name + ".ppm");
  const fs::path out = session.root() / name;
  if (!shot.write_ppm(image)) return {};
  std::string error;
  auto run =
      ChildProcess::start({TAVOLET_TESSERACT_TOOL, image.string(), out.string(), "-l", "chi_sim+eng", "tsv"},
                          session.environment(), session.root() / (name + ".log"), &error);
  if (!run || run->wait_for_exit(60s) != 0) return {};
  std::ifstream tsv(out.string() + ".tsv");
  std::vector<Word> words;
  std::string line;
  std::getline(tsv, line);  // the header
  while (std::getline(tsv, line)) {
    std::vector<std::string> cells;
    std::stringstream fields(line);
    std::string cell;
    while (std::getline(fields, cell, '\t')) cells.push_back(cell);
    if (cells.size() < 12 || cells[11].empty() || cells[11] == " ") continue;
    words.push_back(
        {cells[11], std::stoi(cells[6]), std::stoi(cells[7]), std::stoi(cells[8]), std::stoi(cells[9])});
  }
  return words;
}

std::string joined(const std::vector<Word>& words) {
  std::string text;
  for (const auto& w : words) text += w.text + " ";
  return text;
}

TEST(UpdateCheckOnTheDesktop, AnUrgentReleaseIsEnforcedAfterTheCaptureAndReleasedByTheCheckButton) {
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  if (std::string(TAVOLET_TESSERACT_TOOL).empty()) {
    if (test_support::x::running_in_ci()) FAIL() << "tesseract is missing";
    GTEST_SKIP() << "tesseract is missing";
  }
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
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH, "--from-autostart"}, environment,
                                     session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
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
  std::this_thread::sleep_for(3s);  // the pass plans and decides after its last request
  EXPECT_FALSE(workbench_viewable()) << "enforced while the capture ran";

  // The capture ends: the next pass brings the workbench up on the settings page, unasked.
  input.chord({XK_Escape});
  ASSERT_TRUE(poll_until([&] { return !capture_shown(); }, kBound)) << program->output();
  ASSERT_TRUE(poll_until(workbench_viewable, kPassBound)) << program->output();
  const auto wb = *session->window_by_role("launcher");
  std::vector<Word> words;
  ASSERT_TRUE(poll_until(
      [&] {
        auto shot = session->still_capture(wb.x, wb.y, wb.width, wb.height, 10s);
        if (!shot) return false;
        words = read_words(*session, *shot, "enforced");
        return joined(words).find("0.2.19") != std::string::npos;
      },
      kBound))
      << "read: " << joined(words);
  if (const char* keep = std::getenv("TAVOLET_UPDATE_SCREENSHOT"))
    if (auto shot = session->capture(wb.x, wb.y, wb.width, wb.height)) shot->write_ppm(keep);

  // While enforced, the workbench's shortcut does nothing.
  input.chord({XK_Control_L, XK_Shift_L, XK_L});
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(workbench_viewable());

  // The service withdraws the release; "检查更新" asks at once and the workbench is free again.
  service->set_update_release(std::nullopt);
  // The check button: the first area of the accent colour below the offered version (its white text on the
  // accent is beyond the recogniser).
  std::optional<Word> version_word;
  for (const auto& w : words)
    if (w.text.find("0.2.19") != std::string::npos) version_word = w;
  ASSERT_TRUE(version_word);
  auto shot = session->capture(wb.x, wb.y, wb.width, wb.height);
  ASSERT_TRUE(shot);
  std::optional<std::pair<int, int>> button;
  for (int y = version_word->y + version_word->height; y < shot->height && !button; ++y) {
    int first = -1, last = -1;
    for (int x = 0; x < shot->width; ++x) {
      const auto* p = &shot->rgb[(static_cast<std::size_t>(y) * shot->width + x) * 3];
      if (std::abs(p[0] - 0x23) < 12 && std::abs(p[1] - 0x60) < 12 && std::abs(p[2] - 0xd8) < 12) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first >= 0 && last - first > 40) button = std::pair{(first + last) / 2, y + 8};
  }
  ASSERT_TRUE(button) << "no accent-coloured button below the offer";
  const auto asked = release_requests();
  input.click({wb.x + button->first, wb.y + button->second});
  ASSERT_TRUE(poll_until([&] { return release_requests() > asked; }, 10s)) << "the click asked the service";
  ASSERT_TRUE(poll_until(
      [&] {
        input.chord({XK_Control_L, XK_Shift_L, XK_L});
        return poll_until([&] { return !workbench_viewable(); }, 2s);
      },
      kBound))
      << program->output();
  program->signal(SIGTERM);
  program->wait_for_exit(kBound);
}

}  // namespace
}  // namespace tavolet
