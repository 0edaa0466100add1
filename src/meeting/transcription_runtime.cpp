/*
 * Keeps background meeting work to one job at a time through a single guarded slot. A command
 * reserves the slot, spawns a task with the returned token and then attaches it; the slot counts
 * as free again once that task has finished or a stop has cleared it. Stopping cancels the token,
 * waits for the task outside the slot's lock and then empties the slot.
 */
#include "meeting/transcription_runtime.h"

#include "core/blocking_scope.h"
#include "core/log.h"
#include "meeting/recording_store.h"

namespace tavolet::meeting {

using core::fail;
using core::Result;

bool MeetingTask::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// The predicate covers a task that finished before the wait began, so no wake-up can be missed.
bool MeetingTask::join() {
  core::BlockingScope waiting;
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return finished_; });
  return !failed_ && !aborted_;
}

void MeetingTask::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
}

// An aborted task skips its body but is still marked finished; otherwise join would wait forever.
// The mutex is not held while the body runs, so finished and abort stay callable.
void MeetingTask::run(const std::function<void()>& body) {
  bool skip = false;
  {
    std::lock_guard lock(mutex_);
    skip = aborted_;
  }
  bool failed = false;
  if (!skip) {
    try {
      body();
    } catch (...) {
      failed = true;
    }
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  failed_ = failed;
  ended_.notify_all();
}

std::shared_ptr<MeetingTask> spawn_meeting_task(shell::AppContext& app, std::function<void()> body) {
  auto task = std::make_shared<MeetingTask>();
  app.spawn_blocking([task, body = std::move(body)] { task->run(body); });
  return task;
}

namespace {
// A reserved slot without a task is still taken, because its owner is about to attach one.
bool slot_is_free(const std::optional<TranscriptionSlot>& slot) {
  return !slot || (!slot->cancelling && slot->task && slot->task->finished());
}
}  // namespace

Result<core::CancellationToken> reserve_transcription_runtime(TranscriptionRuntime& runtime,
                                                              std::string_view record_id) {
  auto slot = TRY(runtime.slot.lock());
  if (!slot_is_free(*slot)) return fail("meeting_transcription_busy");
  *slot = TranscriptionSlot{std::string(record_id), core::CancellationToken{}, nullptr, false};
  auto token = (*slot)->cancel_token;
  // Released before logging, so that the slot is not held during the log call.
  slot.unlock();
  core::log::info(kTranscriptionModule)
      .kv("target", "meeting_transcription")
      .kv("action", "reserve")
      .kv("record_id", record_id);
  return token;
}

core::Status attach_transcription_task(TranscriptionRuntime& runtime, std::string_view record_id,
                                       std::shared_ptr<MeetingTask> task) {
  auto slot = runtime.slot.lock();
  if (!slot) {
    task->abort();
    return fail("meeting_transcription_lock_failed");
  }
  auto& held = **slot;
  // A stop may have emptied the slot since the reservation, or another recording may hold it now.
  // The late task is then aborted, so it does not run unseen beside the slot's owner.
  if (held && held->record_id == record_id && !held->task && !held->cancelling) {
    held->task = std::move(task);
    return core::ok();
  }
  task->abort();
  return fail("meeting_transcription_stale");
}

Result<bool> is_meeting_transcription_active(TranscriptionRuntime& runtime) {
  auto slot = TRY(runtime.slot.lock());
  if (!*slot) return false;
  if ((*slot)->cancelling || !(*slot)->task) return true;
  return !(*slot)->task->finished();
}

Result<bool> stop_transcription_runtime(TranscriptionRuntime& runtime, std::string_view record_id) {
  std::shared_ptr<MeetingTask> task;
  {
    auto slot = TRY(runtime.slot.lock());
    if (!*slot || (*slot)->record_id != record_id) return false;
    // Another stop is already waiting for this job.
    if ((*slot)->cancelling) return fail("meeting_transcription_busy");
    (*slot)->cancelling = true;
    (*slot)->cancel_token.cancel();
    // The task is moved out so that the wait below needs no lock. Meanwhile cancelling keeps the
    // slot busy for new reservations.
    task = std::move((*slot)->task);
  }
  const bool ended_well = !task || task->join();
  {
    // The slot is emptied even when the task ended badly, so a failed job does not block the next
    // one.
    auto slot = TRY(runtime.slot.lock());
    slot->reset();
  }
  if (!ended_well) return fail("meeting_transcription_join_failed");
  core::log::info(kTranscriptionModule)
      .kv("target", "meeting_transcription")
      .kv("action", "cancel")
      .kv("record_id", record_id);
  return true;
}

}  // namespace tavolet::meeting
