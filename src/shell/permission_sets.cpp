/*
 * Answers which window labels may call a command or use a facility, and which labels a command's
 * own window check accepts. Two separate sources feed the answers: the constant sets below,
 * indexed by command name on first use, and the window checks held in the command table. Label
 * questions from both end in label_matches, so one wildcard rule serves them all. A command or
 * facility name that is not listed is refused, whereas a command without a window check passes
 * that check, so passing it does not prove admission.
 */
#include "shell/permission_sets.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/window_labels.h"
#include "shell/command_table.h"

namespace tavolet::shell {
namespace {

using namespace platform;

// Names are looked up as whole strings, so one must be spelled exactly as callers send it; the
// order within a list does not affect admission. Sets do not include one another, so a command
// needed by two kinds of window is repeated: get_local_translation_status stands here and in the
// workbench list, while installing and removing the models is granted only there.
constexpr std::string_view kCaptureCommands[] = {
    "get_capture_overlay_context",
    "capture_overlay_ready",
    "capture_pool_initialized",
    "capture_pool_reset",
    "complete_capture",
    "get_capture_snapshot",
    "recognize_capture_text",
    "copy_text_to_clipboard",
    "read_capture_clipboard_text",
    "translate_text",
    "translate_text_segments",
    "get_local_translation_status",
    "pin_capture",
    "capture_scrolling_region",
    "export_capture",
    "cancel_capture",
    "stage_capture_for_quick_ai",
};
constexpr std::string_view kCaptureResultCommands[] = {
    "get_capture_result",
    "capture_result_ready",
};
constexpr std::string_view kConversionDonutCommands[] = {
    "get_conversion_donut",
    "conversion_donut_action",
};
constexpr std::string_view kHealthReminderCommands[] = {
    "get_health_reminder",
    "health_reminder_ready",
    "dismiss_health_reminder",
    "open_health",
};
// The pet window may read the click mode and the skin, but the matching set_ commands are only in
// the workbench list. Removing a shared name here leaves the workbench's grant as it was.
constexpr std::string_view kPetCommands[] = {
    "toggle_launcher",
    "get_pet_double_click_interval_ms",
    "get_pet_click_mode_setting",
    "get_pet_skin_setting",
    "show_pet_context_menu",
    "open_quick_ai",
    "open_settings",
    "start_capture",
    "hide_pet",
    "stage_audio_drop",
    "get_pet_surface",
    "recover_pet_renderer",
    "reveal_pet",
    "set_pet_hover_menu",
    "advance_pet_surface_transition",
    "open_recorder",
    "open_health",
};
constexpr std::string_view kPinCommands[] = {
    "get_pinned_image",
    "pinned_image_ready",
    "close_pinned_image",
};
constexpr std::string_view kScrollControlCommands[] = {
    "cancel_scrolling_capture",
    "get_scrolling_capture_progress",
};
// Four of these, such as cancel_voice_input, are in the workbench list too; the audio steps from
// begin_voice_audio to complete_voice_capture are granted to this window alone.
constexpr std::string_view kVoiceOverlayCommands[] = {
    "get_voice_status",  "begin_voice_audio",      "append_voice_pcm",   "finish_voice_audio",
    "abort_voice_audio", "complete_voice_capture", "cancel_voice_input", "retry_voice_recognition",
    // 去设置 on a press with no engine: the voice settings are where that is mended.
    "open_settings",
};
// Size gives this list no special standing: a command granted elsewhere is refused to the
// workbench unless it is repeated here. For example, open_health is held by the pet and health
// reminder sets only.
constexpr std::string_view kWorkbenchCommands[] = {
    "get_navigation_snapshot",
    "get_navigation_market",
    "initialize_navigation",
    "get_navigation_orders",
    "save_navigation_order",
    "add_market_navigation",
    "update_navigation_entry",
    "delete_navigation_entry",
    "ack_navigation_cleanup",
    "check_navigation_urls",
    "import_navigation_entries",
    "get_navigation_categories",
    "create_navigation_category",
    "get_navigation_merge_status",
    "merge_guest_navigation",
    "get_workbench_page",
    "switch_workbench_page",
    "minimize_workbench",
    "toggle_workbench_maximize",
    "close_workbench",
    "toggle_launcher",
    "open_quick_ai",
    "open_quick_ai_with_draft",
    "close_quick_ai",
    "take_quick_ai_launcher_draft",
    "get_quick_ai_conversation",
    "clear_quick_ai_conversation",
    "get_quick_ai_history",
    "search_quick_ai_history",
    "export_quick_ai_conversation",
    "select_quick_ai_conversation",
    "rename_quick_ai_conversation",
    "delete_quick_ai_conversation",
    "get_quick_ai_attachment_preview",
    "remove_quick_ai_attachment",
    "open_settings",
    "get_autostart_status",
    "set_autostart_enabled",
    "get_update_status",
    "check_for_update",
    "install_update",
    "get_conversion_status",
    "select_conversion_files",
    "prepare_conversion_components",
    "run_file_conversion",
    "cancel_file_conversion",
    "open_conversion_result",
    "get_conversion_gesture_setting",
    "set_conversion_gesture_setting",
    "get_pet_size_setting",
    "get_workbench_appearance",
    "save_workbench_appearance",
    "get_capture_settings",
    "save_capture_settings",
    "set_pet_size_setting",
    "get_pet_click_mode_setting",
    "set_pet_click_mode_setting",
    "get_pet_skin_setting",
    "set_pet_skin_setting",
    "open_recorder",
    "close_recorder",
    "list_recording_input_devices",
    "get_recording_source_availability",
    "get_recording_status",
    "start_meeting_recording",
    "pause_meeting_recording",
    "resume_meeting_recording",
    "stop_meeting_recording",
    "list_meeting_recordings",
    "search_meeting_recordings",
    "export_meeting_transcription",
    "get_audio_drop",
    "cancel_audio_drop",
    "choose_audio_drop",
    "get_meeting_transcription_availability",
    "get_meeting_transcription",
    "start_meeting_transcription",
    "resume_meeting_transcription",
    "retry_meeting_polishing",
    "generate_meeting_minutes",
    "send_meeting_text_to_ai",
    "cancel_meeting_transcription",
    "copy_meeting_transcription",
    "rename_meeting_recording",
    "delete_meeting_recording",
    "recover_meeting_recording",
    "play_meeting_recording",
    "show_meeting_recording_in_folder",
    "close_settings",
    "hide_pet",
    "exit_app",
    "show_pet_window_command",
    "list_tools",
    "get_health_status",
    "save_health_settings",
    "control_health_focus",
    "configure_health_timer",
    "get_tool_icon",
    "launch_tool",
    "set_tool_favorite",
    "get_launcher_onboarding_state",
    "complete_launcher_onboarding",
    "set_tool_selected",
    "relink_desktop_tool",
    "manage_desktop_navigation",
    "list_desktop_app_candidates",
    "get_quick_ai_status",
    "start_quick_ai",
    "cancel_quick_ai",
    "start_voice_input",
    "stop_voice_input",
    "cancel_voice_input",
    "get_voice_status",
    "toggle_voice_input",
    "get_voice_preview",
    "inject_voice_preview",
    "copy_voice_result",
    "retry_voice_recognition",
    "close_voice_preview",
    "list_voice_provider_profiles",
    "save_voice_provider_profile",
    "test_voice_provider_endpoint",
    "get_voice_settings",
    "save_voice_settings",
    "list_voice_history",
    "clear_voice_history",
    "search_voice_history",
    "get_voice_history_detail",
    "export_voice_history",
    "delete_voice_history",
    "list_voice_hotwords",
    "save_voice_hotword",
    "import_voice_hotwords",
    "delete_voice_hotword",
    "get_ai_provider_settings",
    "save_ai_provider_settings",
    "clear_ai_provider_credential",
    "test_ai_provider_connection",
    "get_client_account_status",
    "get_public_announcements",
    "open_announcement_link",
    "get_announcement_image",
    "login_client_account",
    "get_client_login_preferences",
    "set_client_login_preferences",
    "login_client_account_remembered",
    "recover_client_account_password",
    "get_client_registration_options",
    "get_privacy_policy",
    "open_privacy_policy_link",
    "request_client_phone_login_code",
    "login_client_account_phone",
    "request_client_initial_password_code",
    "verify_client_initial_password_code",
    "set_client_initial_password",
    "register_client_account",
    "change_client_account_password",
    "update_client_account_profile",
    "request_client_phone_code",
    "bind_client_phone",
    "refresh_client_account",
    "logout_client_account",
    "get_contact_settings",
    "get_contact_image",
    "submit_client_feedback",
    "get_client_messages",
    "read_client_message",
    "request_account_deletion_code",
    "delete_client_account",
    "get_shortcut_settings",
    "begin_shortcut_recording",
    "end_shortcut_recording",
    "set_shortcut_binding",
    "reset_shortcut_binding",
    "get_local_trial_summary",
    "clear_local_trial_events",
    "copy_anonymous_trial_report",
    "get_local_translation_status",
    "install_local_translation_models",
    "remove_local_translation_models",
    "get_local_ocr_status",
    "install_local_ocr_models",
    "remove_local_ocr_models",
    "start_capture",
};

// Single labels are wrapped in arrays because a set takes a span of patterns, and at namespace
// scope the arrays outlive every span over them. kPinWindows and kLauncher are also returned by
// facility_patterns, so adding a label to either widens a facility as well as a command set.
constexpr std::string_view kCaptureOverlays[] = {kCaptureOverlayPattern};
constexpr std::string_view kCaptureResult[] = {kCaptureResultLabel};
constexpr std::string_view kConversionDonut[] = {kConversionDonutLabel};
constexpr std::string_view kHealthReminder[] = {kHealthReminderLabel};
constexpr std::string_view kPet[] = {kPetLabel};
constexpr std::string_view kPinWindows[] = {kPinWindowPattern};
constexpr std::string_view kScrollControl[] = {kScrollControlLabel};
constexpr std::string_view kVoiceOverlay[] = {kVoiceOverlayLabel};
constexpr std::string_view kLauncher[] = {kWorkbenchLabel};

// A row ties label patterns to commands, and each pattern of a row may call all of its commands. A
// row also brings its windows the default facilities, through every_granted_pattern. The command
// index keeps pointers to these elements, which is sound because the array is constant and static.
constexpr PermissionSet kSets[] = {
    {"capture-commands", kCaptureOverlays, kCaptureCommands},
    {"capture-result-commands", kCaptureResult, kCaptureResultCommands},
    {"conversion-donut-commands", kConversionDonut, kConversionDonutCommands},
    {"health-reminder-commands", kHealthReminder, kHealthReminderCommands},
    {"pet-commands", kPet, kPetCommands},
    {"pin-commands", kPinWindows, kPinCommands},
    {"scroll-control-commands", kScrollControl, kScrollControlCommands},
    {"voice-overlay-commands", kVoiceOverlay, kVoiceOverlayCommands},
    {"workbench-commands", kLauncher, kWorkbenchCommands},
};

// Used for dragging in place of the default list, so windows such as the voice overlay are refused
// it although kSets names them.
constexpr std::string_view kDragWindows[] = {kWorkbenchLabel, kPetLabel, kPinWindowPattern};

// Every label pattern of the grants receives the default facilities.
std::span<const std::string_view> every_granted_pattern() {
  // Built on the first call and kept for the life of the program, since callers receive a span
  // over it. Duplicates are found by comparing the pattern text, not by wildcard matching, so a
  // label already covered by a wider pattern would still be kept.
  static const auto patterns = [] {
    std::vector<std::string_view> all;
    for (const auto& set : kSets)
      for (auto pattern : set.patterns)
        if (std::find(all.begin(), all.end(), pattern) == all.end()) all.push_back(pattern);
    return all;
  }();
  return patterns;
}

std::span<const std::string_view> facility_patterns(Facility facility) {
  switch (facility) {
    case Facility::kStartDragging:
      return kDragWindows;
    case Facility::kStartResizeDragging:
      return kPinWindows;
    case Facility::kOpenUrl:
      return kLauncher;
    // Any facility without its own case above lands here and is open to every window that has a
    // permission set; one meant for fewer windows needs a case of its own.
    default:
      return every_granted_pattern();
  }
}

bool any_matches(std::span<const std::string_view> patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return label_matches(p, label); });
}

