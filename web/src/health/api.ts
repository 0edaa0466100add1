// The health page's and the reminder card's commands and event, with the shapes of their answers.
import { invoke, listen } from '../bridge';
import { HEALTH_REMINDER_EVENT } from '../wake';

export type TimerMode = 'work' | 'short_break' | 'long_break' | 'custom';
export type FocusAction = 'start' | 'pause' | 'reset';
export type ReminderKey = 'water' | 'movement' | 'eyes';

export interface ReminderSetting {
  enabled: boolean;
  minutes: number;
}

export type HealthSettings = Record<ReminderKey, ReminderSetting> & { muted: boolean };

export interface TodayStats {
  focusMs: number;
  completed: number;
  water: number;
  movement: number;
  eyes: number;
}

export interface HealthStatus {
  settings: HealthSettings;
  mode: TimerMode;
  remainingSeconds: number;
  durationSeconds: number;
  running: boolean;
  today: TodayStats;
  revision: number;
  timerTitle: string;
}

export interface ReminderNotice {
  revision: number;
  messages: string[];
}

export const getStatus = () => invoke<HealthStatus>('get_health_status');
export const saveSettings = (settings: HealthSettings) => invoke<HealthStatus>('save_health_settings', { settings });
// A mode, even the current one, starts that mode over before the action applies.
export const controlFocus = (action: FocusAction, mode?: TimerMode) =>
  invoke<HealthStatus>('control_health_focus', mode ? { action, mode } : { action });
export const configureTimer = (title: string, minutes: number) =>
  invoke<HealthStatus>('configure_health_timer', { title, minutes });

export const getReminder = () => invoke<ReminderNotice>('get_health_reminder');
// Asks the native side to lay the window out beside the pet and show it, for this revision only.
export const reminderReady = (revision: number) => invoke<null>('health_reminder_ready', { revision });
export const dismissReminder = (revision: number) => invoke<ReminderNotice>('dismiss_health_reminder', { revision });
// Brings the workbench forward on the health page, as the pet's menu does.
export const openHealth = () => invoke<null>('open_health');
export const onReminder = (handler: (notice: ReminderNotice) => void) =>
  listen<ReminderNotice>(HEALTH_REMINDER_EVENT, handler);
