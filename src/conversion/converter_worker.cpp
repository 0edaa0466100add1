#include "conversion/converter_worker.h"

#include <array>
#include <cstring>
#include <condition_variable>
#include <mutex>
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

// Ends the group at the deadline, or a little after a cancel the worker did not obey.
void watch_converter_worker(std::shared_ptr<DoneSignal> signal, CancelFlag cancel,
                            std::shared_ptr<platform::ChildProcess> child, std::shared_ptr<core::Clock> clock) {
  const auto start = clock->now();
  const auto deadline = start + kWorkerDeadline;
  std::optional<core::MonoClock::time_point> cancelled_at;
  for (;;) {
    {
      std::unique_lock lock(signal->mutex);
      if (clock->wait_until(lock, signal->changed, clock->now() + kWatchdogPoll, {}, [&] { return signal->done; }))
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
                                      const shell::ProgressChannel& channel) {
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
  platform::ChildLaunch launch;
  launch.program = state.root / kWorkerProgram;
  launch.removed_environment = {"DOTNET_STARTUP_HOOKS", "DOTNET_ADDITIONAL_DEPS", "DOTNET_SHARED_STORE",
                                "CORECLR_ENABLE_PROFILING", "COR_ENABLE_PROFILING"};
  auto child = TRY_OR(state.desktop.launcher->launch(launch), "conversion_worker_start_failed");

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
  std::jthread watchdog(watch_converter_worker, signal, cancel, child, clock);

  const std::string request = worker_request_line(state.root, paths, target);
  core::Status exchanged = exchange_worker_messages(job, *child, request, channel);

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
  return exchanged;
}

}  // namespace tavolet::conversion
