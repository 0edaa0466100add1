// What the health page and the reminder card say for the codes they can receive.
import { commonSentence } from '../bridge';
import type { Problem } from '../ui';
import type { ReminderKey, TimerMode } from './api';

const TEXTS: Record<string, string> = {
  health_interval_invalid: '提醒间隔只能选列表里的时长。',
  health_timer_invalid: '自定义计时需要 1 到 1440 分钟，标题 1 到 40 个字，不能含控制字符。',
  health_save_failed: '没能保存到本地，请稍后再试。',
  health_encode_failed: '没能保存到本地，请稍后再试。',
  health_date_failed: '暂时读不到今天的日期，请稍后再试。',
  health_lock_failed: '健康提醒暂时不可用，请重启 Tavolet。',
  health_reminder_hide_failed: '提醒没能收起，请再点一次。',
};

export function problemFor(code: string): Problem {
  const text = TEXTS[code] ?? commonSentence(code);
  return text ? { text } : { text: '操作没有完成，请稍后再试。', code };
}

export const MODES: ReadonlyArray<{ value: TimerMode; label: string }> = [
  { value: 'work', label: '专注' },
  { value: 'short_break', label: '短休息' },
  { value: 'long_break', label: '长休息' },
  { value: 'custom', label: '自定义' },
];

export const REMINDERS: ReadonlyArray<{ key: ReminderKey; title: string; text: string }> = [
  { key: 'water', title: '喝水', text: '按时喝几口水' },
  { key: 'movement', title: '起身活动', text: '久坐后站起来走走' },
  { key: 'eyes', title: '护眼', text: '看看远处，让眼睛休息' },
];

export const INTERVALS: readonly number[] = [1, 15, 30, 45, 60, 90, 120];

export function intervalLabel(minutes: number): string {
  if (minutes < 60) return `${minutes} 分钟`;
  return minutes % 60 === 0 ? `${minutes / 60} 小时` : `${Math.floor(minutes / 60)} 小时 ${minutes % 60} 分钟`;
}

// A chip of the interval choice: short, with its unit.
export function intervalChip(minutes: number): string {
  return minutes < 60 ? `${minutes}分钟` : `${minutes / 60}小时`;
}

// The line under the ring's time: running, never started since the last reset, paused part-way, or over.
export function ringWords(mode: string, status: { running: boolean; remainingSeconds: number; durationSeconds: number }): string {
  if (status.running) return `${mode}中`;
  if (status.remainingSeconds === 0) return '已结束';
  if (status.remainingSeconds >= status.durationSeconds) return `${mode} · 未开始`;
  return `${mode} · 已暂停`;
}

// mm:ss, or h:mm:ss for a custom timer of an hour and more.
export function clock(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  const pad = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${pad(m)}:${pad(s)}`;
}