// Command name to the sets that hold it, built once.
const std::unordered_map<std::string_view, std::vector<const PermissionSet*>>& sets_by_command() {
  // Keys are views of string literals and values point into kSets, so nothing here owns or copies
  // a set. A command held by several sets collects one pointer for each: start_capture gets the
  // pet set, then the workbench set.
  static const auto index = [] {
    std::unordered_map<std::string_view, std::vector<const PermissionSet*>> map;
    for (const auto& set : kSets)
      for (auto command : set.commands) map[command].push_back(&set);
    return map;
  }();
  return index;
}

// The command table's window checks, each with the commands that make it, in the table's order.
struct GroupedChecks {
  std::deque<std::vector<std::string_view>> commands;  // stable storage behind each group's span
  std::vector<LabelCheck> groups;
  GroupedChecks() {
    std::vector<const WindowCheck*> order;
    for (const auto& spec : command_table()) {
      if (!spec.window_check) continue;
      // Groups are told apart by the address of the WindowCheck, not its contents: commands
      // sharing one object fall together, while two objects with equal codes and labels would give
      // two groups.
      auto at = std::find(order.begin(), order.end(), spec.window_check);
      if (at == order.end()) {
        order.push_back(spec.window_check);
        commands.emplace_back();
        // The push_back may have moved the vector's storage and left the iterator invalid, so it
        // is taken again. Its offset also indexes commands, which grows in step with order.
        at = order.end() - 1;
      }
      commands[static_cast<std::size_t>(at - order.begin())].push_back(spec.name);
    }
    // Spans are taken only after the whole table has been read, because a later push_back to a
    // group's name list could reallocate it and leave its span dangling.
    for (std::size_t i = 0; i < order.size(); ++i)
      groups.push_back({order[i]->code, order[i]->accepted, order[i]->requires_pinned_image, commands[i]});
  }
};

}  // namespace

