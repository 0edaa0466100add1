// The stored on/off setting of the drag-to-convert gesture and the session record the gesture works on.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include <SQLiteCpp/Database.h>

#include "core/error.h"
#include "core/guarded.h"

namespace tavolet::conversion {

struct DonutSession {
  std::uint64_t session = 0;
  std::string phase;
};

struct ConversionGestureState {
  ConversionGestureState(std::unique_ptr<SQLite::Database> connection, bool enabled_now);
  core::Guarded<DonutSession> donut;
  core::Guarded<std::unique_ptr<SQLite::Database>> store;
  std::atomic<bool> enabled;
  std::atomic<bool> donut_ready{false};
};

core::Result<std::shared_ptr<ConversionGestureState>> init_conversion_gesture_state(
    const std::filesystem::path& database);

bool get_conversion_gesture_setting(const ConversionGestureState& state);
core::Result<bool> set_conversion_gesture_setting(ConversionGestureState& state, bool enabled);

// Ends the session with that id; a no-op when another one is current.
void hide_conversion_donut(ConversionGestureState& state, std::uint64_t session);

}  // namespace tavolet::conversion
