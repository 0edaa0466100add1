#include "core/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/eventually.h"
#include "core/fifo_mutex.h"
#include "core/log.h"
#include "core/thread_name.h"

namespace tavolet::core {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A bound for waits that only a fault would reach.
constexpr auto kGenerous = 30s;

// Records what ran, in order, with the fake time it ran at.
class Journal {
 public:
  void add(std::string what) {
    std::lock_guard guard(mutex_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> entries() const {
    std::lock_guard guard(mutex_);
    return entries_;
  }
  std::size_t size() const { return entries().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

std::string seconds_since(const MonoTime start, const Clock& clock) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
}

TEST(TaskRuntimeTest, TasksAnswerTheirResultsOnNamedThreads) {
  TaskRuntime runtime;
  auto value = runtime.spawn([] { return 42; });
  auto done = runtime.spawn([] {});
  auto worker = runtime.spawn([] { return current_thread_name(); });
  auto blocking = runtime.spawn_blocking([] { return current_thread_name(); });
  EXPECT_EQ(value.wait_for(kGenerous), 42);
  EXPECT_TRUE(done.wait_for(kGenerous));
  EXPECT_EQ(worker.wait_for(kGenerous), "runtime-worker");
  EXPECT_EQ(blocking.wait_for(kGenerous), "runtime-blocking");

  log::LogCapture logs;
  auto failing = runtime.spawn([]() -> int { throw std::runtime_error("secret-bearing text"); });
  const auto failure = failing.wait_for(kGenerous);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code(), kReplyAbandoned);
  EXPECT_TRUE(logs.contains(log::Level::error, "tavolet_lib::task_runtime",
                            "target:task_runtime;action:run_task;status:failed;code:task_exception;"
                            "thread:runtime-worker"));
  EXPECT_EQ(runtime.spawn([] { return 7; }).wait_for(kGenerous), 7)
      << "a failing task leaves the pool working";
}

TEST(TaskRuntimeTest, BlockingPoolGrowsWhileEveryThreadIsBusy) {
  TaskRuntime runtime(system_clock_ptr(), {.worker_threads = 1});
  constexpr int kTasks = 12;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::vector<OneShot<bool>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(runtime.spawn_blocking([&] {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      // Only true when all of them run at the same time.
      return all_started.wait_for(lock, kGenerous, [&] { return started == kTasks; });
    }));
  }
  for (auto& task : tasks) EXPECT_EQ(task.wait_for(kGenerous), true);
}

TEST(TaskRuntimeTest, WaitsInsideTasksCannotStarveTheFixedPool) {
  const struct {
    const char* name;
    // Spawns a task that waits for something only another task of the pool can provide, and answers
    // whether that other task ran.
    bool (*run)(TaskRuntime&);
  } cases[] = {
      {"lock held until another task ran",
       [](TaskRuntime& runtime) {
         FifoMutex lock;
         auto held = lock.try_lock();
         auto waiter = runtime.spawn([&] { return lock.lock().owns_lock(); });
         if (!eventually([&] { return lock.waiting() == 1; })) return false;
         auto other = runtime.spawn([] { return true; });
         const bool other_ran = other.wait_for(kGenerous).value_or(false);
         held->unlock();
         return other_ran && waiter.wait_for(kGenerous).value_or(false);
       }},
      {"reply of a nested task",
       [](TaskRuntime& runtime) {
         auto outer = runtime.spawn([&] { return runtime.spawn([] { return true; }).wait_for(kGenerous); });
         const auto inner = outer.wait_for(kGenerous);
         return inner && inner->value_or(false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRuntime runtime(system_clock_ptr(), {.worker_threads = 1});
    EXPECT_TRUE(c.run(runtime));
  }
}

TEST(TaskRuntimeTest, DelayedTasksRunOnceWhenDueUnlessCancelled) {
  auto clock = std::make_shared<FakeClock>();
  TaskRuntime runtime(clock, {.worker_threads = 1});  // one worker: tasks run in the order they came due
  Journal journal;
  runtime.after(100ms, [&] { journal.add("first"); });
  auto cancelled = runtime.after(50ms, [&] { journal.add("cancelled"); });
  runtime.after(200ms, [&] { journal.add("second"); });
  cancelled.cancel();

  clock->advance(99ms);
  runtime.after(0ms, [&] { journal.add("marker"); });
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"marker"}) << "nothing runs before it is due";

  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
  runtime.after(0ms, [&] { journal.add("end"); });
  ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"marker", "first", "second", "end"}));
}

// Both places a periodic tick can run: a worker of the pool, or the timer thread itself.
using Every = CancellationToken (TaskRuntime::*)(MonoClock::duration, std::function<void()>,
                                                 CancellationToken);
struct TickPlace {
  const char* name;
  Every every;
  const char* thread;
};
const TickPlace kTickPlaces[] = {{"pool", &TaskRuntime::every, "runtime-worker"},
                                 {"timer thread", &TaskRuntime::every_on_timer_thread, "runtime-timer"}};

