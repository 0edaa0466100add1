// The one check that a capture window's command acts for the session that window is editing, and the
// neighbours a capture's end reaches outside the capture subsystem (text recognition of the session).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tavolet::shell {
class AppContext;
}

namespace tavolet::capture {

class CaptureState;

// The editor image's physical width and height when a session with this id exists, is being edited, its
// editor window is the caller and its selection is completed; "invalid_capture_session" otherwise,
// "capture_state_poisoned" when the capture state's lock is broken.
core::Result<std::pair<std::uint32_t, std::uint32_t>> check_capture_editor_session(
    CaptureState& state, std::string_view label, std::string_view session_id);

// Set by text recognition at start-up: the teardown of a session cancels that session's recognition.
struct CaptureTextNeighbours {
  std::function<void(const std::string& session_id)> cancel_text_recognition;
};

// Cancels the recognition of the ended session, when text recognition is there.
void cancel_session_text_recognition(shell::AppContext& app, const std::string& session_id);

}  // namespace tavolet::capture
