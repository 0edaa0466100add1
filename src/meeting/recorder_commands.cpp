/*
 * Connects command names to the recording functions and turns their answers into plain JSON. The
 * registry resolves the arguments named in a param list, the lambda calls the matching function,
 * and answer() passes on either its error code or its converted value. The commands that act on a
 * session share one MeetingRecordingState. The failure hook runs the other way: a capture reports
 * its own end, a pool task winds it up, and the workbench receives an event.
 */
#include "meeting/recorder_commands.h"

#include <nlohmann/json.hpp>

#include "meeting/meeting_recording_state.h"
#include "meeting/recording_session.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/event_sink.h"

namespace tavolet::meeting {

using core::Result;
using nlohmann::json;
namespace param = shell::param;
using AppRef = std::reference_wrapper<shell::AppContext>;
using StatePtr = std::shared_ptr<MeetingRecordingState>;

namespace {

// Goes through text because the functions build ordered_json, while a command answers with json, a
// different type. The result must hold a value, which answer() checks first.
json plain(const Result<nlohmann::ordered_json>& value) { return json::parse(value->dump()); }

Result<json> answer(Result<nlohmann::ordered_json> value) {
  if (!value) return std::unexpected(value.error());
  return plain(value);
}

platform::AudioInput& audio_input(AppRef app) { return *app.get().platform().audio_input; }

}  // namespace

core::Status register_recorder_commands(shell::CommandRegistry& registry) {
  // TRY leaves at the first add that fails, so the commands after it are not registered. A param
  // list stands in the order of its lambda's parameters.
  TRY(registry.add(
      "list_recording_input_devices",
      [](AppRef app) -> Result<json> { return answer(list_recording_input_devices(audio_input(app))); },
      param::app()));
  TRY(registry.add(
      "get_recording_source_availability",
      [](AppRef app) -> Result<json> {
        // This query has no error to pass on: an output that cannot be read counts as unavailable.
        return json::parse(get_recording_source_availability(audio_input(app)).dump());
      },
      param::app()));
  TRY(registry.add(
      "get_recording_status",
      [](StatePtr state) -> Result<json> { return answer(recording_status(*state)); },
      param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "start_meeting_recording",
      [](std::string source, std::optional<std::string> device_id, AppRef app, StatePtr state) -> Result<json> {
        return answer(start_recording_session(*state, audio_input(app), source, device_id));
      },
      param::arg<std::string>("source"), param::opt<std::string>("deviceId"), param::app(),
      param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "pause_meeting_recording",
      [](std::uint64_t id, StatePtr state) -> Result<json> { return answer(pause_recording_session(*state, id)); },
      param::arg<std::uint64_t>("sessionId"), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "resume_meeting_recording",
      [](std::uint64_t id, StatePtr state) -> Result<json> {
        return answer(resume_recording_session(*state, id));
      },
      param::arg<std::uint64_t>("sessionId"), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "stop_meeting_recording",
      [](std::uint64_t id, StatePtr state) -> Result<json> {
        // The stop ends the session itself when its work throws; this catches what escapes before it.
        try {
          return answer(stop_recording_session(*state, id));
        } catch (...) {
          return core::fail("meeting_stop_task_failed");
        }
      },
      param::arg<std::uint64_t>("sessionId"), param::state<MeetingRecordingState>()));
  return core::ok();
}

void wind_up_failed_captures_natively(shell::AppContext& app, const std::shared_ptr<MeetingRecordingState>& state) {
  // The state lives in the context, so the context outlives every capture the hook is called from.
  state->capture_failed_by_itself = [&app, weak = std::weak_ptr(state)](std::uint64_t session_id) {
    // Handed to the pool because the wind-up waits for the session lock and then stops the very
    // capture that is calling.
    app.spawn_blocking([&app, weak, session_id] {
      auto live = weak.lock();
      if (!live) return;
      auto wound = wind_up_failed_capture(*live, session_id);
      if (!wound) {
        core::log::error(kMeetingModule)
            .kv("target", "meeting_recording")
            .kv("action", "monitor")
            .kv("status", "error")
            .kv("session_id", session_id)
            .kv("code", wound.error().code());
        return;
      }
      // Empty when a stop or a status poll wound the capture up first; no event is sent then.
      if (*wound)
        app.events().emit_to(platform::kWorkbenchLabel, kRecordingEndedEvent, json::parse((*wound)->dump()));
    });
  };
}

}  // namespace tavolet::meeting
