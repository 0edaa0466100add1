// The health timer: once a second it counts the focus timer down, advances the three reminder intervals,
// keeps today's statistics, saves the record, queues the reminder messages and keeps the reminder window
// shown beside the pet or hidden. Reminders wait while the pet is hidden, a capture runs, a mandatory update
// is enforced or the user muted them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/guarded.h"
#include "health/health_store.h"
#include "platform/window_labels.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::health {

using platform::kHealthReminderLabel;
using platform::kPetLabel;
inline constexpr std::string_view kHealthReminderEvent = "health://reminder";

inline constexpr std::chrono::seconds kTickPeriod{1};
inline constexpr std::uint64_t kLargestCountedGapMs = 5000;
inline constexpr std::chrono::seconds kSaveInterval{60};
inline constexpr std::chrono::seconds kErrorPause{30};
inline constexpr std::size_t kMessagesKept = 4;

// The texts of the reminders (in reminder order) and of the countdown's end.
inline constexpr std::string_view kReminderTexts[kReminderCount] = {
    "喝几口水，稍微歇一歇，照顾好自己。",
    "起身走两步，伸伸懒腰，放松一下。",
    "暂时放下屏幕，看看远处，让眼睛歇歇。",
};
inline constexpr std::string_view kWorkEndText = "这段专注辛苦了，休息一会儿再继续吧。";
inline constexpr std::string_view kBreakEndText = "休息时间到了，准备好了再继续吧。";

struct HealthReminderFields {
  std::vector<std::string> messages;  // oldest first, at most 4
  std::uint64_t revision = 0;
  bool operator==(const HealthReminderFields&) const = default;
};

struct HealthReminderState {
  core::Guarded<HealthReminderFields> fields{"health_reminder_state_failed"};
};

// {revision, messages}: the payload of "health://reminder" and the answer of the reminder window's commands.
nlohmann::json health_reminder_notice(const HealthReminderFields& fields);

// The end message of a countdown in a mode (for custom, the timer's title).
std::string focus_end_message(const Model& model);

// The pet is shown, no capture is active and no mandatory update is enforced.
bool health_tick_gate_open(shell::AppContext& app);
// The muted setting; a broken lock counts as muted.
bool is_health_muted(HealthState& state);
// The tick's gate and reminders not muted.
bool health_reminder_allowed(shell::AppContext& app);

// Queues one tick's messages and announces the queue to the reminder window.
void publish_health_reminders(shell::AppContext& app, const std::vector<std::string>& messages);
// Drops what is queued of the reminders switched off: a reminder turned off never shows again, not even one
// already due.
void drop_switched_off_reminders(shell::AppContext& app);
// Shows the pending messages again to a hidden window while the gate is open; hides the window while it is
// closed and drops the messages when the user muted them.
void sync_health_reminder_window(shell::AppContext& app);

// One timer's ticks. A tick decides on the timer thread from memory: the day while the wall clock stays in
// the day last asked of the database, the countdown, the intervals and the statistics. Whatever must touch
// the database (a save, a new day, a lock another holds) or a window is handed to the blocking pool as one
// job, and no tick starts while a job runs, so the jobs run one at a time and in order and a slow database
// delays no other timer of the runtime.
class HealthTimer : public std::enable_shared_from_this<HealthTimer> {
 public:
  // kHandedOff: the tick went to the pool; last_outcome() tells how it ended there.
  // kBusy: the job of an earlier tick still runs; this one is skipped and the next counts its time.
  enum class Outcome { kCounted, kNotCounted, kFailed, kPaused, kResumed, kEnded, kHandedOff, kBusy };
  explicit HealthTimer(shell::AppContext& app) : app_(app) {}
  // The tick as the timer thread runs it.
  Outcome tick();
  // The whole tick with its database and window work, as the pool runs it.
  Outcome tick_in_full();
  Outcome last_outcome() const { return last_.load(); }

 private:
  Outcome fail_tick(std::string_view code);
  Outcome hand_off(std::function<Outcome()> job);
  shell::AppContext& app_;
  std::optional<core::MonoTime> paused_until_;  // touched by one tick or one job at a time
  std::atomic<bool> in_flight_{false};
  std::atomic<Outcome> last_{Outcome::kNotCounted};
};

// Starts the task on the shared runtime; it ends at the first tick without a HealthState.
void run_health_timer(shell::AppContext& app);

}  // namespace tavolet::health
