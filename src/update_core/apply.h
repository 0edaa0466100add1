// Applying a plan to the installation: verified backups, the journal, replacement through a pending sibling,
// the final check of every planned layer, and the rollback.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "update_core/lib.h"

namespace tavolet::update_core {

struct JournalChange {
  std::string path;
  bool existed = false;
  bool operator==(const JournalChange&) const = default;
};

struct ApplyJournal {
  std::string version;
  std::vector<JournalChange> changes;
  bool completed = false;
  bool operator==(const ApplyJournal&) const = default;
};

inline constexpr std::string_view kJournalName = "journal.json";
inline constexpr std::string_view kPendingExtension = ".pet-update-pending";
inline constexpr std::size_t kReplaceBlockBytes = 8192;

nlohmann::ordered_json journal_to_json(const ApplyJournal& journal);
// Strict reading of "journal.json": "update_state_invalid".
Result<ApplyJournal> read_apply_journal(std::string_view json_text);

// x.dll -> x.pet-update-pending; a name without extension gets the extension appended.
std::filesystem::path pending_sibling(const std::filesystem::path& destination);

Status replace_file_via_pending(const std::filesystem::path& source, const std::filesystem::path& destination,
                                core::FileOps& fs = core::real_file_ops());

Result<ApplyJournal> apply_layered_update(const std::filesystem::path& install_root,
                                          const std::filesystem::path& component_root,
                                          const std::filesystem::path& content_root,
                                          const std::filesystem::path& backup_root, const Manifest& target,
                                          const std::vector<LayerPlan>& plan,
                                          core::FileOps& fs = core::real_file_ops());

// Goes through every change even after a failure and answers the first failure at the end, so that one bad
// path does not leave the others unrestored.
Status rollback_layered_update(const std::filesystem::path& install_root,
                               const std::filesystem::path& component_root,
                               const std::filesystem::path& backup_root,
                               const std::vector<JournalChange>& changes,
                               core::FileOps& fs = core::real_file_ops());

enum class RecoveryOutcome { kNothingStarted, kAlreadyCompleted, kRolledBack };

// After an apply that was stopped (the process killed), brings the installation back to the old version
// from the backup root's journal: a missing journal means no installed file was touched yet, a completed
// one means the new version is in place. Leftover pending siblings of the journal's paths are removed first,
// since they would block the restore.
Result<RecoveryOutcome> recover_interrupted_update(const std::filesystem::path& install_root,
                                                   const std::filesystem::path& component_root,
                                                   const std::filesystem::path& backup_root,
                                                   core::FileOps& fs = core::real_file_ops());

}  // namespace tavolet::update_core
