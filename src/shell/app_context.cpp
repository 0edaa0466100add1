/*
 * Completes the set of services the application runs on and forwards calls to them. The
 * constructor fills each gap in turn, so the accessors can dereference without checks. Background
 * work goes to the caller's own functions first, then to the task runtime, and failing both to
 * threads owned here.
 */
#include "shell/app_context.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task_runtime.h"
#include "core/version.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "shell/command_registry.h"
#include "shell/event_sink.h"

namespace tavolet::shell {

std::string state_not_managed_message(std::string_view field, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`", field, command);
}

namespace {

// Until a task runtime is wired in, spawned work runs on threads that the context owns and joins.
class OwnedThreads {
 public:
  void run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    // A finished thread stays in the list until destruction, so the list grows with each task.
    threads_.emplace_back([task = std::move(task)] { task(); });
  }
  ~OwnedThreads() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      // Moved out under the lock but joined after it is released, when the local vector goes away,
      // so a task that calls run() meanwhile does not deadlock.
      threads.swap(threads_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace

AppContext::AppContext(AppServices services)
    : services_(std::move(services)), commands_(std::make_unique<CommandRegistry>()) {
  if (!services_.platform) services_.platform = platform::fake::make_fake_platform();
  if (!platform::is_complete(*services_.platform)) {
    // A fault of the program's assembly: every caller relies on each facility being there.
    std::fputs("tavolet: the application context was given an incomplete platform\n", stderr);
    std::abort();
  }
  if (!services_.events) services_.events = std::make_shared<NullEventSink>();
  // With a runtime present its clock is used, so both read the same time.
  if (!services_.clock)
    services_.clock = services_.runtime ? services_.runtime->clock_ptr() : core::system_clock_ptr();
  if (auto runtime = services_.runtime) {
    if (!services_.spawn)
      services_.spawn = [runtime](std::function<void()> task) { (void)runtime->spawn(std::move(task)); };
    if (!services_.spawn_blocking)
      services_.spawn_blocking = [runtime](std::function<void()> task) {
        (void)runtime->spawn_blocking(std::move(task));
      };
  }
  if (!services_.spawn) {
    // Shared by the copies of the spawn function; the threads are joined when the last copy goes.
    auto threads = std::make_shared<OwnedThreads>();
    services_.spawn = [threads](std::function<void()> task) { threads->run(std::move(task)); };
  }
  // Must follow the spawn set-up, since it copies whatever was chosen there.
  if (!services_.spawn_blocking) services_.spawn_blocking = services_.spawn;
}

AppContext::~AppContext() {
  // Join owned workers before the states they may use go away.
  services_.spawn = nullptr;
  // In the fallback case this copy holds the threads too, so they are joined only once both
  // functions are cleared.
  services_.spawn_blocking = nullptr;
}

EventSink& AppContext::events() const {
  return *services_.events;
}
core::Clock& AppContext::clock() const {
  return *services_.clock;
}
std::shared_ptr<core::Clock> AppContext::clock_ptr() const {
  return services_.clock;
}
std::string_view AppContext::version() const {
  return core::kProductVersion;
}

void AppContext::spawn(std::function<void()> task) const {
  services_.spawn(std::move(task));
}
void AppContext::spawn_blocking(std::function<void()> task) const {
  services_.spawn_blocking(std::move(task));
}

}  // namespace tavolet::shell
