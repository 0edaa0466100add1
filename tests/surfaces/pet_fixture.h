// A pet window on the in-memory desktop, with a clock and a task queue that the test drives, and an event
// sink that can refuse deliveries.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/eventually.h"
#include "core/log.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/recording_event_sink.h"
#include "surfaces/pet_surface.h"

namespace tavolet::surfaces::testing {

// The test's clock: a FakeClock that knows which waits are still ahead of it, so that a test can tell when
// every task has either finished or gone to sleep until a later time.
class SteppedClock final : public core::Clock {
 public:
  std::int64_t now_unix_ms() const override { return inner_.now_unix_ms(); }
  core::MonoTime now() const override { return inner_.now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  core::MonoTime deadline, std::stop_token stop,
                  const std::function<bool()>& pred) const override {
    {
      std::lock_guard guard(mutex_);
      deadlines_.insert(deadline);
    }
    const bool answer = inner_.wait_until(lock, cv, deadline, std::move(stop), pred);
    std::lock_guard guard(mutex_);
    deadlines_.erase(deadlines_.find(deadline));
    return answer;
  }
  void advance(core::MonoClock::duration by) { inner_.advance(by); }
  // Waits whose deadline lies after now.
  std::size_t waits_ahead() const {
    const auto now = inner_.now();
    std::lock_guard guard(mutex_);
    std::size_t count = 0;
    for (auto deadline : deadlines_) count += deadline > now ? 1 : 0;
    return count;
  }

 private:
  core::FakeClock inner_;
  mutable std::mutex mutex_;
  mutable std::multiset<core::MonoTime> deadlines_;
};

inline platform::Monitor monitor(double scale, platform::PhysicalRect bounds = {0, 0, 1920, 1080},
                                 platform::PhysicalRect work = {0, 0, 1920, 1040}) {
  return platform::Monitor{"m", bounds, work, scale};
}

class PetFixture : public ::testing::Test {
 protected:
  // The pet window is created on the given monitor, at the given figure size and place, and the canvas
  // margin is installed around it as at start-up.
  void start(platform::Monitor m = monitor(1.0), PetRect figure = {800, 400, 150, 150}) {
    fake.windows->set_monitors({m});
    fake.ui->become_ui_thread();
    shell::AppServices services;
    services.platform = fake.platform();
    services.events = events;
    services.clock = clock;
    services.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mutex);
      ++started;
      threads.emplace_back([this, task = std::move(task)] {
        task();
        ++finished;
      });
    };
    app = std::make_unique<shell::AppContext>(std::move(services));
    platform::WindowSpec spec;
    spec.label = "pet";
    spec.logical_width = 150;
    spec.logical_height = 150;
    ASSERT_TRUE(fake.windows->create_window(spec));
    ASSERT_TRUE(fake.windows->show_passive("pet"));
    ASSERT_TRUE(fake.windows->set_inner_size("pet", {figure.width, figure.height}));
    ASSERT_TRUE(fake.windows->set_outer_position("pet", {figure.x, figure.y}));
    state = std::make_shared<PetSurfaceState>();
    app->manage(state);
    app->manage(neighbours);
    ASSERT_TRUE(install_pet_frame_guard(*app));
  }

  void TearDown() override {
    // Wake every sleeper so that the tasks end before the context goes.
    clock->advance(std::chrono::hours(24));
    std::vector<std::jthread> joined;
    {
      std::lock_guard lock(tasks_mutex);
      joined.swap(threads);
    }
    joined.clear();
    fake.ui->drop_pending();
  }

  // Waits until every spawned task has finished or sleeps until a later time than now, then runs what they
  // posted to the UI thread, and again for what that work spawned.
  void run_tasks() {
    while (true) {
      ASSERT_TRUE(core::testing::eventually([this] { return finished + clock->waits_ahead() == started; }));
      if (fake.ui->run_pending() == 0) return;
    }
  }

  PetSurfaceFields fields() { return **state->fields.lock(); }
  PetRect window_rect() {
    auto r = *fake.windows->outer_bounds("pet");
    return {r.x, r.y, r.width, r.height};
  }
  std::optional<std::vector<platform::PhysicalRect>> shape() { return fake.windows->window("pet")->shape; }
  nlohmann::json last_published() {
    auto sent = events->named(kPetSurfaceChanged);
    return sent.empty() ? nlohmann::json() : sent.back().payload;
  }
  void press_left(bool down) { fake.pointer->set_state(platform::PointerState{{0, 0}, down, false, false}); }
  // A move of the window by someone else than the pet surface: the user's drag.
  void drag_to(std::int32_t figure_x, std::int32_t figure_y) {
    const auto m = static_cast<std::int32_t>(fields().geometry->canvas_margin);
    ASSERT_TRUE(fake.windows->set_outer_position("pet", {figure_x - m, figure_y - m}));
    on_pet_window_moved(*app);
  }

  platform::fake::FakePlatform fake;
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::shared_ptr<PetSurfaceNeighbours> neighbours = std::make_shared<PetSurfaceNeighbours>();
  std::mutex tasks_mutex;
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> finished{0};
  std::vector<std::jthread> threads;
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<PetSurfaceState> state;
  core::log::LogCapture logs;
};

}  // namespace tavolet::surfaces::testing
