// Installing an update in the real program under a window manager, against the fake makers' service over
// HTTPS: the program, copied into an install folder of the test's own, is offered a signed release whose
// app layer is the program's next build (0.2.19), in parts; "安装更新" pressed on the settings page downloads it, the
// program closes, the helper applies it and the new version starts by itself and stays. A new version that
// dies at once brings the old one back.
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
constexpr auto kPassBound = 90s;
// Downloading, staging and applying a program of a few hundred megabytes in the sanitized build.
constexpr auto kInstallBound = 300s;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct Word {
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
};

std::vector<Word> read_words(const XSession& session, const test_support::x::Screenshot& shot,
                             const std::string& name) {
  const fs::path image = session.root() / (name + ".ppm");
  const fs::path out = session.root() / name;
  if (!shot.write_ppm(image)) return {};
  auto run = ChildProcess::start({TAVOLET_TESSERACT_TOOL, image.string(), out.string(), "-l", "chi_sim+eng", "tsv"},
                                 session.environment(), session.root() / (name + ".log"));
  if (!run || run->wait_for_exit(60s) != 0) return {};
  std::ifstream tsv(out.string() + ".tsv");
  std::vector<Word> words;
  std::string line;
  std::getline(tsv, line);
  while (std::getline(tsv, line)) {
    std::vector<std::string> cells;
    std::stringstream fields(line);
    std::string cell;
    while (std::getline(fields, cell, '\t')) cells.push_back(cell);
    if (cells.size() < 12 || cells[11].empty() || cells[11] == " ") continue;
    words.push_back({cells[11], std::stoi(cells[6]), std::stoi(cells[7]), std::stoi(cells[8]), std::stoi(cells[9])});
  }
  return words;
}

class UpdateInstallOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH));
    ASSERT_TRUE(fs::exists(TAVOLET_NEXT_PROGRAM_PATH)) << "build the target tavolet_next";
    if (std::string(TAVOLET_TESSERACT_TOOL).empty()) {
      if (test_support::x::running_in_ci()) FAIL() << "tesseract is missing";
      GTEST_SKIP() << "tesseract is missing";
    }
    std::string error;
    session_ = XSession::start({.window_manager = true}, &error);
    ASSERT_TRUE(session_) << error;
    fs::create_directories(session_->root() / "pki");
    service_ = test_support::FakeMakersService::start(session_->root() / "pki");
    ASSERT_TRUE(service_);
    install_ = session_->root() / "install";
    data_ = session_->home() / ".local/share/app.tavolet.pet";
    // The installed 0.2.18: the program without its debugging sections (the test copies it several times)
    // and two text files of the app layer.
    fs::create_directories(install_);
    const std::string strip = "strip -o '" + (install_ / "tavolet").string() + "' '" TAVOLET_PROGRAM_PATH "'";
    if (std::system(strip.c_str()) != 0) fs::copy_file(TAVOLET_PROGRAM_PATH, install_ / "tavolet");
    fs::permissions(install_ / "tavolet", fs::perms(0755));
    write_file(install_ / "LICENSE.txt", "license of 0.2.18");
    write_file(install_ / "THIRD_PARTY_NOTICES.txt", "notices of 0.2.18");
    old_program_ = read_file(install_ / "tavolet");
  }
  void TearDown() override {
    // The programs the helper started are no children of the test: end them by the marker's pid and by
    // their program file.
    if (!session_) return;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const auto exe = fs::read_symlink(entry.path() / "exe", ec).string();
      if (!ec && exe.starts_with(session_->root().string()))
        ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
  }

  // Publishes 0.2.19 with these app-layer files as one stored archive; urgent, so that the
  // workbench comes up on its settings page by itself.
  void publish(const std::map<std::string, std::string>& files) {
    const fs::path source = session_->root() / "next";
    std::string names;
    for (const auto& [path, content] : files) {
      write_file(source / path, content);
      names += " '" + path + "'";
    }
    fs::permissions(source / "tavolet", fs::perms(0755));
    const fs::path archive = session_->root() / "app.zip";
    const std::string zip = "cd '" + source.string() + "' && zip -q -X -0 -D '" + archive.string() + "'" + names;
    ASSERT_EQ(std::system(zip.c_str()), 0);
    const std::string body = read_file(archive);
    update_core::Layer layer;
    layer.id = "app";
    for (const auto& [path, content] : files) {
      layer.files.push_back({path, content.size(), core::sha256_hex(content)});
      layer.full.files.push_back(path);
    }
    // Parts of at most 80 MiB, as the service cuts them.
    constexpr std::size_t kPart = 83'886'080;
    for (std::size_t at = 0, index = 1; at < body.size(); at += kPart, ++index) {
      const std::string piece = body.substr(at, kPart);
      const std::string name = "app-0.2.19.zip." + std::string(index < 10 ? "00" : "0") + std::to_string(index);
      layer.full.parts.push_back({name, name, piece.size(), core::sha256_hex(piece)});
      service_->publish_download("0.2.19/" + name, piece);
    }
    const update_core::Manifest manifest{1, std::string(update_core::kManifestLayout), "0.2.19", "notes", {layer}};
    service_->publish_download(
        "0.2.19/update.layers.json",
        update_core::signed_manifest_to_json(
            key_.envelope(update_core::manifest_to_json(manifest).dump(), "version:0.2.19"))
            .dump());
    service_->set_update_release(json{
        {"version", "0.2.19"},
        {"notes", "修复了截图的问题"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", service_->origin() + "/downloads/0.2.19/Tavolet_0.2.19_amd64.AppImage"}, {"signature", "s"}}}}},
        {"policy", {{"channel", "direct"}, {"enforcement", "urgent"}, {"revision", 7}}}});
  }

  // The installed program up to its settings page, where "安装更新" (the accent-coloured button below the
  // offered version) is pressed.
  void press_install() {
    auto environment = session_->environment();
    environment["TAVOLET_CONFIG"] = service_->write_update_config(session_->root(), key_.public_key_text()).string();
    std::string error;
    program_ = ChildProcess::start({(install_ / "tavolet").string(), "--from-autostart"}, environment,
                                   session_->root() / "program.log", &error);
    ASSERT_TRUE(program_) << error;
    ASSERT_TRUE(wait_for_window_or_exit(*session_, "pet", *program_, kStartBound));
    auto workbench_viewable = [&] {
      auto wb = session_->window_by_role("launcher");
      return wb && wb->viewable;
    };
    ASSERT_TRUE(poll_until(workbench_viewable, kPassBound)) << program_->output();
    const auto wb = *session_->window_by_role("launcher");
    std::vector<Word> words;
    std::optional<Word> version_word;
    ASSERT_TRUE(poll_until(
        [&] {
          auto shot = session_->still_capture(wb.x, wb.y, wb.width, wb.height, 10s);
          if (!shot) return false;
          words = read_words(*session_, *shot, "offer");
          for (const auto& w : words)
            if (w.text.find("0.2.19") != std::string::npos) version_word = w;
          return version_word.has_value();
        },
        60s));
    auto shot = session_->capture(wb.x, wb.y, wb.width, wb.height);
    ASSERT_TRUE(shot);
    if (const char* keep = std::getenv("TAVOLET_UPDATE_SCREENSHOT")) shot->write_ppm(keep);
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
    XInput input(session_->display());
    ASSERT_TRUE(input.ok());
    input.click({wb.x + button->first, wb.y + button->second});
  }

  // Whether a process runs the installed program file.
  bool running_installed() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == install_ / "tavolet") return true;
    }
    return false;
  }

  std::string result() const {
    const auto text = read_file(data_ / "updates/apply-result.json");
    return text.empty() ? "" : json::parse(text)["status"].get<std::string>();
  }

  std::unique_ptr<XSession> session_;
  std::unique_ptr<test_support::FakeMakersService> service_;
  test_support::MinisignKey key_;
  fs::path install_;
  fs::path data_;
  std::string old_program_;
  std::unique_ptr<ChildProcess> program_;
};

