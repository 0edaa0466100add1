/*
 * Checks how shortcut texts are brought into one normal form, and how bindings stay in step across
 * three places: the rows in the database, the bindings in memory and the grabs held by the
 * shortcut service. A typical fixture test registers the start-up bindings, makes the fake
 * service, a lock or a database trigger fail at one point, calls a change or recording function
 * and compares what is left. A voice toggle on AltRight holds no grab but switches a flag through
 * the right Alt trigger. Recording releases the registered bindings and resuming takes them back,
 * so begin and resume come in pairs.
 */
#include "settings/shortcuts.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_desktop_input.h"
#include "settings/fake_shortcut_service.h"
#include "settings/single_key_shortcut.h"
#include "settings/temp_folder.h"

namespace tavolet::settings {
namespace {

using testing::FakeShortcutService;
using testing::TempFolder;
using Status_ = ShortcutRegistrationStatus;

// Both outcomes fit one field, because a normal form never looks like a code that starts with
// "shortcut_".
struct NormalizeCase {
  const char* text;
  const char* expected;  // the normal form, or the error code
};

TEST(NormalizeAcceleratorTest, WritesTheNormalFormOrTheFirstFault) {
  // The text is split at "+", blanks around a part are trimmed, Unicode ones included, and empty
  // parts are dropped, so "Ctrl++A" and "+Ctrl+A" both give "Ctrl+A". Modifiers match in any
  // letter case and under several names, and repeats collapse. Traced: "Control+Option+k" becomes
  // Ctrl, Alt and the key K, written "Ctrl+Alt+K". AltRight is a key that may stand without a
  // modifier, while "A" may not.
  const NormalizeCase cases[] = {
      {" ctrl + shift + a ", "Ctrl+Shift+A"},
      {"shift+ctrl+a", "Ctrl+Shift+A"},
      {"Control+Option+k", "Ctrl+Alt+K"},
      {"cmd+space", "Super+Space"},
      {"meta+COMMAND+x", "Super+X"},
      {"Ctrl+Ctrl+A", "Ctrl+A"},
      {"ctrl+f5", "Ctrl+F5"},
      {"ctrl+f255", "Ctrl+F255"},
      {"ctrl+f256", "Ctrl+f256"},
      {"Ctrl+up", "Ctrl+ArrowUp"},
      {"ctrl+pageup", "Ctrl+PageUp"},
      {"alt+ESC+shift", "shortcut_key_reserved"},
      {"Ctrl++A", "Ctrl+A"},
      {"+Ctrl+A", "Ctrl+A"},
      {"Ctrl+A+", "Ctrl+A"},
      {"Ctrl+/", "Ctrl+/"},
      {"Ctrl+numpad1", "Ctrl+numpad1"},
      {"\u3000Ctrl\u00a0+\u2003b\u3000", "Ctrl+B"},
      {" altright ", "AltRight"},
      {"ALTRIGHT", "AltRight"},
      {"Ctrl+AltRight", "Ctrl+AltRight"},
      {"A", "shortcut_modifier_required"},
      {"", "shortcut_modifier_required"},
      {" + +  ", "shortcut_modifier_required"},
      {"Ctrl", "shortcut_key_required"},
      {"Ctrl+Alt", "shortcut_key_required"},
      {"Ctrl+Esc", "shortcut_key_reserved"},
      {"Alt+Tab", "shortcut_key_reserved"},
      {"Shift+Enter", "shortcut_key_reserved"},
      {"A+B", "shortcut_format_invalid"},
      {"Ctrl+A+B", "shortcut_format_invalid"},
      {"Win+A", "shortcut_format_invalid"},
      {"Ctrl+Bogus", "shortcut_format_invalid"},  // refused by the service's parse
  };
  FakeShortcutService service;
  // The fake accepts whatever is not listed and compares whole texts. This entry therefore shows
  // that the normaliser asks the service, and asks with this exact spelling.
  service.unparsable.insert("Ctrl+Bogus");
  // Which fault is reported depends on the order of the checks. An empty text lacks both parts and
  // answers that the modifier is missing; "Ctrl" lacks just the key. "A+B" has two keys, which
  // counts before its missing modifier. "Win" is not a known modifier, so "Win+A" also counts as
  // two keys. F255 is taken as a function key, while f256 passes through in its own spelling.
  for (const auto& c : cases) {
    auto normal = normalize_accelerator(c.text, &service);
    const std::string got = normal ? *normal : normal.error().code();
    EXPECT_EQ(got, c.expected) << "text: '" << c.text << "'";
    // Stored rows are normalised again whenever a store is opened, so a second pass must not alter
    // the text.
    if (normal) {
      EXPECT_EQ(normalize_accelerator(*normal, &service), normal) << "normal form must be stable";
    }
  }
}

TEST(NormalizeAcceleratorTest, AcceptsEveryCombinationThePageComposes) {
  FakeShortcutService service;
  // With the letters, digits and F1 to F24 added below, this makes 12 + 26 + 10 + 24 = 72 keys.
  std::vector<std::string> keys = {"ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",  "Backspace", "Delete",
                                   "End",       "Home",      "Insert",     "PageDown", "PageUp",    "Space"};
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  for (int f = 1; f <= 24; ++f) keys.push_back("F" + std::to_string(f));
  for (const auto& key : keys) {
    // Already in normal form, with the four modifiers in the order the normaliser writes them, so
    // the text must come back unchanged.
    const auto text = "Ctrl+Alt+Shift+Super+" + key;
    EXPECT_EQ(normalize_accelerator(text, &service), text);
  }
}

class ShortcutStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_settings_store(folder.database(), &service);
    ASSERT_TRUE(opened) << opened.error().text();
    state = *opened;
    // Has to succeed before a test builds a host, because host() hands right_alt on, and a host
    // without a trigger refuses AltRight.
    auto started = start_right_alt_trigger(flags, keyboard, {});
    ASSERT_TRUE(started);
    right_alt = *started;
  }

