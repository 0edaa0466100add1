import { useEffect, useRef, useState } from 'preact/hooks';
import { BridgeError, invoke, listen, startDragging } from '../bridge';
import { PeekFigure, PetFigure, isSkin, type SkinId } from './pet/figures';
import {
  HANDLE_HEIGHT,
  HANDLE_WIDTH,
  isSnapshot,
  menuButtonCentres,
  supersedes,
  type PetSurfaceSnapshot,
} from './pet/surface';
import './pet.css';

type ClickMode = 'quick_single' | 'double_click';

const HOVER_OPEN_MS = 450;
const HOVER_CLOSE_MS = 320;
const REVEAL_REST_MS = 350;
const DRAG_THRESHOLD_PX = 4;
const SIZE_WAIT_MS = 400;
const ACK_DELAY_MS = 32;

// The hover menu's entries: what the pet offers at a glance.
const MENU_ITEMS: { id: string; label: string; command: string; glyph: string }[] = [
  { id: 'launcher', label: '工作台', command: 'toggle_launcher', glyph: 'M4 5h12v10H4z M4 8h12' },
  { id: 'quick-ai', label: '快速提问', command: 'open_quick_ai', glyph: 'M4 5h12v8H9l-3 3v-3H4z' },
  { id: 'capture', label: '截图', command: 'start_capture', glyph: 'M6 3v11h11 M3 6h11v11' },
  { id: 'settings', label: '设置', command: 'open_settings', glyph: 'M10 6.5a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7z M10 2v3 M10 15v3 M2 10h3 M15 10h3' },
];

// What the pet says when an action is refused; the code itself only in small print.
function problemText(code: string): string {
  if (code === 'update_required' || code === 'update_in_progress') return '正在更新，请稍后再试';
  if (code === 'pet_surface_busy') return '正在截图，稍后再来找我';
  if (code === 'ipc_unreachable' || code === 'application_starting') return '还在准备中，请稍候';
  return '暂时没能完成，请稍后再试';
}

const codeOf = (error: unknown) => (error instanceof BridgeError ? error.code : String(error));

const prefersReducedMotion = () =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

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

