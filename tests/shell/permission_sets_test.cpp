// The command table, the permission sets and the label checks are three transcriptions of one design; these
// checks catch an entry that is missing, duplicated, misspelt or bound to the wrong window.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "shell/command_table.h"
#include "shell/permission_sets.h"

namespace tavolet::shell {
namespace {

// The sample labels that the window tests run over. A grant to a label outside this list does not
// show in admitted_labels, so a new kind of window needs an entry here to be covered. capture-s1-0
// and capture-warm-3 both fit the pattern capture-*-*, and capture-result does not.
const std::vector<std::string> kWindowLabels = {"pet",
                                                "launcher",
                                                "voice-overlay",
                                                "capture-result",
                                                "health-reminder",
                                                "scroll-control",
                                                "conversion-donut",
                                                "capture-s1-0",
                                                "capture-warm-3",
                                                "pin-7"};

// Asks command_admitted about each sample label in turn and collects the accepted ones. A command
// that does not exist yields an empty set, not a failure, which is how not_a_command is checked
// below.
std::set<std::string> admitted_labels(std::string_view command) {
  std::set<std::string> out;
  for (const auto& label : kWindowLabels)
    if (command_admitted(command, label)) {
      out.insert(label);
    }
  return out;
}

// Walks the table once, tallies names, modes and subsystems, and compares the tallies with fixed
// totals. Adding a command moves three numbers: the total of 226, one mode count and one subsystem
// count.
TEST(CommandTableTest, NamesAreUniqueAndModesAndSubsystemsAddUp) {
  std::set<std::string_view> names;
  std::map<CommandMode, int> by_mode;
  std::map<int, int> by_subsystem;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    // Comparing addresses demands that find_command returns the table's own entry, not a copy or
    // another entry of the same name. It also needs command_table() to refer to the same storage
    // on each call.
    EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
    ++by_mode[spec.mode];
    ++by_subsystem[spec.subsystem];
  }
  // The shell's table of every command, plus voice input's check of a profile's endpoint.
  EXPECT_EQ(names.size(), 226u);
  // The counts add up to the total, 103 + 120 + 3 = 226, so a command whose mode changes alters
  // two of them. A mode without commands would be absent from the map, not present with 0, because
  // operator[] creates an entry at its first use.
  EXPECT_EQ(by_mode,
            (std::map<CommandMode, int>{
                {CommandMode::kInPlace, 103}, {CommandMode::kSpawned, 120}, {CommandMode::kInline, 3}}))
      << "inject_voice_preview and copy_voice_result run on the blocking pool: a paste waits while the UI "
         "thread serves the clipboard to the application that pastes; set_conversion_gesture_setting too: its "
         "save writes the database, which the UI thread never waits on; and the recordings library's list, "
         "rename, recover, play and reveal: they wait on SQLite, a flush to disk and the session bus; and the "
         "recorder's six session and device commands: each waits on the session lock that a stop holds while "
         "the writer finishes, syncs, saves and scans"
         "; the meeting transcript's get, copy and hand-over too: they wait on SQLite and the clipboard"
         "; the catalogue's manual orders and the launcher's launch and preference commands: they read and write "
         "SQLite, probe files and walk windows; the guest merge's status too: it reads the store and the service";
  // These counts also sum to 226. A command filed under another subsystem lowers one count and
  // raises another; two commands that swap subsystems leave them as they are.
  EXPECT_EQ(by_subsystem, (std::map<int, int>{{1, 10},
                                              {2, 12},
                                              {3, 22},
                                              {4, 20},
                                              {5, 18},
                                              {6, 19},
                                              {7, 11},
                                              {8, 30},
                                              {9, 17},
                                              {10, 8},
                                              {11, 29},
                                              {12, 3},
                                              {13, 7},
                                              {14, 10},
                                              {15, 10}}));
}

TEST(CommandTableTest, ModesOfTheCommandsTheDispatcherTreatsSpecially) {
  struct Case {
    std::string_view name;
    CommandMode mode;
  };
  const Case cases[] = {
      {"get_update_status", CommandMode::kInline},
      {"run_file_conversion", CommandMode::kInline},
      {"prepare_conversion_components", CommandMode::kInline},
      {"get_recording_source_availability", CommandMode::kSpawned},
      {"export_capture", CommandMode::kSpawned},
      {"pin_capture", CommandMode::kSpawned},
      {"stage_capture_for_quick_ai", CommandMode::kSpawned},
      {"hide_pet", CommandMode::kInPlace},
  };
  for (const auto& c : cases) {
    const auto* spec = find_command(c.name);
    ASSERT_NE(spec, nullptr) << c.name;
    EXPECT_EQ(spec->mode, c.mode) << c.name;
  }
  // Subsystem 7 has to be spawned as a whole, all 11 commands of the count above.
  for (const auto& spec : command_table())
    if (spec.subsystem == 7) {
      EXPECT_EQ(spec.mode, CommandMode::kSpawned) << spec.name;
    }
}

TEST(CommandTableTest, LookupIsExactAndCaseSensitive) {
  // Near misses of exit_app: other case, a space on either side, one letter short, one letter
  // long, and the empty string. A lookup that trimmed, folded case or matched by prefix would find
  // an entry for at least one of them.
  for (std::string_view name : {"Exit_app", "EXIT_APP", "exit_app ", " exit_app", "exit_ap", "exit_appp", ""})
    EXPECT_EQ(find_command(name), nullptr) << "'" << name << "'";
}

// Counts in how many sets each command stands, then goes back over the table to compare. The first
// loop catches a set that names an unknown command; the second catches a table command that no set
// grants, because its count reads 0.
TEST(PermissionSetsTest, SetsAndTableAgree) {
  std::map<std::string_view, int> memberships;
  for (const auto& set : permission_sets()) {
    EXPECT_TRUE(set.name.ends_with("-commands")) << set.name;
    // Made anew for each set, so only a repeat within one set fails here. The same command in two
    // sets is legal and is judged by memberships.
    std::set<std::string_view> in_set;
    for (auto command : set.commands) {
      EXPECT_NE(find_command(command), nullptr) << set.name << ": " << command;
      EXPECT_TRUE(in_set.insert(command).second) << set.name << " repeats " << command;
      ++memberships[command];
    }
  }
  EXPECT_EQ(permission_sets().size(), 9u);
  // Every command is callable from some window, and only the thirteen shared ones from two kinds or more.
  const std::set<std::string_view> shared = {"toggle_launcher",
                                             "get_pet_click_mode_setting",
                                             "get_pet_skin_setting",
                                             "open_quick_ai",
                                             "open_settings",
                                             "start_capture",
                                             "hide_pet",
                                             "open_recorder",
                                             "get_voice_status",
                                             "cancel_voice_input",
                                             "retry_voice_recognition",
                                             "get_local_translation_status",
                                             "open_health"};
  for (const auto& spec : command_table()) {
    // The dictation bar sends the user to the voice settings too.
    const int expected = spec.name == "open_settings" ? 3 : shared.contains(spec.name) ? 2 : 1;
    // Over the whole table the expected counts come to 213 + 12 * 2 + 3 = 240 grants: 213 commands
    // in one set, twelve in two, and open_settings in three.
    EXPECT_EQ(memberships[spec.name], expected) << spec.name;
  }
}

// Builds the list of commands the launcher must not reach and checks its grants against the
// complement: 226 - 42 leaves 184 commands it can call.
TEST(PermissionSetsTest, WorkbenchHoldsEverythingButTheOtherWindowsOwnCommands) {
  std::set<std::string_view> others_only;
  for (const auto& set : permission_sets()) {
    // The workbench set is the launcher's own. The pet and voice overlay sets mix commands shared
    // with the launcher, such as hide_pet and get_voice_status, with ones it may not call, so the
    // latter are listed by hand below.
    if (set.name == "workbench-commands" || set.name == "pet-commands" ||
        set.name == "voice-overlay-commands")
      continue;
    // get_local_translation_status is the one command of the remaining sets that the launcher may
    // call too.
    for (auto command : set.commands)
      if (command != "get_local_translation_status") {
        others_only.insert(command);
      }
  }
  for (std::string_view command :
       {"begin_voice_audio", "append_voice_pcm", "finish_voice_audio", "abort_voice_audio",
        "complete_voice_capture", "get_pet_double_click_interval_ms", "show_pet_context_menu",
        "stage_audio_drop", "get_pet_surface", "recover_pet_renderer", "reveal_pet", "set_pet_hover_menu",
        "advance_pet_surface_transition", "open_health"})
    others_only.insert(command);
  EXPECT_EQ(others_only.size(), 42u);
  for (const auto& spec : command_table())
    EXPECT_EQ(command_admitted(spec.name, "launcher"), !others_only.contains(spec.name)) << spec.name;
}

TEST(PermissionSetsTest, AdmissionByWindowLabel) {
  struct Case {
    std::string_view command;
    std::set<std::string> labels;
  };
  // Each row gives the complete set of sample labels, so an extra grant fails as surely as an
  // absent one. Exit_App differs from exit_app only in case and must be admitted nowhere.
  const Case cases[] = {
      {"export_capture", {"capture-s1-0", "capture-warm-3"}},
      {"capture_pool_initialized", {"capture-s1-0", "capture-warm-3"}},
      {"get_local_translation_status", {"capture-s1-0", "capture-warm-3", "launcher"}},
      {"get_capture_result", {"capture-result"}},
      {"open_settings", {"pet", "launcher", "voice-overlay"}},
      {"hide_pet", {"pet", "launcher"}},
      {"get_pet_size_setting", {"launcher"}},
      {"get_pet_skin_setting", {"pet", "launcher"}},
      {"get_voice_status", {"voice-overlay", "launcher"}},
      {"append_voice_pcm", {"voice-overlay"}},
      {"get_pinned_image", {"pin-7"}},
      {"dismiss_health_reminder", {"health-reminder"}},
      {"open_health", {"pet", "health-reminder"}},
      {"conversion_donut_action", {"conversion-donut"}},
      {"get_scrolling_capture_progress", {"scroll-control"}},
      {"Exit_App", {}},
      {"not_a_command", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(admitted_labels(c.command), c.labels) << c.command;

  // Labels outside every grant can call nothing.
  for (std::string_view label : {"capture-", "capture-result2", "Pet", "launcher2", "pin", "settings", ""})
    for (const auto& spec : command_table())
      EXPECT_FALSE(command_admitted(spec.name, label)) << label << " " << spec.name;
}

TEST(PermissionSetsTest, LabelPatterns) {
  struct Case {
    std::string_view pattern;
    std::string_view label;
    bool matches;
  };
  // A star stands for any run of characters, hyphens and the empty run included, and the pattern
  // has to cover the whole label. In capture-*-* against capture-warm-3 the stars take warm and 3;
  // capture-result has no second hyphen, which keeps it out of the capture windows' grants. In
  // abxbyc the stars of a*b*c can take bx and y.
  const Case cases[] = {
      {"capture-*-*", "capture-warm-3", true},
      {"capture-*-*", "capture-abc-0", true},
      {"capture-*-*", "capture-result", false},
      {"capture-*-*", "capture-", false},
      {"capture-*-*", "Capture-warm-3", false},
      {"capture-*-*", "capture-a-b-c", true},
      {"pin-*", "pin-1", true},
      {"pin-*", "pin", false},
      {"pin-*", "xpin-1", false},
      {"launcher", "launcher", true},
      {"launcher", "launcher-1", false},
      {"launcher", "Launcher", false},
      {"*", "", true},
      {"a*b*c", "abxbyc", true},
      {"a*b*c", "abxbyd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
}

TEST(PermissionSetsTest, FacilitiesByWindow) {
  for (const auto& label : kWindowLabels) {
    EXPECT_TRUE(facility_admitted(Facility::kEvents, label)) << label;
    EXPECT_TRUE(facility_admitted(Facility::kWindowQueries, label)) << label;
    EXPECT_EQ(facility_admitted(Facility::kOpenUrl, label), label == "launcher") << label;
    EXPECT_EQ(facility_admitted(Facility::kStartDragging, label),
              label == "launcher" || label == "pet" || label == "pin-7")
        << label;
    EXPECT_EQ(facility_admitted(Facility::kStartResizeDragging, label), label == "pin-7") << label;
  }
  EXPECT_FALSE(facility_admitted(Facility::kEvents, "settings"));

  // By the name a page sends.
  EXPECT_TRUE(facility_admitted("start_dragging", "pin-7"));
  EXPECT_FALSE(facility_admitted("start_dragging", "voice-overlay"));
  EXPECT_TRUE(facility_admitted("open_url", "launcher"));
  EXPECT_FALSE(facility_admitted("open_url", "pet"));
  // The name is matched with its case, even for a window that may drag, and a name that is no
  // facility is refused to the launcher as well.
  EXPECT_FALSE(facility_admitted("Start_Dragging", "pet"));
  EXPECT_FALSE(facility_admitted("set_position", "launcher")) << "no page moves a window through the shell";
}

// Holds two transcriptions against each other: for each command with a label check, the labels the
// check lets through have to equal those the permission sets admit. A change to one side alone
// fails here.
TEST(LabelChecksTest, EveryCheckAcceptsExactlyTheWindowsItsGrantsAdmit) {
  std::set<std::string_view> checked;
  for (const auto& check : label_checks()) {
    for (auto command : check.commands) {
      EXPECT_NE(find_command(command), nullptr) << check.code << ": " << command;
      EXPECT_TRUE(checked.insert(command).second) << command << " has two checks";
      std::set<std::string> accepted;
      for (const auto& label : kWindowLabels)
        if (check_caller_label(command, label)) {
          accepted.insert(label);
        }
      EXPECT_EQ(accepted, admitted_labels(command)) << check.code << ": " << command;
    }
  }
  // Commands without a label check: 226 - 173 = 53. A new command that gets no check raises this
  // number; one that gets a check leaves it unchanged.
  EXPECT_EQ(command_table().size() - checked.size(), 53u);
}

TEST(LabelChecksTest, RefusalCodes) {
  struct Case {
    std::string_view command;
    std::string_view label;
    std::string_view code;  // empty: passes
  };
  // hide_pet passes from voice-overlay although the permission sets admit it only to pet and
  // launcher: it has no label check, so check_caller_label lets it through and the refusal is left
  // to the sets. open_health does have a check; it accepts health-reminder and answers the
  // launcher with the pet's code.
  const Case cases[] = {
      {"get_update_status", "pet", "settings_window_required"},
      {"get_pet_surface", "launcher", "pet_window_required"},
      {"get_pet_skin_setting", "voice-overlay", "pet_or_settings_window_required"},
      {"open_recorder", "voice-overlay", "recorder_open_not_allowed"},
      {"exit_app", "pet", "main_window_required"},
      {"run_file_conversion", "pet", "workbench_window_required"},
      {"get_recording_source_availability", "pet", "recorder_window_required"},
      {"get_meeting_transcription_availability", "pet", "meeting_transcription_window_required"},
      {"stage_audio_drop", "launcher", "pet_window_required"},
      {"get_privacy_policy", "pet", "privacy_policy_window_denied"},
      {"login_client_account", "pet", "settings_window_required"},
      {"start_quick_ai", "pet", "quick_ai_window_required"},
      {"test_ai_provider_connection", "pet", "settings_window_required"},
      {"get_navigation_market", "pet", "navigation_window_denied"},
      {"get_pinned_image", "launcher", "invalid_pin_window"},
      {"get_capture_result", "capture-s1-0", "forbidden_window"},
      {"hide_pet", "voice-overlay", ""},
      {"start_capture", "health-reminder", ""},
      {"open_health", "health-reminder", ""},
      {"open_health", "launcher", "pet_window_required"},
  };
  for (const auto& c : cases) {
    auto status = check_caller_label(c.command, c.label);
    EXPECT_EQ(status ? std::string() : status.error().code(), c.code) << c.command << " from " << c.label;
  }
}

}  // namespace
}  // namespace tavolet::shell
