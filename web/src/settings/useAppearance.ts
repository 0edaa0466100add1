// The workbench appearance as the settings page edits it: a change shows at once on the whole workbench,
// is saved, and a refused one falls back to what is stored.
import { useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { useSavedValue } from '../settings-kit/useSavedValue';
import type { Problem } from '../ui';
import { getAppearance, saveAppearance } from './api';
import { applyAppearance, DEFAULT_APPEARANCE, type WorkbenchAppearance } from './appearance';
import { problemFor } from './messages';

export function useAppearance() {
  const [problem, setProblem] = useState<Problem | null>(null);
  const [edited, setEdited] = useState<WorkbenchAppearance | null>(null);
  const failed = (error: unknown) => setProblem(problemFor(errorCode(error)));
  const saved = useSavedValue<WorkbenchAppearance>({
    initial: DEFAULT_APPEARANCE,
    read: getAppearance,
    write: saveAppearance,
    show: (value) => {
      setEdited(null);
      applyAppearance(value);
    },
    onSaved: () => setProblem(null),
    onReadFailure: failed,
    onWriteFailure: failed,
  });
  return {
    // What the controls show: a scale being dragged, else what is shown on the workbench.
    appearance: edited ?? saved.value,
    ready: saved.ready,
    problem,
    // Shown on the whole workbench, not saved yet (a slider being dragged).
    preview: saved.preview,
    // Shown in the control only: a scale applied while its slider moves would move the slider away.
    edit: setEdited,
    save: saved.save,
  };
}

// The workbench follows the stored appearance from its first paint, whichever page it shows.
export function applyStoredAppearance(): void {
  getAppearance()
    .then((value) => applyAppearance(value))
    .catch(logFailure('reading the workbench appearance'));
}
