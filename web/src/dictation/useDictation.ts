// The overlay's hook around the dictation machine: the page renders what the machine last reported.
import { useEffect, useMemo, useState } from 'preact/hooks';
import * as api from './api';
import { DictationMachine, type DictationDeps, type DictationView } from './machine';
import { rms, startRecorder, toPcm16 } from './recorder';

const DEPS: DictationDeps = { ...api, startRecorder, toPcm16, rms };

export function useDictation() {
  const [view, setView] = useState<DictationView>(() => ({ status: { ...api.IDLE_VOICE_STATUS }, level: 0, problem: null }));
  const machine = useMemo(() => new DictationMachine(DEPS, setView), []);
  useEffect(() => machine.start(), [machine]);
  return {
    ...view,
    cancel: () => machine.cancel(),
    retry: () => machine.retry(),
  };
}
