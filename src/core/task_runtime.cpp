#include "core/task_runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/blocking_scope.h"
#include "core/log.h"
#include "core/thread_name.h"

namespace tavolet::core {
namespace {

using Job = TaskRuntime::Job;

// An exception escaping a task is a fault of that task; it is recorded without its text, which may carry
// data of the request.
void log_escaped_exception(std::string_view action) {
  log::error("task_runtime")
      .kv("target", "task_runtime")
      .kv("action", action)
      .kv("status", "failed")
      .kv("code", "task_exception")
      .kv("thread", current_thread_name());
}

// How late a periodic tick may start and still count as on time.
constexpr auto kTickTolerance = std::chrono::milliseconds(5);

// Threads of one pool. Fixed: keeps `core` threads free of blocking waits, adding stand-ins for workers
// inside a BlockingScope. Elastic: adds a thread whenever all are busy and retires idle ones.
class WorkerPool final : public detail::BlockingObserver {
 public:
  struct Options {
    std::string thread_name;
    bool elastic;
    std::size_t core;
    std::size_t max;
    std::chrono::milliseconds keep_alive;
  };

  explicit WorkerPool(Options options) : options_(std::move(options)) {}

  // False (and the job is dropped by the caller's scope) once the pool is stopping.
  bool submit(Job& job) {
    std::vector<std::jthread> finished;
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return false;
      queue_.push_back(std::move(job));
      grow_locked();
      finished.swap(finished_);
      work_.notify_one();
    }
    return true;  // finished threads are joined here, outside the lock
  }

  void blocking_started() override {
    std::lock_guard guard(mutex_);
    ++blocked_;
    grow_locked();
  }

  void blocking_ended() override {
    std::lock_guard guard(mutex_);
    --blocked_;
    // An idle thread may now be one too many: it waits out its keep-alive and retires.
    if (surplus_locked()) work_.notify_all();
  }

  // Refuses new work and drops the work that has not started, abandoning its replies.
  void stop_accepting() {
    std::deque<Job> dropped;
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      work_.notify_all();
    }
  }

  // Waits for the running tasks and joins every thread.
  void join() {
    std::list<std::jthread> threads;
    std::vector<std::jthread> finished;
    {
      std::lock_guard guard(mutex_);
      threads.swap(threads_);
      finished.swap(finished_);
    }
  }  // both lists join their threads here

 private:
  // Starts a thread when queued work outnumbers the idle threads and the pool may grow.
  void grow_locked() {
    if (stopping_ || queue_.size() <= idle_) return;
    if (total_ >= options_.max) return;
    if (!options_.elastic && total_ - blocked_ >= options_.core) return;
    ++total_;
    const auto self = threads_.emplace(threads_.end());
    *self = std::jthread([this, self] { run(self); });
  }

  bool surplus_locked() const {
    return options_.elastic ? total_ > options_.core : total_ - blocked_ > options_.core;
  }

  void run(std::list<std::jthread>::iterator self) {
    name_current_thread(options_.thread_name);
    detail::set_thread_blocking_observer(this);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        const auto ready = [this] { return stopping_ || !queue_.empty(); };
        // Only a thread beyond the pool's size waits with a keep-alive; one the pool keeps waits for work
        // alone (each woke once a second while the program was idle), or until it is one too many.
        const bool timed = surplus_locked();
        bool woke;
        if (timed) {
          woke = work_.wait_for(lock, options_.keep_alive, ready);
        } else {
          work_.wait(lock, [&] { return ready() || surplus_locked(); });
          woke = ready();
        }
        --idle_;
        if (stopping_) {
          --total_;
          return;  // joined by shutdown
        }
        if (!woke) {
          if (!timed || !surplus_locked()) continue;
          --total_;
          // A thread cannot join itself: the next submit or the shutdown joins it.
          finished_.push_back(std::move(*self));
          threads_.erase(self);
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // The task's reply is dropped with the job and its waiter learns it was abandoned.
        log_escaped_exception("run_task");
      }
    }
  }

  const Options options_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> queue_;
  std::list<std::jthread> threads_;
  std::vector<std::jthread> finished_;
  std::size_t total_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocked_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct TaskRuntime::Impl {
  struct Periodic {
    MonoClock::duration period;
    std::function<void()> fn;
    CancellationToken token;
    bool on_timer_thread = false;
  };
  // One due entry: either a one-off job or the next tick of a periodic timer.
  struct Entry {
    Job once;
    std::shared_ptr<Periodic> periodic;
    CancellationToken token;
  };

  Impl(std::shared_ptr<Clock> c, const TaskRuntimeOptions& options)
      : clock(std::move(c)),
        workers({"runtime-worker", false,
                 options.worker_threads ? options.worker_threads
                                        : std::max<std::size_t>(2, std::thread::hardware_concurrency()),
                 std::size_t{4096}, std::chrono::milliseconds(1000)}),
        blocking({"runtime-blocking", true, 0, std::max<std::size_t>(1, options.max_blocking_threads),
                  options.blocking_keep_alive}) {}

  void schedule(MonoTime due, Entry entry) {
    std::lock_guard guard(mutex);
    if (stopped) return;
    // The timer thread sleeps until the earliest entry and needs waking only for a new earliest one: a
    // periodic tick that schedules its next wakes nothing.
    const bool earliest = timers.empty() || due < timers.begin()->first.first;
    timers.emplace(std::make_pair(due, next_sequence++), std::move(entry));
    if (!timer_thread.joinable()) {
      timer_thread = std::jthread([this](std::stop_token stop) { run_timers(stop); });
    }
    // The timer thread itself, scheduling the next of its own ticks, looks at the earliest entry again
    // before it sleeps.
    if (!earliest || std::this_thread::get_id() == timer_thread.get_id()) return;
    timers_changed = true;
    timer_wake.notify_all();
  }

  void run_timers(std::stop_token stop) {
    name_current_thread("runtime-timer");
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      std::vector<std::pair<MonoTime, Entry>> due;
      const MonoTime now = clock->now();
      while (!timers.empty() && timers.begin()->first.first <= now) {
        auto node = timers.extract(timers.begin());
        due.emplace_back(node.key().first, std::move(node.mapped()));
      }
      if (due.empty()) {
        timers_changed = false;
        const MonoTime deadline = timers.empty() ? now + std::chrono::hours(24) : timers.begin()->first.first;
        clock->wait_until(lock, timer_wake, deadline, stop, [this] { return timers_changed; });
        continue;
      }
      lock.unlock();
      for (auto& [when, entry] : due) fire(when, std::move(entry));
      due.clear();  // callables released outside the lock
      lock.lock();
    }
  }

  void fire(MonoTime due, Entry entry) {
    if (entry.token.is_cancelled()) return;
    Job job;
    if (entry.periodic && entry.periodic->on_timer_thread) {
      tick(due, std::move(entry.periodic));
      return;
    }
    if (entry.periodic) {
      job = [this, due, periodic = std::move(entry.periodic)]() mutable { tick(due, std::move(periodic)); };
    } else {
      job = [once = std::move(entry.once), token = entry.token]() mutable {
        if (!token.is_cancelled()) once();
      };
    }
    workers.submit(job);
  }

  void tick(MonoTime due, std::shared_ptr<Periodic> periodic) {
    if (periodic->token.is_cancelled()) return;
    const MonoTime started = clock->now();
    MonoTime next = due + periodic->period;
    if (started - due > kTickTolerance) {
      // Late: this one tick runs now, and the next waits for the first grid point after now.
      const auto missed = (started - due) / periodic->period;
      next = due + periodic->period * (missed + 1);
    }
    try {
      periodic->fn();
    } catch (...) {
      // A failing tick does not end the timer.
      log_escaped_exception("run_tick");
    }
    if (periodic->token.is_cancelled()) return;
    CancellationToken token = periodic->token;
    schedule(next, Entry{{}, std::move(periodic), std::move(token)});
  }

  std::shared_ptr<Clock> clock;
  WorkerPool workers;
  WorkerPool blocking;
  std::stop_source stop;

  std::mutex mutex;  // timers and dedicated threads
  std::condition_variable_any timer_wake;
  std::map<std::pair<MonoTime, std::uint64_t>, Entry> timers;
  std::uint64_t next_sequence = 0;
  bool timers_changed = false;
  bool stopped = false;
  std::jthread timer_thread;
  std::list<std::jthread> threads;
};

