// A pet and a workbench on the in-memory desktop, the test thread playing the UI thread, a fake clock, tasks
// that wait in a queue until the test runs them, and neighbours whose answers the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/recording_event_sink.h"
#include "surfaces/primary_surface/popup.h"
#include "surfaces/primary_surface/workbench.h"
#include "surfaces/shell_routing/routing.h"

namespace tavolet::surfaces::testing {

// The shared pieces are held by pointer, so the callbacks given to app keep using the same objects
// the test changes. app is declared last and therefore destroyed first, while the fake desktop it
// works on still exists.
struct WorkbenchDesk {
  platform::fake::FakePlatform desk;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::shared_ptr<std::mutex> tasks_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<std::function<void()>>> tasks =
      std::make_shared<std::deque<std::function<void()>>>();
  // The enforced-update flag. update_in_progress loads it on each call, so a test may flip it
  // between two actions.
  std::shared_ptr<std::atomic<bool>> update = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WorkbenchNeighbours> neighbours = std::make_shared<WorkbenchNeighbours>();
  std::unique_ptr<shell::AppContext> app;

  // The right edge is 1700 and the bottom edge 900. With the 800 by 600 launcher and a gap of 12,
  // a hidden workbench opens at 688, 300.
  static constexpr platform::PhysicalRect kPet{1500, 700, 200, 200};

  WorkbenchDesk() {
    desk.ui->become_ui_thread();
    EXPECT_TRUE(desk.windows->create_window({.label = "pet", .logical_width = 200, .logical_height = 200}));
    EXPECT_TRUE(
        desk.windows->create_window({.label = "launcher", .logical_width = 800, .logical_height = 600}));
    EXPECT_TRUE(desk.windows->set_outer_position("pet", {kPet.x, kPet.y}));
    shell::AppServices services;
    services.platform = desk.platform();
    services.events = events;
    services.clock = clock;
    // Stores the task without running it. The lambda owns its own pointers to the queue and the
    // mutex, so it does not depend on this object.
    services.spawn = [m = tasks_mutex, q = tasks](std::function<void()> task) {
      std::lock_guard lock(*m);
      q->push_back(std::move(task));
    };
    app = std::make_unique<shell::AppContext>(std::move(services));
    app->emplace<WorkbenchState>();
    app->emplace<WorkbenchForegroundState>();
    app->emplace<WorkbenchForegroundHook>();
    neighbours->update_in_progress = [u = update] { return u->load(); };
    app->manage(neighbours);
  }

  // The lock is released on return, before the caller runs the task, so a task may itself spawn
  // another without locking the same mutex twice. An empty queue gives nullopt.
  std::optional<std::function<void()>> take_task() {
    std::lock_guard lock(*tasks_mutex);
    if (tasks->empty()) return std::nullopt;
    auto task = std::move(tasks->front());
    tasks->pop_front();
    return task;
  }
  std::size_t task_count() const {
    std::lock_guard lock(*tasks_mutex);
    return tasks->size();
  }
  // Returns a copy, so read it again after an action to see the change. The window must exist.
  platform::fake::FakeWindow window(std::string_view label) const { return *desk.windows->window(label); }
  platform::NativeWindow handle(std::string_view label) const { return window(label).handle; }
  // Copies the fields while the lock is held. The state must not be poisoned, since the lock
  // result is dereferenced directly.
  WorkbenchPageFields page() {
    auto fields = app->find<WorkbenchState>()->fields.lock();
    return **fields;
  }
  WorkbenchForegroundFields tracker() {
    auto fields = app->find<WorkbenchForegroundState>()->fields.lock();
    return **fields;
  }
};

}  // namespace tavolet::surfaces::testing
