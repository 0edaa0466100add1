/*
 * Replaces an installation's files from a staged job and decides from the new program's behaviour
 * whether they stay. run_update_helper goes in a fixed order: check the job, wait for the parent
 * to end, take the state root's lock, undo older unfinished applies, apply, restart, watch, record
 * the result. recover_interrupted_updates does the same undo at a program's start and gives way
 * when the lock is taken. The two sides meet through the state root's "backup-" folders and that
 * lock. Clock, processes and restart come in through HelperSystem, which real_helper_system fills
 * with the real ones.
 */
#include "updater/update_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/converter_worker.h"
#include "core/file_ops.h"
#include "core/stop_point.h"
#include "core/uuid.h"
#include "core/version.h"
#include "update_core/apply.h"
#include "update_core/lib.h"
#include "update_core/minisign.h"
#include "updater/update_files.h"

extern char** environ;

namespace tavolet::updater {
namespace {

namespace fs = std::filesystem;
using core::fail;

constexpr const char* kArgumentsInvalid = "update_helper_arguments_invalid";

// Resolves symlinks and dot parts, so that the root checks compare real locations and not
// spellings. A path that does not exist gives nullopt, which the callers treat as a refusal.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Compares whole path components, so "/data/app" is inside "/data" but "/database" is not. A path
// equal to the root counts as inside. Both paths must be canonical already, since ".." is not
// resolved here.
bool is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// A child of this process, followed by its pid. Destroying the object neither kills the child nor
// waits for it, so the started application runs on when the helper ends.
class SpawnedProgram final : public StartedProgram {
 public:
  explicit SpawnedProgram(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  core::Result<bool> has_ended() override {
    // waitpid reaps the child on the first positive answer, and asking again would then fail with
    // ECHILD. The remembered answer lets run_update_helper ask once more after its loops have
    // already seen the end.
    if (ended_) return true;
    int status = 0;
    const pid_t answer = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, 0 means that the child exists and has not changed state, so the call does not
    // block the polling loops.
    if (answer == 0) return false;
    if (answer == pid_) {
      ended_ = true;
      return true;
    }
    return fail("update_restart_failed", std::strerror(errno));
  }

 private:
  pid_t pid_;
  bool ended_ = false;
};

// An flock on the state root: held by a helper from before its apply to its end, so that a program
// starting meanwhile (the new version among them) does not take an apply in progress for an interrupted one.
class StateRootLock {
 public:
  // With wait false a lock held elsewhere leaves held() false at once; with wait true the
  // constructor blocks until it is free. A folder that cannot be opened also ends as not held, so
  // callers must ask held() before going on. O_CLOEXEC matters: a started program that inherited
  // the descriptor would keep the lock after the helper has gone.
  StateRootLock(const fs::path& state_root, bool wait)
      : fd_(::open(state_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    int answer;
    // A signal can interrupt a blocking flock without any decision about the lock, so only EINTR
    // is tried again.
    do answer = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (answer != 0 && errno == EINTR);
    held_ = answer == 0;
  }
  ~StateRootLock() {
    // Closing the descriptor releases the lock, since no duplicate of it is made. This is why
    // copying is deleted: a second owner would close the same number twice.
    if (fd_ >= 0) ::close(fd_);
  }
  StateRootLock(const StateRootLock&) = delete;
  StateRootLock& operator=(const StateRootLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Device and inode together name the file itself and not its path. A file replaced by renaming
// another over it gets a different pair even when name and content are the same.
std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The real file system with a stop point before every operation that changes it, so that a test build can
// be killed at each step of an apply or a rollback.
class SteppedFileOps final : public core::PassThroughFileOps {
 public:
  explicit SteppedFileOps(std::string point) : point_(std::move(point)) {}
  core::IoResult<int> create_exclusive(const fs::path& p) override {
    core::stop_point(point_);
    return PassThroughFileOps::create_exclusive(p);
  }
  std::error_code sync(int fd) override {
    core::stop_point(point_);
    return PassThroughFileOps::sync(fd);
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    core::stop_point(point_);
    return PassThroughFileOps::rename(from, to);
  }
  std::error_code remove(const fs::path& p) override {
    core::stop_point(point_);
    return PassThroughFileOps::remove(p);
  }
  std::error_code create_directories(const fs::path& p) override {
    core::stop_point(point_);
    return PassThroughFileOps::create_directories(p);
  }
  std::error_code copy_replace(const fs::path& from, const fs::path& to) override {
    core::stop_point(point_);
    return PassThroughFileOps::copy_replace(from, to);
  }
  std::error_code make_executable(int fd) override {
    core::stop_point(point_);
    return PassThroughFileOps::make_executable(fd);
  }
  // One stop point for the whole write: the real operations make its steps.
  core::Status write_state_file(const fs::path& target, const nlohmann::ordered_json& value) override {
    core::stop_point(point_);
    return PassThroughFileOps::write_state_file(target, value);
  }

 private:
  // Tells the phases apart: run_update_helper uses "helper-file-op" while applying and
  // "helper-rollback-op" while rolling back, so a test can stop in one and not the other.
  std::string point_;
};

// Undoes every unfinished apply of the state root, newest first; the caller holds the state root's lock.
core::Result<bool> undo_unfinished_applies(const fs::path& state_root, const fs::path& install_root,
                                           const fs::path& component_root) {
  std::error_code ec;
  const fs::path program = install_root / update_core::kProgramFileName;
  // Taken before anything is restored, to be compared at the end. A program file that was missing
  // and is there afterwards also counts as changed, because nullopt differs from a value.
  const auto before = identity_of(program);
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(state_root, ec))
    if (entry.path().filename().string().starts_with("backup-") && entry.is_directory(ec))
      backups.push_back(entry.path());
  // The newest apply was the last to touch the files: it is undone first.
  std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
    // A folder whose time cannot be read gets the smallest time value and so sorts last, as if it
    // were the oldest.
    std::error_code e1, e2;
    return fs::last_write_time(a, e1) > fs::last_write_time(b, e2);
  });
  for (const auto& backup : backups) {
    // An error stops the loop here, so older backups are not restored on top of a newer one that
    // could not be undone.
    const auto outcome = TRY(update_core::recover_interrupted_update(install_root, component_root, backup));
    if (outcome != update_core::RecoveryOutcome::kRolledBack) continue;
    // Done once: a later update must never be undone by this old journal.
    const std::string rest = backup.filename().string().substr(std::string("backup-").size());
    // The new name no longer starts with "backup-", which takes the folder out of the search
    // above: "backup-1.4.0-x" becomes "rolled-back-1.4.0-x". If the rename fails the whole undo is
    // reported as failed, although the files have been restored.
    fs::rename(backup, state_root / ("rolled-back-" + rest), ec);
    if (ec) return fail("update_rollback_failed", ec.message());
  }
  return identity_of(program) != before;
}

}  // namespace

core::Result<bool> recover_interrupted_updates(const fs::path& state_root, const fs::path& install_root,
                                               const fs::path& component_root) {
  std::error_code ec;
  if (!fs::is_directory(state_root, ec)) return false;
  // Does not wait: a helper keeps this lock while it watches the very program that may be calling
  // here, and waiting would hold up that program's start. Not getting the lock is answered as
  // "nothing restored".
  StateRootLock lock(state_root, false);
  if (!lock.held()) return false;
  return undo_unfinished_applies(state_root, install_root, component_root);
}

bool is_process_running(std::uint32_t pid) {
  // kill with pid 0 addresses the caller's own process group and would succeed, making "no
  // process" look alive.
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return !(errno == ESRCH || errno == EPERM);
  // A parent whose own parent has not reaped it yet has ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces and
  // parentheses. Searching from the end finds the true closing one: in "12 (a) b) Z 1" the state
  // is two characters after the last ")". If the file cannot be read the text is empty and the
  // process counts as running.
  const auto close = text.rfind(')');
  if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return false;
  return true;
}

// Starts the installed program detached from the helper: own session, streams on /dev/null,
// install root as working folder. With a health file the child learns its path from the
// environment; without one the variable is absent.
core::Result<std::unique_ptr<StartedProgram>> restart_application(const fs::path& install_root,
                                                                  const std::optional<fs::path>& health_file) {
  const std::string program = (install_root / update_core::kProgramFileName).string();
  std::vector<std::string> environment;
  // Copies the environment without the health variable, so that neither a value inherited by the
  // helper nor a second entry beside the new one reaches the child.
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, "PET_UPDATE_HEALTH_FILE=", 23) != 0) environment.emplace_back(*entry);
  if (health_file) environment.push_back(std::string(kHealthFileVariable) + "=" + health_file->string());
  // The pointers refer into the strings, so they are collected only after the last push_back; a
  // growing vector moves its strings and would leave earlier pointers dangling. posix_spawn needs
  // the closing null pointer.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return fail("update_restart_failed");
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail("update_restart_failed");
  }
  // Each preparation step runs only if the ones before it succeeded. One failure skips the spawn
  // and gives -1 below, while the two destroy calls still run on the shared path.
  bool prepared = posix_spawn_file_actions_addchdir_np(&actions, install_root.c_str()) == 0;
  for (int fd : {0, 1, 2})
    prepared = prepared && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                             fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  prepared = prepared && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = 0;
  const int spawned = prepared ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data()) : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number directly, so anything other than 0 is a failure,
  // including the -1 for failed preparation.
  if (spawned != 0) return fail("update_restart_failed");
  return std::unique_ptr<StartedProgram>(std::make_unique<SpawnedProgram>(pid));
}

