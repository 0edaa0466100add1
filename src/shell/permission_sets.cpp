#include "shell/permission_sets.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavolet::shell {
namespace {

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
};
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
constexpr std::string_view kVoiceOverlayCommands[] = {
    "get_voice_status",  "begin_voice_audio",      "append_voice_pcm",   "finish_voice_audio",
    "abort_voice_audio", "complete_voice_capture", "cancel_voice_input", "retry_voice_recognition",
};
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

constexpr std::string_view kCaptureOverlays[] = {"capture-*-*"};
constexpr std::string_view kCaptureResult[] = {"capture-result"};
constexpr std::string_view kConversionDonut[] = {"conversion-donut"};
constexpr std::string_view kHealthReminder[] = {"health-reminder"};
constexpr std::string_view kPet[] = {"pet"};
constexpr std::string_view kPinWindows[] = {"pin-*"};
constexpr std::string_view kScrollControl[] = {"scroll-control"};
constexpr std::string_view kVoiceOverlay[] = {"voice-overlay"};
constexpr std::string_view kLauncher[] = {"launcher"};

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

// Every label pattern of the grants receives the default facilities.
constexpr std::string_view kEveryWindow[] = {
    "capture-*-*", "capture-result", "conversion-donut", "health-reminder", "pet",
    "pin-*",       "scroll-control", "voice-overlay",    "launcher"};
constexpr std::string_view kDragWindows[] = {"launcher", "pet", "pin-*"};

std::span<const std::string_view> facility_patterns(Facility facility) {
  switch (facility) {
    case Facility::kStartDragging:
      return kDragWindows;
    case Facility::kStartResizeDragging:
      return kPinWindows;
    case Facility::kOpenUrl:
      return kLauncher;
    default:
      return kEveryWindow;
  }
}

constexpr std::string_view kPetOnly[] = {"pet"};
constexpr std::string_view kPetOrLauncher[] = {"pet", "launcher"};
constexpr std::string_view kLauncherOnly[] = {"launcher"};
constexpr std::string_view kHealthReminderOnly[] = {"health-reminder"};
constexpr std::string_view kConversionDonutOnly[] = {"conversion-donut"};
constexpr std::string_view kCaptureResultOnly[] = {"capture-result"};
constexpr std::string_view kScrollControlOnly[] = {"scroll-control"};

