// The pet page's small hooks: the refusal shown in the bubble, reduced motion, and the blink.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode } from '../../bridge';

const FLASH_MS = 3200;
const BLINK_MS = 170;

export const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The code of a refused action: `flash` shows it for a few seconds, `show` until another replaces it.
export function useProblem() {
  const [problem, setProblem] = useState<string | null>(null);
  const show = (code: string) => setProblem(code);
  const flash = (error: unknown) => {
    const code = errorCode(error);
    setProblem(code);
    setTimeout(() => setProblem((shown) => (shown === code ? null : shown)), FLASH_MS);
  };
  return { problem, show, flash };
}

const prefersReducedMotion = () =>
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

// Blinks now and then by a class on the page's root element, set outside the render: a blink is two
// paints, and nothing of the page re-renders or runs for it but the two timers. Between blinks nothing
// moves. None under reduced motion.
export function useBlink(reduced: { current: boolean }, root: { current: HTMLElement | null }) {
  useEffect(() => {
    if (reduced.current) return;
    let timer = 0;
    const schedule = () => {
      timer = window.setTimeout(() => {
        root.current?.classList.add('blink');
        timer = window.setTimeout(() => {
          root.current?.classList.remove('blink');
          schedule();
        }, BLINK_MS);
      }, 3200 + Math.random() * 3600);
    };
    schedule();
    return () => {
      clearTimeout(timer);
      root.current?.classList.remove('blink');
    };
  }, []);
}
