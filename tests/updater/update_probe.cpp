// A small stand-in for the program in the kill-at-every-step test: the same updater code as the program
// (staging, the helper launch, the helper, the start-up recovery and the health marker), built twice with
// the versions 0.2.18 and 0.2.19, without a window so that dozens of kills run in seconds. Roles:
//   --install SIGNED BASE   stage the signed manifest's update from BASE, start the helper, exit 0
//   --pet-apply-update JOB  the update helper
//   (nothing)               start-up: recover an interrupted update, confirm health, report, stay
// Environment: TAVOLET_PROBE_DATA (the data folder), TAVOLET_PROBE_KEY, TAVOLET_PROBE_ORIGIN,
// TAVOLET_PROBE_CA; TAVOLET_PROBE_FAILING names a version that ends one second after its start.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/stop_point.h"
#include "shell/updater_config.h"
#include "update_core/lib.h"
#include "update_core/minisign.h"
#include "updater/layered_update.h"
#include "updater/update_files.h"
#include "updater/update_helper.h"
#include "updater/update_install.h"

namespace fs = std::filesystem;
using namespace tavolet;

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The install folder's "tavolet" is a small script that runs this program under the script's own name
// (exec -a), so that each step of the test moves a few bytes instead of the sanitized build: the program's
// file, the helper copy among them, is the script.
fs::path g_program;
fs::path executable() { return g_program; }
fs::path install_root() { return executable().parent_path(); }

int install(const std::string& signed_path, const std::string& base_text) {
  const fs::path data = variable("TAVOLET_PROBE_DATA");
  shell::UpdaterSettings settings;
  settings.public_key = variable("TAVOLET_PROBE_KEY");
  settings.manifest_url = "https://gitee.com/tavolet/pet/raw/main/latest.json";
  settings.manifest_host = "gitee.com";
  settings.service_origin = variable("TAVOLET_PROBE_ORIGIN");
  auto config = shell::build_updater_config(settings);
  if (!config) return 10;
  updater::UpdateCheckEnvironment env;
  env.running_version = TAVOLET_PROBE_VERSION;
  env.install_root = install_root();
  env.component_root = data / "managed-tools";
  env.data_folder = data;
  env.code_host = "gitee.com";
  env.file_host = "foruda.gitee.com";
  env.service_origin = variable("TAVOLET_PROBE_ORIGIN");
  env.ca_file = fs::path(variable("TAVOLET_PROBE_CA"));
  std::ifstream in(signed_path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto signed_manifest = update_core::read_signed_manifest(text);
  if (!signed_manifest) return 11;
  auto manifest = update_core::verify_signed_manifest(*signed_manifest, settings.public_key);
  if (!manifest) {
    std::fprintf(stderr, "verify: %s\n", manifest.error().text().c_str());
    return 12;
  }
  auto installed = updater::read_installed_state(data / "updates/installed.json", settings.public_key);
  if (!installed) return 13;
  auto plan = update_core::plan_layered_update(env.install_root, env.component_root, env.running_version,
                                               *manifest, *installed ? &**installed : nullptr);
  if (!plan) return 14;
  updater::StageUpdateInput input;
  input.config = &*config;
  input.environment = &env;
  input.signed_manifest = &*signed_manifest;
  input.manifest = &*manifest;
  input.plan = &*plan;
  input.base = *core::Url::parse(base_text);
  input.executable = executable();
  input.parent_pid = static_cast<std::uint32_t>(::getpid());
  auto staging = updater::stage_update(input);
  if (!staging) {
    std::fprintf(stderr, "stage: %s\n", staging.error().text().c_str());
    return 15;
  }
  if (!updater::launch_update_helper(*staging)) return 16;
  // As "install_update" does after its launch.
  core::stop_point("program-after-helper-spawn");
  return 0;
}

int start(const std::optional<fs::path>& health, char** argv) {
  const fs::path data = variable("TAVOLET_PROBE_DATA");
  const fs::path root = install_root();
  auto restored = updater::recover_interrupted_updates(data / "updates", root, data / "managed-tools");
  if (!restored) return 20;
  if (*restored) {
    ::execv((root / "tavolet").c_str(), argv);
    return 21;
  }
  updater::confirm_update_health(health, data, TAVOLET_PROBE_VERSION, static_cast<std::uint32_t>(::getpid()));
  {
    std::ofstream report(data.parent_path() / "started.log", std::ios::app);
    report << TAVOLET_PROBE_VERSION << " " << ::getpid() << "\n";
  }
  if (variable("TAVOLET_PROBE_FAILING") == TAVOLET_PROBE_VERSION) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return 3;
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const auto health = updater::take_update_health_file();
  g_program = fs::absolute(argv[0]);
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() == 4 && arguments[1] == "--install") return install(arguments[2], arguments[3]);
  if (arguments.size() >= 2 && arguments[1] == updater::kApplyUpdateArgument) {
    auto system = updater::real_helper_system(variable("TAVOLET_PROBE_KEY"));
    system.built_version = TAVOLET_PROBE_VERSION;
    system.executable = executable();
    auto done = updater::run_update_helper(arguments, system);
    // Its streams are on /dev/null: the outcome goes where the test reads it.
    std::ofstream(fs::path(variable("TAVOLET_PROBE_DATA")).parent_path() / "helper.log", std::ios::app)
        << (done ? std::string("ok") : done.error().text()) << "\n";
    return done ? 0 : 1;
  }
  return start(health, argv);
}
