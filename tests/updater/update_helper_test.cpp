/*
 * Runs the update helper from its arguments to its result file, mostly against a fake clock. A
 * test adjusts the job, the system hooks or the script of the started program; run() then writes
 * the job file and calls the helper, and the test looks at the installed program, the recorded
 * starts and the result. Sleeping only advances the shared elapsed time, which also decides when
 * the parent ends and when the started program writes its marker or ends. Further tests leave an
 * unfinished journal behind to see who undoes it, and two use real processes.
 */
#include "updater/update_helper.h"

#include <unistd.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "update_core/apply.h"
#include "updater/update_files.h"
#include "updater_fixture.h"

namespace tavolet::updater {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::code_of;

// A started program whose marker and end come at times of the test's fake clock.
struct Scripted {
  // Both times count from zero of the fake clock, not from the program's start. The parent ends at
  // 1 s by default, so an end at 0 ms is already due when the program is first asked.
  std::optional<std::chrono::milliseconds> marker_at;
  std::optional<std::chrono::milliseconds> ends_at;
  std::uint32_t marker_pid = 0;  // 0: its own
  std::string marker_version;    // empty: the target
};

// Holds a complete, valid update from 0.2.18 to 0.2.19, so that a test changes just the part it is
// about. The hooks capture the fixture itself: its clock, script and parent time can be changed
// after SetUp and still take effect.
class HelperTest : public testing::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    staging_ = data_folder_ / "updates" / "staging-0.2.19-x";
    write_file(staging_ / "pet-update-helper", "helper of 0.2.18");
    write_file(staging_ / "content/tavolet", "program 0.2.19");
    fs::create_directories(data_folder_ / "managed-tools");
    job_.install_root = install_root_;
    job_.component_root = data_folder_ / "managed-tools";
    job_.state_root = data_folder_ / "updates";
    job_.current_version = "0.2.18";
    job_.parent_pid = 777;
    // Must be the hash of the very text written as the helper above, since the helper's identity
    // is checked against it before anything is applied.
    job_.helper_hash = core::sha256_hex("helper of 0.2.18");
    set_target("0.2.19");
    system_.executable = staging_ / "pet-update-helper";
    system_.built_version = "0.2.18";
    system_.public_key = key_.public_key_text();
    // No real time passes: a wait of 90 s is a number of sleeps that each add to elapsed_. A hook
    // that did not advance it would keep the helper waiting forever.
    system_.now = [this] { return std::chrono::steady_clock::time_point(elapsed_); };
    system_.sleep = [this](std::chrono::milliseconds d) { elapsed_ += d; };
    system_.is_process_running = [this](std::uint32_t pid) { return pid == 777 && elapsed_ < parent_ends_; };
    // Records what stands in the install root at the moment of the start, which shows whether the
    // new or the former program was launched. A start with a marker follows the test's script as
    // pid 901; one without gets an empty script as pid 900, and so neither ends nor writes a
    // marker.
    system_.restart = [this](const fs::path& root, const std::optional<fs::path>& health)
        -> core::Result<std::unique_ptr<StartedProgram>> {
      starts_.push_back({read_file(root / "tavolet"), health.has_value()});
      if (!health) return std::unique_ptr<StartedProgram>(std::make_unique<Program>(this, Scripted{}, 900));
      return std::unique_ptr<StartedProgram>(std::make_unique<Program>(this, script_, 901));
    };
  }

  // The hash in the manifest is that of the program text, so the text must equal the staged
  // content/tavolet. The version can differ from the version named in that text, which the repair
  // case uses.
  void set_target(const std::string& version, const std::string& program = "program 0.2.19") {
    update_core::Layer layer;
    layer.id = "app";
    layer.files.push_back({"tavolet", program.size(), core::sha256_hex(program)});
    layer.full.files.push_back("tavolet");
    layer.full.parts.push_back({"app.zip.001", "app.zip.001", 10, std::string(64, 'a')});
    update_core::Manifest manifest{1, std::string(update_core::kManifestLayout), version, "notes", {layer}};
    job_.signed_manifest = key_.envelope(update_core::manifest_to_json(manifest).dump(), "version:" + version);
  }

  // Stands for the started process without running anything: its events happen only while the
  // helper polls has_ended().
  class Program final : public StartedProgram {
   public:
    Program(HelperTest* test, Scripted script, std::uint32_t pid) : test_(test), script_(script), pid_(pid) {}
    std::uint32_t pid() const override { return pid_; }
    // The marker is written before the end is reported, so when both are due in one poll the file
    // is there first. Without an end time the answer stays false.
    core::Result<bool> has_ended() override {
      const auto now = test_->elapsed_;
      if (script_.marker_at && now >= *script_.marker_at && !marked_) {
        marked_ = true;
        write_file(test_->staging_ / "healthy.json",
                   json{{"pid", script_.marker_pid ? script_.marker_pid : pid_},
                        {"version", script_.marker_version.empty() ? "0.2.19" : script_.marker_version}}
                       .dump());
      }
      return script_.ends_at && now >= *script_.ends_at;
    }

   private:
    HelperTest* test_;
    Scripted script_;
    std::uint32_t pid_;
    bool marked_ = false;
  };

  // Writes the job anew on each call, so changes to job_ made just before it count. The first
  // argument is the executable the hooks name, and the job path follows the switch.
  core::Status run(const fs::path& job_path) {
    EXPECT_TRUE(write_apply_job_file(job_path, job_));
    const std::vector<std::string> args{system_.executable.string(), "--pet-apply-update", job_path.string()};
    return run_update_helper(args, system_);
  }
  core::Status run() { return run(staging_ / "job.json"); }
  // An apply of the job's target killed after it replaced the files: its journal still says unfinished.
  fs::path leave_an_unfinished_apply(const std::string& backup_name) {
    const auto manifest = *update_core::verify_signed_manifest(job_.signed_manifest, key_.public_key_text());
    const auto plan =
        *update_core::plan_layered_update(install_root_, job_.component_root, "0.2.18", manifest, nullptr);
    // Lies directly in the state root under a backup- name, where the recovery looks for journals.
    const fs::path backup = data_folder_ / "updates" / backup_name;
    auto journal = update_core::apply_layered_update(install_root_, job_.component_root, staging_ / "content",
                                                     backup, manifest, plan);
    EXPECT_TRUE(journal) << journal.error().text();
    if (!journal) return backup;
    // The apply really runs to its end, so files, backup and journal are genuine; only the
    // completed mark is then taken back on disk, as if the process had died just before setting
    // it.
    journal->completed = false;
    write_file(backup / "journal.json", update_core::journal_to_json(*journal).dump());
    return backup;
  }
  // Empty when no result was written, which the refusal tests expect; parsing an empty text would
  // throw.
  std::string result() {
    auto text = read_file(data_folder_ / "updates/apply-result.json");
    return text.empty() ? "" : json::parse(text)["status"].get<std::string>();
  }

  fs::path staging_;
  ApplyJob job_;
  HelperSystem system_;
  std::chrono::milliseconds elapsed_{0};
  std::chrono::milliseconds parent_ends_{1000};
  Scripted script_;
  std::vector<std::pair<std::string, bool>> starts_;  // the program started, with the marker variable
};

