/*
 * Carries out the install, remove and start-up operations on the local OCR models. Install and
 * remove mark the shared status under its lock, queue a request for the worker thread and wait for
 * a one-shot reply with that lock released. The pause flag is kept in the settings database and
 * mirrored in the status: a removal sets it, a successful installation clears it, and the start-up
 * step reads it before queuing a preparation. Where the status and settings locks are held
 * together, the status lock is taken first.
 */
#include "ocr/local_ocr_commands.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "settings/settings.h"

namespace tavolet::ocr {
namespace {

// Turns an exception derived from std::exception into the given error code, so the body's result
// type must be constructible from core::fail. Other exceptions pass through.
template <class F>
auto guard_task(F body, const char* code) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception&) {
    return core::fail(code);
  }
}

}  // namespace

nlohmann::ordered_json local_ocr_status_view(const LocalOcrStatus& status) {
  // The failureReason key is present in both cases, as null when there is no reason.
  return {{"phase", local_ocr_phase_name(status.phase)},
          {"installed", status.installed},
          {"modelId", status.model_id},
          {"downloadBytes", status.download_bytes},
          {"downloadedBytes", status.downloaded_bytes},
          {"diskBytes", status.disk_bytes},
          {"autoPreparePaused", status.auto_prepare_paused},
          {"failureReason", status.failure_reason ? nlohmann::ordered_json(*status.failure_reason)
                                                  : nlohmann::ordered_json()}};
}

core::Result<nlohmann::json> get_local_ocr_status(LocalOcrState& state) {
  // A broken status lock does not make this call fail: the snapshot then carries phase "failed"
  // and the reason.
  return nlohmann::json(local_ocr_status_view(snapshot_local_ocr_status(state.status(), state.models())));
}

core::Status write_local_ocr_paused(settings::SettingsState& settings, bool paused) {
  auto connection = TRY_OR(settings.connection.lock(), "local_ocr_preference_write_failed");
  try {
    // The fixed id 1 keeps the table at one row: the first call inserts it, later calls overwrite
    // its flag.
    SQLite::Statement upsert(**connection,
                             "INSERT INTO local_ocr_preference(singleton_id, paused) VALUES (1, ?1) ON "
                             "CONFLICT(singleton_id) DO UPDATE SET paused = excluded.paused");
    upsert.bind(1, paused ? 1 : 0);
    upsert.exec();
    return core::ok();
  } catch (const std::exception&) {
    return core::fail("local_ocr_preference_write_failed");
  }
}

core::Result<bool> read_local_ocr_paused(settings::SettingsState& settings) {
  auto connection = TRY_OR(settings.connection.lock(), "local_ocr_preference_read_failed");
  try {
    SQLite::Statement query(**connection, "SELECT paused FROM local_ocr_preference WHERE singleton_id = 1");
    // No row means that nothing was stored yet, which counts as not paused.
    if (!query.executeStep()) return false;
    return query.getColumn(0).getInt() != 0;
  } catch (const std::exception&) {
    return core::fail("local_ocr_preference_read_failed");
  }
}

