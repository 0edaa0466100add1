/*
 * Builds the meeting state at start-up and answers whether a recording or a transcription job is
 * running. The stores and the temporary folder are ready before the state object is made, so a
 * failed step returns its error and no half-built state. The busy checks find that object through
 * the app context and take its absence as not busy.
 */
#include "meeting/meeting_recording_state.h"

#include <system_error>

namespace tavolet::meeting {

using core::fail;
using core::Result;

Result<std::shared_ptr<MeetingRecordingState>> open_meeting_recording_state(
    const std::filesystem::path& database, const std::filesystem::path& recordings_dir,
    std::shared_ptr<const core::Clock> clock) {
  auto store = TRY(open_recording_store(database, recordings_dir, std::move(clock)));
  TRY(recover_interrupted_recordings(*store));
  auto transcription = TRY(open_transcription_store(database));
  // Read before the store is moved into the state below.
  const auto temp = store->recordings_dir / "transcription-temp";
  std::error_code ec;
  std::filesystem::create_directories(temp, ec);
  if (ec) return fail("meeting_transcription_temp_failed", ec.message());
  TRY(clear_transcription_temp(temp));
  auto state = std::make_shared<MeetingRecordingState>();
  state->store = std::move(store);
  state->transcription_temp_dir = temp;
  state->transcription_store = std::move(transcription);
  return state;
}

Result<bool> recording_busy(const shell::AppContext& app) {
  auto state = app.find<MeetingRecordingState>();
  if (!state) return false;
  // Held until the return, so the id is read under the session lock.
  auto session = TRY_OR(state->session.lock(), "meeting_state_lock_failed");
  return session->current_session_id.has_value();
}

Result<bool> transcription_busy(const shell::AppContext& app) {
  auto state = app.find<MeetingRecordingState>();
  if (!state) return false;
  return is_meeting_transcription_active(state->transcription_runtime);
}

}  // namespace tavolet::meeting
