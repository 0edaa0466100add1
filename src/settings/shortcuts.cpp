/*
 * Turns accelerator text into one normal form and keeps the live registrations, the in-memory
 * bindings and the shortcut_bindings rows in step. Text from a caller or from the database passes
 * through normalize_accelerator first, and the register and unregister pair then sends it either
 * to the right Alt trigger or to the shortcut service. A binding's status records whether its
 * registration is held: applying a new accelerator, starting up, and suspending or resuming for a
 * recording all read or change it under the bindings lock. Bindings must be loaded into the state
 * before startup registration, which works from them.
 */
#include "settings/shortcuts.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "core/text.h"

#include "settings/log_target.h"
#include "settings/single_key_shortcut.h"

namespace tavolet::settings {
namespace {

using core::fail;
using core::ok;
using core::Result;
using core::Status;

struct ActionInfo {
  std::string_view id;
  std::string_view label;
  std::string_view default_accelerator;
};

// Indexed by the numeric value of ShortcutAction, so the rows must stay in the enum's order:
// quick_ai is 3 and reads the fourth row. A new action needs a row at the matching position and a
// larger array size.
constexpr std::array<ActionInfo, 4> kActions{{
    {"capture", "截图", "Ctrl+Shift+A"},
    {"voice_input_toggle", "语音输入", "Alt+Q"},
    {"launcher", "工具面板", "Ctrl+Shift+L"},
    {"quick_ai", "duRU", "Ctrl+Shift+Q"},
}};

const ActionInfo& info(ShortcutAction action) {
  return kActions[static_cast<std::size_t>(action)];
}

// Changes only a to z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

// One bit for each modifier, so aliases and repeats collapse when they are combined:
// "Ctrl+Control+A" sets the same bit twice and still normalizes to "Ctrl+A".
enum Modifier : unsigned { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct ModifierName {
  std::string_view name;
  Modifier modifier;
};
constexpr ModifierName kModifierNames[] = {
    {"Ctrl", kCtrl},   {"Control", kCtrl}, {"Alt", kAlt},   {"Option", kAlt},    {"Shift", kShift},
    {"Super", kSuper}, {"Meta", kSuper},   {"Cmd", kSuper}, {"Command", kSuper},
};

struct KeyName {
  std::string_view name;
  std::string_view key;
};
constexpr KeyName kKeyNames[] = {
    {"Esc", "Escape"},       {"Escape", "Escape"},
    {"Tab", "Tab"},          {"Enter", "Enter"},
    {"Space", "Space"},      {"Backspace", "Backspace"},
    {"Delete", "Delete"},    {"Insert", "Insert"},
    {"Home", "Home"},        {"End", "End"},
    {"PageUp", "PageUp"},    {"PageDown", "PageDown"},
    {"Up", "ArrowUp"},       {"ArrowUp", "ArrowUp"},
    {"Down", "ArrowDown"},   {"ArrowDown", "ArrowDown"},
    {"Left", "ArrowLeft"},   {"ArrowLeft", "ArrowLeft"},
    {"Right", "ArrowRight"}, {"ArrowRight", "ArrowRight"},
};

// Accepts F or f followed by digits with a value up to 255. The limit is tested after each digit,
// so a long run of digits stops early and value cannot overflow: "F25" passes, while "F256" fails
// at its last digit. A lone "F" is too short and is treated as a letter key.
bool is_function_key(std::string_view piece) {
  if (piece.size() < 2 || ascii_upper(piece[0]) != 'F') return false;
  unsigned value = 0;
  for (char c : piece.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  return true;
}

// Gives a key its one stored spelling: "a" becomes "A", "f5" becomes "F5", "esc" becomes "Escape"
// and "left" becomes "ArrowLeft". An unknown name comes back exactly as written, case included,
// which leaves the verdict to the service's parse in normalize_accelerator.
std::string key_form(std::string_view piece) {
  if (piece.size() == 1) return std::string(1, ascii_upper(piece[0]));
  if (is_function_key(piece)) return ascii_upper(piece);
  for (const auto& entry : kKeyNames)
    if (ascii_iequals(piece, entry.name)) return std::string(entry.key);
  return std::string(piece);
}

}  // namespace

std::string_view shortcut_action_id(ShortcutAction action) {
  return info(action).id;
}
std::string_view shortcut_action_label(ShortcutAction action) {
  return info(action).label;
}
std::string_view default_accelerator(ShortcutAction action) {
  return info(action).default_accelerator;
}

// Ids match byte for byte, so "Capture" yields nullopt.
std::optional<ShortcutAction> shortcut_action_from_id(std::string_view id) {
  for (auto action : kShortcutActions)
    if (info(action).id == id) return action;
  return std::nullopt;
}

std::string_view registration_status_name(ShortcutRegistrationStatus status) {
  switch (status) {
    case ShortcutRegistrationStatus::registered:
      return "registered";
    case ShortcutRegistrationStatus::conflict:
      return "conflict";
    // Leaves the switch for the shared return below, which also covers a value outside the enum.
    case ShortcutRegistrationStatus::unavailable:
      break;
  }
  return "unavailable";
}

nlohmann::json shortcut_view_json(const ShortcutSettingView& view) {
  return nlohmann::json{{"actionId", shortcut_action_id(view.action)},
                        {"label", shortcut_action_label(view.action)},
                        {"accelerator", view.accelerator},
                        {"defaultAccelerator", default_accelerator(view.action)},
                        {"registrationStatus", registration_status_name(view.registration_status)}};
}

// Splits the text at plus signs, gathers modifiers as bits and allows exactly one other key, then
// rebuilds the result in a fixed order. " shift + control + a " sets bits 4 and 1, total 5, and
// comes out as "Ctrl+Shift+A". Because equal combinations end up as equal strings, callers can
// compare accelerators directly. Without a service, only these local rules are checked.
Result<std::string> normalize_accelerator(std::string_view text, platform::GlobalShortcuts* service) {
  // The right Alt key stands alone without a modifier, so it has to be recognized before the
  // modifier rule below would refuse it.
  if (ascii_iequals(core::trim_white_space(text), kAltRight)) return std::string(kAltRight);
  unsigned modifiers = 0;
  std::optional<std::string> key;
  std::size_t start = 0;
  while (start <= text.size()) {
    // With no plus sign left, end is the text size and start moves one past it, which ends the
    // loop. Empty text still makes one pass, finds an empty piece and then fails for want of a
    // modifier.
    const auto end = std::min(text.find('+', start), text.size());
    const auto piece = core::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    // Empty pieces are skipped, so "Ctrl++A" reads as "Ctrl+A" and the plus sign itself cannot be
    // given as a key.
    if (piece.empty()) continue;
    const ModifierName* modifier = nullptr;
    for (const auto& entry : kModifierNames)
      if (ascii_iequals(piece, entry.name)) modifier = &entry;
    if (modifier) {
      modifiers |= modifier->modifier;
      continue;
    }
    // A second key is refused at once, so "A+B" reports the format error rather than the missing
    // modifier.
    if (key) return fail("shortcut_format_invalid");
    key = key_form(piece);
  }
  if (modifiers == 0) return fail("shortcut_modifier_required");
  if (!key) return fail("shortcut_key_required");
  // The comparison runs on the converted name, so "Ctrl+esc" and "Ctrl+ESCAPE" are both caught
  // here.
  if (*key == "Tab" || *key == "Enter" || *key == "Escape") return fail("shortcut_key_reserved");
  std::string joined;
  for (auto [bit, name] : {std::pair{kCtrl, "Ctrl+"}, {kAlt, "Alt+"}, {kShift, "Shift+"}, {kSuper, "Super+"}})
    if (modifiers & bit) joined += name;
  joined += *key;
  if (service && !service->parse(joined)) return fail("shortcut_format_invalid");
  return joined;
}

// An action without a row gets its default, and so does a row whose text no longer normalizes; the
// latter is logged and the row is left as it is. Only a database failure is returned as an error.
Result<std::string> load_shortcut_binding(SQLite::Database& db, ShortcutAction action,
                                          platform::GlobalShortcuts* service) {
  std::string stored;
  try {
    SQLite::Statement query(db, "SELECT accelerator FROM shortcut_bindings WHERE action_id = ?1");
    query.bind(1, std::string(shortcut_action_id(action)));
    if (!query.executeStep()) return std::string(default_accelerator(action));
    stored = query.getColumn(0).getString();
  } catch (const std::exception&) {
    return fail("shortcut_storage_read_failed");
  }
  auto normal = normalize_accelerator(stored, service);
  if (normal) return *normal;
  core::log::error(kSettingsModule)
      .kv("target", "shortcut")
      .kv("action", "load")
      .kv("status", "error")
      .kv("action_id", shortcut_action_id(action))
      .kv("code", normal.error().code())
      .kv("fallback", "default");
  return std::string(default_accelerator(action));
}

Result<ShortcutSettingView> read_shortcut_view(SettingsState& state, ShortcutAction action) {
  auto bindings = TRY_OR(state.bindings.lock(), "shortcut_state_lock_failed");
  auto it = bindings->find(action);
  if (it == bindings->end()) return fail("shortcut_action_not_found");
  return ShortcutSettingView{action, it->second.accelerator, it->second.status};
}

// Takes and releases the bindings lock once per action, so the list is not a single snapshot if
// another thread changes bindings meanwhile. One missing binding fails the whole list.
Result<std::vector<ShortcutSettingView>> list_shortcut_views(SettingsState& state) {
  std::vector<ShortcutSettingView> views;
  for (auto action : kShortcutActions) views.push_back(TRY(read_shortcut_view(state, action)));
  return views;
}

// Expects normal form: the right Alt test is an exact comparison, so another spelling of it would
// go to the service instead.
Status register_shortcut_accelerator(ShortcutHost& host, std::string_view accelerator) {
  if (accelerator == kAltRight) {
    if (!host.right_alt) return fail("right_alt_state_lock_failed");
    return enable_right_alt_trigger(*host.right_alt);
  }
  return host.service.register_accelerator(accelerator);
}

Status unregister_shortcut_accelerator(ShortcutHost& host, std::string_view accelerator) {
  if (accelerator == kAltRight) {
    if (!host.right_alt) return fail("right_alt_state_lock_failed");
    return disable_right_alt_trigger(*host.right_alt);
  }
  return host.service.unregister_accelerator(accelerator);
}

// Normalizes again, so no caller can store another spelling. The upsert keeps one row per action:
// a second save replaces the accelerator and time of the first.
Status save_shortcut_binding_row(SQLite::Database& db, platform::GlobalShortcuts* service,
                                 ShortcutAction action, std::string_view accelerator,
                                 std::int64_t updated_at) {
  auto normal = TRY(normalize_accelerator(accelerator, service));
  try {
    SQLite::Statement upsert(
        db,
        "INSERT INTO shortcut_bindings(action_id, accelerator, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(action_id) DO UPDATE SET accelerator = excluded.accelerator, "
        "updated_at = excluded.updated_at");
    upsert.bind(1, std::string(shortcut_action_id(action)));
    upsert.bind(2, normal);
    upsert.bind(3, static_cast<std::int64_t>(updated_at));
    upsert.exec();
    return ok();
  } catch (const std::exception&) {
    return fail("shortcut_storage_write_failed");
  }
}

// Registers the new accelerator before letting go of the old one, so a refusal returns
// "shortcut_conflict" with the old shortcut still working. The row is written next, and memory
// changes last. Both locks are held throughout, so others who take the bindings lock never see a
// half-made change.
Result<ShortcutSettingView> apply_shortcut_binding(SettingsState& state, ShortcutHost& host,
                                                   ShortcutAction action, std::string_view accelerator,
                                                   std::int64_t updated_at) {
  auto next = TRY(normalize_accelerator(accelerator, &host.service));
  if (next == kAltRight && action != ShortcutAction::voice_input_toggle)
    return fail("shortcut_single_key_voice_only");

  auto bindings = TRY_OR(state.bindings.lock(), "shortcut_state_lock_failed");
  auto connection = TRY_OR(state.connection.lock(), "shortcut_store_lock_failed");

  auto it = bindings->find(action);
  if (it == bindings->end()) return fail("shortcut_action_not_found");
  ShortcutBinding& binding = it->second;
  const std::string old = binding.accelerator;
  const bool old_active = binding.status == ShortcutRegistrationStatus::registered;

  // Setting the accelerator that is already live touches neither the registration nor the row. The
  // same accelerator with status "unavailable" or "conflict" does go through, which lets a user
  // retry it.
  if (!(old_active && old == next)) {
    if (!register_shortcut_accelerator(host, next)) return fail("shortcut_conflict");
    auto release_new = [&] {
      auto released = unregister_shortcut_accelerator(host, next);
      if (!released)
        core::log::error(kSettingsModule)
            .kv("target", "shortcut")
            .kv("action", "rollback_new")
            .kv("status", "error")
            .kv("detail", released.error());
      return released.has_value();
    };
    if (old_active) {
      // The old registration is taken as still held, so the new one is given up and the binding
      // stays as it was.
      if (!unregister_shortcut_accelerator(host, old)) {
        release_new();
        return fail("shortcut_unregister_failed");
      }
    }
    auto saved = save_shortcut_binding_row(**connection, &host.service, action, next, updated_at);
    if (!saved) {
      // Undoes the switch in reverse: release the new accelerator, then take the old one back if
      // it was live. The old one is tried even when the release failed, and either failure clears
      // restored.
      bool restored = release_new();
      if (old_active) {
        auto again = register_shortcut_accelerator(host, old);
        if (!again) {
          core::log::error(kSettingsModule)
              .kv("target", "shortcut")
              .kv("action", "restore_old")
              .kv("status", "error")
              .kv("detail", again.error());
          restored = false;
        }
      }
      // After a full undo the binding still matches reality and the caller gets the storage error.
      // Otherwise the binding keeps its old accelerator but is marked as a conflict, since its
      // registration is no longer certain.
      if (restored) return fail(saved.error());
      binding.status = ShortcutRegistrationStatus::conflict;
      return fail("shortcut_rollback_failed");
    }
  }
  binding.accelerator = next;
  binding.status = ShortcutRegistrationStatus::registered;
  return ShortcutSettingView{action, binding.accelerator, binding.status};
}

// Works from a list read beforehand, so the bindings lock is not held while registering and is
// taken again briefly for each status. A refused shortcut is marked as a conflict and the rest are
// still tried.
void register_startup_shortcuts(ShortcutHost& host, SettingsState& state) {
  auto views = list_shortcut_views(state);
  if (!views) {
    core::log::error(kSettingsModule)
        .kv("target", "shortcut")
        .kv("action", "start_register")
        .kv("status", "error")
        .kv("code", "state_lock_failed");
    return;
  }
  for (const auto& view : *views) {
    auto registered = register_shortcut_accelerator(host, view.accelerator);
    if (auto bindings = state.bindings.lock()) {
      auto it = (*bindings)->find(view.action);
      if (it != (*bindings)->end())
        it->second.status =
            registered ? ShortcutRegistrationStatus::registered : ShortcutRegistrationStatus::conflict;
    }
    const std::string id(shortcut_action_id(view.action));
    if (registered) {
      core::log::info(kSettingsModule)
          .kv("target", "shortcut")
          .kv("action", "start_register")
          .kv("status", "success")
          .kv("action_id", id)
          .kv("accelerator", view.accelerator);
    } else {
      core::log::error(kSettingsModule)
          .kv("target", "shortcut")
          .kv("action", "start_register")
          .kv("status", "error")
          .kv("action_id", id)
          .kv("code", "shortcut_conflict")
          .kv("accelerator", view.accelerator)
          .kv("detail", registered.error());
    }
  }
}

// Releases every registered shortcut so that the keys can reach the recorder, and remembers which
// ones for resume_shortcut_recording. The optional check runs before any lock is taken. A repeated
// call while the list is non-empty succeeds without releasing anything again.
Status begin_shortcut_recording(ShortcutHost& host, SettingsState& state,
                                const std::function<Status()>& check_workbench) {
  if (check_workbench) TRY(check_workbench());
  auto suspended = TRY_OR(state.recording_suspended.lock(), "shortcut_state_lock_failed");
  if (suspended->empty()) {
    auto bindings = TRY_OR(state.bindings.lock(), "shortcut_state_lock_failed");
    std::vector<ShortcutAction> released;
    for (auto action : kShortcutActions) {
      auto it = bindings->find(action);
      if (it == bindings->end() || it->second.status != ShortcutRegistrationStatus::registered) continue;
      // All or nothing: if capture and voice_input_toggle were released and launcher then fails,
      // the first two are registered again and the suspended list stays empty.
      if (!unregister_shortcut_accelerator(host, it->second.accelerator)) {
        for (auto back : released) {
          // A binding that cannot be grabbed again must not go on claiming to be registered.
          auto& restored = bindings->at(back);
          if (!register_shortcut_accelerator(host, restored.accelerator))
            restored.status = ShortcutRegistrationStatus::conflict;
        }
        return fail("shortcut_recording_suspend_failed");
      }
      released.push_back(action);
    }
    // Statuses change only once every release has succeeded, so the undo above has none to reset.
    // "Unavailable" also tells apply_shortcut_binding that there is no old registration to
    // release.
    for (auto action : released) bindings->at(action).status = ShortcutRegistrationStatus::unavailable;
    *suspended = std::move(released);
  }
  core::log::info(kSettingsModule)
      .kv("target", "shortcut")
      .kv("action", "recording_suspend")
      .kv("status", "success");
  return ok();
}

// Registers the suspended shortcuts again and keeps the refused ones in the list. If launcher
// alone is refused, the call fails with only launcher left, and the next call retries just that
// one. An action whose binding is gone is dropped but still makes this call fail.
Status resume_shortcut_recording(ShortcutHost& host, SettingsState& state) {
  auto suspended = TRY_OR(state.recording_suspended.lock(), "shortcut_state_lock_failed");
  if (!suspended->empty()) {
    auto bindings = TRY_OR(state.bindings.lock(), "shortcut_state_lock_failed");
    std::vector<ShortcutAction> kept;
    bool failed = false;
    for (auto action : *suspended) {
      auto it = bindings->find(action);
      if (it == bindings->end()) {
        failed = true;
        continue;
      }
      // A binding set while it was suspended is already live: registering it again would only risk a
      // refusal that marks a working grab as a conflict.
      if (it->second.status == ShortcutRegistrationStatus::registered) continue;
      if (register_shortcut_accelerator(host, it->second.accelerator)) {
        it->second.status = ShortcutRegistrationStatus::registered;
      } else {
        it->second.status = ShortcutRegistrationStatus::conflict;
        kept.push_back(action);
        failed = true;
      }
    }
    *suspended = std::move(kept);
    // Released by hand, bindings first, so that a resume that had work to do does not hold the
    // suspended list while logging.
    bindings.unlock();
    suspended.unlock();
    if (failed) return fail("shortcut_recording_resume_failed");
  }
  core::log::info(kSettingsModule)
      .kv("target", "shortcut")
      .kv("action", "recording_resume")
      .kv("status", "success");
  return ok();
}

// A lock that cannot be taken counts as suspended. The answer also stays true after a resume that
// left refused shortcuts in the list.
bool is_shortcut_recording_suspended(SettingsState& state) {
  auto suspended = state.recording_suspended.lock();
  return !suspended || !(*suspended)->empty();
}

}  // namespace tavolet::settings
