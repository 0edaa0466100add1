// The stored on/off setting of the drag-to-convert gesture and the session record the gesture works on.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/guarded.h"

namespace tavolet::conversion {

// One target of the donut: a format id (or "__more"), its label, and the advanced flag of its conversion.
struct DonutFormat {
  std::string id;
  std::string name;
  bool advanced = false;
  bool operator==(const DonutFormat&) const = default;
};

// The donut's one session at a time. The first nine fields are the view the donut page is sent.
struct DonutSession {
  std::optional<std::size_t> hover;
  std::optional<double> progress;
  std::string phase;  // empty (nothing shown), "probe", "inspecting", "choosing", "running", "done", "error"
  std::string filename;
  std::vector<DonutFormat> formats;
  std::string message;
  std::uint64_t session = 0;
  std::uint64_t revision = 0;
  std::size_t count = 0;
  std::vector<std::filesystem::path> files;
  core::MonoTime phase_started{};
  std::optional<core::MonoTime> released_at;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale = 1.0;
};

struct ConversionGestureState {
  ConversionGestureState(std::unique_ptr<SQLite::Database> connection, bool enabled_now);
  core::Guarded<DonutSession> donut;
  core::Guarded<std::unique_ptr<SQLite::Database>> store;
  std::atomic<bool> enabled;
  std::atomic<bool> donut_ready{false};
  // What hides a shown donut beyond its record (the layer, the window, the publication); set at start-up.
  std::function<void(std::uint64_t session)> hide_session;
};

core::Result<std::shared_ptr<ConversionGestureState>> init_conversion_gesture_state(
    const std::filesystem::path& database);

bool get_conversion_gesture_setting(const ConversionGestureState& state);
core::Result<bool> set_conversion_gesture_setting(ConversionGestureState& state, bool enabled);

// Ends the record of the session with that id (its cancel raised, phase and lists emptied, the two keyboard
// flags cleared); false, changing nothing, when another session is current or the lock is broken.
bool end_donut_session(ConversionGestureState& state, std::uint64_t session);

}  // namespace tavolet::conversion
