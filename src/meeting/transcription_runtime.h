// The transcription runtime: the one slot through which at most one background meeting job (a
// transcription run or a minutes generation) runs in the whole application. Commands reserve it for a
// recording, attach the task they spawned, ask whether a job is active, and stop a recording's job
// (cancel it and wait until it has ended).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/guarded.h"
#include "shell/app_context.h"

namespace tavolet::meeting {

// The handle of one spawned job task: whether it has finished, and a wait for its end. Aborting a task
// that has not started keeps it from starting; a running task is stopped through its cancellation token,
// so abort also counts its outcome as a failure for the one who waits.
class MeetingTask {
 public:
  bool finished() const;
  // Waits for the end; true when the body returned normally and nobody aborted the task.
  bool join();
  void abort();

  // Runs the body here (the spawner's thread) and records how it ended; an exception counts as a failure.
  void run(const std::function<void()>& body);

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
  bool failed_ = false;
  bool aborted_ = false;
};

// Spawns the body on the blocking pool of the application and answers its handle.
std::shared_ptr<MeetingTask> spawn_meeting_task(shell::AppContext& app, std::function<void()> body);

struct TranscriptionSlot {
  std::string record_id;
  core::CancellationToken cancel_token;
  std::shared_ptr<MeetingTask> task;  // null until attached
  bool cancelling = false;
};

struct TranscriptionRuntime {
  core::Guarded<std::optional<TranscriptionSlot>> slot{"meeting_transcription_lock_failed"};
};

core::Result<core::CancellationToken> reserve_transcription_runtime(TranscriptionRuntime& runtime,
                                                                    std::string_view record_id);
// On "meeting_transcription_stale" or "meeting_transcription_lock_failed" the task is aborted.
core::Status attach_transcription_task(TranscriptionRuntime& runtime, std::string_view record_id,
                                       std::shared_ptr<MeetingTask> task);
core::Result<bool> is_meeting_transcription_active(TranscriptionRuntime& runtime);
// Blocks until the stopped task has ended: call it off the UI thread.
core::Result<bool> stop_transcription_runtime(TranscriptionRuntime& runtime, std::string_view record_id);

}  // namespace tavolet::meeting