TEST_F(HelperTest, ConfirmedAndAliveKeepsTheNewVersion) {
  script_.marker_at = 5s;
  ASSERT_EQ(code_of(run()), "ok");
  EXPECT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.19");
  EXPECT_EQ(result(), "applied");
  EXPECT_EQ(starts_, (std::vector<std::pair<std::string, bool>>{{"program 0.2.19", true}}));
  EXPECT_FALSE(fs::exists(staging_ / "content"));
  EXPECT_TRUE(fs::exists(data_folder_ / "updates/installed.json"));
  // Waited for the parent, then the marker, then the watch of 6 s.
  EXPECT_GE(elapsed_, 5s + 6s);
  // The marker comes at 5 s and the watch takes 6 s, so 11 s is the least; the 2 s above that
  // leave room for the polling steps. The parent's first second lies within the 5 s and is not
  // added.
  EXPECT_LT(elapsed_, 5s + 8s);
}

TEST_F(HelperTest, ANewVersionThatEndsIsRolledBackAndTheFormerOneStarted) {
  struct Case {
    const char* what;
    Scripted script;
    std::string outcome;
  };
  // A marker alone is not enough: the second case confirms at 1 s and ends at 4 s, inside the 6 s
  // watch, and is rolled back. In the last two the program stays alive under a marker that does
  // not match, so its files are kept and the outcome is only unconfirmed.
  const Case cases[] = {
      {"ends at once without a marker", {std::nullopt, 0ms, 0, ""}, "failed-rolled-back"},
      {"crashes 3 s after its marker", {1s, 4s, 0, ""}, "failed-rolled-back"},
      {"a marker of another process", {1s, std::nullopt, 4242, ""}, "startup-unconfirmed"},
      {"a marker of another version", {1s, std::nullopt, 0, "0.2.20"}, "startup-unconfirmed"},
  };
  for (const auto& c : cases) {
    write_file(install_root_ / "tavolet", "program 0.2.18");
    write_file(staging_ / "content/tavolet", "program 0.2.19");
    // The crash case leaves a marker with pid 901 and 0.2.19, the very process and version of the
    // next round; kept, it could confirm a program meant to stay unconfirmed.
    fs::remove(staging_ / "healthy.json");
    fs::remove(data_folder_ / "updates/apply-result.json");
    starts_.clear();
    elapsed_ = 0ms;
    script_ = c.script;
    ASSERT_EQ(code_of(run()), "ok") << c.what;
    EXPECT_EQ(result(), c.outcome) << c.what;
    EXPECT_FALSE(fs::exists(data_folder_ / "updates/installed.json")) << c.what;
    if (c.outcome == "failed-rolled-back") {
      EXPECT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.18") << c.what;
      // The former program is started without a marker, as nothing waits for its confirmation.
      EXPECT_EQ(starts_, (std::vector<std::pair<std::string, bool>>{{"program 0.2.19", true},
                                                                    {"program 0.2.18", false}}))
          << c.what;
    } else {
      EXPECT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.19") << c.what;
      // The helper gives a living program at least 90 s to confirm before it settles for
      // unconfirmed.
      EXPECT_GE(elapsed_, 90s) << c.what;
    }
  }
}

