/*
 * Watches the UI loop from a separate thread through one flag shared with a posted closure. A
 * check either finds the flag cleared and posts the next probe, or counts a miss while the old
 * probe still waits, so a hung loop never collects more than one. The count of misses alone
 * decides when a stall or a resumption is logged.
 */
#include "shell/runtime_liveness.h"

#include <unistd.h>

#include <system_error>

#include "core/log.h"
#include "core/thread_name.h"
#include "core/version.h"
#include "platform/platform.h"
#include "shell/app_context.h"

namespace tavolet::shell {
namespace {

constexpr std::string_view kModule = "tavolet_lib::runtime_liveness";

std::string edges(const platform::WindowEdges& e) {
  return std::to_string(e.left) + "," + std::to_string(e.top) + "," + std::to_string(e.right) + "," +
         std::to_string(e.bottom);
}

}  // namespace

RuntimeLiveness::RuntimeLiveness(std::shared_ptr<platform::UiThread> ui,
                                 std::shared_ptr<platform::WindowProbe> probe,
                                 std::vector<LivenessWindow> snapshot, std::shared_ptr<core::Clock> clock)
    : ui_(std::move(ui)),
      probe_(std::move(probe)),
      snapshot_(std::move(snapshot)),
      clock_(std::move(clock)) {}

// Joins here, while the members the thread uses still exist; a watchdog that never started has
// nothing to join.
RuntimeLiveness::~RuntimeLiveness() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool RuntimeLiveness::start() {
  try {
    thread_ = std::jthread([this](std::stop_token stop) {
      core::name_current_thread("runtime-liveness");
      while (!stop.stop_requested()) {
        // Sleeping first puts the first check one period after the start.
        clock_->sleep_for(kLivenessPeriod, stop);
        if (stop.stop_requested() || !check()) return;
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool RuntimeLiveness::check() {
  if (!probe_pending_->load()) {
    // A resumption is logged only after a logged stall: 2 misses pass silently, 3 or more give one
    // line with the final count.
    if (missed_ > kLivenessReportAfter - 1)
      core::log::warn(kModule)
          .kv("target", "runtime_liveness")
          .kv("action", "main_loop")
          .kv("status", "resumed")
          .kv("missed_checks", missed_);
    missed_ = 0;
    // Set before posting, because the UI thread may run the closure at once and a later store
    // would overwrite its false. The closure shares ownership of the flag, so it may run after the
    // watchdog is gone.
    probe_pending_->store(true);
    return ui_->post([pending = probe_pending_] { pending->store(false); }).has_value();
  }
  ++missed_;
  // Equality reports a stall once: a probe posted at 5 s is missed at about 10, 15 and 20 s, and
  // only the third miss writes the report.
  if (missed_ == kLivenessReportAfter) report_stall();
  return true;
}

void RuntimeLiveness::report_stall() const {
  core::log::error(kModule)
      .kv("target", "runtime_liveness")
      .kv("action", "main_loop")
      .kv("status", "stalled")
      .kv("pid", static_cast<long>(::getpid()))
      .kv("version", core::kProductVersion)
      .kv("missed_checks", missed_);
  for (const auto& window : snapshot_) {
    const auto report = probe_ ? probe_->probe(window.handle) : platform::WindowProbeReport{};
    core::log::error(kModule)
        .kv("target", "runtime_liveness")
        .kv("action", "window")
        .kv("label", window.label)
        .kv("visible", report.visible)
        .kv("minimized", report.minimized)
        .kv("rect", edges(report.rect))
        .kv("region", static_cast<int>(report.region))
        .kv("region_rect", edges(report.region_box))
        .kv("affinity", report.affinity);
  }
}

void start_runtime_liveness(AppContext& app) {
  auto& desktop = app.platform();
  std::vector<LivenessWindow> snapshot;
  for (const auto& label : desktop.windows->labels()) {
    auto handle = desktop.windows->native_handle(label);
    // A window without a native handle stays in the list with handle 0, so its label still appears
    // in a report.
    snapshot.push_back({label, handle ? *handle : 0});
  }
  auto watchdog = std::make_shared<RuntimeLiveness>(desktop.ui, desktop.window_probe, std::move(snapshot),
                                                    app.clock_ptr());
  if (!watchdog->start()) {
    core::log::error(kModule).kv("target", "runtime_liveness").kv("action", "start").kv("status", "failed");
    return;
  }
  app.manage(std::move(watchdog));
}

}  // namespace tavolet::shell
