/*
 * Carries out an update plan on the installed files and undoes it from backups when a step fails.
 * apply_layered_update checks each planned path and backs up its old file, writes the journal, and
 * then changes the installation, hashes the planned layers and writes the journal again as
 * completed. That order matters: while no journal exists, no installed file has changed, and an
 * unfinished journal names what has to be restored. File contents go in through
 * replace_file_via_pending, during apply and rollback alike. recover_interrupted_update reads the
 * journal back after a stop and runs the same rollback.
 */
#include "update_core/apply.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace tavolet::update_core {
namespace {

using core::fail;
using core::ok;

// One checked step, kept in memory until the journal is on disk. The destination is already
// resolved under its layer's root.
struct ApplyOperation {
  std::filesystem::path destination;
  std::optional<FileEntry> write;  // none: delete
};

// Looks at the entry itself, so a dangling link also counts as existing.
bool exists_entry(const std::filesystem::path& path, core::FileOps& fs) {
  return fs.lstat(path).has_value();
}

// Copies from the current position of one descriptor to the other until a read returns 0. A block
// may come back partly filled, so just its first n bytes are written.
Status copy_blocks(core::FileOps& fs, int from, int to) {
  std::vector<std::byte> block(kReplaceBlockBytes);
  for (;;) {
    const std::size_t n = TRY_OR(fs.read(from, block), "update_apply_failed");
    if (n == 0) return ok();
    if (core::write_all(fs, to, std::span<const std::byte>(block.data(), n)))
      return fail("update_apply_failed");
  }
}

// Copies the installed file into the backup root, flushes the copy and hashes both files. A backup
// that differs from its source stops the update while the installation is still unchanged.
Status backup_destination(const std::filesystem::path& destination, const std::filesystem::path& backup,
                          core::FileOps& fs) {
  if (fs.create_directories(backup.parent_path())) return fail("update_backup_failed");
  if (fs.copy_replace(destination, backup)) return fail("update_backup_failed");
  // The journal is flushed before any installed file changes; the backups it points to must be on disk too,
  // or a power loss could leave a journal whose restores bring back empty files.
  const int copied_fd = TRY_OR(fs.open_read(backup), "update_backup_failed");
  // The result is kept until after the close, so the descriptor is released on failure too.
  std::error_code synced = fs.sync(copied_fd);
  fs.close(copied_fd);
  if (synced) return fail("update_backup_failed");
  std::string installed = TRY(sha256_file_hex(destination, fs));
  std::string copied = TRY(sha256_file_hex(backup, fs));
  if (installed != copied) return fail("update_backup_failed");
  return ok();
}

// Runs the prepared operations in order, then checks the result. It undoes nothing itself: on an
// error some files may be new and others old, and apply_layered_update rolls them back.
Status carry_out(const std::filesystem::path& content_root, const std::vector<ApplyOperation>& operations,
                 const std::filesystem::path& install_root, const std::filesystem::path& component_root,
                 const Manifest& target, const std::vector<LayerPlan>& plan, core::FileOps& fs) {
  for (const ApplyOperation& op : operations) {
    if (!op.write) {
      // A file that is already gone needs no removal and is no error.
      if (is_regular_file(op.destination, fs) && fs.remove(op.destination))
        return fail("update_apply_failed");
      continue;
    }
    if (fs.create_directories(op.destination.parent_path())) return fail("update_apply_failed");
    // Resolved again just before use, so a link that appeared since the preparation is refused.
    std::filesystem::path staged = TRY(resolve_update_path(content_root, op.write->path, fs));
    TRY(replace_file_via_pending(staged, op.destination, fs));
  }
  for (const Layer& layer : target.layers) {
    // A target layer is missing from the plan when it is optional and not installed; its files
    // would fail the check below. For a planned layer all files are checked, including those the
    // plan left unchanged.
    bool planned = false;
    for (const LayerPlan& entry : plan) planned = planned || entry.layer_id == layer.id;
    if (!planned) continue;
    const std::filesystem::path& root = layer_root(layer.id, install_root, component_root);
    for (const FileEntry& file : layer.files) {
      std::filesystem::path path = TRY(resolve_update_path(root, file.path, fs));
      TRY(verify_file_digest(path, file.bytes, file.sha256, fs));
    }
  }
  return ok();
}

// Puts one path back to its state before the update. The path may come from a journal read from
// disk, so it must have a known owner before anything is touched. Owned paths outside
// "components/" are the app's, so the prefix picks the same root as layer_root does.
Status restore_one(const std::filesystem::path& install_root, const std::filesystem::path& component_root,
                   const std::filesystem::path& backup_root, const JournalChange& change, core::FileOps& fs) {
  if (!update_path_owner(change.path)) return fail("update_rollback_path_invalid");
  const std::filesystem::path& root = change.path.starts_with("components/") ? component_root : install_root;
  std::filesystem::path destination = TRY(resolve_update_path(root, change.path, fs));
  // The update added this file, so undoing means deleting it; if it was never written, there is
  // nothing to do.
  if (!change.existed) {
    if (is_regular_file(destination, fs) && fs.remove(destination)) return fail("update_rollback_failed");
    return ok();
  }
  std::filesystem::path backup = TRY(resolve_update_path(backup_root, change.path, fs));
  // A file that already matches its backup is left alone, which lets a rollback run again after
  // being stopped halfway. If either digest cannot be read, the file is replaced.
  if (is_regular_file(destination, fs)) {
    auto backup_digest = sha256_file_hex(backup, fs);
    auto installed_digest = sha256_file_hex(destination, fs);
    if (backup_digest && installed_digest && *backup_digest == *installed_digest) return ok();
  }
  if (fs.create_directories(destination.parent_path())) return fail("update_rollback_failed");
  TRY(replace_file_via_pending(backup, destination, fs));
  std::string backup_digest = TRY(sha256_file_hex(backup, fs));
  std::string restored_digest = TRY(sha256_file_hex(destination, fs));
  if (backup_digest != restored_digest) return fail("update_rollback_failed");
  return ok();
}

}  // namespace

