// The capture subsystem on the in-memory desktop: a pet, the workbench and the overlay windows on fake
// monitors, a fake screen, a fake clock driving a real task runtime (so that watchdogs sleep until the test
// moves the clock, and stop at the end), and recorded events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "capture/capture_pool.h"
#include "capture/capture_state.h"
#include "capture/commands.h"
#include "capture/windowing.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/recording_event_sink.h"
#include "surfaces/pet_surface.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::capture::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline CaptureMonitor monitor(std::string id, std::string label, std::int32_t x = 0,
                              std::uint32_t width = 1920, std::uint32_t height = 1080, double scale = 1.0) {
  return CaptureMonitor{std::move(id), std::move(label), scale, x, 0, width, height};
}

// Waits (really) until `done` holds; the tasks of the runtime run on threads of their own.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// Whether a record of this level and module begins with the text (elapsed times vary).
inline bool logged(const core::log::LogCapture& logs, core::log::Level level, std::string_view target,
                   std::string_view prefix) {
  for (const auto& record : logs.records())
    if (record.level == level && record.target == target && record.message.starts_with(prefix)) return true;
  return false;
}

// What an overlay page takes before it reports ready: its context, then its frame's PNG file; nothing when
// either call fails.
struct OverlayFrameParts {
  json context;
  std::vector<std::uint8_t> png;
};
template <class Desk>
std::optional<OverlayFrameParts> overlay_frame(Desk& desk, const std::string& label, const json& args) {
  auto context = desk.invoke("get_capture_overlay_context", label, args);
  if (!context.is_object() || context.contains("error")) return std::nullopt;
  auto png = desk.invoke("get_capture_snapshot", label, json{{"sessionId", context["sessionId"]}});
  if (!png.is_binary()) return std::nullopt;
  return OverlayFrameParts{std::move(context), {png.get_binary().begin(), png.get_binary().end()}};
}

struct CaptureDesk {
  platform::fake::FakePlatform desk;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<core::TaskRuntime> runtime = std::make_shared<core::TaskRuntime>(clock);
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
  std::shared_ptr<CapturePoolState> pool = std::make_shared<CapturePoolState>();

  explicit CaptureDesk(std::vector<platform::ScreenMonitor> screens = {{11, 0, 0, 1920, 1080, 1.0},
                                                                       {12, 1920, 0, 1920, 1080, 1.0}}) {
    desk.ui->become_ui_thread();
    desk.ui->run_posts_at_once = true;
    desk.screen->set_monitors(screens);
    std::vector<platform::Monitor> monitors;
    for (const auto& s : screens)
      monitors.push_back({"m" + std::to_string(s.handle),
                          {s.x, s.y, s.width, s.height},
                          {s.x, s.y, s.width, s.height},
                          s.scale_factor});
    desk.windows->set_monitors(monitors);
    EXPECT_TRUE(desk.windows->create_window({.label = "pet", .logical_width = 150, .logical_height = 150}));
    EXPECT_TRUE(
        desk.windows->create_window({.label = "launcher", .logical_width = 520, .logical_height = 1080}));
    EXPECT_TRUE(desk.windows->show("pet"));
    shell::AppServices services;
    services.platform = desk.platform();
    services.events = events;
    services.clock = clock;
    services.runtime = runtime;
    app = std::make_unique<shell::AppContext>(std::move(services));
    app->manage(state);
    app->manage(pool);
    app->emplace<CaptureResultState>();
    EXPECT_TRUE(register_capture_commands(app->commands()));
  }
  ~CaptureDesk() {
    runtime->shutdown();
    app.reset();
  }

  // Moves the fake clock in small steps, so that every sleeper due on the way wakes in its turn.
  void advance(core::MonoClock::duration by) {
    const auto step = std::chrono::milliseconds(50);
    for (auto left = by; left > core::MonoClock::duration::zero(); left -= step) {
      clock->advance(std::min<core::MonoClock::duration>(step, left));
      std::this_thread::sleep_for(1ms);
    }
  }

  bool visible(std::string_view label) const {
    auto w = desk.windows->window(label);
    return w && w->visible;
  }

  // Builds pooled windows 0..n-1 as a finished pre-warm leaves them: created, their pages ready.
  void warm_pool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto label = pooled_label(i);
      const auto generation = pool->generation.fetch_add(1) + 1;
      ASSERT_TRUE(create_capture_overlay_window(*app, label, generation));
      auto guard = pool->entries.lock();
      ASSERT_TRUE(guard);
      (**guard)[label] = CapturePoolEntry{PoolBinding::idle, {}, generation, true, true};
    }
  }

  std::optional<CapturePoolEntry> entry(std::string_view label) {
    auto guard = pool->entries.lock();
    if (!guard) return std::nullopt;
    auto it = (*guard)->find(label);
    if (it == (*guard)->end()) return std::nullopt;
    return it->second;
  }

  std::optional<CaptureSession> session() {
    auto guard = state->session.lock();
    if (!guard) return std::nullopt;
    return **guard;
  }
  std::string session_id() {
    auto s = session();
    return s ? s->id : std::string();
  }
};

}  // namespace tavolet::capture::testing