std::span<const PermissionSet> permission_sets() {
  return kSets;
}

// The whole label must match, with case, and "*" stands for any run of characters, including none.
// With "a*bc" and "abbc", the star first takes nothing, "b" matches, and "c" fails on the second
// "b"; the star then takes one "b" and the rest matches.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    // The star is tested before the literal comparison, so a "*" in a pattern is always a
    // wildcard. It starts by covering nothing, and resume records where its run would next be
    // lengthened.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Lets the last star cover one more character and retries the pattern after it. Since resume
      // only grows, the loop ends even when nothing matches.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text left over means the label ended too soon: "a*b" against "a" still has "b" and
  // fails, while "a*" against "a" has only its star, which was skipped, and passes.
  return p == pattern.size();
}

// One matching set is enough. A name in no set is refused for every label, even if the command
// table has it, so a new command needs an entry in a set before a window is admitted to it.
bool command_admitted(std::string_view command, std::string_view label) {
  const auto& index = sets_by_command();
  auto it = index.find(command);
  if (it == index.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const PermissionSet* set) { return any_matches(set->patterns, label); });
}

bool facility_admitted(Facility facility, std::string_view label) {
  return any_matches(facility_patterns(facility), label);
}

std::optional<Facility> find_facility(std::string_view name) {
  // The enum and this list must grow together: a facility without a name here can be asked for by
  // its enum value but not by name.
  static constexpr std::pair<std::string_view, Facility> kNames[] = {
      {"app_info", Facility::kAppInfo},
      {"app_listeners", Facility::kAppListeners},
      {"events", Facility::kEvents},
      {"paths", Facility::kPaths},
      {"images", Facility::kImages},
      {"menus", Facility::kMenus},
      {"tray", Facility::kTray},
      {"resources", Facility::kResources},
      {"webview_queries", Facility::kWebviewQueries},
      {"devtools_toggle", Facility::kDevtoolsToggle},
      {"window_queries", Facility::kWindowQueries},
      {"title_bar_maximize_toggle", Facility::kTitleBarMaximizeToggle},
      {"start_dragging", Facility::kStartDragging},
      {"start_resize_dragging", Facility::kStartResizeDragging},
      {"open_url", Facility::kOpenUrl},
  };
  for (const auto& [text, facility] : kNames)
    if (text == name) return facility;
  return std::nullopt;
}

