// The application handle: the managed states looked up by type, the event sink, the platform, the clock and
// the way to run work off the UI thread. One AppContext lives for the whole process.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/error.h"

namespace tavolet::platform {
struct Platform;
}
namespace tavolet::core {
class TaskRuntime;
}

namespace tavolet::shell {

class EventSink;
class CommandRegistry;

// The text every caller receives for a state that was never registered; the page treats it as transient.
std::string state_not_managed_message(std::string_view field, std::string_view command);

// Runs a closure off the calling thread. Every task goes through one of the two; start-up wires them to the
// shared task runtime, tests to an executor they drive themselves.
using TaskSpawner = std::function<void(std::function<void()>)>;

struct AppServices {
  // Complete (platform/platform.h); null: a desktop of fresh fakes, for tests that need none of their own.
  std::shared_ptr<platform::Platform> platform = nullptr;
  std::shared_ptr<EventSink> events = nullptr;   // null: events are dropped
  std::shared_ptr<core::Clock> clock = nullptr;  // null: the runtime's clock, else the system clock
  // The shared task runtime (tasks, blocking pool, timers). Its owner shuts it down before the context goes.
  std::shared_ptr<core::TaskRuntime> runtime = nullptr;
  // null: on the runtime; without one, each task on a thread the context owns and joins.
  TaskSpawner spawn = nullptr;
  TaskSpawner spawn_blocking = nullptr;  // null: on the runtime's blocking pool; without one, as spawn
};

class AppContext {
 public:
  explicit AppContext(AppServices services = {});
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Registers a managed state once; a later registration of the same type is ignored (answers false).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(states_mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The registered state, or null.
  template <class T>
  std::shared_ptr<T> find() const {
    std::shared_lock lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  bool has() const {
    return find<T>() != nullptr;
  }

  // The registered state, or the shell's "state not managed for field" answer naming the field and command.
  template <class T>
  core::Result<std::shared_ptr<T>> state(std::string_view field = "state",
                                         std::string_view command = {}) const {
    auto found = find<T>();
    if (!found) return core::fail(state_not_managed_message(field, command));
    return found;
  }

  // Every facility of it is present.
  platform::Platform& platform() const { return *services_.platform; }
  EventSink& events() const;
  core::Clock& clock() const;
  std::shared_ptr<core::Clock> clock_ptr() const;
  // The program's own version ("0.2.18").
  std::string_view version() const;

  // The table of command bodies; subsystems add theirs at start-up (register_<area>_commands).
  CommandRegistry& commands() const { return *commands_; }

  // The shared runtime, or null in tests that run without one.
  core::TaskRuntime* runtime() const { return services_.runtime.get(); }

  // Short work that never waits long: it shares the fixed pool with the timers.
  void spawn(std::function<void()> task) const;
  // Work that may block (the spawned commands' bodies, service calls, files, databases, images, models).
  void spawn_blocking(std::function<void()> task) const;

 private:
  AppServices services_;
  std::unique_ptr<CommandRegistry> commands_;
  mutable std::shared_mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tavolet::shell
