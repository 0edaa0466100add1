// The health subsystem on the in-memory desktop: a pet and the reminder window on one monitor, the test
// thread playing the UI thread, a fake clock, the real store in a temporary folder, recorded events and
// spawned tasks that wait until the test runs them.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "health/commands.h"
#include "health/health_store.h"
#include "health/health_timer.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/recording_event_sink.h"
#include "support/temp_dir.h"
#include "surfaces/pet_surface.h"

namespace tavolet::health::testing {

using nlohmann::json;

// `piece` written `times` times over.
inline std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Member order matters: app is declared last and so destroyed first, while the platform and the
// folder with the database still exist. The neighbour callbacks keep a pointer to this desk, so it
// must stay where it was built.
struct HealthDesk {
  platform::fake::FakePlatform desk;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<shell::RecordingEventSink> events = std::make_shared<shell::RecordingEventSink>();
  std::shared_ptr<std::mutex> tasks_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<std::function<void()>>> tasks =
      std::make_shared<std::deque<std::function<void()>>>();
  std::shared_ptr<surfaces::PetSurfaceNeighbours> neighbours =
      std::make_shared<surfaces::PetSurfaceNeighbours>();
  // The neighbour callbacks read these two flags when called, so a test can flip them at any time
  // after construction.
  bool capture = false;
  bool updating = false;
  test_support::TempDir folder;
  std::unique_ptr<shell::AppContext> app;

  // 40 pixels shorter than the monitor, so a layout that used the monitor by mistake could give
  // other numbers.
  static constexpr platform::PhysicalRect kWorkArea{0, 0, 1920, 1040};

  HealthDesk() {
    desk.ui->become_ui_thread();
    desk.windows->set_monitors({{"main", {0, 0, 1920, 1080}, kWorkArea, 1.0}});
    EXPECT_TRUE(desk.windows->create_window({.label = "pet", .logical_width = 200, .logical_height = 200}));
    EXPECT_TRUE(
        desk.windows->create_window({.label = "launcher", .logical_width = 520, .logical_height = 1080}));
    EXPECT_TRUE(desk.windows->create_window(
        {.label = "health-reminder", .logical_width = 420, .logical_height = 360}));
    // The window tests calculate from this corner: a card 420 wide with a gap of 16 stands at x =
    // 1500 - 420 - 16 = 1064.
    EXPECT_TRUE(desk.windows->set_outer_position("pet", {1500, 700}));
    EXPECT_TRUE(desk.windows->show("pet"));
    shell::AppServices services;
    services.platform = desk.platform();
    services.events = events;
    services.clock = clock;
    // Only queues the task. The callback holds its own shared pointers to the queue and mutex
    // instead of this desk.
    services.spawn = [m = tasks_mutex, q = tasks](std::function<void()> task) {
      std::lock_guard lock(*m);
      q->push_back(std::move(task));
    };
    app = std::make_unique<shell::AppContext>(std::move(services));
    neighbours->capture_active = [this] { return capture; };
    neighbours->update_in_progress = [this] { return updating; };
    app->manage(neighbours);
    EXPECT_TRUE(register_health_commands(app->commands()));
  }

  std::filesystem::path database() const { return folder.path() / "launcher.sqlite3"; }

  // Opens the store as start-up does and registers both states.
  void open() {
    // Kept out of the constructor so that a test can first put a row in place with store_row.
    auto state = open_health_state(database(), *clock);
    ASSERT_TRUE(state) << state.error().text();
    app->manage<HealthState>(*state);
    app->emplace<HealthReminderState>();
  }
  // Usable only after open() has succeeded, because open() registers the state found here.
  HealthState& state() { return *app->find<HealthState>(); }
  HealthReminderState& reminders() { return *app->find<HealthReminderState>(); }

  // A copy made under the lock, so it can serve as the "before" value while later commands change
  // the original.
  HealthRuntime runtime() { return (*state().fields.lock())->runtime; }
  // Changes memory only, without a save or a new revision. The lock is held until fn returns, so
  // fn must not ask for it again.
  void change(const std::function<void(HealthRuntime&)>& fn) { fn((*state().fields.lock())->runtime); }
  HealthReminderFields queue() { return **reminders().fields.lock(); }

  // Writes the row directly, as an earlier run or a damaged file left it.
  void store_row(const std::string& text) {
    // Uses its own connection and creates the file and table when needed, so it works before
    // open().
    SQLite::Database db(database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE IF NOT EXISTS health_state(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL)");
    SQLite::Statement upsert(db, "INSERT OR REPLACE INTO health_state(id,value) VALUES(1,?1)");
    upsert.bind(1, text);
    upsert.exec();
  }
  // Reads through a second connection and thus sees what was committed, not the runtime. The file
  // and table must exist, or SQLiteCpp throws; nullopt means the table has no row.
  std::optional<std::string> stored_row() {
    SQLite::Database db(database().string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT value FROM health_state WHERE id=1");
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
  }

  shell::Answer invoke(const std::string& command, json args = json::object(),
                       std::string label = "launcher") {
    // Goes straight to the handler, past the dispatcher's label check, and takes the answer from
    // the return value, hence the null reply callback.
    const auto* handler = app->commands().find(command);
    if (!handler) return std::unexpected("no handler for " + command);
    shell::Invocation invocation{command, std::move(label), std::move(args), {}, nullptr};
    return (*handler)(*app, invocation);
  }

  void run_tasks() {
    for (;;) {
      std::function<void()> task;
      {
        // The lock covers only taking the task out. The task runs unlocked, so it may spawn
        // another, which the loop then runs as well.
        std::lock_guard lock(*tasks_mutex);
        if (tasks->empty()) return;
        task = std::move(tasks->front());
        tasks->pop_front();
      }
      task();
    }
  }

  // The label must name an existing window; the result is a copy that later calls do not update.
  platform::fake::FakeWindow window(std::string_view label) const { return *desk.windows->window(label); }
};

}  // namespace tavolet::health::testing
