// Installing a 200 MB app layer: its three parts downloaded from the local fake makers' service over HTTPS,
// each verified, joined, unpacked and staged beside the helper copy (stage_update), then applied over the
// installation with its backup (apply_layered_update). Beside it in the same run, the floor for the same
// bytes: curl of the same three parts from the same server into files, plus cp of the program file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/digest.h"
#include "shell/updater_config.h"
#include "support/fake_makers_service.h"
#include "support/minisign_key.h"
#include "update_core/apply.h"
#include "update_core/lib.h"
#include "updater/layered_update.h"

namespace fs = std::filesystem;
using namespace tavolet;
using Clock = std::chrono::steady_clock;

namespace {

// The parent folders are made first because opening an output stream does not create them. The
// stream is a temporary, so it is closed and its bytes handed to the system by the end of the
// statement, before a caller sets modes, zips or plans over the file.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), std::streamsize(content.size()));
}
// Holds the whole file in memory; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr std::size_t kProgramBytes = 200'000'000;
  // mkdtemp overwrites the six X characters in place, so this has to be a writable array, not a
  // pointer to a literal.
  char pattern[] = "/tmp/tavolet-install-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "pki");
  auto service = test_support::FakeMakersService::start(root / "pki");
  if (!service) return 1;
  test_support::MinisignKey key;

  // The new program: incompressible bytes, stored in the archive, cut into three parts.
  std::string program(kProgramBytes, '\0');
  // The fixed seed gives the same bytes on every launch, so results from separate launches compare
  // the same work. The size is a multiple of 8 (25,000,000 values), so the loop leaves no zero
  // tail.
  std::mt19937_64 random(55);
  for (std::size_t i = 0; i + 8 <= program.size(); i += 8) {
    const auto value = random();
    std::memcpy(program.data() + i, &value, 8);
  }
  write_file(root / "next/tavolet", program);
  // The mode is set before zipping because zip records it with the entry.
  fs::permissions(root / "next/tavolet", fs::perms(0755));
  // The cd makes the entry name plain "tavolet", the same path the layer lists below. With -0 the
  // bytes are stored uncompressed, so the archive is slightly larger than the program.
  const std::string zip = "cd '" + (root / "next").string() + "' && zip -q -X -0 -D '" + (root / "app.zip").string() +
                          "' tavolet";
  if (std::system(zip.c_str()) != 0) return 1;
  const std::string archive = read_file(root / "app.zip");
  update_core::Layer layer;
  layer.id = "app";
  layer.files.push_back({"tavolet", program.size(), core::sha256_hex(program)});
  layer.full.files.push_back("tavolet");
  // The + 1 makes three pieces cover every byte whatever the remainder. An archive of 10 bytes
  // gives third = 4 and pieces of 4, 4 and 2; plain division would give 3, 3 and 3 and lose the
  // last byte.
  const std::size_t third = archive.size() / 3 + 1;
  std::vector<std::string> part_urls;
  for (int i = 0; i < 3; ++i) {
    const std::string piece = archive.substr(i * third, third);
    const std::string name = "app-0.2.19.zip.00" + std::to_string(i + 1);
    layer.full.parts.push_back({name, name, piece.size(), core::sha256_hex(piece)});
    part_urls.push_back(service->publish_download("0.2.19/" + name, piece));
  }
  // The size and digest are already in the layer and the bytes are on disk, so the 200 MB copy is
  // let go before any timing starts.
  program.clear();
  program.shrink_to_fit();
  const update_core::Manifest manifest{1, std::string(update_core::kManifestLayout), "0.2.19", "notes", {layer}};
  const auto signed_manifest = key.envelope(update_core::manifest_to_json(manifest).dump(), "version:0.2.19");

  shell::UpdaterSettings settings;
  settings.public_key = key.public_key_text();
  settings.manifest_url = "https://gitee.com/tavolet/pet/raw/main/latest.json";
  settings.manifest_host = "gitee.com";
  settings.service_origin = service->origin();
  auto config = shell::build_updater_config(settings);
  if (!config) return 1;

  std::printf("200 MB app layer in 3 parts over HTTPS from the local fake service (median of 3)\n");
  std::vector<double> ours, floor;
  for (int run = 0; run < 3; ++run) {
    const fs::path install = root / ("install-" + std::to_string(run));
    const fs::path data = root / ("data-" + std::to_string(run));
    // This text differs in size and digest from the manifest's "tavolet", so the installation is
    // out of date in every run. Each run also has its own install and data folders, so no run can
    // reuse what an earlier one staged.
    write_file(install / "tavolet", "the program of 0.2.18");
    fs::permissions(install / "tavolet", fs::perms(0755));
    updater::UpdateCheckEnvironment env;
    env.running_version = "0.2.18";
    env.install_root = install;
    env.component_root = data / "managed-tools";
    env.data_folder = data;
    env.code_host = "gitee.com";
    env.file_host = "foruda.gitee.com";
    env.service_origin = service->origin();
    env.ca_file = service->ca_file();

    // Planning is inside the measured time, together with staging and applying.
    const auto start = Clock::now();
    auto plan = update_core::plan_layered_update(install, env.component_root, "0.2.18", manifest, nullptr);
    if (!plan) return 1;
    // The input holds pointers, not copies, for the config, environment, manifests and plan, so
    // these must stay alive and unmoved until stage_update returns.
    updater::StageUpdateInput input;
    input.config = &*config;
    input.environment = &env;
    input.signed_manifest = &signed_manifest;
    input.manifest = &manifest;
    input.plan = &*plan;
    // Under the usual URL rules a relative part name replaces the last segment of its base, so the
    // base names a file inside the version's folder, not the folder itself.
    input.base = *core::Url::parse(service->origin() + "/downloads/0.2.19/Tavolet_0.2.19_amd64.AppImage");
    input.executable = install / "tavolet";
    input.parent_pid = static_cast<std::uint32_t>(::getpid());
    auto staging = updater::stage_update(input);
    if (!staging) {
      std::fprintf(stderr, "staging: %s\n", staging.error().text().c_str());
      return 1;
    }
    // Takes the same manifest and plan that staging used. The backup goes under the data folder,
    // outside the installation being changed.
    auto journal = update_core::apply_layered_update(install, env.component_root, *staging / "content",
                                                     data / "updates/backup-0.2.19-bench", manifest, *plan);
    if (!journal) {
      std::fprintf(stderr, "apply: %s\n", journal.error().text().c_str());
      return 1;
    }
    ours.push_back(seconds_since(start));

    const fs::path plain = root / ("plain-" + std::to_string(run));
    fs::create_directories(plain / "install");
    const auto curl_start = Clock::now();
    for (std::size_t i = 0; i < part_urls.size(); ++i) {
      // The parts are fetched one after another. With --fail an HTTP error status gives a non-zero
      // exit, so an error page is never timed as a part.
      const std::string curl = "curl -s --fail --cacert '" + service->ca_file().string() + "' -o '" +
                               (plain / std::to_string(i)).string() + "' '" + part_urls[i] + "'";
      if (std::system(curl.c_str()) != 0) return 1;
    }
    // The copy reads the original program file, so the floor includes no joining or unpacking. The
    // sync makes it wait for the disk instead of stopping at the page cache.
    const std::string cp =
        "cp '" + (root / "next/tavolet").string() + "' '" + (plain / "install/tavolet").string() + "' && sync";
    if (std::system(cp.c_str()) != 0) return 1;
    floor.push_back(seconds_since(curl_start));
    // Removal comes after both times are taken, so it counts in neither.
    fs::remove_all(install);
    fs::remove_all(data);
    fs::remove_all(plain);
  }
  // After sorting, index 1 of the three is the median. The runs printed below are therefore in
  // rising order, not in the order they ran.
  std::sort(ours.begin(), ours.end());
  std::sort(floor.begin(), floor.end());
  std::printf("  download, verify, stage and apply: %.2f s (runs %.2f %.2f %.2f)\n", ours[1], ours[0], ours[1], ours[2]);
  std::printf("  curl of the parts + cp of the bytes: %.2f s (runs %.2f %.2f %.2f)\n", floor[1], floor[0], floor[1],
              floor[2]);
  std::printf("  ratio: %.2f\n", ours[1] / floor[1]);
  // The service is stopped first because its pki folder lies under the root that is removed next.
  service.reset();
  fs::remove_all(root);
  return 0;
}
