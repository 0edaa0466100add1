/*
 * Turns a typed question into a streamed answer. start_quick_ai picks the service, copies the
 * history and the staged inputs, begins the active request and hands a job to a blocking task.
 * stream_quick_ai_answer relays each piece as an event, has commit_quick_ai_turn store the
 * complete answer, and sends one closing event before finishing the request. The session id ties
 * these steps together: cancelling and storing take effect only while the active request still
 * carries it. The status functions report which service would answer, following the same choice
 * between account, own service and guest as the start.
 */
#include "ai/quick_ai_request.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "account/account_identity.h"
#include "ai/account_ai_route.h"
#include "ai/llm_completion.h"
#include "ai/provider_settings.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/window_labels.h"
#include "settings/connection.h"
#include "shell/app_context.h"
#include "shell/event_sink.h"

namespace tavolet::ai {

namespace {

// Shares one account state between the identity check, the guest lookup and the account route. The
// reference from account_route() points into this object and must not outlive it.
class AccountQuickAiAccess final : public QuickAiAccountAccess {
 public:
  explicit AccountQuickAiAccess(std::shared_ptr<account::ClientAccountState> account)
      : account_(std::move(account)), route_(account_) {}
  core::Result<bool> signed_in() override {
    // No account state counts as signed out, not as an error, so the callers go on to the guest or
    // the user's own service. A failed identity lookup is passed on as an error.
    if (!account_) return false;
    auto identity = TRY(account::current_account_identity(*account_));
    return identity.signed_in;
  }
  core::Result<GuestAiEndpoint> resolve_guest_ai_endpoint() override {
    return resolve_guest_ai_provider(account_.get());
  }
  AccountAiRoute& account_route() override { return route_; }