  // Calls made through the host end up in the fixture's service, where the tests read them from
  // calls and held.
  ShortcutHost host() { return ShortcutHost{service, right_alt}; }

  void set_status(ShortcutAction action, Status_ status) {
    (**state->bindings.lock())[action].status = status;
  }
  // Returns a copy, since the lock lasts only to the end of the expression. The result of locking
  // is dereferenced unchecked, so do not call this after poisoning the bindings.
  ShortcutBinding binding(ShortcutAction action) { return (**state->bindings.lock()).at(action); }
  // Brings the fixture to the point after start-up and empties the call log, so that later checks
  // see just the calls of the step under test. Refusals set beforehand take part in the start-up,
  // which is how tests create a binding in conflict.
  void register_all() {
    auto h = host();
    register_startup_shortcuts(h, *state);
    service.calls.clear();
  }

  // Makes every write of the bindings table fail from now on, through a connection of the test's own.
  void break_binding_writes() {
    // Both INSERT and UPDATE are blocked, so the write fails whichever of them the store uses,
    // while reading still works. The triggers are part of the database file and therefore also
    // bind the store's own connection.
    SQLite::Database other(folder.database().string(), SQLite::OPEN_READWRITE);
    other.exec(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON shortcut_bindings BEGIN SELECT RAISE(ABORT, 'no'); "
        "END;"
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON shortcut_bindings BEGIN SELECT RAISE(ABORT, 'no'); "
        "END;");
  }

