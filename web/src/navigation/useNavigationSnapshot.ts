// The tools page's catalogue: on each show and on each refresh event, the local copy first (cacheOnly) and
// then the full read. Only the answers of the latest round count, so that a slow read of an earlier round
// never overwrites a newer one. A guest's catalogue that the full read leaves not set up is one whose first
// fill could not reach the service (the native side tries the fill again on each full read): the page tells
// the guest that the sites come by themselves once the network is back, so the round reads again, less often
// each time, until the catalogue is set up or a newer round takes over.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { isShown } from '../shown';
import type { Problem } from '../ui';
import { getSnapshot, onRefresh, type NavigationSnapshot } from './api';
import { navigationProblem } from './messages';

export const FIRST_FILL_RETRY_MS = 5_000;
export const FIRST_FILL_RETRY_MAX_MS = 60_000;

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
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stopRetry = () => {
    if (retry.current !== null) clearTimeout(retry.current);
    retry.current = null;
  };

  const load = () => {
    stopRetry();
    const mine = ++round.current;
    const current = () => mine === round.current;
    let delay = FIRST_FILL_RETRY_MS;
    // The reads again of a round are quiet: the page keeps saying that the catalogue is not ready yet.
    const readFull = (): Promise<void> =>
      getSnapshot(false).then(
        (full) => {
          if (!current()) return;
          setSnapshot(full);
          setProblem(null);
          if (full.signedIn || full.initialized) return;
          // A hidden workbench does not retry: its next present loads the page again anyway.
          retry.current = setTimeout(() => {
            retry.current = null;
            if (current() && isShown()) void readFull();
          }, delay);
          delay = Math.min(delay * 2, FIRST_FILL_RETRY_MAX_MS);
        },
        (error: unknown) => {
          if (current()) setProblem(navigationProblem(errorCode(error)));
        },
      );
    setLoading(true);
    void getSnapshot(true)
      .then((local) => {
        if (current()) setSnapshot(local);
      })
      // The full read below decides what the page says; a local read that fails is only its forerunner.
      .catch(logFailure('reading the local catalogue'))
      .then(readFull)
      .finally(() => {
        if (current()) setLoading(false);
      });
  };

  // `shown` counts the native side's presents of the page; before the first the frame does not know yet
  // which page it shows.
  useEffect(() => {
    if (shown > 0) load();
  }, [shown]);
  useEffect(() => {
    const stop = onRefresh((identityChanged) => {
      // Another user's catalogue never stays on the screen while the new one is read.
      if (identityChanged) setSnapshot(null);
      load();
    });
    return () => {
      stop();
      // A read still on its way when the page goes neither shows nor schedules anything.
      round.current++;
      stopRetry();
    };
  }, []);
  return { snapshot, loading, problem, reload: load };
}