 private:
  // Must stay declared before route_: members are initialised in declaration order, and route_ is
  // built from account_.
  std::shared_ptr<account::ClientAccountState> account_;
  ServiceAccountAiRoute route_;
};

// Decides the kind of the closing event and the log level; an error code goes out only with
// failed.
enum class Outcome { completed, cancelled, failed };

// A failed delivery is not retried; the stream goes on.
void emit_stream(shell::EventSink* events, const nlohmann::ordered_json& payload) {
  if (!events) return;
  if (auto sent =
          events->emit_to_checked(platform::kWorkbenchLabel, kQuickAiStreamEvent, nlohmann::json(payload));
      !sent)
    core::log::error(kQuickAiModule)
        .kv("target", "quick_ai")
        .kv("action", "emit_stream")
        .kv("status", "error")
        .kv("detail", sent.error());
}

}  // namespace

std::shared_ptr<QuickAiAccountAccess> make_account_quick_ai_access(
    std::shared_ptr<account::ClientAccountState> account) {
  return std::make_shared<AccountQuickAiAccess>(std::move(account));
}

// All five keys are written each time, with null for an absent text or error code, so the receiver
// can rely on one shape for pieces and closing events.
nlohmann::ordered_json quick_ai_stream_event(std::string_view session_id, std::uint64_t sequence,
                                             std::string_view kind, const std::optional<std::string>& text,
                                             const std::optional<std::string>& error_code) {
  nlohmann::ordered_json json;
  json["sessionId"] = session_id;
  json["sequence"] = sequence;
  json["kind"] = kind;
  json["text"] = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  json["errorCode"] = error_code ? nlohmann::ordered_json(*error_code) : nlohmann::ordered_json(nullptr);
  return json;
}

std::string quick_ai_title_from_prompt(std::string_view prompt) {
  // White space is collapsed before the cut so that runs of blanks do not use up the 36
  // characters. The prompt can be empty when a screenshot was sent without words.
  std::string title(core::truncate_scalars(collapse_white_space(prompt), kTitleCharacters));
  if (title.empty()) return std::string(kScreenshotTitle);
  return title;
}

// Empty input with a meeting text titled "周会" gives "请概括这份会议文字。", a blank line, "会议文字（周会）：" and
// the text on the next line. Without a meeting text, empty input stays empty, which start_quick_ai
// accepts only along with an image.
std::string compose_quick_ai_prompt(std::string_view trimmed_input,
                                    const std::optional<AttachedMeetingText>& text) {
  if (!text) return std::string(trimmed_input);
  std::string prompt =
      trimmed_input.empty() ? std::string(kMeetingSummaryPrompt) : std::string(trimmed_input);
  prompt += "\n\n会议文字（" + text->title + "）：\n" + text->text;
  return prompt;
}

core::Result<bool> commit_quick_ai_turn(QuickAiState& state, std::string_view session_id,
                                        const std::string& prompt, const std::string& answer) {
  // Held until the function returns, so that no newer request or reset can take the slot between
  // this check and the commit. The store lock is taken while this one is held; code that needs
  // both must keep that order.
  auto active = TRY(state.active_request.lock());
  if (!active->has_value() || (*active)->session_id != session_id) return false;
  // The turn keeps the cached preview, not the full screenshot. If no preview has been cached, the
  // column is stored as null.
  std::optional<PngBytes> preview;
  {
    auto staged = TRY(state.staged_preview.lock());
    preview = *staged;
  }
  auto store = TRY(state.store.lock());
  try {
    // Rolls back in its destructor unless commit() was reached, so an exception in any statement
    // leaves neither a turn without its conversation update nor the reverse.
    SQLite::Transaction transaction(*store->db);
    const auto conversation = store->selected_id;
    // Has to run before the insert; afterwards the conversation would have a turn and never count
    // as new.
    SQLite::Statement first_query(
        *store->db, "SELECT NOT EXISTS(SELECT 1 FROM quick_ai_turns WHERE conversation_id = ?1)");
    first_query.bind(1, conversation);
    const bool first = first_query.executeStep() && first_query.getColumn(0).getInt() != 0;
    SQLite::Statement insert(
        *store->db,
        "INSERT INTO quick_ai_turns(conversation_id, prompt, answer, preview_png) VALUES(?1, "
        "?2, ?3, ?4)");
    insert.bind(1, conversation);
    insert.bind(2, prompt);
    insert.bind(3, answer);
    if (preview)
      insert.bind(4, preview->data(), static_cast<int>(preview->size()));
    else
      insert.bind(4);
    insert.exec();
    // Only the first turn may set the title, and only while it is still the default "新对话", so a
    // title given earlier survives. Both branches refresh updated_at.
    if (first) {
      SQLite::Statement update(
          *store->db,
          "UPDATE quick_ai_conversations SET title = CASE WHEN title = '新对话' THEN ?1 ELSE "
          "title END, updated_at = unixepoch() WHERE id = ?2");
      update.bind(1, quick_ai_title_from_prompt(prompt));
      update.bind(2, conversation);
      update.exec();
    } else {
      SQLite::Statement update(*store->db,
                               "UPDATE quick_ai_conversations SET updated_at = unixepoch() WHERE id = ?1");
      update.bind(1, conversation);
      update.exec();
    }
    transaction.commit();
  } catch (const std::exception& e) {
    return core::fail(settings::sqlite_error(e));
  }
  return true;
}

// Every path through the stream ends in one closing event and finish_quick_ai_request, so failures
// are recorded in outcome and code instead of returning early. Pieces and the closing event share
// one counter: two pieces get 1 and 2, the closing event 3.
void stream_quick_ai_answer(QuickAiStreamJob job) {
  std::uint64_t sequence = 0;
  std::string answer;
  std::uint64_t answer_chars = 0;
  Outcome outcome = Outcome::completed;
  std::string code;

  LlmCompletionOptions options;
  options.max_output_tokens = kQuickAiOutputTokens;
  options.max_answer_characters = kQuickAiAnswerCharacters;
  if (job.provider.kind == AiBackendKind::deepseek && job.provider.model == "deepseek-flash")
    options.reasoning_effort = "low";

  auto streamed = stream_llm_completion(
      *job.gateway, job.provider, job.request, options, job.cancel, [&](std::string_view piece) {
        // An empty piece would use up a sequence number without adding any text.
        if (piece.empty()) return;
        answer.append(piece);
        answer_chars += core::scalar_count(piece);
        emit_stream(job.events, quick_ai_stream_event(job.session_id, ++sequence, "delta", std::string(piece),
                                                      std::nullopt));
      });
  if (!streamed) {
    if (streamed.error() == AiErrorKind::cancelled) {
      outcome = Outcome::cancelled;
    } else {
      outcome = Outcome::failed;
      // The service was changed to one that takes no picture after this one was staged: it goes, so that
      // the next question is sent as text instead of being refused the same way.
      if (streamed.error() == AiErrorKind::image_unsupported) clear_quick_ai_attachment(*job.state);
      // With the account service, a refused login concerns the user's account and not a key they
      // entered, so it gets the account's own code. Other errors use the common mapping.
      code = streamed.error() == AiErrorKind::authentication && job.provider.kind == AiBackendKind::account
                 ? "client_account_unauthorized"
                 : std::string(ai_error_code(streamed.error()));
    }
  } else {
    // Three results: an error means the turn could not be saved, false means the session is no
    // longer the active one, and true means it is stored. The page has already received the whole
    // text in all three cases.
    auto stored = commit_quick_ai_turn(*job.state, job.session_id, job.stored_prompt, answer);
    if (!stored) {
      core::log::error(kQuickAiModule)
          .kv("target", "quick_ai")
          .kv("action", "commit")
          .kv("status", "error")
          .kv("code", stored.error().text());
      outcome = Outcome::failed;
      code = "quick_ai_history_save_failed";
    } else if (!*stored) {
      // A reset or a newer request took this one's place after its answer was complete: it was cancelled.
      outcome = Outcome::cancelled;
    } else {
      // The inputs are dropped only once the turn is stored. After a cancelled request or a failed
      // save they stay staged, so the question can be asked again with them.
      clear_quick_ai_attachment(*job.state);
      if (job.meeting_text) {
        // The id is compared because another meeting text may have been attached while the answer
        // streamed; that one belongs to the next question and stays.
        if (auto text = job.state->meeting_text.lock();
            text && text->get() && text->get()->id == job.meeting_text->id)
          text->get().reset();
      }
    }
  }

  const char* kind = outcome == Outcome::completed   ? "completed"
                     : outcome == Outcome::cancelled ? "cancelled"
                                                     : "failed";
  // The text is null here because the pieces already carried the answer.
  emit_stream(job.events, quick_ai_stream_event(
                              job.session_id, ++sequence, kind, std::nullopt,
                              outcome == Outcome::failed ? std::optional<std::string>(code) : std::nullopt));
  finish_quick_ai_request(*job.state, job.session_id);
  // The log gets the answer's length and not its text.
  if (outcome == Outcome::failed)
    core::log::error(kQuickAiModule)
        .kv("target", "quick_ai")
        .kv("action", "stream")
        .kv("status", "error")
        .kv("session_id", job.session_id)
        .kv("code", code)
        .kv("answer_chars", answer_chars);
  else
    core::log::info(kQuickAiModule)
        .kv("target", "quick_ai")
        .kv("action", "stream")
        .kv("status", kind)
        .kv("session_id", job.session_id)
        .kv("answer_chars", answer_chars);
}

namespace {

// start_quick_ai calls this first and again once the request has begun, as the window may be
// hidden in between. A state that cannot be read and a hidden window have different codes.
core::Status require_visible(shell::AppContext& app, std::string_view label) {
  // From the spawned task as from anywhere: the window host answers on the UI thread.
  const bool visible = TRY_OR(app.platform().windows->is_visible(label), "quick_ai_window_state_failed");
  if (!visible) return core::fail("quick_ai_window_not_visible");
  return core::ok();
}

// A service of the user's own set up (or one whose key cannot be read, which the request then reports).
bool own_provider_set_up(const AiProviderSettingsView& view) {
  return view.service_source != "account" &&
         (view.credential_configured || view.credential_issue == std::optional<std::string>("unreadable"));
}

}  // namespace

// False means "not known to refuse": missing settings, no service of the user's own and an unknown
// provider id all end there. Missing settings are therefore looked up with find() and are no
// error.
core::Result<bool> quick_ai_refuses_image(shell::AppContext& app) {
  auto settings = app.find<ProviderSettingsState>();
  if (!settings) return false;
  const auto view = TRY(with_provider_settings(*settings));
  if (!own_provider_set_up(view)) return false;
  const auto kind = parse_ai_provider_id(view.provider_id);
  return kind && !llm_accepts_image(*kind, view.model);
}

// All that can refuse the question, apart from the second visibility check, comes before
// begin_quick_ai_request, so a rejected input or an unresolved service leaves the active request
// as it was.
core::Result<std::string> start_quick_ai(shell::AppContext& app, std::string_view window_label,
                                         std::string_view input) {
  TRY(require_visible(app, window_label));
  const std::string trimmed(core::trim_white_space(input));
  const auto input_chars = core::scalar_count(trimmed);

  auto state = TRY(app.state<QuickAiState>("state", "start_quick_ai"));
  auto settings = TRY(app.state<ProviderSettingsState>("settings", "start_quick_ai"));
  auto gateway = TRY(app.state<LlmGateway>("gateway", "start_quick_ai"));
  auto access = TRY(app.state<QuickAiAccountAccess>("account", "start_quick_ai"));

  const auto view = TRY(with_provider_settings(*settings));
  // Signed in, the own settings decide (the makers' service with the source "account"); signed out, a guest
  // session answers unless a service of the user's own is set up.
  const bool own_provider = TRY(access->signed_in()) || own_provider_set_up(view);
  // Signed out with the source "account" goes to the guest session even if a key is configured.
  // Signed in without any key still goes through resolve_ai_provider, whose error is returned
  // instead of falling back to the guest.
  ResolvedAiProvider provider = own_provider ? TRY(resolve_ai_provider(*settings, access->account_route()))
                                             : TRY(access->resolve_guest_ai_endpoint()).provider;

  std::vector<QuickAiTurnRecord> turns;
  {
    auto store = TRY(state->store.lock());
    turns = TRY(read_quick_ai_turns(*store));
  }
  // Turns with a blank answer go first, because select_quick_ai_context returns an index into the
  // filtered list.
  std::erase_if(turns,
                [](const QuickAiTurnRecord& turn) { return core::trim_white_space(turn.answer).empty(); });
  LlmRequest request;
  // The start index is worked out once, before the loop moves strings out of turns; calling it
  // again in the loop would see emptied turns.
  for (std::size_t i = select_quick_ai_context(turns).start; i < turns.size(); ++i)
    request.history.push_back({std::move(turns[i].prompt), std::move(turns[i].answer)});
  {
    // Copied, not moved: the image must stay staged until the turn is stored.
    auto image = TRY(state->staged_png.lock());
    request.image = *image;
  }
  std::optional<AttachedMeetingText> meeting_text;
  {
    auto text = TRY(state->meeting_text.lock());
    meeting_text = *text;
  }
  // The limit counts only the trimmed typed text: 2000 characters pass, 2001 fail, and a long
  // meeting text does not count. Empty input is fine when an image or a meeting text comes with
  // it.
  if (input_chars > kMaxQuickAiInputCharacters || (trimmed.empty() && !request.image && !meeting_text))
    return core::fail("quick_ai_input_invalid");

  auto begun = TRY(begin_quick_ai_request(*state));
  // This question uses up the capture's wish to send at once. The flag is cleared under the image
  // lock, the one request_capture_send holds when setting it.
  if (auto image = state->staged_png.lock()) state->capture_send_requested.store(false);
  if (auto visible = require_visible(app, window_label); !visible) {
    // No task has been spawned yet, so nothing else would finish this request.
    finish_quick_ai_request(*state, begun.session_id);
    return std::unexpected(visible.error());
  }
  request.prompt = compose_quick_ai_prompt(trimmed, meeting_text);
  core::log::info(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", "start")
      .kv("status", "accepted")
      .kv("session_id", begun.session_id)
      .kv("provider", ai_backend_kind_name(provider.kind))
      .kv("input_chars", input_chars);

  // The shared pointer lets the task's lambda be copied without copying the image and history. The
  // task moves the job out, so it can run only once.
  auto job = std::make_shared<QuickAiStreamJob>(
      QuickAiStreamJob{state, gateway, &app.events(), std::move(provider), begun.session_id, begun.cancel,
                       std::move(request), std::string(), std::move(meeting_text)});
  // Taken from the job because request was moved into it. The history thus keeps the prompt as
  // sent, including any meeting text.
  job->stored_prompt = job->request.prompt;
  app.spawn_blocking([job] { stream_quick_ai_answer(std::move(*job)); });
  // The task may already be sending events by the time the caller receives this id.
  return begun.session_id;
}

// Only signals the token; the stream itself sends the closing event and finishes the request. An
// id that is no longer active is logged as ignored and still answers ok, so a late cancel cannot
// stop a newer question.
core::Status cancel_quick_ai(QuickAiState& state, std::string_view session_id) {
  bool requested = false;
  {
    auto active = TRY(state.active_request.lock());
    if (active->has_value() && (*active)->session_id == session_id) {
      (*active)->cancel.cancel();
      requested = true;
    }
  }
  core::log::info(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", "cancel")
      .kv("status", requested ? "requested" : "ignored")
      .kv("session_id", session_id);
  return core::ok();
}

namespace {

// Narrows account errors to the codes listed here. "guest_ai_daily_limit" passes unchanged,
// "client_account_not_configured" becomes "client_account_unconfigured", an unlisted code becomes
// "client_account_unavailable", and an empty one gives no issue at all.
std::optional<std::string> account_service_issue(const core::Error& error) {
  const auto& code = error.code();
  if (code.empty()) return std::nullopt;
  if (code == "client_account_not_configured") return std::string("client_account_unconfigured");
  static constexpr std::string_view kKept[] = {
      "guest_ai_daily_limit",           "client_account_unconfigured",    "client_account_unauthorized",
      "client_account_update_required", "ai_account_service_unavailable", "client_account_response_invalid"};
  for (auto kept : kKept)
    if (code == kept) return code;
  return std::string("client_account_unavailable");
}

// The last three arguments have the same type, so a swapped pair would still compile: label,
// credential issue, service issue.
nlohmann::ordered_json status_json(bool configured, std::optional<std::string> label,
                                   std::optional<std::string> credential,
                                   std::optional<std::string> service) {
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json;
  json["configured"] = configured;
  json["providerLabel"] = or_null(label);
  json["credentialIssue"] = or_null(credential);
  json["serviceIssue"] = or_null(service);
  return json;
}

}  // namespace

// A service that cannot answer is a normal status with configured false; an error comes back only
// when the settings or the sign-in state cannot be read. The branches must agree with
// start_quick_ai, or the page would announce one service and another would answer.
core::Result<nlohmann::ordered_json> get_quick_ai_status(ProviderSettingsState& settings,
                                                         QuickAiAccountAccess& access) {
  const auto view = TRY(with_provider_settings(settings));
  const bool signed_in = TRY(access.signed_in());
  const bool unreadable = view.credential_issue == std::optional<std::string>("unreadable");
  const bool account_source = view.service_source == "account";
  if (account_source && signed_in) {
    auto resolved = access.account_route().resolve_account_ai_endpoint();
    auto json = resolved ? status_json(true, "账号 AI 服务", std::nullopt, std::nullopt)
                         : status_json(false, std::nullopt, "account_unavailable",
                                       account_service_issue(resolved.error()));
    core::log::debug(kQuickAiModule)
        .kv("target", "quick_ai")
        .kv("action", "get_status")
        .kv("source", "account")
        .kv("configured", resolved.has_value())
        .kv("code", json["serviceIssue"].is_string() ? json["serviceIssue"].get<std::string>() : "none");
    return json;
  }
  // An unreadable key keeps a signed-out user off the guest session, so that the page shows the
  // key problem.
  if (account_source || (!signed_in && !view.credential_configured && !unreadable)) {
    auto guest = access.resolve_guest_ai_endpoint();
    // With 7 of 20 questions left the label reads "游客 AI · 今日剩余 7/20 次".
    if (guest)
      return status_json(true,
                         "游客 AI · 今日剩余 " + std::to_string(guest->remaining) + "/" +
                             std::to_string(guest->daily_limit) + " 次",
                         std::nullopt, std::nullopt);
    // A build without the makers' service can never answer as a guest: the page says that nothing is set
    // up instead of a service that is down for now.
    const auto& code = guest.error().code();
    return status_json(false, std::nullopt, "missing",
                       code == "guest_ai_daily_limit" || code == "client_account_unconfigured"
                           ? code
                           : std::string("guest_ai_unavailable"));
  }
  // A stored key with any issue does not count as configured.
  const bool configured = view.credential_configured && !view.credential_issue;
  std::optional<std::string> issue;
  // Only "missing" and "unreadable" are passed on; another issue leaves credentialIssue null while
  // configured is false.
  if (view.credential_issue == std::optional<std::string>("missing") || unreadable)
    issue = view.credential_issue;
  core::log::debug(kQuickAiModule)
      .kv("target", "quick_ai")
      .kv("action", "get_status")
      .kv("status", "success")
      .kv("configured", configured)
      .kv("provider", view.provider_id);
  return status_json(configured, configured ? std::optional<std::string>(view.provider_label) : std::nullopt,
                     issue, std::nullopt);
}

}  // namespace tavolet::ai