constexpr std::string_view kCheckPetWindowRequired[] = {
    "get_pet_surface",
    "recover_pet_renderer",
    "reveal_pet",
    "set_pet_hover_menu",
    "advance_pet_surface_transition",
    "open_health",
    "get_pet_double_click_interval_ms",
    "show_pet_context_menu",
    "stage_audio_drop",
};
constexpr std::string_view kCheckPetOrSettingsWindowRequired[] = {
    "get_pet_skin_setting",
    "get_pet_click_mode_setting",
};
constexpr std::string_view kCheckRecorderOpenNotAllowed[] = {
    "open_recorder",
};
constexpr std::string_view kCheckSettingsWindowRequired[] = {
    "get_autostart_status",
    "set_autostart_enabled",
    "get_pet_size_setting",
    "set_pet_size_setting",
    "set_pet_skin_setting",
    "set_pet_click_mode_setting",
    "get_workbench_appearance",
    "save_workbench_appearance",
    "get_capture_settings",
    "save_capture_settings",
    "get_client_login_preferences",
    "set_client_login_preferences",
    "bind_client_phone",
    "change_client_account_password",
    "get_client_account_status",
    "get_client_registration_options",
    "login_client_account",
    "login_client_account_phone",
    "login_client_account_remembered",
    "logout_client_account",
    "recover_client_account_password",
    "refresh_client_account",
    "register_client_account",
    "request_client_initial_password_code",
    "request_client_phone_code",
    "request_client_phone_login_code",
    "set_client_initial_password",
    "update_client_account_profile",
    "verify_client_initial_password_code",
    "get_contact_settings",
    "get_contact_image",
    "submit_client_feedback",
    "get_client_messages",
    "read_client_message",
    "request_account_deletion_code",
    "delete_client_account",
    "get_ai_provider_settings",
    "save_ai_provider_settings",
    "clear_ai_provider_credential",
    "test_ai_provider_connection",
    "get_update_status",
    "check_for_update",
    "install_update",
};
constexpr std::string_view kCheckMainWindowRequired[] = {
    "show_pet_window_command",
    "exit_app",
};
constexpr std::string_view kCheckWorkbenchWindowRequired[] = {
    "get_workbench_page",
    "switch_workbench_page",
    "minimize_workbench",
    "toggle_workbench_maximize",
    "get_health_status",
    "save_health_settings",
    "control_health_focus",
    "configure_health_timer",
    "get_conversion_status",
    "select_conversion_files",
    "prepare_conversion_components",
    "run_file_conversion",
    "cancel_file_conversion",
    "open_conversion_result",
    "get_conversion_gesture_setting",
    "set_conversion_gesture_setting",
};
constexpr std::string_view kCheckLauncherWindowRequired[] = {
    "open_quick_ai_with_draft",     "launch_tool", "set_tool_favorite", "get_launcher_onboarding_state",
    "complete_launcher_onboarding",
};
constexpr std::string_view kCheckQuickAiWindowRequired[] = {
    "cancel_quick_ai",
    "clear_quick_ai_conversation",
    "delete_quick_ai_conversation",
    "get_quick_ai_conversation",
    "get_quick_ai_history",
    "remove_quick_ai_attachment",
    "rename_quick_ai_conversation",
    "select_quick_ai_conversation",
    "take_quick_ai_launcher_draft",
    "export_quick_ai_conversation",
    "get_quick_ai_attachment_preview",
    "get_quick_ai_status",
    "search_quick_ai_history",
    "start_quick_ai",
};
constexpr std::string_view kCheckRecorderWindowRequired[] = {
    "close_recorder",
    "copy_meeting_transcription",
    "get_meeting_transcription",
    "get_recording_status",
    "list_meeting_recordings",
    "list_recording_input_devices",
    "pause_meeting_recording",
    "play_meeting_recording",
    "recover_meeting_recording",
    "rename_meeting_recording",
    "resume_meeting_recording",
    "send_meeting_text_to_ai",
    "show_meeting_recording_in_folder",
    "start_meeting_recording",
    "get_recording_source_availability",
    "cancel_meeting_transcription",
    "delete_meeting_recording",
    "export_meeting_transcription",
    "generate_meeting_minutes",
    "resume_meeting_transcription",
    "retry_meeting_polishing",
    "search_meeting_recordings",
    "start_meeting_transcription",
    "stop_meeting_recording",
};
constexpr std::string_view kCheckAudioChoiceWindowRequired[] = {
    "get_audio_drop",
    "cancel_audio_drop",
    "choose_audio_drop",
};
constexpr std::string_view kCheckMeetingTranscriptionWindowRequired[] = {
    "get_meeting_transcription_availability",
};
constexpr std::string_view kCheckVoiceHotwordWindowRequired[] = {
    "list_voice_hotwords",
    "save_voice_hotword",
    "import_voice_hotwords",
    "delete_voice_hotword",
};
constexpr std::string_view kCheckVoiceHistoryWindowRequired[] = {
    "search_voice_history",
    "get_voice_history_detail",
    "export_voice_history",
    "delete_voice_history",
};
constexpr std::string_view kCheckNavigationWindowDenied[] = {
    "get_navigation_merge_status", "get_navigation_orders",       "save_navigation_order",
    "ack_navigation_cleanup",      "add_market_navigation",       "check_navigation_urls",
    "create_navigation_category",  "delete_navigation_entry",     "get_navigation_categories",
    "get_navigation_market",       "get_navigation_snapshot",     "import_navigation_entries",
    "initialize_navigation",       "list_desktop_app_candidates", "manage_desktop_navigation",
    "merge_guest_navigation",      "update_navigation_entry",
};
constexpr std::string_view kCheckToolCatalogWindowForbidden[] = {
    "list_tools",
};
constexpr std::string_view kCheckToolIconWindowForbidden[] = {
    "get_tool_icon",
};
constexpr std::string_view kCheckAnnouncementWindowDenied[] = {
    "get_public_announcements",
    "get_announcement_image",
    "open_announcement_link",
};
constexpr std::string_view kCheckPrivacyPolicyWindowDenied[] = {
    "get_privacy_policy",
    "open_privacy_policy_link",
};
constexpr std::string_view kCheckInvalidSettingsWindow[] = {
    "get_local_ocr_status",
    "install_local_ocr_models",
    "remove_local_ocr_models",
    "install_local_translation_models",
    "remove_local_translation_models",
};
constexpr std::string_view kCheckTrialSettingsWindowRequired[] = {
    "get_local_trial_summary",
    "clear_local_trial_events",
    "copy_anonymous_trial_report",
};
constexpr std::string_view kCheckHealthReminderWindowRequired[] = {
    "get_health_reminder",
    "health_reminder_ready",
    "dismiss_health_reminder",
};
constexpr std::string_view kCheckConversionDonutWindowRequired[] = {
    "get_conversion_donut",
    "conversion_donut_action",
};
constexpr std::string_view kCheckForbiddenWindow[] = {
    "get_capture_result",
    "capture_result_ready",
};
constexpr std::string_view kCheckInvalidPinWindow[] = {
    "get_pinned_image",
    "pinned_image_ready",
};
constexpr std::string_view kCheckInvalidScrollControlWindow[] = {
    "cancel_scrolling_capture",
    "get_scrolling_capture_progress",
};

