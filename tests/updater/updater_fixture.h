// The updater's tests: a fake makers' service that offers releases and serves their signed layered
// manifests, a key made for the test, an installation folder and a data folder of the test's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "shell/updater_config.h"
#include "support/fake_makers_service.h"
#include "support/minisign_key.h"
#include "update_core/lib.h"
#include "updater/update_check.h"

namespace tavolet::updater::testing {

namespace fs = std::filesystem;

// "ok" for a success, else the error's code.
template <class R>
std::string code_of(const R& result) {
  // The error is read in the failing branch alone, so R needs a bool test and an error() with a
  // code(). Tests can then compare one string for both outcomes.
  return result ? "ok" : result.error().code();
}
using nlohmann::json;

inline void write_file(const fs::path& path, std::string_view content) {
  // The parents come first because opening an ofstream creates no folders. The stream is a
  // temporary, so the bytes are flushed and the file closed when the statement ends, and a read
  // right after sees them.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), std::streamsize(content.size()));
}

inline std::string read_file(const fs::path& path) {
  // A path that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a running service and a settled config_ and env_ that both point at it. A test
// publishes a version, offers it with release() under the address publish() returned, runs a check
// and may then count the manifest fetches.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tavolet-updater-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "pki");
    service_ = test_support::FakeMakersService::start(root_ / "pki");
    ASSERT_TRUE(service_);
    install_root_ = root_ / "install";
    data_folder_ = root_ / "data";
    write_file(install_root_ / "tavolet", "program 0.2.18");
    // This cache is not a member of the fixture, so what an earlier test left in it would outlive
    // that test and could change how often a manifest is fetched.
    clear_layered_check_cache();

    shell::UpdaterSettings settings;
    // This is the public half of the key signed_json() signs with; with another key the published
    // manifests would not verify.
    settings.public_key = key_.public_key_text();
    settings.manifest_url = "https://gitee.com/tavolet/pet/raw/main/latest.json";
    settings.manifest_host = "gitee.com";
    settings.service_origin = service_->origin();
    auto config = shell::build_updater_config(settings);
    // A fatal failure here leaves SetUp before *config is read, and the test body is then skipped.
    ASSERT_TRUE(config) << config.error().text();
    config_ = *config;

    env_.running_version = "0.2.18";
    env_.install_root = install_root_;
    env_.component_root = data_folder_ / "managed-tools";
    env_.data_folder = data_folder_;
    env_.code_host = "gitee.com";
    env_.file_host = "foruda.gitee.com";
    env_.service_origin = service_->origin();
    env_.ca_file = service_->ca_file();
  }
  void TearDown() override {
    // The service stops before the folder tree goes, since its pki folder lies inside. The
    // error_code overload keeps a failed removal from throwing.
    service_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A manifest of the app layer whose one part lies beside the manifest (a relative address).
  std::string manifest_json(const std::string& version, const std::string& program,
                            const std::string& part_url = "") const {
    // The file's size and digest are computed from program, while the part's are fixed whatever
    // program is. Version 0.2.19 gives the part app-0.2.19.zip.001.
    update_core::Layer layer;
    layer.id = "app";
    layer.files.push_back({"tavolet", program.size(), core::sha256_hex(program)});
    layer.full.files.push_back("tavolet");
    layer.full.parts.push_back({"app-" + version + ".zip.001",
                                part_url.empty() ? "app-" + version + ".zip.001" : part_url, 1234,
                                std::string(64, 'a')});
    update_core::Manifest manifest{1, std::string(update_core::kManifestLayout), version, "notes", {layer}};
    return update_core::manifest_to_json(manifest).dump();
  }
  std::string signed_json(const std::string& manifest, const std::string& signed_version) const {
    // The version is signed beside the manifest's text, so a differing signed_version yields a
    // valid signature over a manifest that names another version.
    return update_core::signed_manifest_to_json(key_.envelope(manifest, "version:" + signed_version)).dump();
  }

  // Publishes the release's installer folder with its signed manifest; answers the installer's address.
  std::string publish(const std::string& version, const std::string& program = "program 0.2.19",
                      const std::string& signed_version = "") {
    service_->publish_download(
        version + "/update.layers.json",
        signed_json(manifest_json(version, program), signed_version.empty() ? version : signed_version));
    return installer_url(version);
  }
  std::string installer_url(const std::string& version) const {
    return service_->origin() + "/downloads/" + version + "/Tavolet_" + version + "_amd64.AppImage";
  }

  static json release(const std::string& version, const std::string& url, json policy = nullptr,
                      const std::string& notes = "Fixes") {
    // A null policy stands for the optional direct one; a test that needs another passes the whole
    // object, as nothing is merged.
    if (policy.is_null()) policy = {{"channel", "direct"}, {"enforcement", "optional"}, {"revision", 1}};
    return {{"version", version},
            {"notes", notes},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "sig"}}}}},
            {"policy", policy}};
  }

  std::size_t manifest_fetches(const std::string& version) const {
    return service_->requests_to("/downloads/" + version + "/update.layers.json").size();
  }

  fs::path root_;
  fs::path install_root_;
  fs::path data_folder_;
  std::unique_ptr<test_support::FakeMakersService> service_;
  test_support::MinisignKey key_;
  UpdaterConfig config_;
  UpdateCheckEnvironment env_;
};

}  // namespace tavolet::updater::testing
