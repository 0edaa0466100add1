// The settings page's view of the translation models: the status read on opening and every 2 s while a
// preparation or removal runs, and the install and remove actions with what they ended in.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { usePoll } from '../shown';
import type { Problem } from '../ui';
import {
  getTranslationStatus,
  installTranslationModels,
  removeTranslationModels,
  type LocalTranslationStatus,
} from './api';
import { INSTALLED_NOTICE, REMOVED_NOTICE, REMOVE_FAILED, installProblemFor, translationProblemFor } from './messages';

const POLL_MS = 2000;

export function useTranslationModels() {
  const [status, setStatus] = useState<LocalTranslationStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const alive = useRef(true);

  const refresh = () =>
    getTranslationStatus()
      .then((value) => {
        if (alive.current && value) setStatus(value);
      })
      .catch((error) => {
        if (alive.current) setProblem(translationProblemFor(errorCode(error)));
      });

  useEffect(() => {
    alive.current = true;
    void refresh();
    return () => {
      alive.current = false;
    };
  }, []);

  const working = status?.phase === 'preparing' || status?.phase === 'removing';
  usePoll(refresh, POLL_MS, { active: working, atStart: false });

  const run = (action: () => Promise<LocalTranslationStatus>, phase: 'preparing' | 'removing', done: string, failed: (code: string) => Problem) => {
    setBusy(true);
    setNotice(null);
    setProblem(null);
    setStatus((current) => (current ? { ...current, phase, installed: false } : current));
    action()
      .then((value) => {
        if (!alive.current) return;
        setStatus(value);
        setNotice(done);
      })
      .catch((error) => {
        if (!alive.current) return;
        setProblem(failed(errorCode(error)));
        void refresh();
      })
      .finally(() => {
        if (alive.current) setBusy(false);
      });
  };

  const install = () => run(installTranslationModels, 'preparing', INSTALLED_NOTICE, installProblemFor);
  const remove = () => run(removeTranslationModels, 'removing', REMOVED_NOTICE, (code) => ({ text: REMOVE_FAILED, code }));

  return { status, busy, notice, problem, install, remove };
}