TEST_F(HelperTest, EveryCheckBeforeTheApplyLeavesTheInstallationAlone) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string code;
    fs::path job_path;  // empty: the staging folder's
  };
  // Each change breaks one rule and leaves the rest of the valid job as it was, so the code names
  // the check that refused. Where the folder is at fault, helper and job move there together, or
  // the mismatch between them would be refused instead. The changed helper keeps its length,
  // 0.2.18 becoming 0.2.19, so only the hash can tell.
  const std::vector<Case> cases = {
      {"a folder not named staging-",
       [this] {
         write_file(data_folder_ / "updates/other/pet-update-helper", "helper of 0.2.18");
         system_.executable = data_folder_ / "updates/other/pet-update-helper";
       },
       "update_helper_arguments_invalid", "updates/other/job.json"},
      {"a folder nested one deeper",
       [this] {
         write_file(staging_ / "deeper/pet-update-helper", "helper of 0.2.18");
         system_.executable = staging_ / "deeper/pet-update-helper";
       },
       "update_helper_arguments_invalid", "updates/staging-0.2.19-x/deeper/job.json"},
      {"a helper from another folder",
       [this] { system_.executable = install_root_ / "tavolet"; }, "update_helper_arguments_invalid", {}},
      {"another data folder's managed-tools",
       [this] {
         fs::create_directories(root_ / "other-data/managed-tools");
         job_.component_root = root_ / "other-data/managed-tools";
       },
       "update_helper_arguments_invalid", {}},
      {"an install inside the data folder",
       [this] {
         write_file(data_folder_ / "app/tavolet", "program 0.2.18");
         job_.install_root = data_folder_ / "app";
       },
       "update_helper_arguments_invalid", {}},
      {"a job of 0.2.17", [this] { job_.current_version = "0.2.17"; },
       "update_signed_version_mismatch", {}},
      {"a lower target", [this] { set_target("0.2.17"); }, "update_signed_version_mismatch", {}},
      {"one byte of the helper changed",
       [this] { write_file(staging_ / "pet-update-helper", "helper of 0.2.19"); },
       "update_helper_identity_invalid", {}},
      {"a parent alive after 30 s", [this] { parent_ends_ = 31s; }, "update_parent_still_running", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ApplyJob saved_job = job_;
    // Copying the hooks is enough to restore them: the copies still point to this fixture and read
    // its current clock.
    const HelperSystem saved_system = system_;
    c.change();
    // A case's path counts from a folder named data beside its siblings; the cases rely on that
    // being the data folder itself.
    const fs::path job_path = c.job_path.empty() ? staging_ / "job.json" : data_folder_.parent_path() / "data" / c.job_path;
    EXPECT_EQ(code_of(run(job_path)), c.code);
    EXPECT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.18");
    EXPECT_TRUE(starts_.empty());
    // A refusal is told by the code alone and leaves no result file.
    EXPECT_EQ(result(), "");
    job_ = saved_job;
    system_ = saved_system;
    parent_ends_ = 1000ms;
    elapsed_ = 0ms;
    // Undoes the changed byte; otherwise the repair below would fail on the helper's hash.
    write_file(staging_ / "pet-update-helper", "helper of 0.2.18");
  }
  // An equal target repairs.
  set_target("0.2.18", "program 0.2.19");
  script_.marker_at = 1s;
  // The scripted program reports 0.2.19 unless told otherwise, which would not confirm this
  // target.
  script_.marker_version = "0.2.18";
  EXPECT_EQ(code_of(run()), "ok");
  EXPECT_EQ(result(), "applied");
}