  // Nullopt means that no row was ever written. That is a normal state: a binding left at its
  // default has none.
  std::optional<std::string> stored_row(ShortcutAction action) {
    SQLite::Database other(folder.database().string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(other, "SELECT accelerator FROM shortcut_bindings WHERE action_id = ?1");
    query.bind(1, std::string(shortcut_action_id(action)));
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
  }

  TempFolder folder;
  FakeShortcutService service;
  // The trigger switches right_alt_enabled in here, which tests read where they would otherwise
  // look for a grab. Declared before right_alt, so destroyed after it.
  RightAltHookFlags flags;
  std::shared_ptr<platform::fake::FakeKeyboardObserver> keyboard =
      std::make_shared<platform::fake::FakeKeyboardObserver>();
  std::shared_ptr<SettingsState> state;
  std::shared_ptr<RightAltShortcutState> right_alt;
};

TEST_F(ShortcutStoreTest, FreshStoreHoldsTheDefaultsUnregistered) {
  auto views = list_shortcut_views(*state);
  ASSERT_TRUE(views);
  // The order is fixed and other tests index into it. Unavailable means that registration has not
  // been tried yet, not that it failed.
  const std::vector<ShortcutSettingView> expected = {
      {ShortcutAction::capture, "Ctrl+Shift+A", Status_::unavailable},
      {ShortcutAction::voice_input_toggle, "Alt+Q", Status_::unavailable},
      {ShortcutAction::launcher, "Ctrl+Shift+L", Status_::unavailable},
      {ShortcutAction::quick_ai, "Ctrl+Shift+Q", Status_::unavailable},
  };
  EXPECT_EQ(*views, expected);
  // Current and default accelerator are separate fields, equal here because nothing has been
  // changed.
  EXPECT_EQ(shortcut_view_json(views->at(3)), nlohmann::json({{"actionId", "quick_ai"},
                                                              {"label", "duRU"},
                                                              {"accelerator", "Ctrl+Shift+Q"},
                                                              {"defaultAccelerator", "Ctrl+Shift+Q"},
                                                              {"registrationStatus", "unavailable"}}));
}

TEST_F(ShortcutStoreTest, StoredRowsAreNormalisedOrFallBackToTheDefault) {
  {
    // Three kinds of row: a loose spelling that can be normalised, modifiers without a key, and
    // AltRight on an action that a change would not allow it for.
    SQLite::Database other(folder.database().string(), SQLite::OPEN_READWRITE);
    other.exec(
        "INSERT INTO shortcut_bindings VALUES ('capture', ' ctrl + alt + x ', 1), ('voice_input_toggle', "
        "'Ctrl+Alt', 1), ('launcher', 'AltRight', 1)");
  }
  // The fixture's store read its bindings before these rows existed, so they count only after
  // another open.
  state.reset();
  auto reopened = open_settings_store(folder.database(), &service);
  ASSERT_TRUE(reopened);
  auto views = list_shortcut_views(**reopened);
  ASSERT_TRUE(views);
  EXPECT_EQ(views->at(0).accelerator, "Ctrl+Alt+X");
  EXPECT_EQ(views->at(1).accelerator, "Alt+Q") << "a row without a key falls back to the default";
  EXPECT_EQ(views->at(2).accelerator, "AltRight") << "the single-key rule is not checked when loading";
  EXPECT_EQ(stored_row(ShortcutAction::capture), " ctrl + alt + x ") << "loading never rewrites a row";
}

TEST(ShortcutStoreOpenTest, UnreadableBindingsTableStopsTheOpen) {
  TempFolder folder;
  {
    SQLite::Database db(folder.database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // SQLite accepts a view over a table that does not exist and fails only when the view is read.
    // The name is thus taken, and the open gets as far as reading the bindings.
    db.exec("CREATE VIEW shortcut_bindings AS SELECT * FROM missing_table");
  }
  auto opened = open_settings_store(folder.database());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), "shortcut_storage_read_failed");
}

TEST_F(ShortcutStoreTest, StartupRegistersEachBindingAndMarksRefusalsAsConflicts) {
  // The launcher is third of four, so quick AI being registered below shows that one refusal does
  // not end the loop.
  service.refuse_register.insert("Ctrl+Shift+L");
  auto h = host();
  register_startup_shortcuts(h, *state);
  EXPECT_EQ(binding(ShortcutAction::capture).status, Status_::registered);
  EXPECT_EQ(binding(ShortcutAction::voice_input_toggle).status, Status_::registered);
  EXPECT_EQ(binding(ShortcutAction::launcher).status, Status_::conflict);
  EXPECT_EQ(binding(ShortcutAction::quick_ai).status, Status_::registered);
  EXPECT_EQ(service.held, (std::set<std::string>{"Ctrl+Shift+A", "Alt+Q", "Ctrl+Shift+Q"}));
}