// An unknown name is refused before any label is looked at, so a misspelt facility gives false
// rather than the default patterns.
bool facility_admitted(std::string_view name, std::string_view label) {
  auto facility = find_facility(name);
  return facility && facility_admitted(*facility, label);
}

// The grouping runs once, on the first call, and the static object keeps the returned span and the
// name spans inside it valid. The made_by_body flag is not carried into the groups.
std::span<const LabelCheck> label_checks() {
  static const GroupedChecks checks;
  return checks.groups;
}

// Null has two meanings here: the name is not a command, or the command has no window check.
// Callers that must tell them apart need find_command.
const WindowCheck* label_check_for(std::string_view command) {
  const auto* spec = find_command(command);
  return spec ? spec->window_check : nullptr;
}

// Only the label is judged. requires_pinned_image is not consulted, so a pass does not mean that
// the pin window holds an image.
bool window_check_passes(const WindowCheck& check, std::string_view label) {
  return any_matches(check.accepted, label);
}

// Succeeds when there is no check to make, which includes names the table does not know;
// command_admitted is the function that refuses those. Otherwise a label outside the accepted
// patterns fails with the check's own code.
core::Status check_caller_label(std::string_view command, std::string_view label) {
  const auto* check = label_check_for(command);
  if (!check || window_check_passes(*check, label)) return core::ok();
  return core::fail(std::string(check->code));
}

}  // namespace tavolet::shell
