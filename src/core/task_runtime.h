// TaskRuntime: the shared place where tasks run. Tasks are plain callables.
//
// - spawn(fn) runs fn on the fixed pool (worker_threads threads, by default the hardware's concurrency and
//   at least 2) and answers a OneShot of its result.
// - spawn_blocking(fn) runs fn on the elastic pool: a thread is added whenever every blocking thread is busy
//   (up to max_blocking_threads), and threads idle for blocking_keep_alive retire. Database, file, image and
//   model work goes here.
// - after(delay, fn, token) and every(period, fn, token) are timers on the runtime's Clock; their callables
//   run on the fixed pool (every_on_timer_thread's on the timer thread). A periodic timer's first tick is due
//   at once and its ticks lie on a grid from its start; a tick's work ends before the next tick is
//   considered, so ticks never overlap; a tick that starts more than 5 ms late runs once and the next one
//   waits for the first grid point after now: missed ticks are dropped, never bunched, and the grid never
//   moves.
// - spawn_thread(name, fn) starts a dedicated named thread owned by the runtime (instead of a detached one).
//
// Pool sizing and blocking waits: a task may wait on a FifoMutex or a OneShot even on the fixed pool. Such
// waits run in a BlockingScope, and while a fixed-pool worker is inside one the pool starts a stand-in, so
// worker_threads threads stay available to run the tasks being waited for, and tasks waiting on each other
// cannot starve the pool. Long waits of other kinds (network, disk) belong on the blocking pool.
//
// shutdown() (also run by the destructor) cancels every timer, requests stop on stop_token(), drops the
// tasks that have not started (their OneShots answer "reply_abandoned"), and joins every thread after the
// running tasks return. It must not be called from a thread of the runtime. Tasks should watch
// stop_token() in long waits so that shutdown does not wait for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/one_shot.h"

namespace tavolet::core {

struct TaskRuntimeOptions {
  std::size_t worker_threads = 0;  // 0: hardware concurrency, at least 2
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class TaskRuntime {
 public:
  using Job = std::move_only_function<void()>;

  explicit TaskRuntime(std::shared_ptr<Clock> clock = system_clock_ptr(), TaskRuntimeOptions options = {});
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  template <class F>
  auto spawn(F&& fn) -> OneShot<std::invoke_result_t<std::decay_t<F>&>> {
    return launch(false, std::forward<F>(fn));
  }
  template <class F>
  auto spawn_blocking(F&& fn) -> OneShot<std::invoke_result_t<std::decay_t<F>&>> {
    return launch(true, std::forward<F>(fn));
  }

  // Runs fn once after the delay unless the token is cancelled first; answers the token.
  CancellationToken after(MonoClock::duration delay, Job fn, CancellationToken token = {});
  // Runs fn on every tick until the token is cancelled; answers the token.
  CancellationToken every(MonoClock::duration period, std::function<void()> fn, CancellationToken token = {});
  // The same for a short tick that never waits long: it runs on the timer thread itself. A tick handed to
  // the pool wakes two threads, which for a tick every second is most of what an idle program costs; a
  // tick run here delays the other timers by its own length.
  CancellationToken every_on_timer_thread(MonoClock::duration period, std::function<void()> fn,
                                          CancellationToken token = {});

  // A dedicated thread named `name` (see name_current_thread); its stop is requested at shutdown and it is
  // joined then. Ignored after shutdown.
  void spawn_thread(std::string name, std::move_only_function<void(std::stop_token)> fn);

  void shutdown();

  const Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& clock_ptr() const { return clock_; }
  // Stop is requested when the runtime shuts down.
  std::stop_token stop_token() const;

 private:
  struct Impl;

  template <class F>
  auto launch(bool blocking, F&& fn) -> OneShot<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto [reply, answer] = make_one_shot<R>(clock_);
    // A task that throws drops its reply unsent, which its waiter sees as abandoned.
    submit(blocking, [fn = std::forward<F>(fn), reply = std::move(reply)]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        reply.send();
      } else {
        reply.send(fn());
      }
    });
    return std::move(answer);
  }
  void submit(bool blocking, Job job);

  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolet::core