TaskRuntime::TaskRuntime(std::shared_ptr<Clock> clock, TaskRuntimeOptions options)
    : clock_(std::move(clock)), impl_(std::make_unique<Impl>(clock_, options)) {}

TaskRuntime::~TaskRuntime() {
  shutdown();
}

void TaskRuntime::submit(bool blocking, Job job) {
  (blocking ? impl_->blocking : impl_->workers).submit(job);
}

CancellationToken TaskRuntime::after(MonoClock::duration delay, Job fn, CancellationToken token) {
  impl_->schedule(clock_->now() + delay, Impl::Entry{std::move(fn), nullptr, token});
  return token;
}

CancellationToken TaskRuntime::every(MonoClock::duration period, std::function<void()> fn,
                                     CancellationToken token) {
  if (period <= MonoClock::duration::zero()) period = std::chrono::milliseconds(1);
  auto periodic = std::make_shared<Impl::Periodic>(Impl::Periodic{period, std::move(fn), token});
  impl_->schedule(clock_->now(), Impl::Entry{{}, std::move(periodic), token});
  return token;
}

CancellationToken TaskRuntime::every_on_timer_thread(MonoClock::duration period, std::function<void()> fn,
                                                     CancellationToken token) {
  if (period <= MonoClock::duration::zero()) period = std::chrono::milliseconds(1);
  auto periodic = std::make_shared<Impl::Periodic>(Impl::Periodic{period, std::move(fn), token, true});
  impl_->schedule(clock_->now(), Impl::Entry{{}, std::move(periodic), token});
  return token;
}

void TaskRuntime::spawn_thread(std::string name, std::move_only_function<void(std::stop_token)> fn) {
  std::lock_guard guard(impl_->mutex);
  if (impl_->stopped) return;
  impl_->threads.emplace_back([name = std::move(name), fn = std::move(fn)](std::stop_token stop) mutable {
    name_current_thread(name);
    try {
      fn(std::move(stop));
    } catch (...) {
      // Ends the thread only.
      log_escaped_exception("run_thread");
    }
  });
}

std::stop_token TaskRuntime::stop_token() const {
  return impl_->stop.get_token();
}

void TaskRuntime::shutdown() {
  std::jthread timer_thread;
  std::map<std::pair<MonoTime, std::uint64_t>, Impl::Entry> timers;
  std::list<std::jthread> threads;
  {
    std::lock_guard guard(impl_->mutex);
    impl_->stopped = true;
    timer_thread = std::move(impl_->timer_thread);
    timers.swap(impl_->timers);
    threads.swap(impl_->threads);
  }
  // Queued work is dropped before stop is requested, so that no queued task starts during shutdown.
  impl_->workers.stop_accepting();
  impl_->blocking.stop_accepting();
  impl_->stop.request_stop();
  timer_thread = {};  // stops and joins the timer thread
  timers.clear();
  impl_->workers.join();
  impl_->blocking.join();
  threads.clear();  // requests stop on each and joins
}

}  // namespace tavolet::core
