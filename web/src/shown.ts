// Whether this page is in front of the user, for the loops of the pages: a hidden workbench stays loaded all
// day, and a page that kept reading its state once a second would wake the program all day for nobody.
// The page's visibility says so where the web view reports it; the workbench window also learns its hiding
// from "workbench://hidden" (a web view whose window is hidden does not always report itself hidden), and its
// next present ("workbench://page") or a change to visible shows it again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { logFailure } from './bridge';
import { viewForLabel, windowLabel } from './label';
import { onHidden, onPage } from './shell/api';

let hiddenByNotice = false;
let watching = false;
const watchers = new Set<() => void>();

function watch(): void {
  if (watching) return;
  watching = true;
  // An endless animation (an indeterminate progress bar) keeps the engine drawing frames; a hidden page's waits.
  const changed = () => {
    document.documentElement.toggleAttribute('data-page-hidden', !isShown());
    [...watchers].forEach((watcher) => watcher());
  };
  // The notice goes to every window from an outside dismissal; only the workbench's own pages are hidden by it.
  if (viewForLabel(windowLabel()) === 'workbench') {
    onHidden(() => {
      hiddenByNotice = true;
      changed();
    });
    onPage(() => {
      hiddenByNotice = false;
      changed();
    });
  }
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') hiddenByNotice = false;
    changed();
  });
}

export function isShown(): boolean {
  watch();
  return document.visibilityState === 'visible' && !hiddenByNotice;
}

export function useShown(): boolean {
  const [shown, setShown] = useState(isShown);
  useEffect(() => {
    const watcher = () => setShown(isShown());
    watchers.add(watcher);
    watcher();
    return () => void watchers.delete(watcher);
  }, []);
  return shown;
}

// Calls `read` every `everyMs` after its last answer while the page is shown and `active` holds: never two at
// once, none while hidden (a read in flight when the page hides starts no next one), and one at once when the
// page is shown again, since what it shows may have moved meanwhile. `atStart`: the first start reads at once
// too (a page that reads nothing else when built), else it waits the first period. `whileHidden`: the loop
// goes on while hidden too, for a read that is also where work running out of sight is wound up.
export function usePoll(
  read: () => unknown,
  everyMs: number,
  { active = true, atStart = true, whileHidden = false } = {},
): void {
  const shown = useShown();
  const latest = useRef(read);
  latest.current = read;
  const loop = useRef({ on: false, inFlight: false, started: false, missed: false, timer: undefined as ReturnType<typeof setTimeout> | undefined });
  const running = (shown || whileHidden) && active;
  useEffect(() => {
    const state = loop.current;
    if (!shown && state.started) state.missed = true;
    if (!running) return undefined;
    const schedule = (ms: number) => {
      if (state.on && state.timer === undefined) state.timer = setTimeout(tick, ms);
    };
    const tick = () => {
      state.timer = undefined;
      // The answer of the read in flight schedules the next one.
      if (state.inFlight || !state.on) return;
      state.inFlight = true;
      Promise.resolve()
        .then(() => latest.current())
        // Each page words its own failures; one that escapes must not end the loop.
        .catch(logFailure('a periodic read of the page'))
        .finally(() => {
          state.inFlight = false;
          schedule(everyMs);
        });
    };
    state.on = true;
    const atOnce = state.started ? state.missed : atStart;
    state.started = true;
    state.missed = false;
    if (atOnce) tick();
    else schedule(everyMs);
    return () => {
      state.on = false;
      clearTimeout(state.timer);
      state.timer = undefined;
    };
  }, [running, shown, everyMs]);
}
