// The health page's state: the status read once a second while the page is shown, one change at a time,
// and replies older than the last applied revision dropped.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { usePoll } from '../shown';
import type { Problem } from '../ui';
import * as health from './api';
import { problemFor } from './messages';

export const POLL_MS = 1000;

export function useHealth() {
  const [status, setStatus] = useState<health.HealthStatus | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [busy, setBusy] = useState(false);
  const revision = useRef(-1);
  const busyRef = useRef(false);

  const apply = (next: health.HealthStatus) => {
    if (!next || !Number.isInteger(next.revision) || next.revision < revision.current) return;
    revision.current = next.revision;
    setStatus(next);
  };

  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  usePoll(
    () =>
      health.getStatus().then(
        (next) => live.current && apply(next),
        (error: unknown) => {
          logFailure('reading the health status')(error);
          if (live.current) setProblem(problemFor(errorCode(error)));
        },
      ),
    POLL_MS,
  );

  // One mutating command at a time; its refusal is shown in words.
  const run = (change: () => Promise<health.HealthStatus>) => {
    if (busyRef.current) return Promise.resolve(false);
    busyRef.current = true;
    setBusy(true);
    return change()
      .then(
        (next) => {
          apply(next);
          setProblem(null);
          return true;
        },
        (error: unknown) => {
          setProblem(problemFor(errorCode(error)));
          return false;
        },
      )
      .finally(() => {
        busyRef.current = false;
        setBusy(false);
      });
  };

  return {
    status,
    problem,
    busy,
    control: (action: health.FocusAction, mode?: health.TimerMode) => run(() => health.controlFocus(action, mode)),
    configure: (title: string, minutes: number) => run(() => health.configureTimer(title, minutes)),
    saveSettings: (settings: health.HealthSettings) => run(() => health.saveSettings(settings)),
  };
}

function isNotice(value: unknown): value is health.ReminderNotice {
  const notice = value as health.ReminderNotice | null;
  return !!notice && Number.isInteger(notice.revision) && Array.isArray(notice.messages);
}

// The reminder card's notice: the highest revision seen, shown through the native side while it has
// messages, and dismissed for that revision.
export function useReminder() {
  const [notice, setNotice] = useState<health.ReminderNotice>({ revision: -1, messages: [] });
  const [problem, setProblem] = useState<Problem | null>(null);
  const latest = useRef(notice);

  const adopt = (next: health.ReminderNotice) => {
    if (!isNotice(next) || next.revision < latest.current.revision) return;
    latest.current = next;
    setNotice(next);
    if (next.messages.length > 0)
      health.reminderReady(next.revision).catch(logFailure('showing the health reminder'));
  };

  useEffect(() => {
    const stop = health.onReminder(adopt);
    health.getReminder().then(adopt, logFailure('reading the health reminder'));
    return stop;
  }, []);

  const dismiss = () =>
    health.dismissReminder(latest.current.revision).then(
      (next) => {
        setProblem(null);
        adopt(next);
      },
      (error: unknown) => setProblem(problemFor(errorCode(error))),
    );

  // The health page is where the reminders are set: going there puts the card away.
  const open = () =>
    health.openHealth().then(dismiss, (error: unknown) => setProblem(problemFor(errorCode(error))));

  return { notice, problem, dismiss, open };
}
