/*
 * Turns a pending release into a running installation and then ends this program. install_update
 * takes the release out of the shared runtime state, fetches the offer again and goes on only if
 * both match. A layered offer is staged and handed to a detached helper process through
 * launch_update_helper; any other goes to the installer facility. The runtime's "checking" flag
 * marks the installation as in progress, so every way out after it is set has to clear it.
 */
#include "updater/update_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/stop_point.h"
#include "core/task_runtime.h"
#include "platform/platform.h"
#include "platform/ui_thread.h"
#include "shell/app_context.h"
#include "updater/layered_update.h"
#include "updater/update_files.h"
#include "updater/updater.h"

extern char** environ;

namespace tavolet::updater {
namespace {

namespace fs = std::filesystem;
namespace log = core::log;
using core::fail;
using nlohmann::json;

constexpr const char* kModule = "updater";

// Lets the common installer path run to its end: the download reports success with 0 bytes and
// fetches nothing, and the refusal comes from install(). install_update then answers
// "update_install_failed".
class NoInstallerFacility final : public InstallerFacility {
 public:
  core::Result<std::uint64_t> download(const ReleaseRecord&, std::string_view, const OnBlock&) override {
    return std::uint64_t{0};
  }
  core::Status install() override { return fail("update_install_failed", "no installer on this platform"); }
};

// Sets "checking" back; a poisoned lock skips it.
void end_installation(UpdateState& state) {
  if (auto guard = state.runtime.lock()) (*guard)->checking = false;
}

}  // namespace

std::shared_ptr<InstallerFacility> make_platform_installer_facility() {
  return std::make_shared<NoInstallerFacility>();
}

// Success means only that the process was started; whether the helper accepts the job is not known
// here. The pid is dropped because the caller exits soon afterwards.
core::Status launch_update_helper(const fs::path& staging) {
  const std::string program = (staging / update_core::kHelperFileName).string();
  const std::string job = (staging / kJobFileName).string();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return fail("update_helper_start_failed");
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail("update_helper_start_failed");
  }
  bool prepared = true;
  for (int fd : {0, 1, 2})
    prepared = prepared && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                             fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  // A session of its own: the helper outlives the program and its terminal, and no signal to the
  // program's group reaches it.
  prepared = prepared && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
  pid_t pid = 0;
  std::string argument(kApplyUpdateArgument);
  // Exactly three arguments, the count that run_update_helper demands, with the job's path last.
  // The option is copied into a string because argv needs writable, null-terminated text, which a
  // string_view does not promise.
  char* argv[] = {const_cast<char*>(program.c_str()), argument.data(), const_cast<char*>(job.c_str()),
                  nullptr};
  // The helper gets this program's environment unchanged; the health variable is sorted out later,
  // when the helper restarts the application.
  const int spawned = prepared ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail("update_helper_start_failed");
  return core::ok();
}

// Two absent manifests are equal, one absent and one present are not. With both present text and
// signature must match exactly, so the same manifest signed anew counts as different.
bool same_signed_manifest(const std::optional<update_core::SignedManifest>& a,
                          const std::optional<update_core::SignedManifest>& b) {
  if (!a || !b) return !a && !b;
  return a->manifest == b->manifest && a->signature == b->signature;
}

void send_install_progress(const shell::ProgressChannel& channel, const json& message) {
  channel.send(message);
}

