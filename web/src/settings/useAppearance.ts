// The workbench appearance as the settings page edits it: a change shows at once, is saved, and a refused
// one falls back to what is stored.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import type { Problem } from '../ui';
import { getAppearance, saveAppearance } from './api';
import { applyAppearance, DEFAULT_APPEARANCE, type WorkbenchAppearance } from './appearance';
import { problemFor } from './messages';

export function useAppearance() {
  const [appearance, setAppearance] = useState<WorkbenchAppearance>(DEFAULT_APPEARANCE);
  const stored = useRef<WorkbenchAppearance>(DEFAULT_APPEARANCE);
  const [problem, setProblem] = useState<Problem | null>(null);

  useEffect(() => {
    getAppearance()
      .then((value) => {
        stored.current = value;
        setAppearance(value);
        applyAppearance(value);
      })
      .catch((error) => setProblem(problemFor(errorCode(error))));
  }, []);

  // Shown on the whole workbench, not saved yet (a slider being dragged).
  const preview = (next: WorkbenchAppearance) => {
    setAppearance(next);
    applyAppearance(next);
  };
  const save = (next: WorkbenchAppearance) => {
    preview(next);
    saveAppearance(next)
      .then((value) => {
        stored.current = value;
        setProblem(null);
        preview(value);
      })
      .catch((error) => {
        setProblem(problemFor(errorCode(error)));
        preview(stored.current);
      });
  };
  // Shown in the control only: a scale applied while its slider moves would move the slider away.
  const edit = setAppearance;
  return { appearance, problem, preview, edit, save };
}

// The workbench follows the stored appearance from its first paint, whichever page it shows.
export function applyStoredAppearance(): void {
  getAppearance()
    .then((value) => applyAppearance(value))
    .catch(logFailure('reading the workbench appearance'));
}
