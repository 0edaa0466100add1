// The tools page's catalogue: on each show and on each refresh event, the local copy first (cacheOnly) and
// then the full read. Only the answers of the latest round count, so that a slow read of an earlier round
// never overwrites a newer one.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import type { Problem } from '../ui';
import { getSnapshot, onRefresh, type NavigationSnapshot } from './api';
import { navigationProblem } from './messages';

export interface NavigationView {
  snapshot: NavigationSnapshot | null;
  loading: boolean;
  problem: Problem | null;
  reload: () => void;
}

export function useNavigationSnapshot(shown: number): NavigationView {
  const [snapshot, setSnapshot] = useState<NavigationSnapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [problem, setProblem] = useState<Problem | null>(null);
  const round = useRef(0);

  const load = () => {
    const mine = ++round.current;
    const current = () => mine === round.current;
    setLoading(true);
    void getSnapshot(true)
      .then((local) => {
        if (current()) setSnapshot(local);
      })
      // The full read below decides what the page says; a local read that fails is only its forerunner.
      .catch(logFailure('reading the local catalogue'))
      .then(() => getSnapshot(false))
      .then(
        (full) => {
          if (!current()) return;
          setSnapshot(full);
          setProblem(null);
        },
        (error: unknown) => {
          if (current()) setProblem(navigationProblem(errorCode(error)));
        },
      )
      .finally(() => {
        if (current()) setLoading(false);
      });
  };

  // `shown` counts the native side's presents of the page; before the first the frame does not know yet
  // which page it shows.
  useEffect(() => {
    if (shown > 0) load();
  }, [shown]);
  useEffect(
    () =>
      onRefresh((identityChanged) => {
        // Another user's catalogue never stays on the screen while the new one is read.
        if (identityChanged) setSnapshot(null);
        load();
      }),
    [],
  );
  return { snapshot, loading, problem, reload: load };
}
