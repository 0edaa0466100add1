/*
 * Registers the meeting commands and chains the start-up steps that supply their state. A call
 * from the page arrives with its arguments unpacked by the param descriptors, goes to a library
 * function with the shared MeetingRecordingState, and comes back as a plain JSON value or a
 * status. That state is opened in one start-up step, parked in scope.pending, and handed to the
 * app by a later one. Transcription, recorder and audio drop commands are added by their own
 * registration functions, called at the end.
 */
#include "meeting/commands.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "meeting/audio_drop.h"
#include "meeting/library.h"
#include "meeting/meeting_recording_state.h"
#include "meeting/transcription_commands.h"
#include "meeting/recorder_commands.h"
#include "platform/platform.h"
#include "shell/command_registry.h"
#include "shell/startup.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::meeting {

using core::Result;
using core::Status;
using nlohmann::json;
namespace param = shell::param;
using AppRef = std::reference_wrapper<shell::AppContext>;
using StatePtr = std::shared_ptr<MeetingRecordingState>;

namespace {

// The answer type of the dispatcher; converting a nested ordered value member by member is not safe with
// this nlohmann version, so it goes through its text.
json plain(const nlohmann::ordered_json& value) {
  // Plain json keeps its members sorted by key, so the ordered input loses its order here:
  // "createdAtMs" comes out before "id". Readers must go by name.
  return json::parse(value.dump());
}

// The search's worker: an error code of its own work, or "meeting_search_failed" when it could not run to
// its end, so that the page always gets an answer.
Result<json> run_search(MeetingRecordingState& state, const std::string& query) {
  // Result needs a value before the try block; a failure is the one that stays right if nothing
  // replaces it.
  Result<nlohmann::ordered_json> found = core::fail("meeting_search_failed");
  try {
    found = search_recording_records(state, query);
  } catch (...) {
    // Only an exception ends here. An error the search returns keeps its own code, such as
    // "meeting_search_invalid" for a query that is too long.
    found = core::fail("meeting_search_failed");
  }
  if (!found) {
    core::log::error(kMeetingModule)
        .kv("target", "meeting_recording")
        .kv("action", "search")
        .kv("status", "failed");
    return std::unexpected(found.error());
  }
  core::log::debug(kMeetingModule)
      .kv("target", "meeting_recording")
      .kv("action", "search")
      .kv("status", "success")
      .kv("count", found->at("records").size());
  return plain(*found);
}

}  // namespace

// The first add that fails ends the registration and its error is returned, so the nested
// registrations at the end run only after all the commands above them were accepted.
Status register_meeting_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(
      "list_meeting_recordings",
      [](StatePtr state) -> Result<json> { return plain(TRY(list_meeting_recordings(*state))); },
      param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "search_meeting_recordings",
      [](std::string query, StatePtr state) -> Result<json> { return run_search(*state, query); },
      param::arg<std::string>("query"), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "rename_meeting_recording",
      [](std::string id, std::string title, StatePtr state) -> Status {
        return rename_meeting_recording(*state, id, title);
      },
      param::arg<std::string>("id"), param::arg<std::string>("title"),
      param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "recover_meeting_recording",
      [](std::string id, StatePtr state) -> Status { return recover_meeting_recording(*state, id); },
      param::arg<std::string>("id"), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "delete_meeting_recording",
      [](std::string id, StatePtr state) -> Status { return delete_meeting_recording(*state, id); },
      param::arg<std::string>("id"), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "play_meeting_recording",
      [](std::string id, AppRef app, StatePtr state) -> Status {
        // Only the opener is taken out of the app, so the library functions need no AppContext.
        return play_meeting_recording(*state, *app.get().platform().opener, id);
      },
      param::arg<std::string>("id"), param::app(), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "show_meeting_recording_in_folder",
      [](std::string id, AppRef app, StatePtr state) -> Status {
        return show_meeting_recording_in_folder(*state, *app.get().platform().opener, id);
      },
      param::arg<std::string>("id"), param::app(), param::state<MeetingRecordingState>()));
  TRY(registry.add(
      "close_recorder",
      [](AppRef app) -> Status {
        return surfaces::complete_workbench_page(app, surfaces::WorkbenchPage::recorder);
      },
      param::app()));
  TRY(register_transcription_commands(registry));
  TRY(register_recorder_commands(registry));
  TRY(register_audio_drop_commands(registry));
  return core::ok();
}

void add_meeting_startup_steps(shell::StartupHooks& hooks) {
  using shell::StartupScope;
  // A failure to open the database or the folder is returned from this step, and then nothing is
  // put into pending for the later step to take.
  hooks.chain(shell::StartupStep::kMeetingRecording, [](StartupScope& scope) -> Status {
    auto state = TRY(open_meeting_recording_state(
        scope.database_path, scope.roaming_folder / "meeting-recordings", scope.app.clock_ptr()));
    scope.pending.put<MeetingRecordingState>(std::move(state));
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kRegisterMeetingRecording, [](StartupScope& scope) -> Status {
    // Take gives a null pointer when no state was parked; the step then succeeds without managing
    // one. Otherwise the failed-capture hook is set up before the app manages the state.
    if (auto state = scope.pending.take<MeetingRecordingState>()) {
      wind_up_failed_captures_natively(scope.app, state);
      scope.app.manage<MeetingRecordingState>(state);
    }
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kPendingAudioDropState, [](StartupScope& scope) -> Status {
    scope.app.manage(std::make_shared<PendingAudioDropState>());
    return core::ok();
  });
}

}  // namespace tavolet::meeting
