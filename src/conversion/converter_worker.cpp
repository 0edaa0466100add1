#include "conversion/converter_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <map>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.h"
#include "update_core/lib.h"

namespace tavolet::conversion {

using core::fail;
using nlohmann::json;

namespace {

constexpr std::string_view kStateUnavailable = "conversion_state_unavailable";

// The "done" signal of one run and its watchdog.
struct DoneSignal {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool done = false;
};

// The free bytes of the file system holding `path`; nothing when it cannot be read.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return std::uint64_t{st.f_bavail} * st.f_frsize;
}

// The disk a run may take: the file system of its work folder, and the free space below which it is ended.
struct DiskWatch {
  std::filesystem::path folder;
  std::optional<std::uint64_t> floor;
  std::atomic<bool> exhausted{false};

  DiskWatch(std::filesystem::path work, std::uint64_t allowance) : folder(std::move(work)) {
    if (const auto available = free_bytes(folder)) floor = *available - std::min(allowance, *available / 2);
  }
  bool below_floor() const {
    if (!floor) return false;
    const auto available = free_bytes(folder);
    return available && *available < *floor;
  }
};

// Ends the group at the deadline, a little after a cancel the worker did not obey, or when the run has
// taken the disk space it may.
void watch_converter_worker(std::shared_ptr<DoneSignal> signal, CancelFlag cancel,
                            std::shared_ptr<platform::ChildProcess> child, std::shared_ptr<core::Clock> clock,
                            std::shared_ptr<DiskWatch> disk) {
  const auto start = clock->now();
  const auto deadline = start + kWorkerDeadline;
  std::optional<core::MonoClock::time_point> cancelled_at;
  for (;;) {
    {
      std::unique_lock lock(signal->mutex);
      if (clock->wait_until(lock, signal->changed, clock->now() + kWatchdogPoll, {}, [&] { return signal->done; }))
        return;
    }
    if (disk->below_floor()) {
      disk->exhausted = true;
      child->end_group();
      return;
    }
    const auto now = clock->now();
    if (cancel->load() && !cancelled_at) cancelled_at = now;
    if (now >= deadline || (cancelled_at && now - *cancelled_at > kCancelGrace)) {
      child->end_group();
      return;
    }
  }
}

// A run's own writable folder. Its record ("<name>.run" beside it) names it on its first line and is written
// before the folder exists; each copy of an output half written beside a source is named on a line of its
// own before it is made. The record is removed after the folder is gone, so that a run killed with the
// program leaves a record for the sweep of the next start. The worker writes its outputs and temporary files
// here and nowhere else.
class WorkFolder {
 public:
  static core::Result<std::unique_ptr<WorkFolder>> create(const ConversionState& state) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string name = state.run_mark + "-" + std::to_string(counter.fetch_add(1) + 1);
    std::error_code ec;
    std::filesystem::create_directories(state.work_root, ec);
    auto folder = std::unique_ptr<WorkFolder>(new WorkFolder(state.work_root, name));
    if (!folder->note(name)) return fail("conversion_worker_start_failed");
    if (!std::filesystem::create_directory(folder->path_, ec) || ec) return fail("conversion_worker_start_failed");
    return folder;
  }
  ~WorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) std::filesystem::remove(record_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  // A fresh name in `folder` for a copy being written there, noted in the record first.
  std::optional<std::filesystem::path> note_partial(const std::filesystem::path& folder) {
    const auto partial = folder / partial_name_prefix(name_).append(std::to_string(++partials_) + ".partial");
    if (!note(json(path_text(partial)).dump())) return std::nullopt;
    return partial;
  }

  // What every copy of a run is named by: ".<run>-" and then its number and ".partial".
  static std::string partial_name_prefix(const std::string& run) { return "." + run + "-"; }

 private:
  WorkFolder(const std::filesystem::path& root, const std::string& name)
      : name_(name), path_(root / name), record_(root / (name + ".run")) {}
  bool note(const std::string& line) {
    std::ofstream record(record_, std::ios::binary | std::ios::app);
    record << line << '\n';
    record.flush();
    return static_cast<bool>(record);
  }
  std::string name_;
  std::filesystem::path path_;
  std::filesystem::path record_;
  int partials_ = 0;
};

