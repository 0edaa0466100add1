// Text recognition in the real program under a window manager: a real window shows rendered English and
// Chinese text, the capture shortcut freezes the screen, a region around the window is dragged and taken
// into the editor, "识别文字" is pressed from the keyboard, and the recognised lines are read back from the
// page through its "复制全部" (the clipboard, read with xclip). Once with the local models, installed at
// start-up from the fake makers' service, and once without them (Tesseract).
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "support/desktop_program.h"
#include "support/fake_makers_service.h"
#include "support/x_harness.h"
#include "support/x_input.h"

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::x::ChildProcess;
using test_support::x::Control;
using test_support::x::ControlQuery;
using test_support::x::AccessibilityDriver;
using test_support::x::maps_library;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
using test_support::x::XInput;
using test_support::x::XSession;

constexpr auto kStartBound = 180s;
constexpr auto kBound = 60s;
constexpr const char* kPrefix = "/models/ocr/paddle-v5-mobile-20261007/";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// What the clipboard holds, read by a real X client as UTF-8 text by its MIME name: asked for UTF8_STRING,
// xclip falls back to STRING when the owner refuses once, which GTK serves with \uXXXX escapes.
std::string clipboard_text(const XSession& session) {
  const auto out = session.root() / "xclip.out";
  auto run = ChildProcess::start(
      {TAVOLET_XCLIP_PATH, "-o", "-selection", "clipboard", "-t", "text/plain;charset=utf-8"},
      session.environment(), out);
  if (!run || run->wait_for_exit(10s) != std::optional<int>(0)) return {};
  return read_file(out);
}