constexpr LabelCheck kLabelChecks[] = {
    {"pet_window_required", kPetOnly, false, kCheckPetWindowRequired},
    {"pet_or_settings_window_required", kPetOrLauncher, false, kCheckPetOrSettingsWindowRequired},
    {"recorder_open_not_allowed", kPetOrLauncher, false, kCheckRecorderOpenNotAllowed},
    {"settings_window_required", kLauncherOnly, false, kCheckSettingsWindowRequired},
    {"main_window_required", kLauncherOnly, false, kCheckMainWindowRequired},
    {"workbench_window_required", kLauncherOnly, false, kCheckWorkbenchWindowRequired},
    {"launcher_window_required", kLauncherOnly, false, kCheckLauncherWindowRequired},
    {"quick_ai_window_required", kLauncherOnly, false, kCheckQuickAiWindowRequired},
    {"recorder_window_required", kLauncherOnly, false, kCheckRecorderWindowRequired},
    {"audio_choice_window_required", kLauncherOnly, false, kCheckAudioChoiceWindowRequired},
    {"meeting_transcription_window_required", kLauncherOnly, false, kCheckMeetingTranscriptionWindowRequired},
    {"voice_hotword_window_required", kLauncherOnly, false, kCheckVoiceHotwordWindowRequired},
    {"voice_history_window_required", kLauncherOnly, false, kCheckVoiceHistoryWindowRequired},
    {"navigation_window_denied", kLauncherOnly, false, kCheckNavigationWindowDenied},
    {"tool_catalog_window_forbidden", kLauncherOnly, false, kCheckToolCatalogWindowForbidden},
    {"tool_icon_window_forbidden", kLauncherOnly, false, kCheckToolIconWindowForbidden},
    {"announcement_window_denied", kLauncherOnly, false, kCheckAnnouncementWindowDenied},
    {"privacy_policy_window_denied", kLauncherOnly, false, kCheckPrivacyPolicyWindowDenied},
    {"invalid_settings_window", kLauncherOnly, false, kCheckInvalidSettingsWindow},
    {"trial_settings_window_required", kLauncherOnly, false, kCheckTrialSettingsWindowRequired},
    {"health_reminder_window_required", kHealthReminderOnly, false, kCheckHealthReminderWindowRequired},
    {"conversion_donut_window_required", kConversionDonutOnly, false, kCheckConversionDonutWindowRequired},
    {"forbidden_window", kCaptureResultOnly, false, kCheckForbiddenWindow},
    {"invalid_pin_window", kPinWindows, true, kCheckInvalidPinWindow},
    {"invalid_scroll_control_window", kScrollControlOnly, false, kCheckInvalidScrollControlWindow},
};

bool any_matches(std::span<const std::string_view> patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return label_matches(p, label); });
}

// Command name to the sets that hold it, built once.
const std::unordered_map<std::string_view, std::vector<const PermissionSet*>>& sets_by_command() {
  static const auto index = [] {
    std::unordered_map<std::string_view, std::vector<const PermissionSet*>> map;
    for (const auto& set : kSets)
      for (auto command : set.commands) map[command].push_back(&set);
    return map;
  }();
  return index;
}

const std::unordered_map<std::string_view, const LabelCheck*>& checks_by_command() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const LabelCheck*> map;
    for (const auto& check : kLabelChecks)
      for (auto command : check.commands) map.emplace(command, &check);
    return map;
  }();
  return index;
}

}  // namespace

std::span<const PermissionSet> permission_sets() {
  return kSets;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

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

bool facility_admitted(std::string_view name, std::string_view label) {
  auto facility = find_facility(name);
  return facility && facility_admitted(*facility, label);
}

std::span<const LabelCheck> label_checks() {
  return kLabelChecks;
}

const LabelCheck* label_check_for(std::string_view command) {
  const auto& index = checks_by_command();
  auto it = index.find(command);
  return it == index.end() ? nullptr : it->second;
}

core::Status check_caller_label(std::string_view command, std::string_view label) {
  const auto* check = label_check_for(command);
  if (!check || any_matches(check->accepted, label)) return core::ok();
  return core::fail(std::string(check->code));
}

}  // namespace tavolet::shell