TEST(TaskRuntimeTest, PeriodicTicksNeverOverlapDropMissedTicksAndKeepTheirGrid) {
  for (const auto& place : kTickPlaces) {
    SCOPED_TRACE(place.name);
    auto clock = std::make_shared<FakeClock>();
    TaskRuntime runtime(clock, {.worker_threads = 4});
    const MonoTime start = clock->now();
    Journal journal;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> release_first{false};
    std::string thread;
    (runtime.*place.every)(30s,
                           [&] {
                             if (++running > 1) overlapped = true;
                             if (journal.size() == 0) thread = current_thread_name();
                             journal.add(seconds_since(start, *clock));
                             // The first tick outlasts two periods, as a slow beat would.
                             if (journal.size() == 1) {
                               while (!release_first) std::this_thread::yield();
                             }
                             --running;
                           },
                           {});
    ASSERT_TRUE(eventually([&] { return journal.size() == 1; })) << "the first tick is due at once";
    clock->advance(70s);
    release_first = true;
    // The tick due at 30 s runs late, once; 60 s is dropped; the next lies on the grid at 90 s.
    ASSERT_TRUE(eventually([&] { return journal.size() >= 2; }));
    clock->advance(20s);
    ASSERT_TRUE(eventually([&] { return journal.size() >= 3; }));
    clock->advance(30s);
    ASSERT_TRUE(eventually([&] { return journal.size() >= 4; }));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"0", "70", "90", "120"}));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(thread, place.thread);
  }
}

TEST(TaskRuntimeTest, ATickOnTheTimerThreadRunsWhileEveryWorkerIsBusyAndOtherTimersStillFire) {
  auto clock = std::make_shared<FakeClock>();
  TaskRuntime runtime(clock, {.worker_threads = 1});
  std::atomic<bool> release{false};
  auto busy = runtime.spawn([&] {
    while (!release) std::this_thread::yield();
  });
  std::atomic<int> ticks{0};
  runtime.every_on_timer_thread(1s, [&] { ++ticks; });
  ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 2; })) << "the only worker is busy";
  // A one-off timer due between two ticks, scheduled while the timer thread sleeps towards the next tick.
  std::atomic<bool> once{false};
  runtime.after(500ms, [&] { once = true; });
  release = true;
  EXPECT_TRUE(busy.wait_for(kGenerous));
  clock->advance(500ms);
  ASSERT_TRUE(eventually([&] { return once.load(); }));
  EXPECT_EQ(ticks.load(), 2);
  clock->advance(500ms);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 3; }));
}

TEST(TaskRuntimeTest, CancellingAPeriodicTimerFromItsTickEndsIt) {
  auto clock = std::make_shared<FakeClock>();
  TaskRuntime runtime(clock, {.worker_threads = 1});
  Journal journal;
  CancellationToken token;
  runtime.every(
      1s,
      [&] {
        journal.add("tick");
        if (journal.size() == 2) token.cancel();
      },
      token);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  clock->advance(5s);
  // Anything still scheduled for now or earlier runs before this marker on the single worker.
  runtime.after(0ms, [&] { journal.add("marker"); });
  ASSERT_TRUE(eventually([&] { return journal.size() >= 3; }));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"tick", "tick", "marker"}));
}

TEST(TaskRuntimeTest, ShutdownStopsRunningWorkDropsQueuedWorkAndJoinsEveryThread) {
  auto clock = std::make_shared<FakeClock>();
  TaskRuntime runtime(clock, {.worker_threads = 1});
  std::atomic<bool> running{false};
  auto long_task = runtime.spawn([&] {
    running = true;
    return runtime.clock().sleep_for(24h, runtime.stop_token());
  });
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  auto queued = runtime.spawn([] { return 1; });
  std::atomic<int> ticks{0};
  auto timer = runtime.every(1s, [&] { ++ticks; });
  std::atomic<bool> thread_ended{false};
  runtime.spawn_thread("meeting-audio-writer", [&](std::stop_token stop) {
    runtime.clock().sleep_for(24h, stop);
    thread_ended = true;
  });

  runtime.shutdown();
  EXPECT_TRUE(thread_ended) << "owned threads are joined";
  EXPECT_EQ(long_task.wait_for(0s), false) << "the running task saw the stop and was joined";
  EXPECT_EQ(queued.wait_for(0s).error().code(), kReplyAbandoned);
  EXPECT_EQ(ticks, 0) << "the timer's first tick was queued behind the running task and dropped";

  EXPECT_EQ(runtime.spawn([] { return 1; }).wait_for(0s).error().code(), kReplyAbandoned);
  EXPECT_EQ(runtime.spawn_blocking([] { return 1; }).wait_for(0s).error().code(), kReplyAbandoned);
}

}  // namespace
}  // namespace tavolet::core
