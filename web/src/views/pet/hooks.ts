// The pet page's small hooks: the refusal shown in the bubble, reduced motion, and the blink.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode } from '../../bridge';

const FLASH_MS = 3200;
const BLINK_MS = 170;

export const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The code of a refused action: `flash` shows it for a few seconds, `show` until another replaces it.
// `say` puts a sentence of the pet's own in the bubble for `ms`; the newest of the two is the one shown.
export function useProblem() {
  const [problem, setProblem] = useState<string | null>(null);
  const [said, setSaid] = useState<{ text: string } | null>(null);
  const show = (code: string) => {
    setSaid(null);
    setProblem(code);
  };
  const flash = (error: unknown) => {
    const code = errorCode(error);
    setSaid(null);
    setProblem(code);
    setTimeout(() => setProblem((shown) => (shown === code ? null : shown)), FLASH_MS);
  };
  const say = (text: string, ms: number) => {
    // Each sentence is its own object: the end of an earlier one never takes a later one away.
    const sentence = { text };
    setSaid(sentence);
    setTimeout(() => setSaid((shown) => (shown === sentence ? null : shown)), ms);
  };
  return { problem, show, flash, said: said?.text ?? null, say };
}

export const prefersReducedMotion = () =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

// Whether the desktop asks for reduced motion, as a ref: it decides waits, not what is drawn.
export function useReducedMotion() {
  const reduced = useRef(prefersReducedMotion());
  useEffect(() => {
    const motion = matchMedia?.('(prefers-reduced-motion: reduce)');
    const onMotion = () => (reduced.current = prefersReducedMotion());
    motion?.addEventListener?.('change', onMotion);
    return () => motion?.removeEventListener?.('change', onMotion);
  }, []);
  return reduced;
}

// The wait before the next blink: every few seconds while someone is likely looking (the pointer on the pet,
// or within a minute of it or of a motion), else now and then. Each blink costs the web process and the
// program two paints with fresh shared buffers (the first after a pause repaints the whole view: about
// 25 ms of CPU over both processes, more than the rest of an idle minute), so a pet left alone all day
// blinks every minute or two.
export const LIVELY_MS = 60_000;
export function blinkGap(lively: boolean, random: number = Math.random()): number {
  return lively ? 3200 + random * 3600 : 60_000 + random * 60_000;
}

// Blinks now and then by a class on the page's root element, set outside the render: a blink is two
// paints, and nothing of the page re-renders or runs for it but the two timers. Between blinks nothing
// moves. None under reduced motion. `attention` is true while the pointer is on the pet or a motion runs.
export function useBlink(reduced: { current: boolean }, root: { current: HTMLElement | null }, attention: boolean) {
  const livelyUntil = useRef(0);
  const reschedule = useRef<() => void>(() => {});
  useEffect(() => {
    if (reduced.current) return;
    let timer = 0;
    const schedule = () => {
      clearTimeout(timer);
      timer = window.setTimeout(() => {
        root.current?.classList.add('blink');
        timer = window.setTimeout(() => {
          root.current?.classList.remove('blink');
          schedule();
        }, BLINK_MS);
      }, blinkGap(Date.now() < livelyUntil.current));
    };
    reschedule.current = schedule;
    schedule();
    return () => {
      reschedule.current = () => {};
      clearTimeout(timer);
      root.current?.classList.remove('blink');
    };
  }, []);
  useEffect(() => {
    // Start-up is not attention: a pet started with the session waits for its first look.
    if (!attention && livelyUntil.current === 0) return;
    const wasLively = Date.now() < livelyUntil.current;
    // Both the start and the end of the attention count: the minute runs from the last of them.
    livelyUntil.current = attention ? Number.MAX_SAFE_INTEGER : Date.now() + LIVELY_MS;
    if (attention && !wasLively && !root.current?.classList.contains('blink')) reschedule.current();
  }, [attention]);
}
