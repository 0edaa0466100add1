/*
 * Runs update checks and decides when an offer becomes mandatory. The background task schedules
 * passes that call run_update_check, which claims the pass under the runtime lock, fetches without
 * it, then stores the outcome and emits the checked event. run_update_task_pass turns the answer
 * into a release, a notice, a deferral or the required state, with UpdateTaskState carrying its
 * decisions from one pass to the next. The shared UpdateRuntime is used under its lock, which is
 * given back before events go out, and its required field is what update_in_progress reports.
 */
#include "updater/updater.h"

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "core/builtin_settings.h"
#include "core/log.h"
#include "core/task_runtime.h"
#include "platform/window_labels.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"
#include "surfaces/primary_surface/workbench.h"

namespace tavolet::updater {
namespace {

using core::fail;
namespace log = core::log;

constexpr const char* kModule = "updater";

// The enforcement after a successful pass: a pass never enters the required state, it only keeps or ends it.
std::optional<UpdateEnforcement> recompute_required(const std::optional<UpdateOffer>& offer,
                                                    std::optional<UpdateEnforcement> previous) {
  // No offer ends a required state, and without a previous state there is nothing to carry over.
  if (!offer || !previous) return std::nullopt;
  switch (offer->enforcement) {
    case UpdateEnforcement::optional:
      return std::nullopt;
    case UpdateEnforcement::restart:
      // A restart offer keeps only a state that was itself entered for restart. If the previous
      // value was urgent and the release now says restart, the requirement ends.
      return previous == UpdateEnforcement::restart ? previous : std::nullopt;
    case UpdateEnforcement::urgent:
      // The previous value is known to be set here, so a restart requirement is raised to urgent
      // and an urgent one stays.
      return UpdateEnforcement::urgent;
  }
  return std::nullopt;
}

// Plain json sorts its object keys, so the insertion order of the ordered value does not survive
// into the event payload.
nlohmann::json to_json(const nlohmann::ordered_json& value) {
  return nlohmann::json(value);
}

void emit(shell::AppContext& app, std::string_view event, const nlohmann::json& payload) {
  // Event delivery failures are of no consequence to the pass.
  (void)app.events().emit_checked(event, payload);
}

}  // namespace

shell::UpdaterSettings updater_settings_from(const core::BuiltinSettings& settings) {
  shell::UpdaterSettings out;
  out.public_key = settings.update_public_key;
  out.manifest_url = settings.update_manifest_url;
  out.manifest_host = settings.update_manifest_host;
  // Three outcomes stay apart: a parse error becomes ServiceOriginInvalid, a parsed Url goes on as
  // its href, and any other answer counts as not configured. The error itself is not returned, so
  // its weight is decided by whoever reads the settings.
  auto origin = account::parse_service_origin(settings.service_origin);
  if (!origin)
    out.service_origin = shell::ServiceOriginInvalid{};
  else if (const auto* url = std::get_if<core::Url>(&*origin))
    out.service_origin = url->href();
  else
    out.service_origin = shell::ServiceOriginNotConfigured{};
  return out;
}

core::Result<UpdaterConfig> load_updater_config(const core::BuiltinSettings& settings) {
  return shell::build_updater_config(updater_settings_from(settings));
}

// Answers for the required state, not for a running check: with checking set and required empty
// the result is false. Without a registered UpdateState nothing can be required.
bool update_in_progress(const shell::AppContext& app) {
  auto state = app.find<UpdateState>();
  if (!state) return false;
  auto guard = state->runtime.lock();
  if (!guard) return true;  // a broken lock keeps the features held back
  return (*guard)->required.has_value();
}

core::Status authorize_update_caller(std::string_view label) {
  if (label == platform::kWorkbenchLabel) return core::ok();
  log::error(kModule).kv("target", "updater").kv("action", "authorize").kv("status", "denied");
  return fail("settings_window_required");
}

// available says that the updater is configured, not that an offer exists. The offer goes into
// pending, which is an explicit null without one, so the key is present in every status.
nlohmann::ordered_json serialize_update_status(bool available, bool checked, std::string_view current_version,
                                               const std::optional<UpdateOffer>& pending, bool enforced) {
  nlohmann::ordered_json out;
  out["available"] = available;
  out["checked"] = checked;
  out["currentVersion"] = std::string(current_version);
  out["pending"] = pending ? serialize_update_offer(*pending) : nlohmann::ordered_json(nullptr);
  out["enforced"] = enforced;
  return out;
}

// One lock covers the read, so checked, pending and required come from the same moment. While a
// pass runs, checked is false and pending is null, because run_update_check clears both at its
// start.
core::Result<nlohmann::ordered_json> get_update_status(UpdateState& state) {
  auto guard = TRY(state.runtime.lock());
  const UpdateRuntime& runtime = *guard;
  return serialize_update_status(state.config.has_value(), runtime.checked, state.environment.running_version,
                                 runtime.pending, runtime.required.has_value());
}

core::Result<std::optional<UpdateOffer>> run_update_check(shell::AppContext& app, bool full_check) {
  auto state = app.find<UpdateState>();
  if (!state || !state->config) return fail("update_not_configured");
  {
    // The busy test and the claim share one lock, so two callers cannot both start. The lock ends
    // with this block, before the fetch, so status reads need not wait for it. required is left as
    // it is: an enforced update stays enforced while the check runs.
    auto guard = TRY(state->runtime.lock());
    if (guard->checking) return fail("update_busy");
    guard->checking = true;
    guard->checked = false;
    guard->pending_release.reset();
    guard->pending.reset();
  }
  log::info(kModule).kv("target", "updater").kv("action", "check").kv("status", "started");

  core::Result<UpdateCheckAnswer> answer = fail("update_check_failed");
  try {
    answer = fetch_update_offer(*state->config, state->environment, full_check);
  } catch (...) {
    // Whatever went wrong inside, the pass ends and says so; "checking" must not stay set.
    answer = fail("update_check_failed");
  }

  auto guard = state->runtime.lock();
  if (!guard) return fail(guard.error());
  UpdateRuntime& runtime = **guard;
  runtime.checking = false;
  const std::string version = state->environment.running_version;
  if (!answer) {
    log::error(kModule)
        .kv("target", "updater")
        .kv("action", "check")
        .kv("status", "error")
        .kv("code", answer.error());
    // A failed check neither sets nor clears required, so the event carries the earlier enforced
    // flag beside checked false and no pending offer.
    const bool enforced = runtime.required.has_value();
    guard->unlock();
    emit(app, kCheckedEvent, to_json(serialize_update_status(true, false, version, std::nullopt, enforced)));
    return fail(answer.error());
  }
  std::optional<UpdateOffer> offer;
  // Any other answer means no update; offer and pending_release then stay empty, as the start of
  // the pass left them.
  if (auto* found = std::get_if<OfferedRelease>(&*answer)) {
    offer = std::move(found->offer);
    runtime.pending_release = std::move(found->release);
  }
  runtime.checked = true;
  runtime.pending = offer;
  // Remembered so that released goes out only when this pass ended the requirement. If required
  // was restart and the new offer is optional, recompute_required gives none and released follows
  // the checked event.
  const bool was_required = runtime.required.has_value();
  runtime.required = recompute_required(offer, runtime.required);
  const bool enforced = runtime.required.has_value();
  log::info(kModule)
      .kv("target", "updater")
      .kv("action", "check")
      .kv("status", offer ? "available" : "current");
  guard->unlock();
  emit(app, kCheckedEvent, to_json(serialize_update_status(true, true, version, offer, enforced)));
  if (was_required && !enforced) emit(app, kReleasedEvent, nullptr);
  return offer;
}

// The first code ends the search, so later probes are not asked. A code from a probe that could
// not look counts as work too and holds enforcement back.
std::optional<std::string> find_active_work(shell::AppContext& app) {
  auto probes = app.find<UpdateBusyProbes>();
  if (!probes) return std::nullopt;
  // In this order; each probe takes its own lock and gives it back before the next one looks.
  for (const auto* probe : {&probes->conversion, &probes->capture, &probes->recording_session,
                            &probes->transcription, &probes->voice, &probes->quick_ai}) {
    // Calling an empty std::function would throw.
    if (!*probe) continue;
    if (auto busy = (*probe)()) return busy;
  }
  return std::nullopt;
}

void run_update_task_pass(shell::AppContext& app, UpdateTaskState& task) {
  // Only the first pass asks for a full check; the flag drops even if that check fails.
  auto result = run_update_check(app, task.first_pass);
  task.first_pass = false;
  if (!result) {
    // Busy means that another caller's check is running, so it is not logged as an error. Each
    // failure returns before startup is cleared, so the first pass that gets an answer still
    // counts as the start-up pass.
    if (result.error().code() != "update_busy")
      log::error(kModule)
          .kv("target", "updater")
          .kv("action", "background_check")
          .kv("status", "error")
          .kv("code", result.error());
    return;
  }
  if (!*result) {
    task.startup = false;
    task.restart_latched = false;
    // Forgetting the version lets it be announced again if it is offered after this gap.
    task.last_notice_version.reset();
    // Sent on each pass without an offer, whether or not an update was required, so a listener
    // must accept repeats.
    emit(app, kReleasedEvent, nullptr);
    log::debug(kModule).kv("target", "updater").kv("action", "background_check").kv("status", "current");
    return;
  }
  const UpdateOffer& offer = **result;
  const UpdateEnforcement e = offer.enforcement;
  bool required = false;
  if (task.startup) {
    if (e == UpdateEnforcement::restart) {
      // The latch keeps the start-up decision for later passes: a restart offer found now but
      // deferred by active work is still required 30 s later. One that first appears after
      // start-up gives only a notice.
      task.restart_latched = true;
      required = true;
    } else {
      task.restart_latched = false;
      required = e == UpdateEnforcement::urgent;
    }
    task.startup = false;
  } else if (e == UpdateEnforcement::restart) {
    required = task.restart_latched;
  } else {
    // The latch is set only in the start-up branch, so once another kind of offer drops it, later
    // restart offers are notices for the rest of this task.
    task.restart_latched = false;
    required = e == UpdateEnforcement::urgent;
  }

  if (!required) {
    // One notice per version: the same offer in the next pass ends here, a new version is
    // announced.
    if (task.last_notice_version == offer.version) return;
    task.last_notice_version = offer.version;
    emit(app, kNoticeEvent, to_json(serialize_update_offer(offer)));
    return;
  }
  // A deferral stores nothing; the next pass works out the requirement again and retries.
  if (find_active_work(app)) {
    log::info(kModule).kv("target", "updater").kv("action", "enforce").kv("status", "deferred_active_work");
    return;
  }
  // Already required by an earlier pass, so the page and the event are not repeated. A failed lock
  // also reads as true and ends here.
  if (update_in_progress(app)) return;
  auto state = app.find<UpdateState>();
  if (!state) return;
  {
    auto guard = state->runtime.lock();
    if (!guard) return;
    (*guard)->required = e;
  }
  // required is set before the page is shown, so features that ask update_in_progress are already
  // held back. A failure to show is logged but does not undo the requirement, and the event still
  // goes out.
  auto shown = surfaces::hide_workbench(app);
  if (shown) shown = surfaces::present_workbench_page(app, surfaces::WorkbenchPage::settings, true, true);
  if (!shown)
    log::error(kModule)
        .kv("target", "updater")
        .kv("action", "enforce")
        .kv("status", "error")
        .kv("code", shown.error());
  emit(app, kRequiredEvent, to_json(serialize_update_offer(offer)));
  log::info(kModule)
      .kv("target", "updater")
      .kv("action", "enforce")
      .kv("status", "required")
      .kv("version", offer.version);
}

namespace {

// Each pass schedules its successor when it ends, so the task's passes do not overlap: one that
// takes 10 s is followed 40 s after its own start. The shared pointer keeps the task's memory
// alive between passes, while app is held by reference and must outlive them.
void schedule_update_pass(shell::AppContext& app, std::shared_ptr<UpdateTaskState> task,
                          core::MonoClock::duration delay) {
  auto* runtime = app.runtime();
  if (!runtime) return;
  runtime->after(delay, [&app, task, runtime]() mutable {
    // The pass waits on the network and the disk: the blocking pool carries it, never the timers' pool.
    (void)runtime->spawn_blocking([&app, task]() mutable {
      try {
        run_update_task_pass(app, *task);
      } catch (...) {
        // One pass that fails in an unforeseen way must not end the task.
        log::error(kModule).kv("target", "updater").kv("action", "background_check").kv("status", "error");
      }
      // Placed after the catch, so a pass that threw is followed by another as well. The count
      // rises only after this call.
      schedule_update_pass(app, task, kPassInterval);
      if (auto state = app.find<UpdateState>()) state->task_passes.fetch_add(1);
    });
  });
}

}  // namespace

void start_update_task(shell::AppContext& app) {
  auto state = app.find<UpdateState>();
  if (!state || !state->config) return;
  // Even with no delay the first pass goes through the timer and the blocking pool, so the caller
  // does not run the check itself.
  schedule_update_pass(app, std::make_shared<UpdateTaskState>(), std::chrono::seconds(0));
}

}  // namespace tavolet::updater
