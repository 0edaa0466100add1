// The one job slot of file conversion: the selection, the last published status, the cancel flag, the
// running worker's input and whether a run holds the slot. Conversions, format inspections and component
// preparations all claim it, so at most one of them runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/catalog.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"
#include "platform/child_process.h"
#include "platform/shell_services.h"
#include "shell/command_registry.h"

namespace tavolet::conversion {

inline constexpr std::size_t kMaxConversionFiles = 100;
inline constexpr std::uint64_t kMaxConversionFileBytes = 4'294'967'296ULL;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// The running worker's standard input, shared by the run (the request line) and the cancel (its line).
using WorkerInput = core::Guarded<std::unique_ptr<platform::ChildInput>>;

struct ConversionJob {
  std::vector<std::filesystem::path> selected_files;
  nlohmann::json last_status = nullptr;
  CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WorkerInput> worker_input;
  bool busy = false;
};

using JobRecord = core::Guarded<ConversionJob>;

// One cache key's formats value, absent until an inspection of the key succeeded. The lock is held for the
// whole worker run of its key, so that inspections of one key wait for each other and the later ones find
// the value.
struct FormatSlot {
  std::mutex mutex;
  std::optional<nlohmann::json> value;
};

// The format inspection cache, valid for one components signature.
struct FormatCache {
  core::MonoClock::time_point created{};
  std::atomic<bool> warming{false};
  std::mutex mutex;
  std::string signature;
  std::map<std::string, std::shared_ptr<FormatSlot>> slots;
};

// The conversion threads of the process: one a run, joined when the state goes. A run marks itself done as
// its last step, so that joining it later waits for nothing but its exit.
class RunThreads {
 public:
  ~RunThreads();
  // False when the thread could not be started.
  bool start(std::function<void()> body);

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Entry> threads_;
};

// What a run needs of the desktop: the opener that shows a file in its folder, the launcher of the worker
// and the clock of the watchdog.
struct ConversionDesktop {
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::ChildLauncher> launcher;
  std::shared_ptr<core::Clock> clock;
};

// The bounds of a worker run and everything it starts: the largest file, each process's heap, the number of
// processes. Generous for real conversions (a long video), far below what would fill the machine.
inline constexpr platform::ChildBounds kWorkerBounds{64ULL << 30, 8ULL << 30, 512};
// How much of its disk's free space a worker run may take (many files, each within the file bound: an
// unpacked archive bomb); never more than half of what was free at its start.
inline constexpr std::uint64_t kWorkerDiskBytes = 64ULL << 30;

struct ConversionState {
  // The application-data folder joined with "managed-tools"; nothing is created.
  ConversionState(const std::filesystem::path& data_folder, ConversionDesktop desktop);

  std::filesystem::path root;
  // The parent of the runs' work folders and of their records ("conversion-work" in the data folder), and
  // the mark of this program's runs among them (the records of other marks are a killed program's).
  std::filesystem::path work_root;
  std::string run_mark;
  platform::ChildBounds worker_bounds = kWorkerBounds;
  std::uint64_t worker_disk_bytes = kWorkerDiskBytes;
  std::shared_ptr<JobRecord> job;
  std::shared_ptr<FormatCache> format_cache;
  ConversionDesktop desktop;
  std::shared_ptr<RunThreads> threads = std::make_shared<RunThreads>();
};

using Paths = std::vector<std::filesystem::path>;

core::Status validate_conversion_inputs(const Paths& paths);
core::Status validate_conversion_target(std::string_view target);

// The path as text (ill-formed UTF-8 replaced by U+FFFD) and the file objects of the status and selection.
std::string path_text(const std::filesystem::path& path);

// Gives a new file the first free name in the folder: base and extension ("photo.png"), then "photo (2).png"
// ... up to 10000. `claim` tries one candidate and answers 0 or the errno of its failure; a taken name
// (EEXIST) moves on, any other failure or all names taken answer "conversion_output_unwritable".
core::Result<std::filesystem::path> claim_free_name(const std::filesystem::path& folder, const std::string& base,
                                                    const std::string& extension,
                                                    const std::function<int(const std::filesystem::path&)>& claim);
nlohmann::json selection_json(const Paths& paths);

struct Claim {
  Paths files;
  CancelFlag cancel;
};
core::Result<Claim> claim_conversion_job(JobRecord& job);
void publish_conversion_status(JobRecord& job, const shell::ProgressChannel& channel, const nlohmann::json& status);
void finish_conversion_job(JobRecord& job, const shell::ProgressChannel& channel,
                           std::optional<std::string> error_code);
core::Status start_file_conversion(const ConversionState& state, std::optional<Paths> files,
                                   const std::string& target, bool advanced, shell::ProgressChannel channel);
core::Status stage_conversion_selection(JobRecord& job, const Paths& paths);
core::Status cancel_conversion_job(JobRecord& job);
core::Status open_conversion_result(const ConversionState& state, std::uint64_t index);
core::Result<nlohmann::json> get_conversion_status(const ConversionState& state, bool gesture_enabled);
// The body of the conversion thread.
void run_conversion_job(const ConversionState& state, const Paths& paths, const std::string& target, bool advanced,
                        const shell::ProgressChannel& channel, const CancelFlag& cancel);

// The installation check: the receipt and every file of the layer exist as files under the root.
bool is_component_installed(const std::filesystem::path& root, const Component& component);
// Whether a run holds the job slot; a broken lock counts as busy. The updater asks it before installing.
bool is_conversion_busy(JobRecord& job);

}  // namespace tavolet::conversion
