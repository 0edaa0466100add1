// A row's icon, asked for once the row scrolls into view: a few requests at a time across the page, the
// rest waiting their turn in the order their rows appeared; a row that leaves before its turn gives its
// place up. Answers are kept for the page's life, so a row that comes back asks nothing again.
import type { RefObject } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { getToolIcon } from './api';

export const ICONS_IN_FLIGHT = 3;

export type ToolIconState =
  | { kind: 'waiting' }
  | { kind: 'ready'; src: string }
  | { kind: 'none' }
  | { kind: 'failed'; code: string };

type Settled = Exclude<ToolIconState, { kind: 'waiting' }>;

const settled = new Map<string, Settled>();
const running = new Map<string, Promise<Settled>>();
const queue: { toolId: string; start: () => void }[] = [];
let inFlight = 0;

function pump(): void {
  while (inFlight < ICONS_IN_FLIGHT && queue.length > 0) queue.shift()!.start();
}

function request(toolId: string, onSettled: (state: Settled) => void): () => void {
  const known = settled.get(toolId);
  if (known) {
    onSettled(known);
    return () => {};
  }
  let live = true;
  const deliver = (state: Settled) => live && onSettled(state);
  const pending = running.get(toolId);
  if (pending) {
    void pending.then(deliver);
    return () => (live = false);
  }
  const entry = {
    toolId,
    start: () => {
      inFlight++;
      const work = getToolIcon(toolId).then(
        (src): Settled => (src ? { kind: 'ready', src } : { kind: 'none' }),
        (error: unknown): Settled => {
          const code = errorCode(error);
          console.warn(`tavolet: tool icon ${toolId} failed: ${code}`);
          return { kind: 'failed', code };
        },
      );
      running.set(toolId, work);
      void work.then((state) => {
        inFlight--;
        running.delete(toolId);
        // A refused call may succeed later (start-up, a state not ready): only answers are kept.
        if (state.kind !== 'failed') settled.set(toolId, state);
        deliver(state);
        pump();
      });
    },
  };
  queue.push(entry);
  pump();
  return () => {
    live = false;
    const waiting = queue.indexOf(entry);
    if (waiting >= 0) queue.splice(waiting, 1);
  };
}

// The list that scrolls the row: the margin below reaches past its edge, which the page's does not.
function scroller(element: Element): Element | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    const overflow = getComputedStyle(parent).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return parent;
  }
  return null;
}

export function useToolIcon(toolId: string, target: RefObject<Element>): ToolIconState {
  const [state, setState] = useState<ToolIconState>(() => settled.get(toolId) ?? { kind: 'waiting' });
  useEffect(() => {
    const known = settled.get(toolId);
    if (known) {
      setState(known);
      return;
    }
    setState({ kind: 'waiting' });
    const element = target.current;
    if (!element) return;
    let cancel: (() => void) | null = null;
    const observer = new IntersectionObserver(
      (entries) => {
        const visible = entries.some((entry) => entry.isIntersecting);
        if (visible && !cancel) {
          cancel = request(toolId, (next) => {
            setState(next);
            observer.disconnect();
          });
        } else if (!visible && cancel && !running.has(toolId)) {
          cancel();
          cancel = null;
        }
      },
      // Rows just below the edge are asked for before they show.
      { root: scroller(element), rootMargin: '48px 0px' },
    );
    observer.observe(element);
    return () => {
      observer.disconnect();
      cancel?.();
    };
  }, [toolId]);
  return state;
}