// Descriptors closed on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens an output the worker named inside its work folder, following no link on the way: every step is
// opened from the one before it, so a link the worker planted (to the user's files) is never followed, and
// what is opened is a regular file of the work folder whatever the worker renames meanwhile.
int open_work_output(const std::filesystem::path& work, const std::filesystem::path& output) {
  const auto relative = output.lexically_normal().lexically_relative(work.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return -1;
  Fd folder(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::filesystem::path> steps(relative.begin(), relative.end());
  for (std::size_t i = 0; folder.fd >= 0 && i + 1 < steps.size(); ++i) {
    const int next = ::openat(folder.fd, steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(std::exchange(folder.fd, next));
  }
  if (folder.fd < 0) return -1;
  const int fd = ::openat(folder.fd, steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives `partial`, a complete copy, the free name `candidate`, replacing nothing: a rename that keeps an
// existing name, or where the file system has none (NFS) a second link and then the first one removed.
int claim_by_rename(const std::filesystem::path& partial, const std::filesystem::path& candidate) {
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(partial.c_str(), candidate.c_str()) != 0) return errno;
  ::unlink(partial.c_str());
  return 0;
}

// Gives the opened output its free name beside the source: a second link to the same file where the
// folders share a file system, otherwise a copy written under a hidden name in the source's folder (noted
// in the run's record first) and renamed when complete, which works on file systems without links or
// unnamed files too (a USB stick's FAT, a network share). Either way a name, once taken, holds the whole
// file, and nothing existing is replaced.
core::Result<std::filesystem::path> place_output(int fd, const std::filesystem::path& output,
                                                 const std::filesystem::path& source, WorkFolder& work) {
  const std::string base = path_text(output.stem());
  std::string extension = path_text(output.extension());
  if (!extension.empty()) extension.erase(0, 1);
  const auto folder = source.parent_path();
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  auto linked = claim_free_name(folder, base, extension, [&](const std::filesystem::path& candidate) {
    return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  });
  if (linked) return linked;
  const auto partial = work.note_partial(folder);
  if (!partial) return fail("conversion_output_unwritable");
  Fd copy(::open(partial->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (copy.fd < 0) return fail("conversion_output_unwritable");
  auto copied = [&] {
    std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(copy.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
      }
    }
  }();
  // A share may report a failed write only when the file is closed.
  const bool closed = ::close(std::exchange(copy.fd, -1)) == 0;
  auto named = copied && closed ? claim_free_name(folder, base, extension,
                                                  [&](const std::filesystem::path& candidate) {
                                                    return claim_by_rename(*partial, candidate);
                                                  })
                                : fail("conversion_output_unwritable");
  if (!named) ::unlink(partial->c_str());
  return named;
}

// Turns the outputs of an answer line, which name files of the work folder, into the files beside their
// sources. Each output is placed once, the first time a line names it; later lines name the same result.
// A name outside the work folder or for a source not in the run is not an output of this run and is left
// out; an output that cannot be placed marks its entry failed.
class OutputPlacement {
 public:
  OutputPlacement(WorkFolder& work, const Paths& sources) : work_(work) {
    for (const auto& source : sources) sources_[path_text(source)] = source;
  }
  void apply(json& value) {
    if (!value.is_object()) return;
    auto files = value.find("files");
    if (files == value.end() || !files->is_array()) return;
    for (auto& entry : *files) {
      if (!entry.is_object()) continue;
      auto outputs = entry.find("outputs");
      if (outputs == entry.end() || !outputs->is_array()) continue;
      const auto source_member = entry.find("source");
      const auto source = source_member != entry.end() && source_member->is_string()
                              ? sources_.find(source_member->get<std::string>())
                              : sources_.end();
      json placed = json::array();
      bool failed = false;
      for (const auto& output : *outputs) {
        if (!output.is_string() || source == sources_.end()) continue;
        const std::string& named = output.get_ref<const std::string&>();
        auto known = placed_.find(named);
        if (known == placed_.end()) known = placed_.emplace(named, place(named, source->second)).first;
        if (known->second.empty()) {
          failed = true;
        } else {
          placed.push_back(known->second);
        }
      }
      *outputs = std::move(placed);
      if (failed) {
        entry["state"] = "failed";
        entry["errorCode"] = "conversion_output_unwritable";
      }
    }
  }

 private:
  std::string place(const std::string& named, const std::filesystem::path& source) {
    Fd fd(open_work_output(work_.path(), std::filesystem::path(named)));
    if (fd.fd < 0) return {};
    auto placed = place_output(fd.fd, std::filesystem::path(named), source, work_);
    return placed ? path_text(*placed) : std::string();
  }
  WorkFolder& work_;
  std::map<std::string, std::filesystem::path> sources_;
  std::map<std::string, std::string> placed_;
};

enum class LineRead { line, end, too_long, failed };

// Reads one line through the 8 KiB buffer, at most one byte past the longest line allowed.
class LineReader {
 public:
  explicit LineReader(platform::ChildOutput& output) : output_(output) {}
  LineRead next(std::string& line) {
    line.clear();
    for (;;) {
      if (begin_ == end_) {
        auto n = output_.read(buffer_);
        if (!n) return LineRead::failed;
        if (*n == 0) return line.empty() ? LineRead::end : LineRead::line;  // a last line without "\n"
        begin_ = 0;
        end_ = *n;
      }
      const char* from = buffer_.data() + begin_;
      const char* stop = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
      const std::size_t take = stop ? static_cast<std::size_t>(stop - from) + 1 : end_ - begin_;
      line.append(from, take);
      begin_ += take;
      if (line.size() > kMaxAnswerLineBytes) return LineRead::too_long;
      if (stop) return LineRead::line;
    }
  }

 private:
  platform::ChildOutput& output_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

core::Status exchange_worker_messages(JobRecord& job, platform::ChildProcess& child, const std::string& request,
                                      OutputPlacement& placement, const shell::ProgressChannel& channel) {
  auto input = child.take_input();
  auto output = child.take_output();
  auto shared = std::make_shared<WorkerInput>(std::string(kStateUnavailable), std::move(input));
  {
    auto guard = TRY(job.lock());
    guard->worker_input = shared;
  }
  {
    auto locked = TRY(shared->lock());
    if (!*locked || !output) return fail("conversion_worker_start_failed");
    TRY_OR((*locked)->write_all(request), "conversion_worker_start_failed");
  }
  LineReader reader(*output);
  bool final_seen = false;
  std::string line;
  for (;;) {
    switch (reader.next(line)) {
      case LineRead::end:
        return final_seen ? core::ok() : core::Status(fail("conversion_worker_failed"));
      case LineRead::too_long:
        return fail("conversion_response_invalid");
      case LineRead::failed:
        return fail("conversion_worker_failed");
      case LineRead::line:
        break;
    }
    auto value = TRY_OR(core::parse_json(line, "conversion_response_invalid"), "conversion_response_invalid");
    if (value.is_object()) {
      auto kind = value.find("kind");
      if (kind != value.end() && kind->is_string()) {
        const auto& text = kind->get_ref<const std::string&>();
        if (text == "complete" || text == "formats" || text == "error") final_seen = true;
      }
    }
    placement.apply(value);
    publish_conversion_status(job, channel, value);
  }
}

}  // namespace

std::string worker_request_line(const std::filesystem::path& root, const Paths& paths, const std::string& target) {
  nlohmann::ordered_json request;
  request["command"] = target == "__inspect" ? "inspect" : "convert";
  request["dataDirectory"] = path_text(root / "worker-data");
  auto files = nlohmann::ordered_json::array();
  for (const auto& path : paths) files.push_back(path_text(path));
  request["files"] = std::move(files);
  request["target"] = target;
  return request.dump() + "\n";
}

core::Status run_converter_worker(const ConversionState& state, JobRecord& job, const Paths& paths,
                                  const std::string& target, const shell::ProgressChannel& channel) {
  auto catalog = TRY(load_conversion_catalog());
  const Component* core_component = nullptr;
  for (const auto& component : *catalog)
    if (component.id == "core") core_component = &component;
  if (!core_component) return fail("conversion_catalog_invalid");
  for (const auto& file : core_component->layer.files) {
    const auto resolved = TRY(update_core::resolve_update_path(state.root, file.path));
    TRY(update_core::verify_file_digest(resolved, file.bytes, file.sha256));
  }
  if (!state.desktop.launcher) return fail("conversion_worker_start_failed");
  auto work = TRY(WorkFolder::create(state));
  platform::ChildLaunch launch;
  launch.program = state.root / kWorkerProgram;
  launch.removed_environment = {"DOTNET_STARTUP_HOOKS", "DOTNET_ADDITIONAL_DEPS", "DOTNET_SHARED_STORE",
                                "CORECLR_ENABLE_PROFILING", "COR_ENABLE_PROFILING"};
  // The worker sees the components and the run's own files, each file alone (not its folder), and writes
  // only into its work folder.
  launch.sandbox.read_only.push_back(state.root);
  for (const auto& path : paths) launch.sandbox.read_only.push_back(path);
  launch.sandbox.writable.push_back(work->path());
  launch.sandbox.working_folder = work->path();
  launch.sandbox.bounds = state.worker_bounds;
  auto launched = state.desktop.launcher->launch(launch);
  if (!launched) {
    // Without its sandbox the worker never runs: the page says that the confinement is what is missing.
    if (launched.error().text() == "child_sandbox_unavailable") return fail("conversion_sandbox_unavailable");
    return fail("conversion_worker_start_failed");
  }
  auto child = std::move(*launched);

  CancelFlag cancel;
  {
    auto guard = job.lock();
    if (!guard) {
      child->end_group();
      child->wait();
      return fail(std::string(kStateUnavailable));
    }
    cancel = (*guard)->cancel_flag;
  }
  auto signal = std::make_shared<DoneSignal>();
  auto clock = state.desktop.clock ? state.desktop.clock : core::system_clock_ptr();
  auto disk = std::make_shared<DiskWatch>(work->path(), state.worker_disk_bytes);
  std::jthread watchdog(watch_converter_worker, signal, cancel, child, clock, disk);

  const std::string request = worker_request_line(state.root, paths, target);
  OutputPlacement placement(*work, paths);
  core::Status exchanged = exchange_worker_messages(job, *child, request, placement, channel);

  {
    std::lock_guard lock(signal->mutex);
    signal->done = true;
  }
  signal->changed.notify_all();
  watchdog.join();
  // Everything the worker started ends with it, after a successful run too.
  child->end_group();
  child->wait();
  if (cancel->load()) return fail("conversion_cancelled");
  // Ended for the disk it took: what it wrote could not all be written.
  if (disk->exhausted) return fail("conversion_output_unwritable");
  return exchanged;
}

void sweep_conversion_work(const std::filesystem::path& work_root, const std::string& own_mark) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(work_root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto record = it->path();
    const std::string file = record.filename().string();
    if (record.extension() != ".run" || file.starts_with(own_mark + "-")) continue;
    std::ifstream in(record, std::ios::binary);
    std::string name;
    std::getline(in, name);
    // Only a plain name of this folder: a damaged record must not point the removal anywhere else.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      std::filesystem::remove(record, ec);
      continue;
    }
    // The copies it had begun beside the sources: only files named as the run names its copies.
    const std::string prefix = WorkFolder::partial_name_prefix(name);
    for (std::string line; std::getline(in, line);) {
      const json noted = json::parse(line, nullptr, false);
      if (!noted.is_string()) continue;
      const std::filesystem::path partial(noted.get<std::string>());
      const std::string partial_name = partial.filename().string();
      std::error_code status_error;
      if (partial.is_absolute() && partial_name.starts_with(prefix) && partial_name.ends_with(".partial") &&
          std::filesystem::is_regular_file(std::filesystem::symlink_status(partial, status_error)))
        std::filesystem::remove(partial, status_error);
    }
    std::error_code removed;
    std::filesystem::remove_all(work_root / name, removed);
    if (!removed) std::filesystem::remove(record, removed);
  }
}

}  // namespace tavolet::conversion