// read_apply_journal accepts exactly these three keys, and two per change, so a field added here
// must be added there too.
nlohmann::ordered_json journal_to_json(const ApplyJournal& journal) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const JournalChange& change : journal.changes) {
    nlohmann::ordered_json item;
    item["path"] = change.path;
    item["existed"] = change.existed;
    changes.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["version"] = journal.version;
  out["changes"] = std::move(changes);
  out["completed"] = journal.completed;
  return out;
}

Result<ApplyJournal> read_apply_journal(std::string_view json_text) {
  auto value = core::parse_strict_json(json_text, "update_state_invalid");
  auto invalid = [] { return fail("update_state_invalid"); };
  // Exactly three members plus the presence of the three known names below means there is no
  // unknown key. The presence tests also have to come first, because reading a missing key from a
  // const json object is undefined.
  if (!value || !value->is_object() || value->size() != 3) return invalid();
  const nlohmann::json& v = *value;
  if (!v.contains("version") || !v["version"].is_string() || !v.contains("changes") ||
      !v["changes"].is_array() || !v.contains("completed") || !v["completed"].is_boolean()) {
    return invalid();
  }
  ApplyJournal journal;
  journal.version = v["version"].get<std::string>();
  journal.completed = v["completed"].get<bool>();
  for (const nlohmann::json& item : v["changes"]) {
    if (!item.is_object() || item.size() != 2 || !item.contains("path") || !item["path"].is_string() ||
        !item.contains("existed") || !item["existed"].is_boolean()) {
      return invalid();
    }
    journal.changes.push_back({item["path"].get<std::string>(), item["existed"].get<bool>()});
  }
  return journal;
}