TEST_F(UpdateInstallOnTheDesktop, TheNewVersionStartsByItselfAndStays) {
  const std::string next = read_file(TAVOLET_NEXT_PROGRAM_PATH);
  publish({{"tavolet", next}, {"LICENSE.txt", "license of 0.2.19"}, {"THIRD_PARTY_NOTICES.txt", "notices of 0.2.19"}});
  ASSERT_NO_FATAL_FAILURE(press_install());
  // The program closes by itself once the helper runs.
  const auto closed = program_->wait_for_exit(kInstallBound);
  ASSERT_TRUE(closed) << program_->output();
  EXPECT_EQ(*closed, 0) << program_->output();
  ASSERT_TRUE(poll_until([&] { return !result().empty(); }, kInstallBound));
  EXPECT_EQ(result(), "applied");
  EXPECT_EQ(read_file(install_ / "tavolet"), next);
  EXPECT_EQ(read_file(install_ / "LICENSE.txt"), "license of 0.2.19");
  // The new version runs, shows the pet and asks the service as 0.2.19.
  const auto marker = json::parse(read_file(fs::path(
      [&] {
        for (const auto& e : fs::directory_iterator(data_ / "updates"))
          if (e.path().filename().string().starts_with("staging-") && fs::exists(e.path() / "healthy.json"))
            return (e.path() / "healthy.json").string();
        return std::string();
      }())));
  EXPECT_EQ(marker["version"], "0.2.19");
  // It stays: a process runs the installed file, with the pet on the desktop.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(running_installed()) << "the new version stays";
  EXPECT_TRUE(poll_until(
      [&] {
        auto pet = session_->window_by_role("pet");
        return pet && pet->viewable;
      },
      kStartBound));
  EXPECT_TRUE(poll_until(
      [&] {
        for (const auto& r : service_->requests())
          if (r.header("X-Pet-Version") == "0.2.19") return true;
        return false;
      },
      kPassBound));
  EXPECT_TRUE(running_installed()) << "the new version is still there once it has asked the service";
}

TEST_F(UpdateInstallOnTheDesktop, ANewVersionThatDiesBringsTheOldOneBack) {
  publish({{"tavolet", "#!/bin/sh\nexit 1\n"}, {"LICENSE.txt", "license of 0.2.19"},
           {"THIRD_PARTY_NOTICES.txt", "notices of 0.2.19"}});
  ASSERT_NO_FATAL_FAILURE(press_install());
  const auto closed = program_->wait_for_exit(kInstallBound);
  ASSERT_TRUE(closed) << program_->output();
  EXPECT_EQ(*closed, 0) << program_->output();
  ASSERT_TRUE(poll_until([&] { return !result().empty(); }, kInstallBound));
  EXPECT_EQ(result(), "failed-rolled-back");
  EXPECT_EQ(read_file(install_ / "tavolet"), old_program_);
  EXPECT_EQ(read_file(install_ / "LICENSE.txt"), "license of 0.2.18");
  // The old version is back on the desktop, and still runs a while later.
  EXPECT_TRUE(poll_until(
      [&] {
        auto pet = session_->window_by_role("pet");
        return pet && pet->viewable;
      },
      kStartBound));
  std::this_thread::sleep_for(15s);
  EXPECT_TRUE(running_installed()) << "the old version stays";
}

}  // namespace
}  // namespace tavolet