TEST_F(ShortcutStoreTest, StartupRegistersNothingWhenTheBindingsCannotBeRead) {
  state->bindings.poison_for_test();
  auto h = host();
  register_startup_shortcuts(h, *state);
  // The function reports nothing, so the empty call log is the evidence: with unreadable bindings
  // it must not grab the defaults instead.
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(ShortcutStoreTest, ChangeRefusedBeforeAnyLockLeavesEverythingAlone) {
  register_all();
  auto h = host();
  state->bindings.poison_for_test();
  // The text is judged before anything is locked, so its code wins over the broken lock.
  EXPECT_EQ(apply_shortcut_binding(*state, h, ShortcutAction::capture, "Ctrl", 5).error().code(),
            "shortcut_key_required");
  // The text is first normalised to "AltRight", which a change allows for the voice toggle alone.
  EXPECT_EQ(apply_shortcut_binding(*state, h, ShortcutAction::capture, "altright", 5).error().code(),
            "shortcut_single_key_voice_only");
  // A valid text passes both checks and is the first to meet the broken lock.
  EXPECT_EQ(apply_shortcut_binding(*state, h, ShortcutAction::capture, "Ctrl+B", 5).error().code(),
            "shortcut_state_lock_failed");
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(ShortcutStoreTest, BrokenConnectionLockIsTheStoreCode) {
  register_all();
  auto h = host();
  state->connection.poison_for_test();
  EXPECT_EQ(apply_shortcut_binding(*state, h, ShortcutAction::capture, "Ctrl+B", 5).error().code(),
            "shortcut_store_lock_failed");
  // The connection is locked before the service is asked, so there is no grab to take back when
  // that lock fails.
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(ShortcutStoreTest, SuccessfulChangeSwapsTheGrabsAndWritesTheRow) {
  register_all();
  auto h = host();
  auto view = apply_shortcut_binding(*state, h, ShortcutAction::capture, "ctrl+alt+b", 1234);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(*view, (ShortcutSettingView{ShortcutAction::capture, "Ctrl+Alt+B", Status_::registered}));
  // The order matters: the new combination is grabbed before the old one is released. If the grab
  // is refused, the old shortcut has never stopped working.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"register Ctrl+Alt+B", "unregister Ctrl+Shift+A"}));
  EXPECT_EQ(stored_row(ShortcutAction::capture), "Ctrl+Alt+B");
}

TEST_F(ShortcutStoreTest, SameAcceleratorWhileRegisteredDoesNothing) {
  register_all();
  auto h = host();
  auto view = apply_shortcut_binding(*state, h, ShortcutAction::launcher, "Ctrl+Shift+L", 7);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->registration_status, Status_::registered);
  // Same text and already registered: neither the service nor the database is touched, so the
  // default still has no row.
  EXPECT_TRUE(service.calls.empty());
  EXPECT_EQ(stored_row(ShortcutAction::launcher), std::nullopt);
}

TEST_F(ShortcutStoreTest, SameAcceleratorInConflictIsRegisteredAgain) {
  service.refuse_register.insert("Ctrl+Shift+L");
  register_all();
  // Lets the next attempt succeed. The binding itself stays in conflict until something registers
  // it again.
  service.refuse_register.clear();
  auto h = host();
  // The same text as before, but the status is conflict, so the change is carried out. There is no
  // release in the calls below, as old and new are one combination. The row is written although it
  // equals the default.
  auto view = apply_shortcut_binding(*state, h, ShortcutAction::launcher, "Ctrl+Shift+L", 7);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->registration_status, Status_::registered);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"register Ctrl+Shift+L"}));
  EXPECT_EQ(stored_row(ShortcutAction::launcher), "Ctrl+Shift+L");
}