HelperSystem real_helper_system(std::string public_key) {
  HelperSystem system;
  std::error_code ec;
  // The kernel's link names the running file whatever argv[0] said. A failed read leaves the path
  // empty, and run_update_helper then refuses the job.
  system.executable = fs::read_symlink("/proc/self/exe", ec);
  system.built_version = core::kProductVersion;
  system.public_key = std::move(public_key);
  system.is_process_running = is_process_running;
  system.now = [] { return std::chrono::steady_clock::now(); };
  system.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  system.restart = restart_application;
  return system;
}

// Runs one job from check to recorded result. An ok status does not mean that the update stayed: a
// rollback after a failed start and an unconfirmed start also return ok, and the result file tells
// them apart. Errors are for jobs refused or steps that failed.
core::Status run_update_helper(std::span<const std::string> arguments, const HelperSystem& system) {
  // Job.
  if (arguments.size() != 3) return fail(kArgumentsInvalid);
  const fs::path job_path = arguments[2];
  if (!job_path.has_parent_path()) return fail(kArgumentsInvalid);
  const fs::path job_folder = job_path.parent_path();
  std::error_code ec;
  // The size is asked before reading, so an oversized job file is refused without being loaded.
  const auto size = fs::file_size(job_path, ec);
  if (ec) return fail("update_state_read_failed");
  if (size > kMaxJobFileBytes) return fail("update_state_invalid");
  auto job = read_apply_job_file(job_path);
  if (!job) return fail(job.error().code() == "update_state_read_failed" ? "update_state_read_failed"
                                                                          : "update_state_invalid");

  // Roots.
  const auto executable = canonical_of(system.executable);
  const auto folder = canonical_of(job_folder);
  const auto state_root = canonical_of(job->state_root);
  if (!executable || !folder || !state_root) return fail(kArgumentsInvalid);
  if (executable->parent_path() != *folder) return fail(kArgumentsInvalid);
  if (folder->parent_path() != *state_root) return fail(kArgumentsInvalid);
  if (state_root->filename() != kStateFolderName) return fail(kArgumentsInvalid);
  if (!folder->filename().string().starts_with(kStagingPrefix)) return fail(kArgumentsInvalid);
  if (!state_root->has_parent_path() || state_root->parent_path() == *state_root) return fail(kArgumentsInvalid);
  const fs::path data_root = state_root->parent_path();
  // The component folder itself may not exist yet, so its name is compared as text and only its
  // parent is made canonical. The result must be "managed-tools" directly under the data root.
  if (job->component_root.filename() != "managed-tools" || !job->component_root.has_parent_path())
    return fail(kArgumentsInvalid);
  const auto component_parent = canonical_of(job->component_root.parent_path());
  if (!component_parent || *component_parent != data_root) return fail(kArgumentsInvalid);
  if (!job->install_root.is_absolute()) return fail(kArgumentsInvalid);
  const auto install_root = canonical_of(job->install_root);
  // The installation must lie outside the data root, which holds the staging and backup folders
  // used during the apply.
  if (!install_root || is_inside(*install_root, data_root)) return fail(kArgumentsInvalid);

  // Paths and versions.
  TRY(update_core::resolve_update_path(job->install_root, update_core::kProgramFileName));
  // Where the conversion components put their worker (programs in the component's "bin").
  TRY(update_core::resolve_update_path(job->component_root, std::string(conversion::kWorkerProgram)));
  TRY(update_core::resolve_update_path(*folder, "content/" + std::string(update_core::kProgramFileName)));
  TRY(update_core::parse_update_version(job->current_version));
  // The manifest is verified with the key the helper was given, not with anything from the job.
  // The target version below is read from the verified manifest, never from the job's own fields.
  const auto manifest = TRY(update_core::verify_signed_manifest(job->signed_manifest, system.public_key));
  if (job->current_version != system.built_version) return fail("update_signed_version_mismatch");
  const auto target = TRY(update_core::parse_update_version(manifest.version));
  const auto built = TRY(update_core::parse_update_version(system.built_version));
  // Refuses a downgrade but lets the same version through: with 1.4.0 built in, a manifest for
  // 1.3.9 fails here while one for 1.4.0 goes on.
  if (target < built) return fail("update_signed_version_mismatch");

  // Identity.
  if (system.executable.empty()) return fail("update_helper_identity_invalid");
  // The hash is of the file this process runs from, so a job is carried out only by the very copy
  // it was written for.
  const auto hash = TRY(update_core::sha256_file_hex(system.executable));
  if (hash != job->helper_hash) return fail("update_helper_identity_invalid");

  // Parent.
  const auto parent_deadline = system.now() + kParentWait;
  while (system.is_process_running(job->parent_pid)) {
    core::stop_point("helper-parent-wait");
    if (system.now() > parent_deadline) return fail("update_parent_still_running");
    system.sleep(kParentPoll);
  }

  // Apply, holding the state root's lock until the end.
  core::stop_point("helper-before-apply");
  // Waits for the lock, for instance while a starting program finishes its own recovery. It is
  // released when the function returns, so it also covers the restart, the health wait and the
  // watch.
  StateRootLock lock(*state_root, true);
  if (!lock.held()) return fail("update_backup_failed");
  const fs::path installed_path = job->state_root / kInstalledFileName;
  const fs::path result_path = job->state_root / kApplyResultFileName;
  const fs::path health = *folder / kHealthMarkerName;
  // An apply interrupted before (its helper killed) is put back first, even when the start in between
  // could not do it: backups taken over its mixed files would make a rollback restore them, its leftover
  // pending file would block this apply, and its journal would undo this update at a later start.
  if (auto undone = undo_unfinished_applies(*state_root, job->install_root, job->component_root); !undone) {
    (void)system.restart(job->install_root, std::nullopt);
    return fail(undone.error());
  }
  auto installed = TRY(read_installed_state(installed_path, system.public_key));
  // Planned after the undo, because the undo may have changed the files in both roots. Without a
  // recorded installed state the planner gets a null pointer.
  auto plan = TRY(update_core::plan_layered_update(job->install_root, job->component_root, system.built_version,
                                                   manifest, installed ? &*installed : nullptr));
  const auto uuid = TRY_OR(core::uuid_v4(), "update_backup_failed");
  // The "backup-" prefix is what undo_unfinished_applies searches for, so changing it here alone
  // would hide interrupted applies. The uuid keeps two attempts at the same version apart.
  const fs::path backup = job->state_root / ("backup-" + manifest.version + "-" + uuid);
  SteppedFileOps file_ops("helper-file-op");
  SteppedFileOps rollback_ops("helper-rollback-op");
  auto journal = update_core::apply_layered_update(job->install_root, job->component_root, *folder / "content",
                                                   backup, manifest, plan, file_ops);
  if (!journal) {
    (void)system.restart(job->install_root, std::nullopt);
    return fail(journal.error());
  }
  auto rollback = [&]() -> core::Status {
    // The journal says "unfinished" again first: a rollback cut short is then finished at the next start
    // instead of leaving old and new files mixed behind a journal that calls the apply complete.
    auto reopened = *journal;
    reopened.completed = false;
    if (!rollback_ops.write_state_file(backup / std::string(update_core::kJournalName),
                                   update_core::journal_to_json(reopened)))
      return fail("update_rollback_failed");
    return update_core::rollback_layered_update(job->install_root, job->component_root, backup,
                                                journal->changes, rollback_ops);
  };

  // Start and confirmation.
  auto started = system.restart(job->install_root, health);
  if (!started) {
    // The old files must be back before the next start, or the new version would be started again.
    // If the rollback fails its error is returned at once and nothing is started.
    TRY(rollback());
    (void)system.restart(job->install_root, std::nullopt);
    return fail("update_restart_failed");
  }
  core::stop_point("helper-after-restart");
  StartedProgram& program = **started;
  bool confirmed = false;
  bool ended = false;
  const auto health_deadline = system.now() + kHealthWait;
  while (system.now() < health_deadline) {
    core::stop_point("helper-health-wait");
    // The marker is checked together with the expected version and the pid of the started process.
    // It is looked at before the process state, so a program that confirms and then ends goes on
    // to the watch, which notices the end.
    if (health_marker_confirms(health, manifest.version, program.pid())) {
      confirmed = true;
      break;
    }
    auto gone = TRY_OR(program.has_ended(), "update_restart_failed");
    if (gone) {
      ended = true;
      break;
    }
    system.sleep(kHealthPoll);
  }
  if (confirmed) {
    // 24 polls of 250 milliseconds: a confirmed program must stay alive for about 6 more seconds.
    // Ending in that time leads to the rollback below in spite of the confirmation.
    for (int i = 0; i < kWatchPolls && !ended; ++i) {
      system.sleep(kWatchPoll);
      core::stop_point("helper-watch");
      ended = TRY_OR(program.has_ended(), "update_restart_failed");
    }
    if (!ended) {
      core::stop_point("helper-before-result");
      // The installed manifest is recorded before the result, so "applied" is not written when
      // recording the manifest failed. Only "content" is removed afterwards, since the helper's
      // own file lies in the same staging folder.
      TRY(write_signed_manifest_file(installed_path, job->signed_manifest));
      TRY(write_apply_result_file(result_path, ApplyOutcome::applied, manifest.version));
      fs::remove_all(*folder / "content", ec);
      if (ec) return fail("update_staging_cleanup_failed");
      return core::ok();
    }
  }
  // Reached when the health wait ran out or the program ended. Asking again also catches an end
  // between the last poll and the deadline, which would otherwise be recorded as unconfirmed.
  const bool gone = TRY_OR(program.has_ended(), "update_restart_failed");
  if (gone) {
    TRY(rollback());
    // Written after the rollback, so it does not claim a restoration that failed, and before the
    // restart, so the restored program can already find it.
    TRY(write_apply_result_file(result_path, ApplyOutcome::failed_rolled_back, manifest.version));
    TRY_OR(system.restart(job->install_root, std::nullopt), "update_restart_failed");
    return core::ok();
  }
  // The new version is still running but did not confirm in 90 seconds. It is neither stopped nor
  // rolled back; its files stay and the result only says that the start was not confirmed.
  TRY(write_apply_result_file(result_path, ApplyOutcome::startup_unconfirmed, manifest.version));
  return core::ok();
}

}  // namespace tavolet::updater