std::string without_spaces(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

class OcrOnTheDesktop : public ::testing::TestWithParam<bool> {};

TEST_P(OcrOnTheDesktop, TheLinesOfACapturedWindowAreRecognisedAndCopiedFromTheEditor) {
  const bool with_models = GetParam();
  ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH)) << TAVOLET_PROGRAM_PATH;
  ASSERT_TRUE(fs::exists(TAVOLET_XCLIP_PATH) && fs::exists(TAVOLET_DISPLAY_PATH) &&
              fs::exists(TAVOLET_CONVERT_PATH));
  std::string error;
  auto session = XSession::start({.window_manager = true, .width = 1280, .height = 720}, &error);
  ASSERT_TRUE(session) << error;
  auto environment = session->environment();

  // The window to capture: ImageMagick's viewer showing rendered lines.
  const auto sample = session->root() / "sample.png";
  const std::string render =
      std::string("'") + TAVOLET_CONVERT_PATH + "' -size 560x180 xc:white -font '" + TAVOLET_CJK_FONT_PATH +
      "' -fill black -pointsize 30 -annotate +24+56 'Tavolet reads text' " +
      "-annotate +24+116 '截图识别文字' -type TrueColor 'PNG24:" + sample.string() + "'";
  ASSERT_EQ(std::system(render.c_str()), 0) << render;
  auto viewer = ChildProcess::start(
      {TAVOLET_DISPLAY_PATH, "-title", "ocr-sample", "-geometry", "+120+120", sample.string()}, environment,
      session->root() / "display.log", &error);
  ASSERT_TRUE(viewer) << error;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : session->windows(false))
          if (w.title == "ocr-sample" && w.viewable) return true;
        return false;
      },
      kBound))
      << viewer->output();

  std::unique_ptr<test_support::FakeMakersService> service;
  if (with_models) {
    fs::create_directories(session->root() / "service");
    service = test_support::FakeMakersService::start(session->root() / "service");
    ASSERT_TRUE(service);
    // The test models, described by a manifest of their own, hosted under /models/ocr/.
    std::string yaml =
        "Global:\n  model_name: test\nPostProcess:\n  name: CTCLabelDecode\n  character_dict:\n";
    std::size_t keys = 0;
    {
      std::ifstream in(TAVOLET_TEST_KEYS_PATH);
      for (std::string line; std::getline(in, line); ++keys) {
        std::string quoted = "\"";
        for (char c : line) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        yaml += "  - " + quoted + "\"\n";
      }
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"mobile_det.onnx", read_file(TAVOLET_TEST_DET_PATH)},
        {"mobile_rec.onnx", read_file(TAVOLET_TEST_REC_PATH)},
        {"mobile_rec.yml", yaml}};
    nlohmann::json manifest = {{"dictionary_entries", keys}, {"files", nlohmann::json::array()}};
    for (const auto& [name, body] : files) {
      test_support::FakeReply reply;
      reply.content_type = "application/octet-stream";
      reply.body = body;
      service->script("GET", std::string(kPrefix) + name, reply);
      manifest["files"].push_back({{"file", name},
                                   {"url", service->origin() + kPrefix + name},
                                   {"size", body.size()},
                                   {"sha256", core::sha256_hex(body)}});
    }
    write_file(session->root() / "manifest.json", manifest.dump());
    const nlohmann::json config = {{"service_origin", service->origin()},
                                   {"service_ca_file", service->ca_file().string()},
                                   {"ocr_model_manifest_file", (session->root() / "manifest.json").string()}};
    write_file(session->root() / "config.json", config.dump());
    environment["TAVOLET_CONFIG"] = (session->root() / "config.json").string();
  }

  // Not a DesktopProgram: the full stack it has the leak checker take of every allocation (to tell the
  // accessibility bridge's from ours) slows the recognisers' many allocations past their time-outs. The
  // program's leaks are the smoke test's to check.
  environment["ASAN_OPTIONS"] =
      (environment.count("ASAN_OPTIONS") ? environment["ASAN_OPTIONS"] + ":" : "") + "detect_leaks=0";
  auto program = ChildProcess::start({TAVOLET_PROGRAM_PATH}, environment, session->root() / "program.log", &error);
  ASSERT_TRUE(program) << error;
  auto found = AccessibilityDriver::start(*session, program->pid(), &error);
  ASSERT_TRUE(found) << error;
  auto& driver = *found;
  auto workbench_shown = [&] {
    auto wb = session->window_by_role("launcher");
    return wb && wb->viewable;
  };
  ASSERT_TRUE(wait_for_window_or_exit(*session, "pet", *program, kStartBound));
  if (with_models) {
    // The start-up preparation downloads the models, verifies them and reads the probe (its success is an
    // info record, which the standard filter does not write; a failure is an error record). The settings
    // page says when the local models are ready: a recognition asked before then goes to the system's.
    const auto folder = fs::path(environment.at("XDG_DATA_HOME")) / "app.tavolet.pet" / "ocr-models" /
                        "paddle-v5-mobile-20261007";
    ASSERT_TRUE(poll_until(
        [&] {
          return (fs::exists(folder / "mobile_det.onnx") && fs::exists(folder / "mobile_rec.onnx") &&
                  fs::exists(folder / "mobile_rec.yml")) ||
                 program->output().find("action:prepare;status:error") != std::string::npos;
        },
        kStartBound))
        << program->output();
    ASSERT_EQ(program->output().find("action:prepare;status:error"), std::string::npos) << program->output();
    // Started by hand, the program shows its workbench.
    ASSERT_TRUE(poll_until(workbench_shown, kStartBound)) << program->output();
    // A click while the page still loads lands nowhere: clicked until the tab is the selected one.
    const ControlQuery settings("page tab", "设置", "launcher");
    const auto chosen = [&] {
      auto tab = driver.find(settings);
      return tab && tab->has("selected");
    };
    ASSERT_TRUE(poll_until(
        [&] { return chosen() || (driver.click(settings) && poll_until(chosen, 3s)); }, kStartBound))
        << program->output();
    const auto failed = [&] { return program->output().find("action:prepare;status:error") != std::string::npos; };
    ASSERT_TRUE(poll_until(
        [&] { return failed() || test_support::x::wait_for_words(driver, "launcher", "已安装，占用", 1ms); },
        kStartBound))
        << test_support::x::wait_for_words(driver, "launcher", "已安装，占用", 1ms).message();
    ASSERT_EQ(program->output().find("action:prepare;status:error"), std::string::npos) << program->output();
    // Put away again, off the window to capture.
    XInput keys(session->display());
    keys.chord({XK_Escape});
    ASSERT_TRUE(poll_until([&] { return !workbench_shown(); }, kBound)) << program->output();
  }

  // The system recogniser's library waits for the first recognition that needs it.
  EXPECT_FALSE(maps_library(program->pid(), "libtesseract.so"));

  XInput input(session->display());
  ASSERT_TRUE(input.ok());
  auto overlay_shown = [&] {
    for (const auto& w : session->windows())
      if (w.role.starts_with("capture-") && w.role != "capture-result" && w.viewable) return true;
    return false;
  };
  // Pressed once: the pool is warmed at the end of start-up, after the shortcuts are in place.
  ASSERT_TRUE(poll_until(
      [&] {
        return program->output().find("action:pool_initialized;status:ready;label:capture-warm-0") !=
               std::string::npos;
      },
      kBound))
      << program->output();
  input.chord({XK_Control_L, XK_Shift_L, XK_a});
  ASSERT_TRUE(poll_until(overlay_shown, kBound)) << program->output();
  ASSERT_TRUE(input.wait_until_pointer_free(kBound));
  // Around the viewer's picture (its frame included), then, once the overlay offers to finish the
  // selection, Enter takes it into the editor.
  input.move({110, 110});
  input.button(1, true);
  input.move({400, 250});
  input.move({700, 330});
  input.button(1, false);
  ASSERT_TRUE(driver.wait_for({"push button", "完成选区"})) << program->output();
  input.chord({XK_Return});
  const ControlQuery recognise("push button", "识别文字");
  ASSERT_TRUE(driver.wait_until(recognise, "enabled", [](const Control& c) { return c.has("enabled"); }))
      << program->output();
  if (const char* keep = std::getenv("TAVOLET_OCR_SCREENSHOT"))
    if (auto shot = session->capture(0, 0, 1280, 720)) shot->write_ppm(std::string(keep) + "-editor.ppm");
  ASSERT_TRUE(driver.click(recognise)) << program->output();
  // "复制全部" has the focus once the lines are in: Enter copies them.
  const ControlQuery copy_all("push button", "复制全部");
  const auto copy_focused = [&] {
    auto found = driver.find(copy_all);
    return found && found->has("focused");
  };
  ASSERT_TRUE(poll_until(
      [&] {
        return program->output().find("target:ocr;action:recognize;status:error") != std::string::npos ||
               copy_focused();
      },
      kBound))
      << driver.wait_until(copy_all, "focused", [](const Control& c) { return c.has("focused"); }, nullptr, 1ms)
             .message()
      << "\n"
      << program->output();
  ASSERT_EQ(program->output().find("target:ocr;action:recognize;status:error"), std::string::npos)
      << program->output();
  input.chord({XK_Return});
  std::string copied;
  ASSERT_TRUE(poll_until(
      [&] {
        copied = clipboard_text(*session);
        return without_spaces(copied).find("截图识别文字") != std::string::npos;
      },
      kBound))
      << "clipboard: " << copied << "\n"
      << program->output();
  // The page shows the lines over the picture and the engine in small print; for a person to look at.
  if (const char* keep = std::getenv("TAVOLET_OCR_SCREENSHOT"))
    if (auto shot = session->still_capture(0, 0, 1280, 720, 10s))
      shot->write_ppm(std::string(keep) + (with_models ? "-local.ppm" : "-tesseract.ppm"));
  EXPECT_NE(copied.find("Tavolet"), std::string::npos) << copied;
  EXPECT_NE(copied.find("text"), std::string::npos) << copied;
  // The engine that answered: with the models in place the local one, so the fallback's library was never
  // loaded; without them the system recogniser.
  EXPECT_EQ(maps_library(program->pid(), "libtesseract.so"), !with_models);

  input.chord({XK_Escape});
  input.chord({XK_Escape});
  EXPECT_TRUE(program->running()) << program->output();
  program->signal(SIGTERM);
  program->wait_for_exit(kBound);
}

INSTANTIATE_TEST_SUITE_P(Engines, OcrOnTheDesktop, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithTheLocalModels")
                                             : std::string("WithTesseract");
                         });

}  // namespace
}  // namespace tavolet