core::Result<nlohmann::json> install_local_ocr_models(LocalOcrState& state,
                                                      settings::SettingsState& settings) {
  return guard_task(
      [&]() -> core::Result<nlohmann::json> {
        auto [reply, answer] = core::make_one_shot<core::Status>(state.clock());
        {
          // The lock must end with this block. The worker takes it to report progress and to store
          // the disk size, so waiting below while holding it would block both threads.
          auto guard = TRY(state.status()->lock());
          TRY(queue_local_ocr_prepare(state, *guard, true, std::move(reply)));
        }
        // The worker bounds a preparation itself (900 s of downloads, 15 s of probe).
        auto received = answer.wait();
        // An empty answer means that the reply was dropped unsent.
        core::Status outcome =
            received ? *received : core::Status(core::fail("local_ocr_worker_unavailable"));
        auto guard = TRY(state.status()->lock());
        auto& status = *guard;
        if (outcome) {
          // A flag that cannot be stored turns a successful preparation into a failed one, with
          // the write's code as the failure reason.
          if (auto stored = write_local_ocr_paused(settings, false); !stored)
            outcome = core::fail(stored.error());
        }
        // Until here PreparePending has kept other preparations and removals out with
        // "local_ocr_busy". It is cleared before the branch so that both outcomes leave the status
        // idle.
        status.active_request = std::monostate{};
        if (!outcome) {
          status.phase = LocalOcrPhase::failed;
          status.installed = false;
          status.failure_reason = outcome.error().code();
          return core::fail(outcome.error().code());
        }
        status.phase = LocalOcrPhase::ready;
        status.installed = true;
        status.auto_prepare_paused = false;
        status.failure_reason.reset();
        return nlohmann::json(local_ocr_status_view(status));
      },
      "local_ocr_task_failed");
}

core::Result<nlohmann::json> remove_local_ocr_models(LocalOcrState& state,
                                                     settings::SettingsState& settings) {
  return guard_task(
      [&]() -> core::Result<nlohmann::json> {
        auto [reply, answer] = core::make_one_shot<core::Status>(state.clock());
        {
          auto guard = TRY(state.status()->lock());
          auto& status = *guard;
          // Only a preparation or another removal blocks this one; a running recognition is
          // cancelled further down instead.
          if (status.removing || std::holds_alternative<PreparePending>(status.active_request))
            return core::fail("local_ocr_busy");
          // Stored before anything is marked or queued, so a failed write leaves the status
          // unchanged.
          TRY(write_local_ocr_paused(settings, true));
          status.auto_prepare_started = true;
          status.auto_prepare_paused = true;
          // The queue is served in order, so the recognition has to end before the worker reaches
          // the removal.
          if (auto* recognition = std::get_if<ActiveRecognition>(&status.active_request))
            cancel_local_ocr_inference(*recognition->token);
          status.removing = true;
          status.phase = LocalOcrPhase::removing;
          // Nobody would clear the removing mark if the request was not queued, so it is undone
          // here.
          if (!state.send(OcrRemoveRequest{std::move(reply)})) {
            status.removing = false;
            status.phase = LocalOcrPhase::failed;
            return core::fail("local_ocr_worker_unavailable");
          }
        }
        auto outcome = answer.wait();
        if (!outcome) return core::fail("local_ocr_worker_unavailable");
        if (!*outcome) return core::fail(outcome->error().code());
        // The worker updates the status before it replies, so this snapshot already shows the
        // removal's result.
        return nlohmann::json(
            local_ocr_status_view(snapshot_local_ocr_status(state.status(), state.models())));
      },
      "local_ocr_task_failed");
}

void prepare_local_ocr_at_startup(LocalOcrState& state, settings::SettingsState& settings) {
  const auto paused = read_local_ocr_paused(settings);
  if (!paused) {
    core::log::error("tavolet_lib::local_ocr")
        .kv("target", "local_ocr")
        .kv("action", "startup_prepare")
        .kv("code", paused.error().code());
    return;
  }
  auto guard = state.status()->lock();
  if (!guard) return;
  auto& status = **guard;
  // An interactive installation or a removal also sets this mark, so a start-up step that comes
  // later does not queue a preparation against the user's choice.
  if (status.auto_prepare_started) return;
  status.auto_prepare_started = true;
  if (!status.idle() || status.removing || (status.installed && status.phase == LocalOcrPhase::ready)) return;
  status.auto_prepare_paused = *paused;
  if (*paused) return;
  // Without a reply and not interactive, the worker settles the status itself.
  if (auto queued = queue_local_ocr_prepare(state, status, false, std::nullopt); !queued)
    core::log::error("tavolet_lib::local_ocr")
        .kv("target", "local_ocr")
        .kv("action", "startup_prepare")
        .kv("code", queued.error().code());
}

}  // namespace tavolet::ocr
