/*
 * Opens the quick AI state at start-up and registers the commands through which the page reaches
 * it. A registration joins a name, a body and a list of param descriptors that stand in the order
 * of the body's parameters. Most bodies go through on_state, call one function on QuickAiState and
 * turn its result into JSON; the others need the caller's label, the app context or the provider
 * settings. A failed TRY ends a body with the called function's error unchanged, so the codes made
 * there are the ones returned here.
 */
#include "ai/quick_ai_commands.h"

#include <nlohmann/json.hpp>

#include "account/client_account_state.h"
#include "ai/provider_settings.h"
#include "ai/quick_ai_conversation.h"
#include "ai/quick_ai_image.h"
#include "ai/quick_ai_request.h"
#include "core/encoding.h"
#include "core/log.h"
#include "shell/command_registry.h"
#include "shell/startup.h"

namespace tavolet::ai {
namespace {

using core::Result;
using nlohmann::json;
using shell::Caller;
namespace param = shell::param;
using StatePtr = std::shared_ptr<QuickAiState>;

// The explicit conversion builds the default json type that Result<json> carries.
json history_answer(const QuickAiHistory& history) {
  return json(quick_ai_history_json(history));
}

// Every quick AI command logs a caller its window check refuses.
shell::CommandEntry quick_ai(std::string_view name) {
  return {name, log_quick_ai_window_denied};
}

// The bodies that work on the quick AI state alone.
template <class F>
auto on_state(F body) {
  // The wrapper takes the shared pointer by value, so the state outlives the call even if its
  // other owners let go. Further arguments are moved into the body in the order of the param
  // descriptors; a new argument therefore has to be added at the same position in both lists.
  return [body = std::move(body)](StatePtr state, auto... rest) -> Result<json> {
    return body(*state, std::move(rest)...);
  };
}

}  // namespace

core::Status open_quick_ai_state(shell::StartupScope& scope) {
  // An error returns here, before anything is managed, so no half-opened state is left in the app.
  auto state = TRY(init_quick_ai_state(scope.database_path, scope.app.clock_ptr()));
  scope.app.manage<QuickAiState>(std::move(state));
  // An access managed earlier is kept, which lets a caller supply its own. Otherwise the account
  // client is looked up once, at this moment, so it must be managed before this step for the
  // access to receive it.
  if (!scope.app.has<QuickAiAccountAccess>())
    scope.app.manage<QuickAiAccountAccess>(
        make_account_quick_ai_access(scope.app.find<account::ClientAccountState>()));
  return core::ok();
}

// Stops at the first add that fails and returns its error; the commands further down are then not
// offered to the registry.
core::Status register_quick_ai_commands(shell::CommandRegistry& registry) {
  TRY(registry.add(quick_ai("take_quick_ai_launcher_draft"),
                   on_state([](QuickAiState& state) -> Result<json> {
                     auto text = TRY(take_quick_ai_launcher_draft(state));
                     // JSON null means that there is no draft, which the page can tell apart from
                     // a draft that is an empty string.
                     return text ? json(*text) : json(nullptr);
                   }),
                   param::state<QuickAiState>()));
  TRY(registry.add(quick_ai("get_quick_ai_conversation"), on_state([](QuickAiState& state) -> Result<json> {
                     // The view is built as ordered_json, but the default json type sorts object
                     // keys. The order of insertion is lost in this conversion, so a reader has to
                     // go by key.
                     return json(TRY(get_quick_ai_conversation_view(state)));
                   }),
                   param::state<QuickAiState>()));
  TRY(registry.add(quick_ai("clear_quick_ai_conversation"), on_state([](QuickAiState& state) -> Result<json> {
                     TRY(clear_quick_ai_conversation(state));
                     return json(nullptr);
                   }),
                   param::state<QuickAiState>()));
  TRY(registry.add(quick_ai("get_quick_ai_history"), on_state([](QuickAiState& state) -> Result<json> {
                     return history_answer(TRY(list_quick_ai_conversations(state)));
                   }),
                   param::state<QuickAiState>()));
  TRY(registry.add(quick_ai("select_quick_ai_conversation"),
                   on_state([](QuickAiState& state, std::int64_t id) -> Result<json> {
                     // Select, rename and delete all answer with the history read after the
                     // change, so the page can redraw its list without a second command.
                     return history_answer(TRY(select_quick_ai_conversation(state, id)));
                   }),
                   param::state<QuickAiState>(), param::arg<std::int64_t>("id")));
  TRY(registry.add(quick_ai("rename_quick_ai_conversation"),
                   on_state([](QuickAiState& state, std::int64_t id, std::string title) -> Result<json> {
                     // The title is handed on as received; rename_quick_ai_conversation normalises
                     // it and checks its length.
                     return history_answer(TRY(rename_quick_ai_conversation(state, id, title)));
                   }),
                   param::state<QuickAiState>(), param::arg<std::int64_t>("id"),
                   param::arg<std::string>("title")));
  TRY(registry.add(quick_ai("delete_quick_ai_conversation"),
                   on_state([](QuickAiState& state, std::int64_t id) -> Result<json> {
                     return history_answer(TRY(delete_quick_ai_conversation(state, id)));
                   }),
                   param::state<QuickAiState>(), param::arg<std::int64_t>("id")));
  TRY(registry.add(quick_ai("remove_quick_ai_attachment"), on_state([](QuickAiState& state) -> Result<json> {
                     TRY(remove_quick_ai_attachment(state));
                     return json(nullptr);
                   }),
                   param::state<QuickAiState>()));
  TRY(registry.add(quick_ai("search_quick_ai_history"),
                   on_state([](QuickAiState& state, std::string query) -> Result<json> {
                     auto found = search_quick_ai_conversations(state, query);
                     // Handled by hand instead of with TRY, because the failure has to be logged
                     // before the error is returned.
                     if (!found) {
                       core::log::error(kQuickAiModule)
                           .kv("target", "quick_ai")
                           .kv("action", "search")
                           .kv("status", "failed");
                       return std::unexpected(found.error());
                     }
                     // The count is taken after the result was cut to its limit: with 201 or more
                     // matches it reads 200. The query text itself is not logged.
                     core::log::debug(kQuickAiModule)
                         .kv("target", "quick_ai")
                         .kv("action", "search")
                         .kv("status", "success")
                         .kv("count", found->sessions.size());
                     return json(quick_ai_search_json(*found));
                   }),
                   param::state<QuickAiState>(), param::arg<std::string>("query")));
  // Written without on_state because the body also needs the caller's label, passed on as the
  // parent of the save dialog, and the app context in which the dialog is looked up.
  TRY(registry.add(
      quick_ai("export_quick_ai_conversation"),
      [](Caller caller, StatePtr state, std::reference_wrapper<shell::AppContext> app, std::int64_t id,
         std::string format) -> Result<json> {
        // Looked up on each call, not at registration, so the dialog may be managed after the
        // commands were registered. Without one an empty SaveDialog is passed, which the job tests
        // before calling it.
        auto dialog = app.get().find<QuickAiSaveDialog>();
        auto saved = export_quick_ai_conversation_job(*state, caller.label, id, format,
                                                      dialog ? dialog->show : SaveDialog());
        if (!saved) {
          core::log::error(kQuickAiModule)
              .kv("target", "quick_ai")
              .kv("action", "export")
              .kv("status", "failed")
              .kv("id", id);
          return std::unexpected(saved.error());
        }
        // A dismissed dialog is a normal result: it is logged as "cancelled" and the page receives
        // false. Only a real failure takes the error branch above.
        core::log::info(kQuickAiModule)
            .kv("target", "quick_ai")
            .kv("action", "export")
            .kv("status", *saved ? "saved" : "cancelled")
            .kv("id", id);
        return json(*saved);
      },
      param::window(), param::state<QuickAiState>(), param::app(), param::arg<std::int64_t>("id"),
      param::arg<std::string>("format")));
  // The shell answers JSON only, so the preview travels as its data address.
  TRY(registry.add(quick_ai("get_quick_ai_attachment_preview"),
                   on_state([](QuickAiState& state) -> Result<json> {
                     auto preview = TRY(quick_ai_attachment_preview(state));
                     // Base64 writes 4 characters for every 3 bytes, so a preview of 300,000 bytes
                     // travels as 400,000 characters after the prefix.
                     return json("data:image/png;base64," + core::base64_encode(preview));
                   }),
                   param::state<QuickAiState>()));
  // Works on the provider settings and the account access and does not ask for QuickAiState.
  TRY(registry.add(
      quick_ai("get_quick_ai_status"),
      [](std::shared_ptr<ProviderSettingsState> settings, std::shared_ptr<QuickAiAccountAccess> access)
          -> Result<json> { return json(TRY(get_quick_ai_status(*settings, *access))); },
      param::state<ProviderSettingsState>("settings"), param::state<QuickAiAccountAccess>("account")));
  TRY(registry.add(
      quick_ai("start_quick_ai"),
      [](Caller caller, std::reference_wrapper<shell::AppContext> app, std::string input) -> Result<json> {
        // The input stays one unparsed string here; start_quick_ai receives it together with the
        // caller's label.
        return json(TRY(start_quick_ai(app.get(), caller.label, input)));
      },
      param::window(), param::app(), param::arg<std::string>("input")));
  TRY(registry.add(quick_ai("cancel_quick_ai"),
                   on_state([](QuickAiState& state, std::string session_id) -> Result<json> {
                     // The session id is a string, unlike the integer ids of stored conversations,
                     // and the two cannot be exchanged.
                     TRY(cancel_quick_ai(state, session_id));
                     return json(nullptr);
                   }),
                   param::state<QuickAiState>(), param::arg<std::string>("sessionId")));
  return core::ok();
}

}  // namespace tavolet::ai
