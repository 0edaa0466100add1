/*
 * Confirms that a window is the editor of a given session and returns the editing size, and
 * forwards requests to stop text recognition.
 */
#include "capture/editor_session.h"

#include "capture/capture_state.h"
#include "shell/app_context.h"

namespace tavolet::capture {

core::Result<std::pair<std::uint32_t, std::uint32_t>> check_capture_editor_session(
    CaptureState& state, std::string_view label, std::string_view session_id) {
  auto guard = TRY(state.session.lock());
  const auto& session = *guard;
  // Unlike begin_capture_export, this leaves the phase alone and does not look at committing.
  if (!session || session->id != session_id || session->phase != CapturePhase::editing ||
      !session->editor_label || *session->editor_label != label || !session->editing)
    return core::fail("invalid_capture_session");
  return std::pair{session->editing->width, session->editing->height};
}

void cancel_session_text_recognition(shell::AppContext& app, const std::string& session_id) {
  // A missing record or an unset callback is passed over silently.
  if (auto neighbours = app.find<CaptureTextNeighbours>(); neighbours && neighbours->cancel_text_recognition)
    neighbours->cancel_text_recognition(session_id);
}

}  // namespace tavolet::capture
