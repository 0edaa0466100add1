// Dictation from end to end on the native side: the session commands, the toggle that the shortcut, the
// right-Alt trigger and the workbench share, the overlay's placement and the audio commands of the overlay
// page. The recognition job and the preview come later; until then they answer as absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "platform/geometry.h"
#include "voice/session.h"

namespace tavolet::shell {
class AppContext;
class CommandRegistry;
struct StartupHooks;
}  // namespace tavolet::shell

namespace tavolet::voice {

// What the session needs of parts that may not exist yet; an unset function answers as the absence makes
// it: no update running, no preview, no recognition job.
struct VoiceDictationNeighbours {
  std::function<bool()> update_in_progress;
  // The preview's text and error code when one is held for that session.
  struct Preview {
    std::string text;
    std::optional<std::string> error_code;
    VoiceSessionToken token;
  };
  std::function<core::Result<std::optional<Preview>>()> snapshot_voice_preview;
  std::function<core::Result<nlohmann::json>(const Preview&)> inject_voice_preview_text;
  // Cancels the running recognition job of that session, if one runs.
  std::function<core::Status(VoiceSessionToken)> cancel_recognition_job;
  // Whether the chosen engine can recognise at all (a route resolves); asked on the blocking pool when a
  // session begins, so that the user hears "no engine" before speaking rather than after.
  std::function<core::Status()> check_voice_engine;
};

core::Status register_dictation_commands(shell::CommandRegistry& registry);
// Creates the audio spool (sweeping what an earlier run left), the target state and the session state.
void add_dictation_startup_steps(shell::StartupHooks& hooks);

core::Result<nlohmann::json> toggle_voice_input_session(shell::AppContext& app);

// Where the overlay goes: centred at the bottom of the work area, 64 logical pixels above it.
std::int32_t voice_overlay_gap(double scale_factor);
platform::PhysicalPoint voice_overlay_position(const platform::PhysicalRect& work_area, std::uint32_t width,
                                               std::uint32_t height, double scale_factor);
core::Status position_voice_overlay(shell::AppContext& app);

}  // namespace tavolet::voice
