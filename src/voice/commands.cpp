/*
 * Connects the page's voice commands for settings, provider profiles, hotwords and history to the
 * voice store, and opens that store at start-up. A call's arguments are decoded first, then a
 * short lambda asks the store and turns the result into JSON; a failure travels back as an error
 * Result. The lambdas share one VoiceStore, which the start-up steps open, park in the pending set
 * and then hand to the app. Writes that stamp a time read the clock before they touch the store.
 */
#include "voice/commands.h"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/platform.h"
#include "settings/credential.h"
#include "shell/command_registry.h"
#include "shell/decoded_param.h"
#include "shell/startup.h"
#include "voice/history.h"
#include "voice/history_store.h"
#include "voice/hotword_store.h"
#include "voice/provider_profiles.h"
#include "voice/recognition_route.h"
#include "voice/session_gate.h"
#include "voice/voice_store.h"

namespace tavolet::voice {

using core::Result;
using nlohmann::json;
using nlohmann::ordered_json;
namespace param = shell::param;
using AppRef = std::reference_wrapper<shell::AppContext>;
using StorePtr = std::shared_ptr<VoiceStore>;

namespace {

// An array of signed 64-bit integers, every element an integer in range.
std::expected<std::vector<std::int64_t>, std::string> decode_ids(const json& value) {
  // Decoding is all or nothing: the first bad element returns its error, so [3, "x"] gives no ids
  // at all rather than a list with just 3. An empty array is valid and reaches the command as an
  // empty list.
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<std::int64_t> ids;
  for (const auto& element : value) {
    auto id = shell::convert_json<std::int64_t>(element);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// Works like decode_ids, for strings: one element that does not convert refuses the whole list.
// Words are passed on as they came, so empty or repeated ones are left for the import to deal
// with.
std::expected<std::vector<std::string>, std::string> decode_words(const json& value) {
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<std::string> words;
  for (const auto& element : value) {
    auto word = shell::convert_json<std::string>(element);
    if (!word) return std::unexpected(word.error());
    words.push_back(std::move(*word));
  }
  return words;
}

// The wall clock as the voice rows stamp it; before 1970 "system_time_failed:" and the detail.
Result<std::int64_t> voice_now(shell::AppContext& app) {
  const auto now = TRY(shell::now_unix_ms(app.clock()));
  // The clock gives an unsigned value while the rows hold a signed one. Capping at the signed
  // maximum before the cast keeps a huge reading from turning into a negative time.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max()));
}

// Builds the callback through which the export asks for a destination. It captures its own copies
// of the two platform handles rather than a reference to app. An empty choice passes through
// unchanged and is not an error.
VoiceSaveDialog desktop_save_dialog(shell::AppContext& app) {
  auto ui = app.platform().ui;
  auto dialog = app.platform().save_dialog;
  return [ui, dialog](
             const platform::SaveFileRequest& request) -> Result<std::optional<platform::SaveFileChoice>> {
    // The page knows one code for a dialog that could not be shown.
    return TRY_OR(platform::show_save_file_dialog(*ui, dialog, request), "voice_history_export_failed");
  };
}

// Converts to the plain json type that the commands return. Plain json keeps its object keys
// sorted, so the insertion order of the ordered value does not survive this step.
json to_json(const ordered_json& value) {
  return json(value);
}

}  // namespace

// For each command the list of params must match the lambda's parameters in number, type and
// order, because the decoded values are handed over by position. The first add that fails ends the
// registration: commands before it stay registered, those after it are not added.
core::Status register_voice_commands(shell::CommandRegistry& registry) {
  // Settings.
  TRY(registry.add(
      "get_voice_settings",
      [](StorePtr store) -> Result<json> {
        return to_json(voice_settings_view(TRY(read_voice_settings(*store))));
      },
      param::state<VoiceStore>()));
  TRY(registry.add(
      "save_voice_settings",
      [](VoiceSettings settings, AppRef app, StorePtr store) -> Result<json> {
        // Read before the save, so a clock failure returns while the stored settings are still
        // untouched.
        const auto now = TRY(voice_now(app));
        // The reply is built from what the save returned, not from the argument, so the page sees
        // the settings as the store reports them.
        return to_json(voice_settings_view(TRY(save_voice_settings(*store, settings, now))));
      },
      param::Decoded<VoiceSettings>{"settings", decode_voice_settings_view}, param::app(),
      param::state<VoiceStore>()));

  // Speech provider profiles.
  TRY(registry.add(
      "list_voice_provider_profiles",
      [](StorePtr store) -> Result<json> {
        // Created as an array explicitly: a default json value is null, and with no profiles the
        // page would then get null instead of [].
        json profiles = json::array();
        for (const auto& profile : TRY(read_voice_provider_profiles(*store)))
          profiles.push_back(to_json(voice_provider_profile_json(profile)));
        return profiles;
      },
      param::state<VoiceStore>()));
  TRY(registry.add(
      "save_voice_provider_profile",
      [](std::optional<std::int64_t> profile_id, std::string provider_id, std::string endpoint,
         std::string model, std::string credential, AppRef app, StorePtr store) -> Result<json> {
        VoiceProviderProfileInput input{profile_id, std::move(provider_id), std::move(endpoint),
                                        std::move(model), std::move(credential)};
        // Not a TRY, because an early return here would skip the wipe below. The credential has
        // already been moved into input, so that is the copy to clear before the clock's error
        // goes back.
        auto now = voice_now(app);
        if (!now) {
          settings::wipe_credential_buffer(std::move(input.credential));
          return std::unexpected(now.error());
        }
        // The credential store is passed along with the voice store, since the profile and its
        // secret are handled in one call. The reply is made from the returned profile, not from
        // the input that holds the credential.
        auto saved =
            TRY(store_voice_provider_profile(*store, *app.get().platform().credentials, input, *now));
        return to_json(voice_provider_profile_json(saved));
      },
      param::opt<std::int64_t>("profileId"), param::arg<std::string>("providerId"),
      param::arg<std::string>("endpoint"), param::arg<std::string>("model"),
      param::arg<std::string>("credential"), param::app(), param::state<VoiceStore>()));

  TRY(registry.add(
      "test_voice_provider_endpoint",
      [](std::int64_t profile_id, StorePtr store) -> Result<json> {
        // Success is answered with null. On failure the error is rebuilt from its code alone, so
        // any further detail in the check's error stays on the native side.
        auto checked = check_voice_profile_endpoint(*store, profile_id);
        if (!checked) return core::fail(checked.error().code);
        return json(nullptr);
      },
      param::arg<std::int64_t>("profileId"), param::state<VoiceStore>()));

  // Hotwords.
  TRY(registry.add(
      "list_voice_hotwords",
      [](StorePtr store) -> Result<json> { return to_json(TRY(list_voice_hotwords(*store))); },
      param::state<VoiceStore>()));
  TRY(registry.add(
      "save_voice_hotword",
      [](std::optional<std::int64_t> id, std::string word, bool enabled, AppRef app,
         StorePtr store) -> Result<json> {
        // One clock reading serves the call, whether it carries an id or not; a missing id reaches
        // the store as an empty optional.
        const auto now = TRY(voice_now(app));
        return json(TRY(save_voice_hotword(*store, id, word, enabled, now)));
      },
      param::opt<std::int64_t>("id"), param::arg<std::string>("word"), param::arg<bool>("enabled"),
      param::app(), param::state<VoiceStore>()));
  TRY(registry.add(
      "import_voice_hotwords",
      [](std::vector<std::string> words, bool enabled, AppRef app, StorePtr store) -> Result<json> {
        // Read once for the whole batch, so the words of one import are handed over with the same
        // time.
        const auto now = TRY(voice_now(app));
        const auto result = TRY(import_hotword_batch(*store, words, enabled, now));
        return json{{"imported", result.imported}, {"skipped", result.skipped}};
      },
      param::Decoded<std::vector<std::string>>{"words", decode_words}, param::arg<bool>("enabled"),
      param::app(), param::state<VoiceStore>()));
  TRY(registry.add(
      "delete_voice_hotword",
      [](std::int64_t id, StorePtr store) -> core::Status { return delete_voice_hotword(*store, id); },
      param::arg<std::int64_t>("id"), param::state<VoiceStore>()));

  // History.
  TRY(registry.add(
      "list_voice_history",
      [](StorePtr store) -> Result<json> {
        // An array from the start, so that an empty history is answered with [] and not null.
        json entries = json::array();
        for (const auto& entry : TRY(list_voice_history_entries(*store)))
          entries.push_back(to_json(voice_history_entry_json(entry)));
        return entries;
      },
      param::state<VoiceStore>()));
  TRY(registry.add(
      "search_voice_history",
      [](std::string query, StorePtr store) -> Result<json> {
        return to_json(voice_history_search_json(TRY(search_voice_history_entries(*store, query))));
      },
      param::arg<std::string>("query"), param::state<VoiceStore>()));
  TRY(registry.add(
      "get_voice_history_detail",
      [](std::int64_t id, StorePtr store) -> Result<json> {
        return to_json(voice_history_detail_json(TRY(read_voice_history_detail(*store, id))));
      },
      param::arg<std::int64_t>("id"), param::state<VoiceStore>()));
  TRY(registry.add(
      "delete_voice_history",
      [](std::vector<std::int64_t> ids, AppRef app, StorePtr store) -> Result<json> {
        // The gate may be missing, in which case the store function gets a null pointer. The local
        // variable holds the gate for the length of the call, because only a raw pointer is passed
        // on.
        auto gate = app.get().find<VoiceSessionGate>();
        return json(TRY(delete_voice_history(*store, gate.get(), ids)));
      },
      param::Decoded<std::vector<std::int64_t>>{"ids", decode_ids}, param::app(),
      param::state<VoiceStore>()));
  TRY(registry.add(
      "clear_voice_history",
      [](AppRef app, StorePtr store) -> Result<json> {
        auto gate = app.get().find<VoiceSessionGate>();
        return json(TRY(clear_voice_history(*store, gate.get())));
      },
      param::app(), param::state<VoiceStore>()));
  TRY(registry.add(
      "export_voice_history",
      [](std::int64_t id, std::string version, std::string format, shell::Caller caller, AppRef app,
         StorePtr store) -> Result<json> {
        // The caller's window label goes along with the request. The result has three outcomes: an
        // error, true for a saved file, and false when the user cancelled, which counts as success
        // and is logged at info level.
        auto saved =
            export_voice_history_file(*store, caller.label, id, version, format, desktop_save_dialog(app));
        if (!saved) {
          core::log::error(kVoiceHistoryModule)
              .kv("target", "voice_history")
              .kv("action", "export")
              .kv("status", "failed");
          return std::unexpected(saved.error());
        }
        core::log::info(kVoiceHistoryModule)
            .kv("target", "voice_history")
            .kv("action", "export")
            .kv("status", *saved ? "saved" : "cancelled");
        return json(*saved);
      },
      param::arg<std::int64_t>("id"), param::arg<std::string>("version"), param::arg<std::string>("format"),
      param::window(), param::app(), param::state<VoiceStore>()));
  return core::ok();
}

void add_voice_startup_steps(shell::StartupHooks& hooks) {
  using shell::StartupScope;
  hooks.chain(shell::StartupStep::kVoiceStore, [](StartupScope& scope) -> core::Status {
    // A failure to open returns from the step here, before anything is put into the pending set.
    auto store = TRY(open_voice_store(scope.database_path));
    // Must be the same folder that the audio start-up step in dictation.cpp sweeps and gives to
    // VoiceAudioState, so change both together. It is set before the store is shared, so later
    // users find it filled in.
    store->audio_folder = scope.roaming_folder / "voice-audio";
    scope.pending.put<VoiceStore>(std::move(store));
    return core::ok();
  });
  hooks.chain(shell::StartupStep::kRegisterVoiceStore, [](StartupScope& scope) -> core::Status {
    // Takes the store out of the pending set, so the opening step has to run first. With nothing
    // there the step succeeds and leaves no store managed.
    auto store = scope.pending.take<VoiceStore>();
    if (!store) return core::ok();
    scope.app.manage<VoiceStore>(store);
    // The retention the user set holds across restarts, also for a history nobody adds to.
    auto now = voice_now(scope.app);
    // Both branches give the same Result type, so a failed clock and a failed prune end in the one
    // warning below. Neither stops start-up: an unpruned history is no reason to keep the app from
    // opening.
    auto pruned = now ? prune_voice_history(*store, *now)
                      : core::Result<VoiceHistoryPruning>(std::unexpected(now.error()));
    if (!pruned)
      core::log::warn(kHistoryStoreModule)
          .kv("target", "voice_history")
          .kv("action", "prune")
          .kv("status", "failed")
          .kv("code", pruned.error());
    return core::ok();
  });
}

}  // namespace tavolet::voice