// Each way a change can fail, and what it must leave behind.
// With the platform's in-memory service, which refuses a combination it holds already, as the desktop's does.
TEST(ShortcutConflictTest, TwoActionsCannotHoldOneCombinationAndTheOldBindingKeepsWorking) {
  TempFolder folder;
  platform::fake::FakeGlobalShortcuts service;
  std::vector<std::string> pressed;
  service.set_handler(
      [&](std::string_view accelerator, platform::ShortcutState) { pressed.emplace_back(accelerator); });
  auto state = open_settings_store(folder.database(), &service);
  ASSERT_TRUE(state) << state.error().text();
  // No trigger is needed, as no binding in this test uses right Alt.
  ShortcutHost host{service, nullptr};
  register_startup_shortcuts(host, **state);

  // Quick AI has held Ctrl+Shift+Q since start-up, so the service refuses it to the launcher
  // before the launcher's own grab is given up.
  auto taken = apply_shortcut_binding(**state, host, ShortcutAction::launcher, "Ctrl+Shift+Q", 5);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), "shortcut_conflict");
  auto launcher = read_shortcut_view(**state, ShortcutAction::launcher);
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->accelerator, "Ctrl+Shift+L");
  EXPECT_EQ(launcher->registration_status, Status_::registered);
  EXPECT_TRUE(service.press("Ctrl+Shift+Q"));
  EXPECT_TRUE(service.press("Ctrl+Shift+L"));
  // Both presses reach the handler, which shows that the grabs still work and not merely that the
  // status says so.
  EXPECT_EQ(pressed, (std::vector<std::string>{"Ctrl+Shift+Q", "Ctrl+Shift+L"}));

  // A later change of quick AI releases its own combination only.
  ASSERT_TRUE(apply_shortcut_binding(**state, host, ShortcutAction::quick_ai, "Ctrl+Alt+Q", 6));
  EXPECT_FALSE(service.is_registered("Ctrl+Shift+Q"));
  EXPECT_TRUE(service.is_registered("Ctrl+Shift+L"));
  EXPECT_TRUE(service.is_registered("Ctrl+Alt+Q"));
}

// The code and status_after concern the capture binding; held_after lists the grabs of all four
// actions.
struct RollbackCase {
  const char* name;
  std::set<std::string> refuse_register;
  std::set<std::string> refuse_unregister;
  bool break_writes;
  const char* code;
  Status_ status_after;
  std::set<std::string> held_after;
};

