// The editor's hand-over to quick AI: the finished image is staged as the quick AI attachment, the capture
// ends, and the workbench comes forward on its quick AI page, which sends the image at once. Whatever fails
// before the capture has ended leaves the editor open; so does a service of the user's own that takes no
// picture ("ai_image_unsupported"), before anything is staged.
#pragma once

#include <string_view>

#include "capture/capture_state.h"
#include "core/error.h"
#include "shell/command_registry.h"

namespace tavolet::capture {

inline constexpr std::string_view kCaptureSendReadyEvent = "quick-ai://capture-send-ready";

core::Result<bool> stage_capture_for_quick_ai(shell::AppContext& app, CaptureState& state,
                                              std::string_view label, const shell::Request& request);

core::Status register_quick_ai_handover_commands(shell::CommandRegistry& registry);

}  // namespace tavolet::capture
