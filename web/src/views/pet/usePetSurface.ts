// The pet surface as the native side publishes it: only the newest snapshot is kept, the first one is read
// with a few tries (then a fresh page is asked for), and each motion is acknowledged once per phase.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { logFailure } from '../../bridge';
import * as pet from './api';
import { nextFrame, sleep } from './hooks';
import { isSnapshot, supersedes, type PetSurfaceSnapshot } from './surface';

const FIRST_READ_TRIES = 3;
const FIRST_READ_PAUSE_MS = 500;
const SIZE_WAIT_MS = 400;
const ACK_DELAY_MS = 32;

// Waits until the window's inner size is the canvas size (within a pixel on two frames in a row), at most
// 400 ms; with the canvas margin the window already has that size.
async function waitForCanvas(width: number, height: number): Promise<void> {
  const started = performance.now();
  let matched = 0;
  while (performance.now() - started < SIZE_WAIT_MS) {
    const fits = Math.abs(innerWidth - width) <= 1 && Math.abs(innerHeight - height) <= 1;
    matched = fits ? matched + 1 : 0;
    if (matched >= 2) return;
    await nextFrame();
  }
}

export function usePetSurface() {
  const [surface, setSurface] = useState<PetSurfaceSnapshot | null>(null);
  // Until the surface says where the figure sits the page draws nothing: a figure drawn at the wrong place
  // first would leave its trace in the transparent margin of a web view that does not clear what it drew.
  const [placed, setPlaced] = useState(false);
  const current = useRef<PetSurfaceSnapshot | null>(null);

  // Every answer and event that carries a snapshot goes through here.
  const accept = useCallback((value: unknown) => {
    if (!isSnapshot(value)) return;
    if (!supersedes(value, current.current)) return;
    current.current = value;
    setSurface(value);
  }, []);

  useEffect(() => {
    const stop = pet.onSurfaceChanged(accept);
    (async () => {
      // The bridge already waits out start-up; a surface that still cannot be read needs a fresh page.
      for (let attempt = 0; attempt < FIRST_READ_TRIES; attempt++) {
        try {
          const value = await pet.getSurface();
          if (isSnapshot(value)) {
            accept(value);
            setPlaced(true);
            return;
          }
        } catch {
          // tried again below
        }
        await sleep(FIRST_READ_PAUSE_MS);
      }
      setPlaced(true);
      pet.recoverRenderer('surface_initialization_failed').catch(logFailure('asking for a fresh pet page'));
    })();
    return stop;
  }, [accept]);

  return { surface, current, accept, placed };
}

// The two acknowledgements of a motion: "prepare" once the start pose is drawn, "animate" once the end pose
// has had the motion's duration. Answers whether the end pose is applied.
export function useMotionAcks(
  surface: PetSurfaceSnapshot | null,
  accept: (value: unknown) => void,
  fail: (error: unknown) => void,
  reduced: { current: boolean },
) {
  const [animating, setAnimating] = useState(false);
  const acked = useRef(new Set<string>());
  useEffect(() => {
    const s = surface;
    if (!s || !s.motion) {
      setAnimating(false);
      return;
    }
    const { revision, motion } = s;
    const key = `${revision}:${motion.phase}`;
    if (acked.current.has(key)) return;
    acked.current.add(key);
    const advance = (phase: pet.MotionPhaseAck) => pet.advanceTransition(revision, phase).then(accept).catch(fail);
    if (motion.phase === 'prepare') {
      setAnimating(false);
      (async () => {
        await nextFrame();
        await nextFrame();
        await advance('prepare');
      })();
      return;
    }
    (async () => {
      await waitForCanvas(motion.canvasWidth, motion.canvasHeight);
      // Let the start pose paint, then move to the end pose for the duration.
      await nextFrame();
      setAnimating(true);
      await sleep((reduced.current ? 0 : motion.durationMs) + ACK_DELAY_MS);
      await advance('animate');
    })();
  }, [surface]);
  return animating;
}

// A script error in the page asks once for a fresh page.
export function useRendererRecovery() {
  useEffect(() => {
    let recovering = false;
    const onError = () => {
      if (recovering) return;
      recovering = true;
      pet.recoverRenderer('renderer_script_failed').catch(logFailure('asking for a fresh pet page'));
    };
    addEventListener('error', onError);
    return () => removeEventListener('error', onError);
  }, []);
}