// Stays in the destination's directory, so the final rename does not cross file systems. x.dll and
// x.exe share one pending name, which works because files are replaced one after another.
std::filesystem::path pending_sibling(const std::filesystem::path& destination) {
  std::filesystem::path pending = destination;
  pending.replace_extension(std::string(kPendingExtension));
  return pending;
}

// Writes a full copy beside the destination, flushes it and renames it over the old file, so the
// destination's name leads to the old or the new contents and not to a half-written file. An entry
// already at the pending name is a conflict and is not overwritten.
Status replace_file_via_pending(const std::filesystem::path& source, const std::filesystem::path& destination,
                                core::FileOps& fs) {
  std::filesystem::path pending = pending_sibling(destination);
  if (exists_entry(pending, fs)) return fail("update_pending_file_conflict");
  const int out = TRY_OR(fs.create_exclusive(pending), "update_apply_failed");
  // Valid only while out is still open, since it closes it; the later failures therefore clean up
  // by hand.
  auto abandon = [&](std::optional<int> in) {
    fs.close(out);
    if (in) fs.close(*in);
    fs.remove(pending);
    return fail("update_apply_failed");
  };
  auto in = fs.open_read(source);
  if (!in) return abandon(std::nullopt);
  // The new file is made 0644; a program keeps its owner's execute bit (0755), or it could not start.
  const auto source_meta = fs.stat(source);
  if (source_meta && source_meta->owner_executable && fs.make_executable(out)) return abandon(*in);
  if (!copy_blocks(fs, *in, out) || fs.sync(out)) return abandon(*in);
  fs.close(*in);
  // A close can report a late write error, so it is checked before the rename makes the copy
  // visible.
  if (fs.close(out)) {
    fs.remove(pending);
    return fail("update_apply_failed");
  }
  if (fs.rename(pending, destination)) {
    fs.remove(pending);
    return fail("update_apply_failed");
  }
  return ok();
}

Result<ApplyJournal> apply_layered_update(const std::filesystem::path& install_root,
                                          const std::filesystem::path& component_root,
                                          const std::filesystem::path& content_root,
                                          const std::filesystem::path& backup_root, const Manifest& target,
                                          const std::vector<LayerPlan>& plan, core::FileOps& fs) {
  TRY(validate_manifest(target));
  // The backup root must be new, or older backups and an older journal would mix with this run's.
  if (exists_entry(backup_root, fs)) return fail("update_backup_already_exists");
  if (fs.create_directories(backup_root)) return fail("update_backup_failed");

  ApplyJournal journal{target.version, {}, false};
  std::filesystem::path journal_path = backup_root / std::string(kJournalName);
  // The keys are views into target's strings, which outlive this map.
  std::unordered_map<std::string_view, const FileEntry*> listed;
  for (const Layer& layer : target.layers) {
    for (const FileEntry& file : layer.files) listed.emplace(file.path, &file);
  }

  std::unordered_set<std::string> touched;
  std::vector<ApplyOperation> operations;
  auto prepare = [&](const LayerPlan& entry, const std::string& path, const FileEntry* write) -> Status {
    // Compared in lowercase, so "A.txt" and "a.txt", or one path both changed and removed, are
    // refused: the second backup could otherwise overwrite the first.
    if (!touched.insert(lowercase_path(path)).second) return fail("update_plan_invalid");
    TRY(validate_update_relative_path(path));
    auto owner = update_path_owner(path);
    if (!owner || *owner != entry.layer_id) return fail("update_plan_invalid");
    auto found = listed.find(path);
    // The plan must agree with the manifest: a written file has to equal its manifest entry, and a
    // removed one must not be listed there at all.
    if (write) {
      if (found == listed.end() || !(*found->second == *write)) return fail("update_plan_invalid");
      std::filesystem::path staged = TRY(resolve_update_path(content_root, path, fs));
      // Staged contents are hashed now, while a bad file can still be refused without a rollback.
      TRY(verify_file_digest(staged, write->bytes, write->sha256, fs));
    } else if (found != listed.end()) {
      return fail("update_plan_invalid");
    }
    const std::filesystem::path& root = layer_root(entry.layer_id, install_root, component_root);
    std::filesystem::path destination = TRY(resolve_update_path(root, path, fs));
    std::filesystem::path backup = TRY(resolve_update_path(backup_root, path, fs));
    bool existed = is_regular_file(destination, fs);
    if (existed) TRY(backup_destination(destination, backup, fs));
    // Recorded after the backup succeeded, so existed = true implies a verified backup.
    journal.changes.push_back({path, existed});
    operations.push_back({destination, write ? std::optional<FileEntry>(*write) : std::nullopt});
    return ok();
  };
  for (const LayerPlan& entry : plan) {
    for (const FileEntry& file : entry.changes) TRY(prepare(entry, file.path, &file));
    for (const std::string& path : entry.removed) TRY(prepare(entry, path, nullptr));
  }

  // From here on a stop can be recovered. If this write fails, the function returns with the
  // installation unchanged.
  TRY(fs.write_state_file(journal_path, journal_to_json(journal)));

  Status done = carry_out(content_root, operations, install_root, component_root, target, plan, fs);
  if (done) {
    journal.completed = true;
    // Failing to record completion also leads to the rollback, since a later recovery would take
    // the update for unfinished.
    done = fs.write_state_file(journal_path, journal_to_json(journal));
  }
  if (!done) {
    journal.completed = false;
    // If the rollback fails as well, its error is returned in place of the one that caused it.
    TRY(rollback_layered_update(install_root, component_root, backup_root, journal.changes, fs));
    return fail(done.error());
  }
  return journal;
}

