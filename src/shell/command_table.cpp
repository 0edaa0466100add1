/*
 * Holds the table of commands, with the subsystem number, mode and window check of each, and the
 * body bounds that are listed apart from the default. Window lists feed the checks, and the
 * table's rows point to the checks; all of it lives for the whole process, so pointers to it may
 * be kept. find_command searches an index of the rows sorted by name and built on first use.
 * Registration uses it to accept a body and to pick the handler's window check, dispatch_command
 * to choose the mode. body_bound gives the size limit of a body and the code that refuses a larger
 * one.
 */
#include "shell/command_table.h"

#include <algorithm>
#include <array>

#include "platform/window_labels.h"

namespace tavolet::shell {
namespace {

using namespace platform;

constexpr std::string_view kPetWindow[] = {kPetLabel};
constexpr std::string_view kPetOrWorkbench[] = {kPetLabel, kWorkbenchLabel};
// Many checks share this list, so a label added here opens every command behind them, from
// exit_app to select_conversion_files. To admit one more window to a single command, give that
// command a list and a check of its own, as kHealthOpeners and kHealthOpenerRequired do for
// open_health. The permission sets must admit the command for that window as well, because
// handle_invocation asks them before anything else.
constexpr std::string_view kWorkbenchWindow[] = {kWorkbenchLabel};
// "settings" and "recorder" name no window of ours; the bodies that accept them do so as their subsystems
// say, and the permission sets never let such a caller through.
constexpr std::string_view kRecorderOpeners[] = {kPetLabel, kWorkbenchLabel, "settings", "recorder"};
// Wider than the list behind list_tools: get_tool_icon also accepts the label "settings", while
// kToolCatalogForbidden names the workbench alone.
constexpr std::string_view kToolIconWindows[] = {kWorkbenchLabel, "settings"};
constexpr std::string_view kHealthReminderWindow[] = {kHealthReminderLabel};
// The reminder card opens the health page as the pet's menu does.
constexpr std::string_view kHealthOpeners[] = {kPetLabel, kHealthReminderLabel};
constexpr std::string_view kConversionDonutWindow[] = {kConversionDonutLabel};
constexpr std::string_view kCaptureResultWindow[] = {kCaptureResultLabel};
// The entry is a pattern and not one whole label, so a check that uses this list has to say so:
// kInvalidPinWindow sets its third value to true, the value that kPetRequiredAfterUpdateCheck
// spells out as false.
constexpr std::string_view kPinWindows[] = {kPinWindowPattern};
constexpr std::string_view kScrollControlWindow[] = {kScrollControlLabel};

// The first value is the code the page receives on refusal, the second the windows that pass.
// Other refusals come earlier: a window the permission sets do not admit gets the "not allowed by
// ACL" text, and an admitted but wrong window that also leaves out a required argument gets the
// missing-key text, not this code. Handlers keep a pointer to their check from registration on, so
// a check has to stay at namespace scope and must not become a local or a temporary.
constexpr WindowCheck kPetRequired{"pet_window_required", kPetWindow};
// The pet menu refuses with "update_required" first.
constexpr WindowCheck kHealthOpenerRequired{"pet_window_required", kHealthOpeners};
// The last value marks the check as made by the body. registry_window_check then answers null and
// the handler runs the body of show_pet_context_menu without testing the window, so that body has
// to make the test itself. With the flag off, the registry would test first, and a wrong window
// would get "pet_window_required" before the body had a chance to answer "update_required".
constexpr WindowCheck kPetRequiredAfterUpdateCheck{"pet_window_required", kPetWindow, false, true};
// The word "settings" in the code is only text for the page. What decides is the list, which holds
// the pet and workbench labels; a caller labelled "settings" is not in it.
constexpr WindowCheck kPetOrSettingsRequired{"pet_or_settings_window_required", kPetOrWorkbench};
constexpr WindowCheck kRecorderOpenAllowed{"recorder_open_not_allowed", kRecorderOpeners};
// This check and many of those below accept the same single window and differ only in their code.
// The page receives that code as its error value, so picking a row's check also picks the error
// its front end sees: a pet window that got past the permission sets would be told
// "recorder_window_required" by close_recorder and "workbench_window_required" by
// get_workbench_page. Merging the checks would keep the access rules and change those answers.
constexpr WindowCheck kSettingsRequired{"settings_window_required", kWorkbenchWindow};
constexpr WindowCheck kMainRequired{"main_window_required", kWorkbenchWindow};
constexpr WindowCheck kWorkbenchRequired{"workbench_window_required", kWorkbenchWindow};
constexpr WindowCheck kLauncherRequired{"launcher_window_required", kWorkbenchWindow};
constexpr WindowCheck kQuickAiRequired{"quick_ai_window_required", kWorkbenchWindow};
constexpr WindowCheck kRecorderRequired{"recorder_window_required", kWorkbenchWindow};
constexpr WindowCheck kAudioChoiceRequired{"audio_choice_window_required", kWorkbenchWindow};
constexpr WindowCheck kMeetingTranscriptionRequired{"meeting_transcription_window_required",
                                                    kWorkbenchWindow};
constexpr WindowCheck kVoiceHotwordRequired{"voice_hotword_window_required", kWorkbenchWindow};
constexpr WindowCheck kVoiceHistoryRequired{"voice_history_window_required", kWorkbenchWindow};
// Codes that end in "denied" or "forbidden" work like those that end in "required": the list still
// names the windows that pass, not the ones shut out. In the same way kForbiddenWindow, further
// down, lets the capture result window through.
constexpr WindowCheck kNavigationDenied{"navigation_window_denied", kWorkbenchWindow};
constexpr WindowCheck kToolCatalogForbidden{"tool_catalog_window_forbidden", kWorkbenchWindow};
constexpr WindowCheck kToolIconForbidden{"tool_icon_window_forbidden", kToolIconWindows};
constexpr WindowCheck kToolSelectionNotAllowed{"tool_selection_not_allowed", kWorkbenchWindow};
constexpr WindowCheck kAnnouncementDenied{"announcement_window_denied", kWorkbenchWindow};
constexpr WindowCheck kPrivacyPolicyDenied{"privacy_policy_window_denied", kWorkbenchWindow};
constexpr WindowCheck kInvalidSettingsWindow{"invalid_settings_window", kWorkbenchWindow};
constexpr WindowCheck kTrialSettingsRequired{"trial_settings_window_required", kWorkbenchWindow};
constexpr WindowCheck kHealthReminderRequired{"health_reminder_window_required", kHealthReminderWindow};
constexpr WindowCheck kConversionDonutRequired{"conversion_donut_window_required", kConversionDonutWindow};
constexpr WindowCheck kForbiddenWindow{"forbidden_window", kCaptureResultWindow};
constexpr WindowCheck kInvalidPinWindow{"invalid_pin_window", kPinWindows, true};
constexpr WindowCheck kInvalidScrollControlWindow{"invalid_scroll_control_window", kScrollControlWindow};

// Grouped by owning subsystem; within a subsystem by mode, then by name.
//
// Adding a command: its row here (name, subsystem, mode, window check); its name in the permission sets of
// the windows that may call it (permission_sets.cpp); its body and parameters in its subsystem's commands.cpp
// (a new subsystem also adds its registration to app/commands.cpp); its call in its feature's module of the
// front end (web/src/<feature>/). The command-by-window test then drives it from every window.
constexpr CommandSpec kCommands[] = {
    {"exit_app", 1, CommandMode::kInPlace, &kMainRequired},
    {"get_autostart_status", 1, CommandMode::kInPlace, &kSettingsRequired},
    {"get_pet_double_click_interval_ms", 1, CommandMode::kInPlace, &kPetRequired},
    {"hide_pet", 1, CommandMode::kInPlace},
    {"open_privacy_policy_link", 1, CommandMode::kInPlace, &kPrivacyPolicyDenied},
    {"open_quick_ai_with_draft", 1, CommandMode::kInPlace, &kLauncherRequired},
    {"set_autostart_enabled", 1, CommandMode::kInPlace, &kSettingsRequired},
    {"show_pet_context_menu", 1, CommandMode::kInPlace, &kPetRequiredAfterUpdateCheck},
    {"show_pet_window_command", 1, CommandMode::kInPlace, &kMainRequired},
    {"toggle_launcher", 1, CommandMode::kInPlace},
    {"begin_shortcut_recording", 2, CommandMode::kInPlace},
    {"clear_local_trial_events", 2, CommandMode::kInPlace, &kTrialSettingsRequired},
    {"end_shortcut_recording", 2, CommandMode::kInPlace},
    {"get_capture_settings", 2, CommandMode::kInPlace, &kSettingsRequired},
    {"get_local_trial_summary", 2, CommandMode::kInPlace, &kTrialSettingsRequired},
    {"get_shortcut_settings", 2, CommandMode::kInPlace},
    {"get_workbench_appearance", 2, CommandMode::kInPlace, &kSettingsRequired},
    {"reset_shortcut_binding", 2, CommandMode::kInPlace},
    {"save_capture_settings", 2, CommandMode::kInPlace, &kSettingsRequired},
    {"save_workbench_appearance", 2, CommandMode::kInPlace, &kSettingsRequired},
    {"set_shortcut_binding", 2, CommandMode::kInPlace},
    {"copy_anonymous_trial_report", 2, CommandMode::kSpawned, &kTrialSettingsRequired},
    {"advance_pet_surface_transition", 3, CommandMode::kInPlace, &kPetRequired},
    {"close_quick_ai", 3, CommandMode::kInPlace},
    {"close_settings", 3, CommandMode::kInPlace},
    {"close_workbench", 3, CommandMode::kInPlace},
    {"get_pet_click_mode_setting", 3, CommandMode::kInPlace, &kPetOrSettingsRequired},
    {"get_pet_size_setting", 3, CommandMode::kInPlace, &kSettingsRequired},
    {"get_pet_skin_setting", 3, CommandMode::kInPlace, &kPetOrSettingsRequired},
    {"get_pet_surface", 3, CommandMode::kInPlace, &kPetRequired},
    {"get_workbench_page", 3, CommandMode::kInPlace, &kWorkbenchRequired},
    {"minimize_workbench", 3, CommandMode::kInPlace, &kWorkbenchRequired},
    {"open_health", 3, CommandMode::kInPlace, &kHealthOpenerRequired},
    {"open_quick_ai", 3, CommandMode::kInPlace},
    {"open_recorder", 3, CommandMode::kInPlace, &kRecorderOpenAllowed},
    {"open_settings", 3, CommandMode::kInPlace},
    {"recover_pet_renderer", 3, CommandMode::kInPlace, &kPetRequired},
    {"reveal_pet", 3, CommandMode::kInPlace, &kPetRequired},
    {"set_pet_click_mode_setting", 3, CommandMode::kInPlace, &kSettingsRequired},
    {"set_pet_hover_menu", 3, CommandMode::kInPlace, &kPetRequired},
    {"set_pet_size_setting", 3, CommandMode::kInPlace, &kSettingsRequired},
    {"set_pet_skin_setting", 3, CommandMode::kInPlace, &kSettingsRequired},
    {"switch_workbench_page", 3, CommandMode::kInPlace, &kWorkbenchRequired},
    {"toggle_workbench_maximize", 3, CommandMode::kInPlace, &kWorkbenchRequired},
    {"get_client_login_preferences", 4, CommandMode::kInPlace, &kSettingsRequired},
    {"set_client_login_preferences", 4, CommandMode::kInPlace, &kSettingsRequired},
    {"bind_client_phone", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"change_client_account_password", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"get_client_account_status", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"get_client_registration_options", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"get_privacy_policy", 4, CommandMode::kSpawned, &kPrivacyPolicyDenied},
    {"login_client_account", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"login_client_account_phone", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"login_client_account_remembered", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"logout_client_account", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"recover_client_account_password", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"refresh_client_account", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"register_client_account", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"request_client_initial_password_code", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"request_client_phone_code", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"request_client_phone_login_code", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"set_client_initial_password", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"update_client_account_profile", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"verify_client_initial_password_code", 4, CommandMode::kSpawned, &kSettingsRequired},
    {"cancel_quick_ai", 5, CommandMode::kInPlace, &kQuickAiRequired},
    {"clear_ai_provider_credential", 5, CommandMode::kInPlace, &kSettingsRequired},
    {"clear_quick_ai_conversation", 5, CommandMode::kInPlace, &kQuickAiRequired},
    {"delete_quick_ai_conversation", 5, CommandMode::kInPlace, &kQuickAiRequired},
    {"get_ai_provider_settings", 5, CommandMode::kInPlace, &kSettingsRequired},
    {"get_quick_ai_conversation", 5, CommandMode::kInPlace, &kQuickAiRequired},
    {"get_quick_ai_history", 5, CommandMode::kInPlace, &kQuickAiRequired},
    {"remove_quick_ai_attachment", 5, CommandMode::kInPlace, &kQuickAiRequired},
    {"rename_quick_ai_conversation", 5, CommandMode::kInPlace, &kQuickAiRequired},
    {"save_ai_provider_settings", 5, CommandMode::kInPlace, &kSettingsRequired},
    {"select_quick_ai_conversation", 5, CommandMode::kInPlace, &kQuickAiRequired},
    {"take_quick_ai_launcher_draft", 5, CommandMode::kInPlace, &kQuickAiRequired},
    {"export_quick_ai_conversation", 5, CommandMode::kSpawned, &kQuickAiRequired},
    {"get_quick_ai_attachment_preview", 5, CommandMode::kSpawned, &kQuickAiRequired},
    {"get_quick_ai_status", 5, CommandMode::kSpawned, &kQuickAiRequired},
    {"search_quick_ai_history", 5, CommandMode::kSpawned, &kQuickAiRequired},
    {"start_quick_ai", 5, CommandMode::kSpawned, &kQuickAiRequired},
    {"test_ai_provider_connection", 5, CommandMode::kSpawned, &kSettingsRequired},
    {"cancel_capture", 6, CommandMode::kInPlace},
    {"cancel_scrolling_capture", 6, CommandMode::kInPlace, &kInvalidScrollControlWindow},
    {"capture_overlay_ready", 6, CommandMode::kInPlace},
    {"capture_pool_initialized", 6, CommandMode::kInPlace},
    {"capture_pool_reset", 6, CommandMode::kInPlace},
    {"get_capture_snapshot", 6, CommandMode::kInPlace},
    {"close_pinned_image", 6, CommandMode::kInPlace},
    {"get_pinned_image", 6, CommandMode::kInPlace, &kInvalidPinWindow},
    {"get_scrolling_capture_progress", 6, CommandMode::kInPlace, &kInvalidScrollControlWindow},
    {"pinned_image_ready", 6, CommandMode::kInPlace, &kInvalidPinWindow},
    {"capture_result_ready", 6, CommandMode::kSpawned, &kForbiddenWindow},
    {"capture_scrolling_region", 6, CommandMode::kSpawned},
    {"complete_capture", 6, CommandMode::kSpawned},
    {"export_capture", 6, CommandMode::kSpawned},
    {"get_capture_overlay_context", 6, CommandMode::kSpawned},
    {"get_capture_result", 6, CommandMode::kSpawned, &kForbiddenWindow},
    {"pin_capture", 6, CommandMode::kSpawned},
    {"stage_capture_for_quick_ai", 6, CommandMode::kSpawned},
    {"start_capture", 6, CommandMode::kSpawned},
    {"copy_text_to_clipboard", 7, CommandMode::kSpawned},
    {"get_local_ocr_status", 7, CommandMode::kSpawned, &kInvalidSettingsWindow},
    {"get_local_translation_status", 7, CommandMode::kSpawned},
    {"install_local_ocr_models", 7, CommandMode::kSpawned, &kInvalidSettingsWindow},
    {"install_local_translation_models", 7, CommandMode::kSpawned, &kInvalidSettingsWindow},
    {"read_capture_clipboard_text", 7, CommandMode::kSpawned},
    {"recognize_capture_text", 7, CommandMode::kSpawned},
    {"remove_local_ocr_models", 7, CommandMode::kSpawned, &kInvalidSettingsWindow},
    {"remove_local_translation_models", 7, CommandMode::kSpawned, &kInvalidSettingsWindow},
    {"translate_text", 7, CommandMode::kSpawned},
    {"translate_text_segments", 7, CommandMode::kSpawned},
    {"abort_voice_audio", 8, CommandMode::kInPlace},
    {"append_voice_pcm", 8, CommandMode::kInPlace},
    {"begin_voice_audio", 8, CommandMode::kInPlace},
    {"cancel_voice_input", 8, CommandMode::kInPlace},
    {"clear_voice_history", 8, CommandMode::kInPlace},
    {"close_voice_preview", 8, CommandMode::kInPlace},
    {"copy_voice_result", 8, CommandMode::kSpawned},
    {"delete_voice_history", 8, CommandMode::kInPlace, &kVoiceHistoryRequired},
    {"delete_voice_hotword", 8, CommandMode::kInPlace, &kVoiceHotwordRequired},
    {"finish_voice_audio", 8, CommandMode::kInPlace},
    {"get_voice_preview", 8, CommandMode::kInPlace},
    {"get_voice_settings", 8, CommandMode::kInPlace},
    {"get_voice_status", 8, CommandMode::kInPlace},
    {"import_voice_hotwords", 8, CommandMode::kInPlace, &kVoiceHotwordRequired},
    {"inject_voice_preview", 8, CommandMode::kSpawned},
    {"list_voice_history", 8, CommandMode::kInPlace},
    {"list_voice_hotwords", 8, CommandMode::kInPlace, &kVoiceHotwordRequired},
    {"list_voice_provider_profiles", 8, CommandMode::kInPlace},
    {"save_voice_hotword", 8, CommandMode::kInPlace, &kVoiceHotwordRequired},
    {"save_voice_provider_profile", 8, CommandMode::kInPlace},
    {"save_voice_settings", 8, CommandMode::kInPlace},
    {"start_voice_input", 8, CommandMode::kInPlace},
    {"test_voice_provider_endpoint", 8, CommandMode::kInPlace},
    {"stop_voice_input", 8, CommandMode::kInPlace},
    {"toggle_voice_input", 8, CommandMode::kInPlace},
    {"complete_voice_capture", 8, CommandMode::kSpawned},
    {"export_voice_history", 8, CommandMode::kSpawned, &kVoiceHistoryRequired},
    {"get_voice_history_detail", 8, CommandMode::kSpawned, &kVoiceHistoryRequired},
    {"retry_voice_recognition", 8, CommandMode::kSpawned},
    {"search_voice_history", 8, CommandMode::kSpawned, &kVoiceHistoryRequired},
    {"get_navigation_merge_status", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"ack_navigation_cleanup", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"add_market_navigation", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"check_navigation_urls", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"create_navigation_category", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"delete_navigation_entry", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"get_navigation_categories", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"get_navigation_market", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"get_navigation_orders", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"get_navigation_snapshot", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"import_navigation_entries", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"initialize_navigation", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"list_desktop_app_candidates", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"manage_desktop_navigation", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"merge_guest_navigation", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"save_navigation_order", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"update_navigation_entry", 9, CommandMode::kSpawned, &kNavigationDenied},
    {"complete_launcher_onboarding", 10, CommandMode::kSpawned, &kLauncherRequired},
    {"get_launcher_onboarding_state", 10, CommandMode::kSpawned, &kLauncherRequired},
    {"get_tool_icon", 10, CommandMode::kSpawned, &kToolIconForbidden},
    {"launch_tool", 10, CommandMode::kSpawned, &kLauncherRequired},
    {"list_tools", 10, CommandMode::kSpawned, &kToolCatalogForbidden},
    {"relink_desktop_tool", 10, CommandMode::kSpawned, &kLauncherRequired},
    {"set_tool_favorite", 10, CommandMode::kSpawned, &kLauncherRequired},
    {"set_tool_selected", 10, CommandMode::kSpawned, &kToolSelectionNotAllowed},
    {"cancel_audio_drop", 11, CommandMode::kInPlace, &kAudioChoiceRequired},
    {"close_recorder", 11, CommandMode::kInPlace, &kRecorderRequired},
    {"copy_meeting_transcription", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"get_audio_drop", 11, CommandMode::kInPlace, &kAudioChoiceRequired},
    {"get_meeting_transcription", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"get_recording_status", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"list_recording_input_devices", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"pause_meeting_recording", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"resume_meeting_recording", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"send_meeting_text_to_ai", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"start_meeting_recording", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"get_recording_source_availability", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"cancel_meeting_transcription", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"choose_audio_drop", 11, CommandMode::kSpawned, &kAudioChoiceRequired},
    {"delete_meeting_recording", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"export_meeting_transcription", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"generate_meeting_minutes", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"get_meeting_transcription_availability", 11, CommandMode::kSpawned, &kMeetingTranscriptionRequired},
    {"list_meeting_recordings", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"play_meeting_recording", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"recover_meeting_recording", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"rename_meeting_recording", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"resume_meeting_transcription", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"retry_meeting_polishing", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"search_meeting_recordings", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"show_meeting_recording_in_folder", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"stage_audio_drop", 11, CommandMode::kSpawned, &kPetRequired},
    {"start_meeting_transcription", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"stop_meeting_recording", 11, CommandMode::kSpawned, &kRecorderRequired},
    {"get_update_status", 12, CommandMode::kInline, &kSettingsRequired},
    {"check_for_update", 12, CommandMode::kSpawned, &kSettingsRequired},
    {"install_update", 12, CommandMode::kSpawned, &kSettingsRequired},
    {"configure_health_timer", 13, CommandMode::kInPlace, &kWorkbenchRequired},
    {"control_health_focus", 13, CommandMode::kInPlace, &kWorkbenchRequired},
    {"get_health_status", 13, CommandMode::kInPlace, &kWorkbenchRequired},
    {"save_health_settings", 13, CommandMode::kInPlace, &kWorkbenchRequired},
    {"dismiss_health_reminder", 13, CommandMode::kSpawned, &kHealthReminderRequired},
    {"get_health_reminder", 13, CommandMode::kSpawned, &kHealthReminderRequired},
    {"health_reminder_ready", 13, CommandMode::kSpawned, &kHealthReminderRequired},
    {"open_announcement_link", 14, CommandMode::kInPlace, &kAnnouncementDenied},
    {"delete_client_account", 14, CommandMode::kSpawned, &kSettingsRequired},
    {"get_announcement_image", 14, CommandMode::kSpawned, &kAnnouncementDenied},
    {"get_client_messages", 14, CommandMode::kSpawned, &kSettingsRequired},
    {"get_contact_image", 14, CommandMode::kSpawned, &kSettingsRequired},
    {"get_contact_settings", 14, CommandMode::kSpawned, &kSettingsRequired},
    {"get_public_announcements", 14, CommandMode::kSpawned, &kAnnouncementDenied},
    {"read_client_message", 14, CommandMode::kSpawned, &kSettingsRequired},
    {"request_account_deletion_code", 14, CommandMode::kSpawned, &kSettingsRequired},
    {"submit_client_feedback", 14, CommandMode::kSpawned, &kSettingsRequired},
    {"cancel_file_conversion", 15, CommandMode::kInPlace, &kWorkbenchRequired},
    {"conversion_donut_action", 15, CommandMode::kInPlace, &kConversionDonutRequired},
    {"get_conversion_donut", 15, CommandMode::kInPlace, &kConversionDonutRequired},
    {"get_conversion_gesture_setting", 15, CommandMode::kInPlace, &kWorkbenchRequired},
    {"open_conversion_result", 15, CommandMode::kInPlace, &kWorkbenchRequired},
    {"set_conversion_gesture_setting", 15, CommandMode::kSpawned, &kWorkbenchRequired},
    {"prepare_conversion_components", 15, CommandMode::kInline, &kWorkbenchRequired},
    {"run_file_conversion", 15, CommandMode::kInline, &kWorkbenchRequired},
    {"get_conversion_status", 15, CommandMode::kSpawned, &kWorkbenchRequired},
    {"select_conversion_files", 15, CommandMode::kSpawned, &kWorkbenchRequired},
};

// Sorted by name once, so a lookup compares bytes and allocates nothing.
struct SortedIndex {
  // Holds pointers to the rows, not copies, so what a lookup returns is the row in kCommands
  // itself. The array takes its length from the table, so a new row needs no count changed here
  // and no particular place in the table to be found.
  std::array<const CommandSpec*, std::size(kCommands)> entries{};
  SortedIndex() {
    // Every slot has to be filled before the sort: the array starts out as null pointers, and the
    // comparison reads the name through each of them.
    for (std::size_t i = 0; i < std::size(kCommands); ++i) entries[i] = &kCommands[i];
    // Orders by the bytes of the name, a shorter name before a longer one that begins with it:
    // "open_quick_ai" comes before "open_quick_ai_with_draft". find_command has to compare in the
    // same way, or its search would miss rows that exist. Names must be unique in the table:
    // std::sort does not keep equal elements in their order, so of two rows with one name it would
    // be unspecified which one a lookup finds, and with it the mode and the window check.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->name < b->name; });
  }
};

const SortedIndex& sorted_index() {
  // Built by the first call; the language makes other threads that arrive meanwhile wait until the
  // constructor is done. After that the index is only read, so lookups from several threads need
  // no lock. As a local static it is also ready for a lookup made while another file's globals are
  // being initialised, since kCommands is a compile-time constant.
  static const SortedIndex index;
  return index;
}

// Bodies larger than kMaxJsonBodyBytes, or with a size code of their own. The raw bodies' bounds are their
// owners' (a test of each owner checks that they agree); a JSON text bound covers the longest text the
// command takes written with the longest escapes (six bytes a byte, "\u0001") and its envelope.
struct ListedBound {
  // Compared whole with the name passed to body_bound. An entry spelled differently from its row
  // in kCommands would not match, and the command would silently get the default bound.
  std::string_view command;
  // The limit in bytes and the refusal code. With an empty code dispatch_command writes the
  // general invalid args text instead.
  BodyBound bound;
};
// Works out to 6 * 1,048,576 + 4,096 = 6,295,552 bytes. It limits the body as sent, not the text
// inside it: a text that needs no escapes fits at nearly six times 1,048,576 bytes. A limit on the
// text itself therefore has to be tested after parsing.
constexpr std::size_t kVoiceTextBody = 6 * std::size_t{1'048'576} + 4096;
// An entry is needed when either the limit or the code differs from the default:
// copy_text_to_clipboard keeps the default limit and is listed for its code, inject_voice_preview
// has a larger limit and no code. The limits are plain byte counts, so 140'000'000 is decimal,
// while 16'777'216 is 16 * 1,048,576. Keep one entry for each command, because the first match is
// the one that counts.
constexpr ListedBound kBodyBounds[] = {
    {"copy_text_to_clipboard", {kMaxJsonBodyBytes, "invalid_clipboard_text"}},  // 20,000 characters
    {"copy_voice_result", {kVoiceTextBody, "voice_preview_too_large"}},
    {"export_capture", {140'000'000, "invalid_export_png"}},
    {"inject_voice_preview", {kVoiceTextBody, ""}},
    {"pin_capture", {140'000'000, "invalid_pin_png"}},
    {"recognize_capture_text", {140'000'000, "invalid_ocr_png"}},
    {"stage_capture_for_quick_ai", {16'777'216, "quick_ai_image_too_large"}},
};

}  // namespace

// Gives the bound and does not measure anything. dispatch_command calls it once an invocation is
// already marked body_too_large, just to learn the code: an oversized export_capture is answered
// "invalid_export_png". That happens before the handler runs, so the page gets this answer even
// when the calling window would have failed its check.
BodyBound body_bound(std::string_view command) {
  // A plain scan in list order is enough for so short a list, so unlike the command index it needs
  // no sorting.
  for (const auto& listed : kBodyBounds)
    if (listed.command == command) return listed.bound;
  // Also the answer for a name that is not a command, so a caller may ask before looking the
  // command up. The empty code leads to the general text, for example "invalid args `body` for
  // command `translate_text`: larger than the command takes".
  return {kMaxJsonBodyBytes, ""};
}

// Gives the rows in the order written above, grouped by subsystem, not in the sorted order of the
// index. The mode in a row decides the thread: dispatch_command runs kInPlace and kInline bodies
// on the calling thread and answers before it returns, while a kSpawned body gets the invocation
// moved to the blocking pool and answers from there. A row without a window check has a null
// pointer, and its handler goes straight from the parameters to the body.
std::span<const CommandSpec> command_table() {
  return kCommands;
}

// Null means the name has no row, and callers depend on that: add_handler refuses the body with
// "command_not_in_table", and dispatch_command answers false, which handle_invocation turns into
// "Command X not found". The match is exact, including case. The pointer stays valid for the whole
// process.
const CommandSpec* find_command(std::string_view name) {
  const auto& entries = sorted_index().entries;
  // Finds by halving the first row whose name is not less than the wanted one. That is the wanted
  // row if it exists, otherwise the place where it would stand, so the result still has to be
  // compared.
  auto it =
      std::lower_bound(entries.begin(), entries.end(), name,
                       [](const CommandSpec* spec, std::string_view wanted) { return spec->name < wanted; });
  // The end test has to come first, since the end iterator must not be dereferenced: "zzz" sorts
  // after all the names and lands there. "open_quick" lands on "open_quick_ai", and an empty name
  // on the first row; both fail the comparison, so a prefix never passes for a command.
  if (it == entries.end() || (*it)->name != name) return nullptr;
  return *it;
}

}  // namespace tavolet::shell
