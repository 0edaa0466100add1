/*
 * Runs the apply, rollback and recovery of a layered update on real files in a temporary folder,
 * then compares the whole installation with the old or the new version. A Scenario writes version
 * 0.2.9 to two roots, stages 0.2.18 and plans the way between them; a test may then damage the
 * disk or the plan before it calls apply. Manifests and plan are computed before such damage, so
 * they still describe the undamaged state. StepFileOps numbers the calls that change the disk,
 * which lets two tests fail or kill an apply at one call after another.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update_core/apply.h"
#include "update_core/fixture.h"

namespace tavolet::update_core {
namespace {

using testing::read_file;
using testing::snapshot;
using testing::write_file;
namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

using testing::code_of;

// The application layer is added even for an empty map, the component layer only when it has
// files. Sizes and hashes are taken from the given contents, so they match files written from the
// same maps.
Manifest manifest_from(const std::string& version, const Files& app_files, const Files& core_files) {
  Manifest m = testing::app_manifest(version, app_files);
  std::vector<FileEntry> entries;
  for (const auto& [path, content] : core_files) entries.push_back(testing::entry_for(path, content));
  if (!entries.empty())
    m.layers.push_back(testing::layer_of("conversion-core", entries, "core-" + version + ".zip"));
  return m;
}

// An installed version 0.2.9 and a target 0.2.18 over about twenty files: changed, unchanged, new and
// removed files in the application layer and in one component, and a user's own file that no manifest lists.
struct Scenario {
  // Must stay the first member: the paths below are built from it during initialisation, and it is
  // destroyed last, removing the whole tree.
  testing::TempDir dir_;
  const fs::path install = dir_ / "install";
  const fs::path components = dir_ / "managed-tools";
  const fs::path content = dir_ / "staging/content";
  const fs::path backup = dir_ / "updates/backup-0.2.18";
  Files old_app, new_app, old_core, new_core;
  Manifest installed, target;
  std::vector<LayerPlan> plan;

  Scenario() {
    old_app = {{"tavolet", "exe v1"},
               {"LICENSE.txt", "licence"},
               {"licenses/THIRD_PARTY_OCR_NOTICES.txt", "ocr"}};
    new_app = {{"tavolet", "exe v2 is longer"},
               {"LICENSE.txt", "licence"},
               {"THIRD_PARTY_NOTICES.txt", "notices"}};
    // Counting from 100 keeps three digits, so f100 to f115 sort in index order.
    auto core = [](int i) { return "components/conversion/core/lib/f" + std::to_string(100 + i) + ".dll"; };
    for (int i = 0; i < 13; ++i) old_core[core(i)] = "core file " + std::to_string(i) + " v1";
    for (int i = 0; i < 16; ++i) {
      if (i >= 10 && i < 13) continue;  // removed
      // Indexes 0 to 5 change to v2, 6 to 9 keep their v1 bytes and 13 to 15 are new. The old
      // version holds 0 to 12, so skipping 10 to 12 removes f110, f111 and f112.
      new_core[core(i)] = i < 6                        ? "core file " + std::to_string(i) + " v2"
                          : old_core.contains(core(i)) ? old_core[core(i)]
                                                       : "new core file " + std::to_string(i);
    }
    installed = manifest_from("0.2.9", old_app, old_core);
    target = manifest_from("0.2.18", new_app, new_core);
    lay_out_old();
    // Staging holds the complete new version, unchanged files included. Both layers share one root
    // here, kept apart by the components/ prefix of the component's paths.
    for (const auto& files : {new_app, new_core}) {
      for (const auto& [path, bytes] : files) write_file(content / path, bytes);
    }
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor,
    // hence EXPECT_TRUE below.
    auto planned = plan_layered_update(install, components, "0.2.9", target, &installed);
    EXPECT_TRUE(planned);
    plan = *planned;
  }

  void lay_out_old() {
    fs::remove_all(install);
    fs::remove_all(components);
    for (const auto& [path, bytes] : old_app) write_file(install / path, bytes);
    for (const auto& [path, bytes] : old_core) write_file(components / path, bytes);
    write_file(install / "user-notes.txt", "mine");
  }

  // The prefixes keep the two roots apart in one map. Only regular files and their bytes are
  // compared, so empty folders and permissions do not show up in a mismatch.
  Files installation() const {
    Files all;
    for (const auto& [path, bytes] : snapshot(install)) all["install/" + path] = bytes;
    for (const auto& [path, bytes] : snapshot(components)) all["tools/" + path] = bytes;
    return all;
  }
  // The user's file is part of both versions' expected state, so an update or rollback that
  // touches it fails the comparison.
  Files expected(const Files& app, const Files& core) const {
    Files all{{"install/user-notes.txt", "mine"}};
    for (const auto& [path, bytes] : app) all["install/" + path] = bytes;
    for (const auto& [path, bytes] : core) all["tools/" + path] = bytes;
    return all;
  }
  Files old_version() const { return expected(old_app, old_core); }
  Files new_version() const { return expected(new_app, new_core); }

  // A test passes a StepFileOps to count or disturb the disk calls. Inside this body the parameter
  // hides the namespace alias fs.
  Result<ApplyJournal> apply(core::FileOps& fs = core::real_file_ops()) {
    return apply_layered_update(install, components, content, backup, target, plan, fs);
  }
};

// Inheriting the Scenario gives each test its own folder; the looping tests build a further one
// per round.
class ApplyTest : public ::testing::Test, public Scenario {};

TEST_F(ApplyTest, ReplacesRemovesAndVerifiesEveryPlannedFile) {
  auto journal = apply();
  ASSERT_TRUE(journal) << journal.error().code();
  EXPECT_EQ(installation(), new_version());
  EXPECT_TRUE(journal->completed);
  EXPECT_EQ(journal->version, "0.2.18");
  // The journal on disk is the returned one, in compact form, and every existing file has its backup.
  EXPECT_EQ(read_file(backup / "journal.json"), journal_to_json(*journal).dump());
  for (const JournalChange& change : journal->changes) {
    // The journal keeps one list for both layers, so the path prefix decides which old map tells
    // whether the file existed.
    const Files& old_files = change.path.starts_with("components/") ? old_core : old_app;
    EXPECT_EQ(change.existed, old_files.contains(change.path)) << change.path;
    if (change.existed) {
      EXPECT_EQ(read_file(backup / change.path), old_files.at(change.path));
    }
  }
  // Uppercase sorts before lowercase, so THIRD_PARTY_NOTICES.txt precedes tavolet; LICENSE.txt is
  // unchanged and does not lead the list.
  EXPECT_EQ(journal->changes.front(), (JournalChange{"THIRD_PARTY_NOTICES.txt", false}));
}

// The program must start after an update and after a rollback: the owner's execute bit goes with its bytes.
TEST_F(ApplyTest, TheProgramStaysExecutableThroughApplyAndRollback) {
  auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  // write_file creates files without an execute bit, so both the installed and the staged program
  // need it set. Without the second call the new program would have no bit to carry over.
  fs::permissions(install / "tavolet", fs::perms(0755));
  fs::permissions(content / "tavolet", fs::perms(0755));
  auto journal = apply();
  ASSERT_TRUE(journal) << journal.error().code();
  EXPECT_EQ(mode(install / "tavolet"), fs::perms(0755));
  // The plan leaves this file alone, so it keeps its creation mode: 0666 less a umask of 022 gives
  // 0644.
  EXPECT_EQ(mode(install / "LICENSE.txt"), fs::perms(0644));
  ASSERT_TRUE(rollback_layered_update(install, components, backup, journal->changes));
  EXPECT_EQ(read_file(install / "tavolet"), "exe v1");
  EXPECT_EQ(mode(install / "tavolet"), fs::perms(0755));
}

TEST_F(ApplyTest, JournalHasItsFixedCompactForm) {
  ApplyJournal journal{"0.2.18", {{"tavolet", true}, {"LICENSE.txt", false}}, false};
  const std::string text = journal_to_json(journal).dump();
  EXPECT_EQ(
      text,
      R"({"version":"0.2.18","changes":[{"path":"tavolet","existed":true},{"path":"LICENSE.txt","existed":false}],"completed":false})");
  EXPECT_EQ(*read_apply_journal(text), journal);
  // An unknown key makes the reader reject the journal as a whole.
  EXPECT_FALSE(read_apply_journal(R"({"version":"0.2.18","changes":[],"completed":false,"x":1})"));
}

TEST_F(ApplyTest, PendingSiblingReplacesTheLastExtension) {
  EXPECT_EQ(pending_sibling("/a/x.dll"), fs::path("/a/x.pet-update-pending"));
  EXPECT_EQ(pending_sibling("/a/x"), fs::path("/a/x.pet-update-pending"));
  EXPECT_EQ(pending_sibling("/a/x.tar.gz"), fs::path("/a/x.tar.pet-update-pending"));
}

TEST_F(ApplyTest, FailuresBeforeTheJournalChangeNothingInstalled) {
  struct Case {
    std::string name;
    std::function<void(Scenario&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"backup root exists", [](Scenario& t) { fs::create_directories(t.backup); },
       "update_backup_already_exists"},
      {"same path twice in other case",
       [](Scenario& t) {
         // f100.dll is already a planned change, and this removal names it again with only the
         // letter case different.
         t.plan.push_back({"conversion-core", {}, {"components/conversion/core/LIB/F100.dll"}, 0, false});
       },
       "update_plan_invalid"},
      {"plan entry differs from target",
       [](Scenario& t) { t.plan[0].changes[0].sha256 = std::string(64, '0'); }, "update_plan_invalid"},
      {"path under the wrong layer", [](Scenario& t) { std::swap(t.plan[0].layer_id, t.plan[1].layer_id); },
       "update_plan_invalid"},
      {"removal of a listed file", [](Scenario& t) { t.plan[0].removed.push_back("tavolet"); },
       "update_plan_invalid"},
      {"staged copy damaged",
       [](Scenario& t) {
         // The bytes have the same length as the staged "core file 5 v2", so a size check alone
         // would pass and only the hash tells them apart.
         write_file(t.content / "components/conversion/core/lib/f105.dll", "core file 5 v3");
       },
       "update_content_hash_mismatch"},
      {"staged copy missing",
       [](Scenario& t) { fs::remove(t.content / "components/conversion/core/lib/f115.dll"); },
       "update_content_hash_mismatch"},
      {"link in the installation",
       [](Scenario& t) {
         // The old file has to go first, because a symlink cannot be created over an existing
         // name.
         fs::remove(t.install / "tavolet");
         fs::create_symlink(t.content / "tavolet", t.install / "tavolet");
       },
       "update_reparse_point_forbidden"},
  };
  for (const Case& c : cases) {
    Scenario t;
    c.prepare(t);
    // Taken after prepare, so the damage itself counts as the state that must be preserved.
    const Files before = t.installation();
    auto result = t.apply();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), c.expected) << c.name;
    EXPECT_EQ(t.installation(), before) << c.name;
    EXPECT_FALSE(fs::exists(t.backup / "journal.json")) << c.name;
  }
}

TEST_F(ApplyTest, FailedReplacementRollsBack) {
  struct Case {
    std::string name;
    std::function<void(Scenario&)> prepare;
    std::string expected;
    Files left_alone;  // extra entries that must survive, relative to the installation
  };
  const std::vector<Case> cases = {
      {"leftover pending sibling",
       [](Scenario& t) {
         // This is the pending name of f103.dll, one of the six changed component files. The
         // leftover must survive, as it was not made by this apply.
         write_file(t.components / "components/conversion/core/lib/f103.pet-update-pending", "old");
       },
       "update_pending_file_conflict",
       {{"tools/components/conversion/core/lib/f103.pet-update-pending", "old"}}},
      {"folder where a file belongs",
       [](Scenario& t) { write_file(t.install / "THIRD_PARTY_NOTICES.txt/inside", "kept"); },
       "update_apply_failed",
       {{"install/THIRD_PARTY_NOTICES.txt/inside", "kept"}}},
  };
  for (const Case& c : cases) {
    Scenario t;
    c.prepare(t);
    auto result = t.apply();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), c.expected) << c.name;
    Files want = t.old_version();
    want.insert(c.left_alone.begin(), c.left_alone.end());
    EXPECT_EQ(t.installation(), want) << c.name;
    // Unlike the earlier refusals, these failures come after the journal is written, so it remains
    // on disk, marked as not completed.
    auto journal = read_apply_journal(read_file(t.backup / "journal.json"));
    ASSERT_TRUE(journal) << c.name;
    EXPECT_FALSE(journal->completed) << c.name;
  }
}

TEST_F(ApplyTest, FailureAtAnyStepLeavesOldOrNewVersion) {
  // A counted run finds the steps, and where the last journal write begins.
  int total = 0;
  int last_journal_write = 0;
  {
    Scenario t;
    testing::StepFileOps counting;
    ASSERT_TRUE(t.apply(counting));
    total = counting.steps();
    // The value is the index of the first disk call inside the last journal write; a failure from
    // there on must be reported as a state write error.
    last_journal_write = counting.state_write_starts.back();
  }
  ASSERT_GT(total, 20);
  for (int step = 0; step < total; ++step) {
    Scenario t;
    testing::StepFileOps failing;
    // Only the call with this index fails. Later calls work again, so a rollback that follows can
    // finish.
    failing.fail_at = step;
    auto result = t.apply(failing);
    // An apply may tolerate a failed step and still succeed, but then the new version must be
    // complete.
    if (result) {
      EXPECT_EQ(t.installation(), t.new_version()) << "step " << step;
    } else {
      EXPECT_EQ(t.installation(), t.old_version()) << "step " << step << ": " << result.error().code();
      if (step >= last_journal_write) {
        EXPECT_EQ(result.error().code(), "update_state_write_failed") << "step " << step;
      }
    }
  }
}

TEST_F(ApplyTest, KilledAtAnyStepRecoversToOldOrNewVersion) {
  int outcomes_old = 0, outcomes_new = 0;
  for (int step = 0;; ++step) {
    Scenario t;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing::StepFileOps stopping;
      // The hook runs before the numbered call is made, so the child dies with exactly the first
      // `step` disk changes done.
      stopping.at_step = [step](int index) {
        if (index == step) ::kill(::getpid(), SIGKILL);
      };
      // _exit skips destructors; a normal return would let the child delete the folder that the
      // parent still has to inspect.
      _exit(t.apply(stopping) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A normal exit means that `step` has passed the last disk call and no kill took place, which
    // ends the loop.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "an apply that ran to its end failed";
      EXPECT_EQ(t.installation(), t.new_version());
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
    auto recovered = recover_interrupted_update(t.install, t.components, t.backup);
    ASSERT_TRUE(recovered) << "step " << step << ": " << recovered.error().code();
    const Files now = t.installation();
    if (*recovered == RecoveryOutcome::kAlreadyCompleted) {
      EXPECT_EQ(now, t.new_version()) << "step " << step;
      ++outcomes_new;
    } else {
      EXPECT_EQ(now, t.old_version()) << "step " << step;
      ++outcomes_old;
    }
  }
  // Both counts must be positive, or the kills would have covered only one side of the moment the
  // completed journal takes effect.
  EXPECT_GT(outcomes_old, 0);
  EXPECT_GT(outcomes_new, 0);
}

TEST_F(ApplyTest, RollbackRestoresEveryPathAndReportsTheFirstFailure) {
  auto journal = apply();
  ASSERT_TRUE(journal);
  // The backup of one replaced file is lost: its restore fails, every other path is still restored.
  const std::string lost = "components/conversion/core/lib/f102.dll";
  fs::remove(backup / lost);
  Status rolled = rollback_layered_update(install, components, backup, journal->changes);
  EXPECT_EQ(code_of(rolled), "update_apply_failed");
  Files want = old_version();
  // f102.dll keeps its new content, "core file 2 v2", while the paths after it are back at the old
  // version.
  want["tools/" + lost] = new_core.at(lost);
  EXPECT_EQ(installation(), want);
}

TEST_F(ApplyTest, RollbackOfUntouchedFilesChangesNothing) {
  auto journal = apply();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(rollback_layered_update(install, components, backup, journal->changes));
  ASSERT_EQ(installation(), old_version());
  // A second rollback finds the old files in place and must make no disk-changing call, so
  // repeating one is harmless.
  testing::StepFileOps counting;
  EXPECT_TRUE(rollback_layered_update(install, components, backup, journal->changes, counting));
  EXPECT_EQ(counting.steps(), 0);
  // Rollback receives no manifest, yet it must refuse a path that belongs to neither layer.
  EXPECT_EQ(code_of(rollback_layered_update(install, components, backup, {{"unowned.dll", true}})),
            "update_rollback_path_invalid");
}

}  // namespace
}  // namespace tavolet::update_core