TEST_F(HelperTest, ArgumentsOtherThanTheJobPathAreRefused) {
  const std::vector<std::string> none{"tavolet", "--pet-apply-update"};
  EXPECT_EQ(code_of(run_update_helper(none, system_)), "update_helper_arguments_invalid");
  // A bare file name is refused as an argument, while the absolute path below passes that check
  // and fails only when the file is read.
  const std::vector<std::string> bare{"tavolet", "--pet-apply-update", "job.json"};
  EXPECT_EQ(code_of(run_update_helper(bare, system_)), "update_helper_arguments_invalid");
  const std::vector<std::string> absent{"tavolet", "--pet-apply-update", (staging_ / "none.json").string()};
  EXPECT_EQ(code_of(run_update_helper(absent, system_)), "update_state_read_failed");
}

// The parent counts as ended once it is a zombie its own parent has not reaped ye
TEST(ParentProcessTest, AZombieHasEndedAndALiveProcessHasNot) {
  const pid_t child = ::fork();
  // The child must never return from here, or it would run the rest of the tests a second time.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(is_process_running(static_cast<std::uint32_t>(child)));
  ::kill(child, SIGKILL);
  // SIGKILL takes effect a little later, so this polls for up to 200 times 5 ms, 1 s. The child is
  // not reaped yet: its pid still exists, and a mere test for the pid would go on answering yes.
  for (int i = 0; i < 200 && is_process_running(static_cast<std::uint32_t>(child)); ++i) ::usleep(5000);
  EXPECT_FALSE(is_process_running(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  // Now reaped, the pid is gone altogether and must give the same answer as the zombie did.
  EXPECT_FALSE(is_process_running(static_cast<std::uint32_t>(child)));
  EXPECT_TRUE(is_process_running(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace tavolet::updater

#include <fcntl.h>
#include <sys/file.h>

#include "update_core/apply.h"

namespace tavolet::updater {
namespace {

// An apply cut short leaves an unfinished journal: the next start puts the former files back once, unless
// a helper holds the state root (it is still at work).
TEST_F(HelperTest, AnInterruptedApplyIsUndoneAtTheNextStartOnceAndOnlyWhenNoHelperWorks) {
  const fs::path backup = leave_an_unfinished_apply("backup-0.2.19-1");
  ASSERT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.19");

  {
    // A flock belongs to the open file description, so this lock keeps out the recovery's own open
    // of the folder even within one process. Closing the descriptor releases it, which the second
    // call needs.
    const int fd = ::open((data_folder_ / "updates").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto held = recover_interrupted_updates(data_folder_ / "updates", install_root_, job_.component_root);
    ASSERT_TRUE(held);
    // A held lock is a success that says nothing was restored, not an error, so a start can simply
    // go on.
    EXPECT_FALSE(*held);
    EXPECT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.19");
    ::close(fd);
  }
  auto restored = recover_interrupted_updates(data_folder_ / "updates", install_root_, job_.component_root);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.18");
  EXPECT_FALSE(fs::exists(backup));
  // The folder is renamed with its journal inside. Under the new name it no longer counts as a
  // backup to undo, which is why the third call leaves the later program alone.
  EXPECT_TRUE(fs::exists(data_folder_ / "updates/rolled-back-0.2.19-1/journal.json"));

  // A later update is not undone by the old journal.
  write_file(install_root_ / "tavolet", "program 0.2.19");
  auto again = recover_interrupted_updates(data_folder_ / "updates", install_root_, job_.component_root);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.19");
}

// A helper killed mid-apply, and no start between that put it back (it found the dying helper's lock still
// held): the next helper puts the former files back before it takes its own backups, so that neither its
// rollback nor a later start brings back the files of the killed apply.
TEST_F(HelperTest, AnApplyInterruptedBeforeIsPutBackBeforeTheNextHelperApplies) {
  struct Case {
    const char* what;
    bool killed_before_the_rename;  // the new file still pending beside the former one
    Scripted script;
    std::string outcome;
    std::string installed;
  };
  const Case cases[] = {
      {"killed before the rename, the new version ends",
       true,
       {std::nullopt, 0ms, 0, ""},
       "failed-rolled-back",
       "program 0.2.18"},
      {"killed after the rename, the new version ends",
       false,
       {std::nullopt, 0ms, 0, ""},
       "failed-rolled-back",
       "program 0.2.18"},
      {"killed after the rename, the new version confirmed",
       false,
       {1s, std::nullopt, 0, ""},
       "applied",
       "program 0.2.19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The state root still holds the last round's renamed backup and result. The staging folder
    // lies inside it, so helper and content have to be written again.
    fs::remove_all(data_folder_ / "updates");
    write_file(install_root_ / "tavolet", "program 0.2.18");
    write_file(staging_ / "pet-update-helper", "helper of 0.2.18");
    write_file(staging_ / "content/tavolet", "program 0.2.19");
    starts_.clear();
    elapsed_ = 0ms;
    script_ = c.script;

    // Has to run while the former program is installed, since its backup is taken from there.
    leave_an_unfinished_apply("backup-0.2.19-killed");
    if (c.killed_before_the_rename) {
      // Rebuilds the moment before the rename: the former program in place and beside it a pending
      // file cut off halfway.
      write_file(install_root_ / "tavolet", "program 0.2.18");
      write_file(install_root_ / "tavolet.pet-update-pending", "program 0.");
    }

    EXPECT_EQ(code_of(run()), "ok");
    EXPECT_EQ(result(), c.outcome);
    // If the helper backed up the files as the killed apply left them, its backup would hold
    // program 0.2.19 and the second case would roll back to that instead of 0.2.18.
    EXPECT_EQ(read_file(install_root_ / "tavolet"), c.installed);
    EXPECT_FALSE(fs::exists(install_root_ / "tavolet.pet-update-pending"));
    EXPECT_TRUE(fs::exists(data_folder_ / "updates/rolled-back-0.2.19-killed"));
    // The next start finds nothing of the killed apply left to undo.
    auto restored = recover_interrupted_updates(data_folder_ / "updates", install_root_, job_.component_root);
    ASSERT_TRUE(restored) << restored.error().text();
    // In the confirmed case a journal still open from the killed apply would turn 0.2.19 back into
    // 0.2.18 here.
    EXPECT_EQ(read_file(install_root_ / "tavolet"), c.installed);
  }
}

// A killed apply whose backup is gone cannot be put back: the next helper applies nothing over it, answers
// the code and starts the program again.
TEST_F(HelperTest, AnInterruptedApplyThatCannotBePutBackStopsTheNextApply) {
  const fs::path killed = leave_an_unfinished_apply("backup-0.2.19-killed");
  // The journal stays and still asks for a restore, but the copy it would restore from is gone.
  fs::remove(killed / "tavolet");

  EXPECT_EQ(code_of(run()), "update_apply_failed");
  EXPECT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.19");
  // The program started is the one the killed apply had put in place, without a marker because no
  // new version is being tried.
  EXPECT_EQ(starts_, (std::vector<std::pair<std::string, bool>>{{"program 0.2.19", false}}));
  EXPECT_EQ(result(), "");
  std::vector<std::string> backups;
  for (const auto& entry : fs::directory_iterator(data_folder_ / "updates"))
    if (entry.path().filename().string().starts_with("backup-")) backups.push_back(entry.path().filename());
  // No second backup folder means the next apply never began, and the old one was not renamed as
  // if it had been undone.
  EXPECT_EQ(backups, std::vector<std::string>{"backup-0.2.19-killed"});
}

}  // namespace
}  // namespace tavolet::updater

#include <map>
#include <sstream>

#include "conversion/converter_worker.h"
#include "support/scoped_env.h"

namespace tavolet::updater {
namespace {

// The helper refuses a link on the way to the converter worker where the conversion components install it,
// before it touches anything.
TEST_F(HelperTest, ALinkOnTheWayToTheConverterWorkerIsRefused) {
  const fs::path worker = data_folder_ / "managed-tools" / conversion::kWorkerProgram;
  // Creates only the folder above the worker's own, because that one has to be the link and making
  // a link fails where a folder already stands.
  fs::create_directories(worker.parent_path().parent_path());
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", worker.parent_path());
  EXPECT_EQ(code_of(run()), "update_reparse_point_forbidden");
  EXPECT_EQ(read_file(install_root_ / "tavolet"), "program 0.2.18");
  EXPECT_TRUE(starts_.empty());
}

// The real restart: the install root's program in a session of its own, in the install root, its streams
// on /dev/null, the marker variable set only when asked for (an inherited one never passes), and the
// helper told when it ends.
TEST_F(HelperTest, TheRestartStartsTheInstalledProgramDetachedWithOnlyItsOwnMarkerVariable) {
  const fs::path report = root_ / "report";
  // The streams are read before the braces, inside which the shell's output is the report itself.
  // The report is written under another name and then renamed, so whoever sees it finds it
  // complete. The exec keeps the pid, so the kill below hits the sleep, which ends by itself after
  // 30 s if the test stops early.
  write_file(install_root_ / "tavolet",
             "#!/bin/sh\n"
             "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n"
             "{ echo \"pid $$\"; echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\"; echo \"cwd $(pwd)\";\n"
             "  echo \"fd0 $f0\"; echo \"fd1 $f1\"; echo \"fd2 $f2\";\n"
             "  echo \"marker ${PET_UPDATE_HEALTH_FILE:-none}\"; } > '" + report.string() + ".tmp'\n"
             "mv '" + report.string() + ".tmp' '" + report.string() + "'\n"
             "exec sleep 30\n");
  fs::permissions(install_root_ / "tavolet", fs::perms(0755));
  // Present in both rounds: with a marker it must be replaced, without one it must be removed, not
  // passed on.
  test_support::ScopedEnv inherited("PET_UPDATE_HEALTH_FILE", "/somewhere/else/healthy.json");
  // Takes the first word of a line as the key and the whole rest as the value, so a path with
  // blanks stays in one piece.
  auto lines = [&] {
    std::map<std::string, std::string> out;
    std::istringstream in(read_file(report));
    std::string key, value;
    while (in >> key && std::getline(in >> std::ws, value)) out[key] = value;
    return out;
  };
  for (const bool with_marker : {true, false}) {
    SCOPED_TRACE(with_marker ? "with the marker" : "without");
    // The first round's report would end the wait at once and show the pid of the former process.
    fs::remove(report);
    const std::optional<fs::path> marker =
        with_marker ? std::optional(staging_ / "healthy.json") : std::nullopt;
    auto started = restart_application(install_root_, marker);
    ASSERT_TRUE(started) << started.error().text();
    // Waits in real time, at most 400 times 10 ms, 4 s.
    for (int i = 0; i < 400 && !fs::exists(report); ++i) ::usleep(10'000);
    const auto seen = lines();
    const std::string pid = std::to_string((*started)->pid());
    EXPECT_EQ(seen.at("pid"), pid);
    EXPECT_EQ(seen.at("sid"), pid) << "a session of its own";
    EXPECT_EQ(seen.at("cwd"), install_root_.string());
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(seen.at(fd), "/dev/null") << fd;
    EXPECT_EQ(seen.at("marker"), with_marker ? marker->string() : "none");
    auto ended = (*started)->has_ended();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    ::kill(static_cast<pid_t>((*started)->pid()), SIGKILL);
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      // The kill is not immediate, so the same handle is asked again until it reports the end.
      gone = *(*started)->has_ended();
      if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
  }
  // A program that cannot be started.
  fs::remove(install_root_ / "tavolet");
  // The failure must come from the call itself, not from a handle to a program that ends at once.
  auto missing = restart_application(install_root_, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "update_restart_failed");
}

}  // namespace
}  // namespace tavolet::updater