Status rollback_layered_update(const std::filesystem::path& install_root,
                               const std::filesystem::path& component_root,
                               const std::filesystem::path& backup_root,
                               const std::vector<JournalChange>& changes, core::FileOps& fs) {
  Status first = ok();
  // Undoes the latest change first.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    Status restored = restore_one(install_root, component_root, backup_root, *it, fs);
    if (!restored && first) first = restored;
  }
  return first;
}

Result<RecoveryOutcome> recover_interrupted_update(const std::filesystem::path& install_root,
                                                   const std::filesystem::path& component_root,
                                                   const std::filesystem::path& backup_root,
                                                   core::FileOps& fs) {
  std::filesystem::path journal_path = backup_root / std::string(kJournalName);
  auto meta = fs.lstat(journal_path);
  if (!meta) {
    // Just a missing journal proves that nothing started; after another error the state is
    // unknown, so recovery stops.
    if (meta.error() == std::errc::no_such_file_or_directory) return RecoveryOutcome::kNothingStarted;
    return fail("update_state_read_failed");
  }
  std::ifstream in(journal_path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has failbit without eofbit and ends here.
  if (!in.good() && !in.eof()) return fail("update_state_read_failed");
  ApplyJournal journal = TRY(read_apply_journal(text));
  if (journal.completed) return RecoveryOutcome::kAlreadyCompleted;
  for (const JournalChange& change : journal.changes) {
    const std::filesystem::path& root =
        change.path.starts_with("components/") ? component_root : install_root;
    auto destination = resolve_update_path(root, change.path, fs);
    if (!destination) continue;  // the rollback reports it
    std::filesystem::path pending = pending_sibling(*destination);
    auto pending_meta = fs.lstat(pending);
    // Removes just a regular file; a link or directory at the pending name stays, and a restore
    // that needs the name then reports the conflict.
    if (pending_meta && pending_meta->is_regular && fs.remove(pending)) return fail("update_rollback_failed");
  }
  TRY(rollback_layered_update(install_root, component_root, backup_root, journal.changes, fs));
  return RecoveryOutcome::kRolledBack;
}

}  // namespace tavolet::update_core
