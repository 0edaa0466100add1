import type { View } from './label';
import { whenFirstShown } from './visibility';

// The events a page still waiting for its code must not miss: each makes it load, and is then handed on.
export const UPDATE_REQUIRED_EVENT = 'updater://required';
export const CAPTURE_RESULT_EVENT = 'capture://result';
export const HEALTH_REMINDER_EVENT = 'health://reminder';

// The windows that wait hidden from start-up, often all day, with no more than this module's code: their
// page's code, style and view come when the window is first shown, or when one of the listed events comes
// for it first (the result toast and the reminder card answer their event before their window is shown;
// the workbench keeps a required update for its frame). Each page loaded in a hidden window cost the web
// process memory all day; a page that waits here costs about as little as an empty one. The pet, the
// capture's windows and pins load at once: they are shown, or must draw, as soon as they exist.
const WAITING: ReadonlyMap<View, readonly string[]> = new Map<View, readonly string[]>([
  ['workbench', [UPDATE_REQUIRED_EVENT]],
  ['voice-overlay', []],
  ['scroll-control', []],
  ['capture-result', [CAPTURE_RESULT_EVENT]],
  ['health-reminder', [HEALTH_REMINDER_EVENT]],
]);

// The events of the waiting page of `view`, or null when the view loads at once.
export function wakingEvents(view: View): readonly string[] | null {
  return WAITING.get(view) ?? null;
}

// What the native side calls with each event and channel message; the bridge installs the real one.
export interface EventReceiver {
  event(name: string, payload: unknown): void;
  channel(id: number, message: unknown): void;
}

interface Host {
  __TAVOLET_IPC__?: EventReceiver;
}

// Loads the page's code (`load`, which installs the bridge's receiver) at once, or for a waiting view when
// its window is first shown or one of its events comes. Until the code has run, a stand-in receiver keeps
// every event from the waking one on; the bridge's receiver, installed while the code runs, takes over
// once all of it has (so that listeners registered after the bridge hear the kept events too), with the
// kept events first, in order. Events before the waking one are for a page that is not built yet, which
// asks for its state when built.
export function loadWhenNeeded(
  view: View,
  load: () => Promise<unknown>,
  host: Host = window as Host,
  doc: Document = document,
): void {
  const events = wakingEvents(view);
  if (!events) {
    load().catch(reportFailure);
    return;
  }
  const kept: [string, unknown][] = [];
  let woken = false;
  let installed: EventReceiver | undefined;
  const standIn: EventReceiver = {
    event(name, payload) {
      if (!woken && !events.includes(name)) return;
      kept.push([name, payload]);
      wake();
    },
    channel() {
      // No channel is open before the page's code is: a page opens its channels itself.
    },
  };
  Object.defineProperty(host, '__TAVOLET_IPC__', {
    configurable: true,
    get: () => standIn,
    set: (receiver: EventReceiver) => {
      installed = receiver;
    },
  });
  const takeOver = () => {
    if (!installed) {
      reportFailure('the page installed no receiver');
      return;
    }
    Object.defineProperty(host, '__TAVOLET_IPC__', { configurable: true, writable: true, value: installed });
    for (const [name, payload] of kept.splice(0)) installed.event(name, payload);
  };
  const wake = () => {
    if (woken) return;
    woken = true;
    load().then(takeOver, reportFailure);
  };
  whenFirstShown(wake, doc);
}

// Without the page's code there is no bridge to log through; the console reaches the native side's log.
function reportFailure(error: unknown): void {
  console.error(`tavolet: loading the page of this window failed: ${String(error)}`);
}