// Every error after "checking" is set must pass through the failed lambda or call end_installation
// itself. Active work is asked for at the start and again just before the point of no return,
// because downloading or staging leaves time for new work to begin.
core::Result<json> install_update(shell::AppContext& app, std::string_view caller,
                                  const shell::ProgressChannel& channel) {
  TRY(authorize_update_caller(caller));
  if (auto busy = find_active_work(app)) return fail(*busy);
  auto state = app.find<UpdateState>();
  if (!state) return fail("update_not_configured");
  ReleaseRecord taken;
  std::optional<update_core::SignedManifest> taken_manifest;
  {
    auto guard = TRY(state->runtime.lock());
    UpdateRuntime& runtime = *guard;
    if (runtime.checking) return fail("update_busy");
    if (!runtime.pending_release) return fail("update_check_required");
    // The release is taken, not copied, so one check allows one attempt: after any later failure a
    // second call finds nothing pending and answers "update_check_required".
    taken = std::move(*runtime.pending_release);
    runtime.pending_release.reset();
    // Copied while the lock is held, because the comparison with the new offer happens after it is
    // released.
    if (runtime.pending && runtime.pending->layered) taken_manifest = runtime.pending->layered->signed_manifest;
    // Set in the same locked block as the test above, so two calls at once cannot both pass. If it
    // were left set, later calls would answer "update_busy".
    runtime.checking = true;
  }
  log::info(kModule)
      .kv("target", "updater")
      .kv("action", "install")
      .kv("status", "rechecking")
      .kv("version", taken.version);

  // The shared way out for errors from here on: clears the flag, logs the code and returns the
  // error. The layered path below does not use it and clears the flag on its own.
  auto failed = [&](const core::Error& error) -> core::Result<json> {
    end_installation(*state);
    log::error(kModule)
        .kv("target", "updater")
        .kv("action", "install")
        .kv("status", "error")
        .kv("code", error);
    return fail(error);
  };
  if (!state->config) return failed(core::Error("update_not_configured"));

  core::Result<UpdateCheckAnswer> answer = fail("update_check_failed");
  try {
    answer = fetch_update_offer(*state->config, state->environment, true);
  } catch (...) {
    // An exception leaving this function would skip end_installation and keep the flag set, so it
    // is turned into an ordinary error.
    answer = fail("update_check_failed");
  }
  if (!answer) return failed(answer.error());
  auto* offered = std::get_if<OfferedRelease>(&*answer);
  if (!offered) return failed(core::Error("update_check_required"));
  const ReleaseRecord& release = offered->release;
  std::optional<update_core::SignedManifest> offered_manifest;
  if (offered->offer.layered) offered_manifest = offered->offer.layered->signed_manifest;
  // What is installed must be what was pending. If 1.4.0 was taken and the server now offers
  // 1.4.1, or the same version with another address or signature, a new check is asked for.
  if (release.version != taken.version || release.installer_url != taken.installer_url ||
      release.signature != taken.signature || !same_signed_manifest(offered_manifest, taken_manifest))
    return failed(core::Error("update_check_required"));
  log::info(kModule)
      .kv("target", "updater")
      .kv("action", "install")
      .kv("status", "downloading")
      .kv("version", release.version);

  // The hooks may be absent or partly filled, so each use below tests its member and falls back to
  // the real program, helper launch or installer.
  auto hooks = app.find<UpdateInstallHooks>();
  auto* runtime = app.runtime();

  if (offered->offer.layered) {
    // Failures of this way are answered without a record of this command: the helper's outcome and the
    // page's message tell what happened.
    auto layered = offered->offer.layered;
    // Gathers the failing steps in one lambda, so that its early returns all come back to the
    // single end_installation call after it.
    auto prepare = [&]() -> core::Result<fs::path> {
      auto base = core::Url::parse(release.installer_url);
      if (!base) return fail("update_asset_origin_invalid");
      StageUpdateInput input;
      // The input carries pointers to objects of this call. The task copies the struct but not
      // what it points to, which holds only because wait() keeps this frame alive until the task
      // is done.
      input.config = &*state->config;
      input.environment = &state->environment;
      input.signed_manifest = &layered->signed_manifest;
      input.manifest = &layered->manifest;
      input.plan = &layered->plan;
      input.base = *base;
      input.executable = hooks ? hooks->executable : fs::path();
      if (input.executable.empty()) {
        std::error_code ec;
        input.executable = fs::read_symlink("/proc/self/exe", ec);
      }
      // The helper polls this pid and applies nothing until the process has ended.
      input.parent_pid = static_cast<std::uint32_t>(::getpid());
      input.channel = &channel;
      if (!runtime) return fail("update_prepare_failed");
      auto staged = runtime->spawn_blocking([input] { return stage_update(input); }).wait();
      // Two layers of result: the outer one says whether the task itself came to an end, the inner
      // one carries stage_update's own error, which is passed on unchanged.
      if (!staged) return fail("update_prepare_failed");
      auto staging = TRY(std::move(*staged));
      if (auto busy = find_active_work(app)) return fail(*busy);
      send_install_progress(channel, json{{"event", "installing"}});
      auto launch = hooks && hooks->launch_helper ? hooks->launch_helper : launch_update_helper;
      TRY_OR(launch(staging), "update_helper_start_failed");
      core::stop_point("program-after-helper-spawn");
      return staging;
    };
    auto prepared = prepare();
    // Cleared before the outcome is looked at, so success and failure both release the flag.
    end_installation(*state);
    if (!prepared) return fail(prepared.error());
    // The helper waits for this process to end before it touches the installation.
    app.platform().ui->exit(0);
    return json(nullptr);
  }

  auto installer = hooks && hooks->installer ? hooks->installer : make_platform_installer_facility();
  // The total may be unknown and is then sent as null, for example {"downloadedBytes": 4096,
  // "totalBytes": null}, so the page must not rely on a number.
  auto bytes = installer->download(release, state->config->public_key,
                                   [&channel](std::uint64_t received, std::optional<std::uint64_t> total) {
                                     send_install_progress(
                                         channel, json{{"event", "downloading"},
                                                       {"data",
                                                        {{"downloadedBytes", received},
                                                         {"totalBytes", total ? json(*total) : json(nullptr)}}}});
                                   });
  if (!bytes) return failed(core::Error("update_download_or_signature_failed"));
  // Last chance to stop: after this the installer is started and the program exits, which would
  // cut off work begun during the download.
  if (auto busy = find_active_work(app)) return failed(core::Error(*busy));
  send_install_progress(channel, json{{"event", "installing"}});
  log::info(kModule).kv("target", "updater").kv("action", "install").kv("status", "verified").kv("bytes", *bytes);
  if (!installer->install()) return failed(core::Error("update_install_failed"));
  end_installation(*state);
  log::info(kModule).kv("target", "updater").kv("action", "install").kv("status", "launched");
  // The installer replaces the program; this one makes way for it.
  app.platform().ui->exit(0);
  return json(nullptr);
}

}  // namespace tavolet::updater
