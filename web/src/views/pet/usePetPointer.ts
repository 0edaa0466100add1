// The pointer on the pet: a press that becomes a click (by the click mode) or a window drag, and the hover
// that opens the menu on a resting pointer, closes it once the pointer has left, and reveals a docked pet
// from its handle.
import { useEffect, useRef, useState } from 'preact/hooks';
import { logFailure } from '../../bridge';
import * as pet from './api';
import type { ClickMode } from './api';
import { atRest } from './frame';
import type { PetSurfaceSnapshot } from './surface';

const HOVER_OPEN_MS = 450;
const HOVER_CLOSE_MS = 320;
const REVEAL_REST_MS = 350;
const DRAG_THRESHOLD_PX = 4;
// Without the desktop's interval a double click is two clicks within this.
const DEFAULT_DOUBLE_CLICK_MS = 500;

type TimerName = 'hover' | 'close' | 'reveal';

function useTimers() {
  const timers = useRef<Partial<Record<TimerName, number>>>({});
  const clear = (name: TimerName) => {
    const id = timers.current[name];
    if (id !== undefined) clearTimeout(id);
    timers.current[name] = undefined;
  };
  const start = (name: TimerName, fn: () => void, ms: number) => {
    timers.current[name] = window.setTimeout(fn, ms);
  };
  return { clear, start };
}

interface PointerOptions {
  // The newest snapshot, as a ref: the timers look at it when they fire.
  current: { current: PetSurfaceSnapshot | null };
  accept: (value: unknown) => void;
  fail: (error: unknown) => void;
  clickMode: ClickMode;
  doubleClickMs: number | null;
}

export function usePetPointer({ current, accept, fail, clickMode, doubleClickMs }: PointerOptions) {
  const [hover, setHover] = useState(false);
  const [held, setHeld] = useState(false);
  const press = useRef<{ x: number; y: number; dragging: boolean } | null>(null);
  const lastClick = useRef(0);
  const timers = useTimers();

  const setMenu = (open: boolean, animate: boolean) =>
    pet.setHoverMenu(open, animate).then(accept).catch(logFailure(open ? 'opening the hover menu' : 'closing the hover menu'));

  useEffect(() => {
    const onBlur = () => {
      if (current.current?.mode === 'menu') setMenu(false, false);
    };
    addEventListener('blur', onBlur);
    // A press that ends outside the figure (or while the window manager moved the window) still ends.
    const onRelease = () => {
      press.current = null;
      setHeld(false);
    };
    // A press that became a window drag is held until the window manager lets go of it: the native side
    // hands the page a release as the drag begins, the real one goes to the window manager, and the first
    // move without the button ends the press.
    const onPointerRelease = () => {
      if (!press.current?.dragging) onRelease();
    };
    addEventListener('pointerup', onPointerRelease);
    addEventListener('blur', onRelease);
    const onMoveReleased = (event: PointerEvent) => {
      if (press.current && (event.buttons & 1) === 0) onRelease();
    };
    addEventListener('pointermove', onMoveReleased);
    return () => {
      removeEventListener('blur', onBlur);
      removeEventListener('pointerup', onPointerRelease);
      removeEventListener('blur', onRelease);
      removeEventListener('pointermove', onMoveReleased);
    };
  }, []);

  const activate = () => pet.toggleLauncher().catch(fail);

  const figure = {
    onPointerEnter: () => {
      setHover(true);
      timers.clear('close');
      const s = current.current;
      if (!s || !atRest(s)) return;
      timers.clear('hover');
      timers.start(
        'hover',
        () => {
          if (press.current) return;
          setMenu(true, true);
        },
        HOVER_OPEN_MS,
      );
    },
    onPointerDown: (event: PointerEvent) => {
      if (event.button !== 0) return;
      timers.clear('hover');
      press.current = { x: event.screenX, y: event.screenY, dragging: false };
      setHeld(true);
      // Every move of this press comes to the figure, also once the pointer has left it: moves arrive
      // coalesced, and the first one may already lie outside.
      try {
        (event.currentTarget as Element).setPointerCapture(event.pointerId);
      } catch {
        // a pointer that is already gone: its moves simply stop
      }
    },
    onPointerMove: (event: PointerEvent) => {
      const p = press.current;
      if (!p || p.dragging || (event.buttons & 1) === 0) return;
      if (Math.hypot(event.screenX - p.x, event.screenY - p.y) < DRAG_THRESHOLD_PX) return;
      // The window manager moves the window from here on; the native side watches where it is dropped.
      p.dragging = true;
      pet.startWindowDrag().catch(logFailure('starting the window drag'));
    },
    onPointerUp: (event: PointerEvent) => {
      if (press.current?.dragging) return;
      const p = endPress();
      if (!p || p.dragging || event.button !== 0) return;
      // Captured, the release comes here wherever it is; a click is a release on the figure.
      const r = (event.currentTarget as Element).getBoundingClientRect();
      if (event.clientX < r.left || event.clientX > r.right || event.clientY < r.top || event.clientY > r.bottom) return;
      if (clickMode === 'quick_single') {
        activate();
        return;
      }
      const now = performance.now();
      if (now - lastClick.current <= (doubleClickMs ?? DEFAULT_DOUBLE_CLICK_MS)) {
        lastClick.current = 0;
        activate();
      } else {
        lastClick.current = now;
      }
    },
    onPointerCancel: () => endPress(),
  };

  function endPress() {
    setHeld(false);
    const p = press.current;
    press.current = null;
    return p;
  }

  // The whole pet area: leaving it closes an open menu after a moment, coming back keeps it open.
  const area = {
    onMouseLeave: () => {
      setHover(false);
      timers.clear('hover');
      if (current.current?.mode !== 'menu') return;
      timers.clear('close');
      timers.start('close', () => setMenu(false, true), HOVER_CLOSE_MS);
    },
    onMouseEnter: () => timers.clear('close'),
  };

  // The dock handle: a pointer that rests on it reveals the pet.
  const handle = {
    onPointerEnter: () => {
      timers.clear('reveal');
      timers.start('reveal', () => void pet.reveal().then(accept).catch(fail), REVEAL_REST_MS);
    },
    onPointerLeave: () => timers.clear('reveal'),
  };

  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    pet.showContextMenu().catch(fail);
  };

  // A menu entry runs its command and closes the menu at once.
  const menuAction = (run: () => Promise<unknown>) => {
    run().catch(fail);
    setMenu(false, false);
  };

  return { hover, held, figure, area, handle, onContextMenu, menuAction };
}
