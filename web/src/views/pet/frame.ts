// Where and how the figure, the dock handle and the hover menu stand in one frame, from the surface
// snapshot and the page's own state. Pure: the pet view draws what this answers.
import type { PetMotion, PetSurfaceSnapshot } from './surface';

export type Pose = 'idle' | 'hover' | 'held';

// Neither moving nor docked nor showing its menu.
export const atRest = (s: PetSurfaceSnapshot | null) => !s || (!s.motion && s.mode === 'normal');

export interface FrameInput {
  surface: PetSurfaceSnapshot | null;
  // The motion's end pose is applied (its transition runs).
  animating: boolean;
  reducedMotion: boolean;
  hover: boolean;
  held: boolean;
  // The window's inner size, the figure's size before the surface says otherwise.
  viewport: { width: number; height: number };
}

export interface Frame {
  petX: number;
  petY: number;
  petWidth: number;
  petHeight: number;
  motion: PetMotion | null;
  docking: boolean;
  figureTransform: string;
  figureOpacity: number;
  // Of the motion's transitions; 0 when nothing animates.
  duration: number;
  pose: Pose;
  showHandle: boolean;
  menuOpen: boolean;
}

export function petFrame({ surface: s, animating, reducedMotion, hover, held, viewport }: FrameInput): Frame {
  const layout = s?.layout ?? null;
  const motion = s?.motion ?? null;
  const docked = s?.mode === 'docked' && !motion;
  const docking = motion?.kind === 'dock';
  const revealing = motion?.kind === 'reveal';
  const menuOpen =
    s?.mode === 'menu' &&
    !(motion?.kind === 'menu-close' && motion.phase === 'animate') &&
    !(motion?.kind === 'menu-open' && motion.phase === 'prepare');

  let figureTransform = 'none';
  let figureOpacity = 1;
  if (motion && (docking || revealing)) {
    const end = motion.phase === 'animate' && animating;
    const away = `translate(${motion.slideX}px, ${motion.slideY}px) scale(0.25)`;
    // Docking slides the figure away into the handle; a reveal brings it back from there.
    const shown = docking ? !end : end;
    figureTransform = shown ? 'none' : away;
    figureOpacity = shown ? 1 : 0;
  } else if (docked) {
    figureOpacity = 0;
  }
  return {
    petX: layout?.petX ?? 0,
    petY: layout?.petY ?? 0,
    petWidth: s?.petWidth ?? viewport.width,
    petHeight: s?.petHeight ?? viewport.height,
    motion,
    docking,
    figureTransform,
    figureOpacity,
    duration: motion && !reducedMotion ? motion.durationMs : 0,
    pose: held ? 'held' : hover && atRest(s) ? 'hover' : menuOpen ? 'hover' : 'idle',
    showHandle: docked || docking || (revealing && !animating),
    menuOpen,
  };
}