export function PetView() {
  const [surface, setSurface] = useState<PetSurfaceSnapshot | null>(null);
  const [skin, setSkin] = useState<SkinId>('xiaoya');
  const [clickMode, setClickMode] = useState<ClickMode>('quick_single');
  const [doubleClickMs, setDoubleClickMs] = useState<number | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [hover, setHover] = useState(false);
  const [held, setHeld] = useState(false);
  const [blink, setBlink] = useState(false);
  const [animating, setAnimating] = useState(false);
  // Until the surface says where the figure sits the page draws nothing: a figure drawn at the wrong place
  // first would leave its trace in the transparent margin of a web view that does not clear what it drew.
  const [placed, setPlaced] = useState(false);
  const current = useRef<PetSurfaceSnapshot | null>(null);
  const acked = useRef(new Set<string>());
  const timers = useRef<{ hover?: number; close?: number; reveal?: number; click?: number }>({});
  const press = useRef<{ x: number; y: number; dragging: boolean } | null>(null);
  const lastClick = useRef(0);
  const reduced = useRef(prefersReducedMotion());

  const accept = (value: unknown) => {
    if (!isSnapshot(value)) return;
    if (!supersedes(value, current.current)) return;
    current.current = value;
    setSurface(value);
  };

  const fail = (error: unknown) => {
    const code = codeOf(error);
    setProblem(code);
    setTimeout(() => setProblem((shown) => (shown === code ? null : shown)), 3200);
  };

  // First reads, and the events that follow them.
  useEffect(() => {
    const unlisten = [
      listen('pet-surface://changed', accept),
      listen<unknown>('pet-skin-changed', (value) => isSkin(value) && setSkin(value)),
      listen<unknown>('pet-click-mode-changed', (value) => {
        if (value === 'quick_single' || value === 'double_click') setClickMode(value);
      }),
    ];
    invoke<number>('get_pet_double_click_interval_ms')
      .then((value) => {
        setDoubleClickMs(value);
        console.info(`tavolet:round-trip:get_pet_double_click_interval_ms:${JSON.stringify(value)}`);
      })
      .catch((error: unknown) => {
        const code = codeOf(error);
        setProblem(code);
        console.info(`tavolet:round-trip-failed:get_pet_double_click_interval_ms:${code}`);
      });
    invoke<unknown>('get_pet_skin_setting').then((value) => isSkin(value) && setSkin(value)).catch(() => {});
    invoke<unknown>('get_pet_click_mode_setting')
      .then((value) => {
        if (value === 'quick_single' || value === 'double_click') setClickMode(value);
        console.info(`tavolet:round-trip:get_pet_click_mode_setting:${JSON.stringify(value)}`);
      })
      .catch((error: unknown) => {
        console.info(`tavolet:round-trip-failed:get_pet_click_mode_setting:${codeOf(error)}`);
      });
    (async () => {
      // The bridge already waits out start-up; a surface that still cannot be read needs a fresh page.
      for (let attempt = 0; attempt < 3; attempt++) {
        try {
          const value = await invoke<unknown>('get_pet_surface');
          if (isSnapshot(value)) {
            accept(value);
            setPlaced(true);
            return;
          }
        } catch {
          // tried again below
        }
        await sleep(500);
      }
      setPlaced(true);
      invoke('recover_pet_renderer', { reason: 'surface_initialization_failed' }).catch(() => {});
    })();
    let recovering = false;
    const onError = () => {
      if (recovering) return;
      recovering = true;
      invoke('recover_pet_renderer', { reason: 'renderer_script_failed' }).catch(() => {});
    };
    addEventListener('error', onError);
    const onBlur = () => {
      if (current.current?.mode === 'menu') invoke('set_pet_hover_menu', { open: false, animate: false }).then(accept).catch(() => {});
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
    const motion = matchMedia?.('(prefers-reduced-motion: reduce)');
    const onMotion = () => (reduced.current = prefersReducedMotion());
    motion?.addEventListener?.('change', onMotion);
    return () => {
      unlisten.forEach((stop) => stop());
      removeEventListener('error', onError);
      removeEventListener('blur', onBlur);
      removeEventListener('pointerup', onPointerRelease);
      removeEventListener('blur', onRelease);
      removeEventListener('pointermove', onMoveReleased);
      motion?.removeEventListener?.('change', onMotion);
    };
  }, []);

  // Blinks now and then; between blinks nothing moves.
  useEffect(() => {
    if (reduced.current) return;
    let timer = 0;
    const schedule = () => {
      timer = window.setTimeout(() => {
        setBlink(true);
        window.setTimeout(() => setBlink(false), 170);
        schedule();
      }, 3200 + Math.random() * 3600);
    };
    schedule();
    return () => clearTimeout(timer);
  }, []);

  // The two acknowledgements of a motion.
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
    const advance = (phase: string) =>
      invoke<unknown>('advance_pet_surface_transition', { revision, phase }).then(accept).catch(fail);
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

  const clearTimer = (name: keyof typeof timers.current) => {
    const id = timers.current[name];
    if (id !== undefined) clearTimeout(id);
    timers.current[name] = undefined;
  };

  const atRest = (s: PetSurfaceSnapshot | null) => !s || (!s.motion && s.mode === 'normal');

  const onFigureEnter = () => {
    setHover(true);
    clearTimer('close');
    const s = current.current;
    if (!s || !atRest(s)) return;
    clearTimer('hover');
    timers.current.hover = window.setTimeout(() => {
      if (press.current) return;
      invoke<unknown>('set_pet_hover_menu', { open: true, animate: true }).then(accept).catch(() => {});
    }, HOVER_OPEN_MS);
  };

  const onAreaLeave = () => {
    setHover(false);
    clearTimer('hover');
    if (current.current?.mode !== 'menu') return;
    clearTimer('close');
    timers.current.close = window.setTimeout(() => {
      invoke<unknown>('set_pet_hover_menu', { open: false, animate: true }).then(accept).catch(() => {});
    }, HOVER_CLOSE_MS);
  };

  const onAreaEnter = () => clearTimer('close');

  const onHandleEnter = () => {
    clearTimer('reveal');
    timers.current.reveal = window.setTimeout(() => {
      invoke<unknown>('reveal_pet').then(accept).catch(fail);
    }, REVEAL_REST_MS);
  };
  const onHandleLeave = () => clearTimer('reveal');

  const activate = () => invoke('toggle_launcher').catch(fail);

  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0) return;
    clearTimer('hover');
    press.current = { x: event.screenX, y: event.screenY, dragging: false };
    setHeld(true);
    // Every move of this press comes to the figure, also once the pointer has left it: moves arrive
    // coalesced, and the first one may already lie outside.
    try {
      (event.currentTarget as Element).setPointerCapture(event.pointerId);
    } catch {
      // a pointer that is already gone: its moves simply stop
    }
  };
  const onPointerMove = (event: PointerEvent) => {
    const p = press.current;
    if (!p || p.dragging || (event.buttons & 1) === 0) return;
    if (Math.hypot(event.screenX - p.x, event.screenY - p.y) < DRAG_THRESHOLD_PX) return;
    // The window manager moves the window from here on; the native side watches where it is dropped.
    p.dragging = true;
    startDragging().catch(() => {});
  };
  const endPress = () => {
    setHeld(false);
    const p = press.current;
    press.current = null;
    return p;
  };
  const onPointerUp = (event: PointerEvent) => {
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
    if (now - lastClick.current <= (doubleClickMs ?? 500)) {
      lastClick.current = 0;
      activate();
    } else {
      lastClick.current = now;
    }
  };
  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    invoke('show_pet_context_menu').catch(fail);
  };

  const menuAction = (command: string) => {
    invoke(command).catch(fail);
    invoke<unknown>('set_pet_hover_menu', { open: false, animate: false }).then(accept).catch(() => {});
  };

  // Geometry of this frame, in the window's logical pixels.
  const s = surface;
  const layout = s?.layout ?? null;
  const petW = s?.petWidth ?? innerWidth;
  const petH = s?.petHeight ?? innerHeight;
  const petX = layout?.petX ?? 0;
  const petY = layout?.petY ?? 0;
  const motion = s?.motion ?? null;
  const docked = s?.mode === 'docked' && !motion;
  const docking = motion?.kind === 'dock';
  const revealing = motion?.kind === 'reveal';
  const menuOpen = s?.mode === 'menu' && !(motion?.kind === 'menu-close' && motion.phase === 'animate') &&
    !(motion?.kind === 'menu-open' && motion.phase === 'prepare');

  let figureTransform = 'none';
  let figureOpacity = 1;
  if (docking) {
    const end = motion!.phase === 'animate' && animating;
    figureTransform = end ? `translate(${motion!.slideX}px, ${motion!.slideY}px) scale(0.25)` : 'none';
    figureOpacity = end ? 0 : 1;
  } else if (revealing) {
    const end = motion!.phase === 'animate' && animating;
    figureTransform = end ? 'none' : `translate(${motion!.slideX}px, ${motion!.slideY}px) scale(0.25)`;
    figureOpacity = end ? 1 : 0;
  } else if (docked) {
    figureOpacity = 0;
  }
  const duration = motion && !reduced.current ? motion.durationMs : 0;
  const pose = held ? 'held' : hover && atRest(s) ? 'hover' : menuOpen ? 'hover' : 'idle';
  const showHandle = docked || docking || (revealing && !animating);

  const centres = s ? menuButtonCentres(s.side, s.below, petW, petH, MENU_ITEMS.length) : [];

  return (
    <div
      class="pet"
      data-double-click-ms={doubleClickMs ?? undefined}
      data-problem={problem ?? undefined}
      data-mode={s?.mode ?? 'normal'}
      data-motion={motion ? `${motion.kind}:${motion.phase}` : undefined}
      data-revision={s?.revision}
      data-skin={skin}
      data-click-mode={clickMode}
      onMouseLeave={onAreaLeave}
      onMouseEnter={onAreaEnter}
    >
      <div
        class={`pet-stage pose-${pose}${blink ? ' blink' : ''}`}
        style={{
          left: `${petX}px`,
          top: `${petY}px`,
          width: `${petW}px`,
          height: `${petH}px`,
          transform: figureTransform,
          opacity: figureOpacity,
          visibility: placed || s ? 'visible' : 'hidden',
          transition: duration ? `transform ${duration}ms ease-out, opacity ${duration}ms ease-out` : 'none',
        }}
        onPointerEnter={onFigureEnter}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={endPress}
        onContextMenu={onContextMenu}
      >
        <PetFigure skin={skin} />
        {problem && (
          <div class="pet-bubble" role="status">
            {problemText(problem)}
            <small>{problem}</small>
          </div>
        )}
      </div>
      {s && layout && showHandle && (
        <div
          class={`pet-handle${blink ? ' blink' : ''}`}
          style={{
            left: `${layout.handleX}px`,
            top: `${layout.handleY}px`,
            width: `${HANDLE_WIDTH}px`,
            height: `${HANDLE_HEIGHT}px`,
            opacity: docking && !animating ? 0 : 1,
            transition: duration ? `opacity ${duration}ms ease-out` : 'none',
          }}
          onPointerEnter={onHandleEnter}
          onPointerLeave={onHandleLeave}
          onContextMenu={onContextMenu}
        >
          <PeekFigure skin={skin} side={s.side} />
        </div>
      )}
      {s && layout && s.mode === 'menu' && (
        <div
          class={`pet-menu${menuOpen ? ' open' : ''}`}
          style={{
            left: `${petX}px`,
            top: `${petY}px`,
            transition: duration ? `opacity ${duration}ms ease-out, transform ${duration}ms ease-out` : 'none',
          }}
          role="menu"
        >
          {MENU_ITEMS.map((item, index) => (
            <button
              key={item.id}
              type="button"
              role="menuitem"
              class="pet-menu-item"
              data-item={item.id}
              title={item.label}
              aria-label={item.label}
              style={{ left: `${centres[index].x - 22}px`, top: `${centres[index].y - 22}px` }}
              onClick={() => menuAction(item.command)}
            >
              <svg viewBox="0 0 20 20" aria-hidden="true">
                <path d={item.glyph} />
              </svg>
              <span>{item.label}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
