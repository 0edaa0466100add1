// The settings page's commands with the shapes of their answers: the workbench appearance, the capture
// setting, the global shortcuts and their recording, and the local usage summary.
import { invoke } from '../bridge';
import type { WorkbenchAppearance } from './appearance';

export interface CaptureSettings {
  keepWindowsVisible: boolean;
}

export interface ShortcutView {
  actionId: string;
  label: string;
  accelerator: string;
  defaultAccelerator: string;
  registrationStatus: 'unavailable' | 'registered' | 'conflict';
}

export interface TrialSummary {
  days: number;
  activeDays: number;
  validActionCount: number;
  launcherOpenedCount: number;
  toolLaunchedCount: number;
  captureCompletedCount: number;
  failedEventCount: number;
  daily: { dayStartMs: number; validActionCount: number }[];
}

export const getAppearance = () => invoke<WorkbenchAppearance>('get_workbench_appearance');
export const saveAppearance = (appearance: WorkbenchAppearance) =>
  invoke<WorkbenchAppearance>('save_workbench_appearance', { appearance });

export const getCaptureSettings = () => invoke<CaptureSettings>('get_capture_settings');
export const saveCaptureSettings = (settings: CaptureSettings) => invoke<CaptureSettings>('save_capture_settings', { settings });

export const getShortcuts = () => invoke<ShortcutView[]>('get_shortcut_settings');
// While recording, the native side suspends every shortcut so that the keys reach the page.
export const beginShortcutRecording = () => invoke<null>('begin_shortcut_recording');
export const endShortcutRecording = () => invoke<null>('end_shortcut_recording');
export const setShortcut = (actionId: string, accelerator: string) =>
  invoke<ShortcutView>('set_shortcut_binding', { actionId, accelerator });
export const resetShortcut = (actionId: string) => invoke<ShortcutView>('reset_shortcut_binding', { actionId });

// Leaves the settings page for the tools page; the page ends a shortcut recording first.
export const closeSettings = () => invoke<null>('close_settings');

export const getUsageSummary = () => invoke<TrialSummary>('get_local_trial_summary');
// Answers how many records it deleted.
export const clearUsage = () => invoke<number>('clear_local_trial_events');
export const copyAnonymousReport = () => invoke<null>('copy_anonymous_trial_report');
