/*
 * Keeps the drag gesture's on/off setting in a one-row SQLite table and in an atomic copy, so a
 * read needs neither the lock nor the database. Start-up creates the table and loads the row; a
 * change goes to the table first, then to the atomic, and switching off also ends the current
 * donut session. The store and the session record have separate locks, taken here one after the
 * other and not nested.
 */
#include "conversion/gesture_setting.h"

#include <SQLiteCpp/Statement.h>

#include "settings/connection.h"
#include "settings/single_key_shortcut.h"

namespace tavolet::conversion {

using core::fail;

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS conversion_gesture_setting(singleton_id INTEGER PRIMARY KEY "
    "CHECK(singleton_id=1),enabled INTEGER NOT NULL CHECK(enabled IN(0,1)))";
constexpr const char* kSelect = "SELECT enabled FROM conversion_gesture_setting WHERE singleton_id=1";
constexpr const char* kUpsert =
    "INSERT INTO conversion_gesture_setting(singleton_id,enabled)VALUES(1,?1)ON CONFLICT(singleton_id)DO UPDATE SET "
    "enabled=excluded.enabled";
constexpr std::string_view kStoreFailed = "conversion_gesture_store_failed";

}  // namespace

ConversionGestureState::ConversionGestureState(std::unique_ptr<SQLite::Database> connection, bool enabled_now)
    : donut("conversion_donut_state_failed"),
      store(std::string(kStoreFailed), std::move(connection)),
      enabled(enabled_now) {}

core::Result<std::shared_ptr<ConversionGestureState>> init_conversion_gesture_state(
    const std::filesystem::path& database) {
  auto connection = TRY_OR(settings::open_store_connection(database), std::string(kStoreFailed));
  // A table without its row, as on a first start, leaves the gesture on.
  bool enabled = true;
  try {
    connection->exec(kCreate);
    SQLite::Statement select(*connection, kSelect);
    if (select.executeStep()) enabled = select.getColumn(0).getInt64() != 0;
  } catch (const std::exception&) {
    return fail(std::string(kStoreFailed));
  }
  return std::make_shared<ConversionGestureState>(std::move(connection), enabled);
}

bool get_conversion_gesture_setting(const ConversionGestureState& state) { return state.enabled.load(); }

core::Result<bool> set_conversion_gesture_setting(ConversionGestureState& state, bool enabled) {
  {
    auto store = TRY(state.store.lock());
    try {
      SQLite::Statement upsert(**store, kUpsert);
      upsert.bind(1, enabled ? 1 : 0);
      upsert.exec();
    } catch (const std::exception&) {
      return fail(std::string(kStoreFailed));
    }
  }
  // Reached only once the row is written, so a failed write leaves the setting in memory as it
  // was.
  state.enabled.store(enabled);
  if (!enabled) {
    std::uint64_t session = 0;
    {
      // Only the id is read under this lock, since end_donut_session takes the lock itself; if the
      // id no longer matches by then, that function changes nothing.
      auto donut = TRY(state.donut.lock());
      session = donut->session;
    }
    if (state.hide_session)
      state.hide_session(session);
    else
      end_donut_session(state, session);
  }
  return enabled;
}

bool end_donut_session(ConversionGestureState& state, std::uint64_t session) {
  auto donut = state.donut.lock();
  if (!donut || (*donut)->session != session) return false;
  auto& d = **donut;
  // The flag is raised through the shared pointer, so a holder of a copy sees the cancel.
  d.cancel->store(true);
  d.phase.clear();
  auto& flags = settings::right_alt_hook_flags();
  flags.escape_intercept_active.store(false);
  flags.escape_seen.store(false);
  d.formats.clear();
  d.files.clear();
  d.hover.reset();
  return true;
}

}  // namespace tavolet::conversion
