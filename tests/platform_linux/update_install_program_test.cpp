// Installing an update in the real program under a window manager, against the fake makers' service over
// HTTPS: the program, copied into an install folder of the test's own, is offered a signed release whose
// app layer is the program's next build (0.2.19), in parts; "安装更新" pressed on the settings page downloads it, the
// program closes, the helper applies it and the new version starts by itself and stays. A new version that
// dies at once brings the old one back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace tavolet {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::x::AccessibilityDriver;
using test_support::x::ChildProcess;
using test_support::x::ControlQuery;
using test_support::x::poll_until;
using test_support::x::wait_for_window_or_exit;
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

class UpdateInstallOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(TAVOLET_PROGRAM_PATH));
    ASSERT_TRUE(fs::exists(TAVOLET_NEXT_PROGRAM_PATH)) << "build the target tavolet_next";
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

  // The installed program up to its settings page, where "安装更新" is pressed once the offered version
  // shows.
  void press_install() {
    auto environment = AccessibilityDriver::program_environment(*session_);
    environment["TAVOLET_CONFIG"] = service_->write_update_config(session_->root(), key_.public_key_text()).string();
    std::string error;
    program_ = ChildProcess::start({(install_ / "tavolet").string(), "--from-autostart"}, environment,
                                   session_->root() / "program.log", &error);
    ASSERT_TRUE(program_) << error;
    auto driver = AccessibilityDriver::start(*session_, program_->pid(), &error);
    ASSERT_TRUE(driver) << error;
    ASSERT_TRUE(wait_for_window_or_exit(*session_, "pet", *program_, kStartBound));
    auto workbench_viewable = [&] {
      auto wb = session_->window_by_role("launcher");
      return wb && wb->viewable;
    };
    ASSERT_TRUE(poll_until(workbench_viewable, kPassBound)) << program_->output();
    ASSERT_TRUE(test_support::x::wait_for_words(*driver, "launcher", "0.2.19", 60s))
        << "the offered version is not on the page";
    if (const char* keep = std::getenv("TAVOLET_UPDATE_SCREENSHOT")) {
      const auto wb = *session_->window_by_role("launcher");
      if (auto shot = session_->capture(wb.x, wb.y, wb.width, wb.height)) shot->write_ppm(keep);
    }
    ASSERT_TRUE(driver->click({"push button", "安装更新", "launcher"})) << program_->output();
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
  // It stays: a process runs the installed file, with the pet on the desktop. Nothing is to happen, so
  // there is no state to wait for: watch for the fault (it ends) a while.
  EXPECT_TRUE(running_installed()) << "the new version runs";
  EXPECT_FALSE(poll_until([&] { return !running_installed(); }, 5s)) << "the new version stays";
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
  EXPECT_TRUE(running_installed()) << "the old version runs";
  EXPECT_FALSE(poll_until([&] { return !running_installed(); }, 15s)) << "the old version stays";
}

}  // namespace
}  // namespace tavolet
