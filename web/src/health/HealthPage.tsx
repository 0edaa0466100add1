// The workbench's health page: the focus timer with its modes and a ring of the time left, today's
// figures, the custom timer, and the three reminders with their switches and intervals.
import { useRef, useState } from 'preact/hooks';
import { Button, ProblemLine, Segmented, Switch, TextField, useConfirm } from '../ui';
import type { HealthSettings, HealthStatus, ReminderKey, TimerMode } from './api';
import { clock, intervalChip, INTERVALS, intervalLabel, MODES, REMINDERS, ringWords } from './messages';
import { useHealth } from './useHealth';
import './health.css';

const RING = 2 * Math.PI * 54;

function TimerRing({ status }: { status: HealthStatus }) {
  const left = status.durationSeconds > 0 ? status.remainingSeconds / status.durationSeconds : 0;
  const mode = MODES.find((m) => m.value === status.mode)?.label ?? '';
  return (
    <div class="health-ring" role="timer" aria-label={`${mode}剩余 ${clock(status.remainingSeconds)}`}>
      <svg viewBox="0 0 120 120" aria-hidden="true">
        <circle class="health-ring-track" cx="60" cy="60" r="54" />
        <circle
          class="health-ring-left"
          cx="60"
          cy="60"
          r="54"
          stroke-dasharray={RING}
          stroke-dashoffset={RING * (1 - Math.min(1, Math.max(0, left)))}
        />
      </svg>
      <div class="health-ring-text">
        <span class="health-ring-time">{clock(status.remainingSeconds)}</span>
        <span class="health-ring-mode">{ringWords(mode, status)}</span>
      </div>
    </div>
  );
}

function FocusSection({ status, busy, control }: { status: HealthStatus; busy: boolean; control: ReturnType<typeof useHealth>['control'] }) {
  return (
    <section class="panel health-section health-focus" aria-label="专注计时">
      <h2>专注计时</h2>
      <Segmented<TimerMode> label="计时模式" value={status.mode} options={MODES} onChange={(mode) => control('reset', mode)} />
      {/* The title's line is kept in every mode, so choosing a mode never moves the ring and its buttons. */}
      <p class="health-custom-title" aria-hidden={status.mode !== 'custom'}>
        {status.mode === 'custom' ? status.timerTitle : '\u00a0'}
      </p>
      <TimerRing status={status} />
      <div class="health-actions">
        {status.running ? (
          <Button tone="primary" disabled={busy} onClick={() => control('pause')}>
            暂停
          </Button>
        ) : (
          <Button tone="primary" disabled={busy} onClick={() => control('start')}>
            {status.remainingSeconds > 0 && status.remainingSeconds < status.durationSeconds ? '继续' : '开始'}
          </Button>
        )}
        <Button disabled={busy} onClick={() => control('reset')}>
          重置
        </Button>
      </div>
    </section>
  );
}

function TodaySection({ status }: { status: HealthStatus }) {
  const figures = [
    { label: '专注分钟', value: Math.floor(status.today.focusMs / 60000) },
    { label: '完成次数', value: status.today.completed },
    { label: '喝水提醒', value: status.today.water },
    { label: '活动提醒', value: status.today.movement },
    { label: '护眼提醒', value: status.today.eyes },
  ];
  return (
    <section class="panel health-section" aria-label="今日统计">
      <h2>今天</h2>
      <dl class="health-figures">
        {figures.map((figure) => (
          <div key={figure.label} class="health-figure">
            <dt>{figure.label}</dt>
            <dd>{figure.value}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

function CustomTimerSection({ status, busy, configure }: { status: HealthStatus; busy: boolean; configure: ReturnType<typeof useHealth>['configure'] }) {
  const [title, setTitle] = useState(status.timerTitle);
  const [minutes, setMinutes] = useState(String(Math.round(status.durationSeconds / 60)));
  const { ask, dialog } = useConfirm();
  // The question stays open while the countdown runs on: its remaining time is the newest status's.
  const latest = useRef(status);
  latest.current = status;
  // Setting the custom timer stops the countdown and starts it over: a running one is not dropped unasked.
  const submit = async () => {
    if (busy || !title.trim() || !minutes) return;
    if (status.running) {
      const mode = MODES.find((m) => m.value === status.mode)?.label ?? '';
      const agreed = await ask({
        title: `结束正在进行的${mode}？`,
        text: () => `还剩 ${clock(latest.current.remainingSeconds)}，设为自定义计时后这段计时不再继续。`,
        confirmLabel: '设为自定义计时',
        cancelLabel: '继续当前计时',
      });
      if (!agreed) return;
    }
    configure(title, Number(minutes));
  };
  return (
    <section class="panel health-section" aria-label="自定义计时">
      <h2>自定义计时</h2>
      <div class="health-custom">
        <TextField label="结束时提示" value={title} maxLength={40} onInput={setTitle} onKeyDown={(e) => e.key === 'Enter' && submit()} />
        <TextField label="时长（分钟）" value={minutes} onInput={(v) => setMinutes(v.replace(/\D/g, ''))} onKeyDown={(e) => e.key === 'Enter' && submit()} />
        <Button disabled={busy || !title.trim() || !minutes} onClick={submit}>
          设为自定义计时
        </Button>
      </div>
      {dialog}
    </section>
  );
}

function RemindersSection({ settings, busy, save }: { settings: HealthSettings; busy: boolean; save: (settings: HealthSettings) => void }) {
  const change = (key: ReminderKey, next: Partial<HealthSettings[ReminderKey]>) => save({ ...settings, [key]: { ...settings[key], ...next } });
  return (
    <section class="panel health-section" aria-label="健康提醒">
      <h2>定时提醒</h2>
      {REMINDERS.map((reminder) => (
        <div key={reminder.key} class="health-row health-reminder-row">
          <div class="health-row-text">
            <span class="health-row-title">{reminder.title}</span>
            <span class="health-row-hint">
              {settings[reminder.key].enabled ? `每 ${intervalLabel(settings[reminder.key].minutes)}提醒一次` : reminder.text}
            </span>
          </div>
          <Switch label={`${reminder.title}提醒`} checked={settings[reminder.key].enabled} disabled={busy} onChange={(enabled) => change(reminder.key, { enabled })} />
          <Segmented<string>
            label={`${reminder.title}提醒间隔`}
            value={String(settings[reminder.key].minutes)}
            options={INTERVALS.map((m) => ({ value: String(m), label: intervalChip(m) }))}
            onChange={(value) => change(reminder.key, { minutes: Number(value) })}
          />
        </div>
      ))}
      <div class="health-row">
        <div class="health-row-text">
          <span class="health-row-title">暂时静音</span>
          <span class="health-row-hint">静音时不弹出提醒，计时结束也不提示</span>
        </div>
        <Switch label="暂时静音" checked={settings.muted} disabled={busy} onChange={(muted) => save({ ...settings, muted })} />
      </div>
    </section>
  );
}

export function HealthPage() {
  const { status, problem, busy, control, configure, saveSettings } = useHealth();
  if (!status)
    return (
      <div class="health-page-body health-page panel-stack" aria-busy="true">
        <ProblemLine problem={problem} />
        {!problem && <p class="health-loading">正在读取健康提醒…</p>}
      </div>
    );
  return (
    <div class="health-page-body health-page panel-stack">
      <ProblemLine problem={problem} />
      <FocusSection status={status} busy={busy} control={control} />
      <TodaySection status={status} />
      <RemindersSection settings={status.settings} busy={busy} save={saveSettings} />
      <CustomTimerSection status={status} busy={busy} configure={configure} />
    </div>
  );
}