TEST_F(ShortcutStoreTest, FailedChangesRollBack) {
  const std::set<std::string> others = {"Alt+Q", "Ctrl+Shift+L", "Ctrl+Shift+Q"};
  // Takes its set by value and adds the three bindings that a change of capture must never
  // disturb.
  auto with_others = [&](std::set<std::string> extra) {
    extra.insert(others.begin(), others.end());
    return extra;
  };
  // Every case moves capture from Ctrl+Shift+A to Ctrl+B and stops one step later. First, the grab
  // of Ctrl+B is refused and nothing needs undoing. Second, Ctrl+B is grabbed but the old one
  // cannot be released, so Ctrl+B is given back. Third, the swap is done but the row fails, so
  // both grabs are reversed. Fourth, the same reversal cannot release Ctrl+B: both stay held and
  // the binding is marked as a conflict.
  const RollbackCase cases[] = {
      {"new combination refused",
       {"Ctrl+B"},
       {},
       false,
       "shortcut_conflict",
       Status_::registered,
       with_others({"Ctrl+Shift+A"})},
      {"old combination cannot be released",
       {},
       {"Ctrl+Shift+A"},
       false,
       "shortcut_unregister_failed",
       Status_::registered,
       with_others({"Ctrl+Shift+A"})},
      {"row cannot be written, rollback complete",
       {},
       {},
       true,
       "shortcut_storage_write_failed",
       Status_::registered,
       with_others({"Ctrl+Shift+A"})},
      {"row cannot be written, new one stays grabbed",
       {},
       {"Ctrl+B"},
       true,
       "shortcut_rollback_failed",
       Status_::conflict,
       with_others({"Ctrl+B", "Ctrl+Shift+A"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, service and store are new for each case, so that neither the trigger nor a leftover
    // grab reaches the next one.
    TempFolder own;
    FakeShortcutService own_service;
    auto opened = open_settings_store(own.database(), &own_service);
    ASSERT_TRUE(opened);
    auto& s = **opened;
    ShortcutHost h{own_service, right_alt};
    register_startup_shortcuts(h, s);
    // Set after start-up, so that all four bindings begin as registered and the refusals strike
    // only the change.
    own_service.refuse_register = c.refuse_register;
    own_service.refuse_unregister = c.refuse_unregister;
    if (c.break_writes) {
      SQLite::Database other(own.database().string(), SQLite::OPEN_READWRITE);
      // No row has been written yet, so the write has to insert, and a trigger on INSERT alone
      // stops it.
      other.exec(
          "CREATE TRIGGER refuse BEFORE INSERT ON shortcut_bindings BEGIN SELECT RAISE(ABORT, 'no'); END;");
    }
    auto result = apply_shortcut_binding(s, h, ShortcutAction::capture, "Ctrl+B", 9);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    const auto after = (**s.bindings.lock()).at(ShortcutAction::capture);
    // Memory returns to the old accelerator in all cases, even in the last one, where the new
    // combination is still held.
    EXPECT_EQ(after.accelerator, "Ctrl+Shift+A");
    EXPECT_EQ(after.status, c.status_after);
    EXPECT_EQ(own_service.held, c.held_after);
  }
}

TEST_F(ShortcutStoreTest, FailedRestoreOfTheOldCombinationMarksAConflict) {
  register_all();
  break_binding_writes();
  // The old combination was released; the service now refuses to take it back.
  service.refuse_register.insert("Ctrl+Shift+A");
  service.refuse_register.erase("Ctrl+B");
  auto h = host();
  auto result = apply_shortcut_binding(*state, h, ShortcutAction::capture, "Ctrl+B", 9);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "shortcut_rollback_failed");
  // The binding names the old combination although the service no longer holds it; the conflict
  // status is what tells the two apart. Ctrl+B has been released too, so capture has no grab left.
  EXPECT_EQ(binding(ShortcutAction::capture), (ShortcutBinding{"Ctrl+Shift+A", Status_::conflict}));
  EXPECT_FALSE(service.held.contains("Ctrl+B"));
}

TEST_F(ShortcutStoreTest, VoiceToggleOnRightAltSwitchesTheTriggerInsteadOfAGrab) {
  register_all();
  auto h = host();
  auto view = apply_shortcut_binding(*state, h, ShortcutAction::voice_input_toggle, " AltRight ", 3);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->accelerator, "AltRight");
  // AltRight never reaches the service. The flag below takes the place of the grab, and the row is
  // written as for any other change.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"unregister Alt+Q"}));
  EXPECT_TRUE(flags.right_alt_enabled);
  EXPECT_EQ(stored_row(ShortcutAction::voice_input_toggle), "AltRight");

  // Back to a combination: the trigger goes off and the combination is grabbed.
  ASSERT_TRUE(apply_shortcut_binding(*state, h, ShortcutAction::voice_input_toggle, "Alt+W", 4));
  EXPECT_FALSE(flags.right_alt_enabled);
  EXPECT_TRUE(service.held.contains("Alt+W"));
}

TEST_F(ShortcutStoreTest, RightAltWithoutATriggerIsARefusedRegistration) {
  register_all();
  // With no trigger there is nothing to switch on, so the change fails with the same code as a
  // combination the service refuses.
  ShortcutHost h{service, nullptr};
  EXPECT_EQ(
      apply_shortcut_binding(*state, h, ShortcutAction::voice_input_toggle, "AltRight", 3).error().code(),
      "shortcut_conflict");
}

TEST_F(ShortcutStoreTest, RecordingSuspendsOnlyRegisteredBindingsAndResumeRestoresThem) {
  // The launcher starts in conflict, and the refusal is lifted again afterwards. A resume that
  // wrongly retried the launcher would therefore succeed and be noticed below.
  service.refuse_register.insert("Ctrl+Shift+L");
  register_all();
  service.refuse_register.clear();
  auto h = host();
  // A null check means that nobody has to agree to the recording.
  ASSERT_TRUE(begin_shortcut_recording(h, *state, nullptr));
  EXPECT_TRUE(is_shortcut_recording_suspended(*state));
  // The list remembers what was released, in the order of the actions. The launcher held no grab
  // and is absent, which is why resume leaves it alone.
  EXPECT_EQ(
      **state->recording_suspended.lock(),
      (std::vector{ShortcutAction::capture, ShortcutAction::voice_input_toggle, ShortcutAction::quick_ai}));
  EXPECT_EQ(binding(ShortcutAction::capture).status, Status_::unavailable);
  EXPECT_EQ(binding(ShortcutAction::launcher).status, Status_::conflict);
  EXPECT_TRUE(service.held.empty());

  // A second begin changes nothing.
  service.calls.clear();
  ASSERT_TRUE(begin_shortcut_recording(h, *state, nullptr));
  EXPECT_TRUE(service.calls.empty());

  ASSERT_TRUE(resume_shortcut_recording(h, *state));
  EXPECT_FALSE(is_shortcut_recording_suspended(*state));
  EXPECT_EQ(binding(ShortcutAction::capture).status, Status_::registered);
  EXPECT_EQ(binding(ShortcutAction::launcher).status, Status_::conflict)
      << "a conflict is not released or retried";
  EXPECT_EQ(service.held, (std::set<std::string>{"Ctrl+Shift+A", "Alt+Q", "Ctrl+Shift+Q"}));
  // Resuming without a recording is a success that changes nothing.
  service.calls.clear();
  EXPECT_TRUE(resume_shortcut_recording(h, *state));
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(ShortcutStoreTest, RecordingRefusedByTheWorkbenchReleasesNothing) {
  register_all();
  auto h = host();
  // The check is asked before anything is released, and its error is passed on unchanged.
  auto result = begin_shortcut_recording(h, *state, [] { return core::fail("settings_page_required"); });
  EXPECT_EQ(result.error().code(), "settings_page_required");
  EXPECT_TRUE(service.calls.empty());
  EXPECT_FALSE(is_shortcut_recording_suspended(*state));
}

TEST_F(ShortcutStoreTest, FailedSuspendRegistersTheReleasedOnesAgain) {
  register_all();
  // The launcher cannot be released, so the suspend fails part of the way and has to take back
  // what it had already let go.
  service.refuse_unregister.insert("Ctrl+Shift+L");
  auto h = host();
  EXPECT_EQ(begin_shortcut_recording(h, *state, nullptr).error().code(), "shortcut_recording_suspend_failed");
  EXPECT_FALSE(is_shortcut_recording_suspended(*state));
  EXPECT_EQ(service.held, (std::set<std::string>{"Ctrl+Shift+A", "Alt+Q", "Ctrl+Shift+L", "Ctrl+Shift+Q"}));
  // Covers the released bindings and the one that refused: none may be left as unavailable once
  // the suspend has failed.
  for (auto action : kShortcutActions) EXPECT_EQ(binding(action).status, Status_::registered);
}

TEST_F(ShortcutStoreTest, BindingThatCannotBeGrabbedBackAfterAFailedSuspendIsAConflict) {
  register_all();
  service.refuse_unregister.insert("Ctrl+Shift+L");
  // Alt+Q is held from start-up, so this matters only if the suspend releases it first. It does,
  // and then cannot get it back, so the binding must not claim to be registered.
  service.refuse_register.insert("Alt+Q");
  auto h = host();
  EXPECT_EQ(begin_shortcut_recording(h, *state, nullptr).error().code(), "shortcut_recording_suspend_failed");
  EXPECT_EQ(binding(ShortcutAction::capture).status, Status_::registered);
  EXPECT_EQ(binding(ShortcutAction::voice_input_toggle).status, Status_::conflict);
  EXPECT_FALSE(service.held.contains("Alt+Q"));
}

TEST_F(ShortcutStoreTest, FailedResumeKeepsTheRefusedActionsForTheNextResume) {
  register_all();
  auto h = host();
  ASSERT_TRUE(begin_shortcut_recording(h, *state, nullptr));
  service.refuse_register.insert("Alt+Q");
  EXPECT_EQ(resume_shortcut_recording(h, *state).error().code(), "shortcut_recording_resume_failed");
  EXPECT_EQ(binding(ShortcutAction::voice_input_toggle).status, Status_::conflict);
  EXPECT_EQ(binding(ShortcutAction::capture).status, Status_::registered);
  // Bindings that were grabbed again leave the list; the refused one stays. A single entry is
  // enough for the recording to count as suspended.
  EXPECT_EQ(**state->recording_suspended.lock(), std::vector{ShortcutAction::voice_input_toggle});
  EXPECT_TRUE(is_shortcut_recording_suspended(*state));

  service.refuse_register.clear();
  // The voice toggle is in conflict here and is still retried, unlike a conflict from start-up,
  // because it is on the list.
  EXPECT_TRUE(resume_shortcut_recording(h, *state));
  EXPECT_EQ(binding(ShortcutAction::voice_input_toggle).status, Status_::registered);
  EXPECT_FALSE(is_shortcut_recording_suspended(*state));
}

TEST_F(ShortcutStoreTest, BindingSetDuringRecordingStaysRegisteredAfterResume) {
  // A service that refuses a second grab of what it holds shows whether resume grabs again.
  service.refuse_held = true;
  register_all();
  auto h = host();
  ASSERT_TRUE(begin_shortcut_recording(h, *state, nullptr));
  // The old combination is already released at this point, so the change only has to grab the new
  // one. Capture is registered again while the recording is still on.
  auto view = apply_shortcut_binding(*state, h, ShortcutAction::capture, "Ctrl+Alt+C", 11);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->registration_status, Status_::registered);
  service.calls.clear();

  ASSERT_TRUE(resume_shortcut_recording(h, *state));
  EXPECT_EQ(binding(ShortcutAction::capture), (ShortcutBinding{"Ctrl+Alt+C", Status_::registered}));
  // Resume asks for the other three only. A second "register Ctrl+Alt+C" would be refused by this
  // service and turn a working binding into a conflict.
  EXPECT_EQ(service.calls,
            (std::vector<std::string>{"register Alt+Q", "register Ctrl+Shift+L", "register Ctrl+Shift+Q"}));
  EXPECT_FALSE(is_shortcut_recording_suspended(*state));
}

TEST_F(ShortcutStoreTest, RecordingSwitchesTheRightAltTriggerOffAndOn) {
  register_all();
  auto h = host();
  ASSERT_TRUE(apply_shortcut_binding(*state, h, ShortcutAction::voice_input_toggle, "AltRight", 3));
  ASSERT_TRUE(begin_shortcut_recording(h, *state, nullptr));
  // The trigger follows the same rule as the grabs, so that right Alt does not start voice input
  // while a shortcut is being recorded.
  EXPECT_FALSE(flags.right_alt_enabled);
  ASSERT_TRUE(resume_shortcut_recording(h, *state));
  EXPECT_TRUE(flags.right_alt_enabled);
}

TEST_F(ShortcutStoreTest, BrokenRecordingLockCountsAsRecording) {
  state->recording_suspended.poison_for_test();
  auto h = host();
  // This function can answer just yes or no, so an unreadable list counts as yes. Begin and resume
  // can fail and report the broken lock by its code.
  EXPECT_TRUE(is_shortcut_recording_suspended(*state));
  EXPECT_EQ(begin_shortcut_recording(h, *state, nullptr).error().code(), "shortcut_state_lock_failed");
  EXPECT_EQ(resume_shortcut_recording(h, *state).error().code(), "shortcut_state_lock_failed");
}

}  // namespace
}  // namespace tavolet::settings
