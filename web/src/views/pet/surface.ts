// The pet surface as the native side publishes it, and the rule by which the page keeps only the newest:
// a snapshot with a lower revision is dropped, and so is one of the same revision at an earlier stage
// (a motion in phase prepare, then in phase animate, then no motion).

export type PetMode = 'normal' | 'docked' | 'menu';
export type PetSide = 'left' | 'right';
export type MotionKind = 'dock' | 'reveal' | 'menu-open' | 'menu-close';
export type MotionPhase = 'prepare' | 'animate';

export interface PetMotion {
  kind: MotionKind;
  phase: MotionPhase;
  durationMs: number;
  fromWidth: number;
  fromHeight: number;
  canvasWidth: number;
  canvasHeight: number;
  targetWidth: number;
  targetHeight: number;
  petStartX: number;
  petStartY: number;
  petCanvasX: number;
  petCanvasY: number;
  petTargetX: number;
  petTargetY: number;
  handleStartX: number;
  handleStartY: number;
  handleCanvasX: number;
  handleCanvasY: number;
  handleTargetX: number;
  handleTargetY: number;
  slideX: number;
  slideY: number;
}

export interface PetLayout {
  petX: number;
  petY: number;
  handleX: number;
  handleY: number;
  menuX: number;
  menuY: number;
}

export interface PetSurfaceSnapshot {
  revision: number;
  mode: PetMode;
  side: PetSide;
  petWidth: number;
  petHeight: number;
  below: boolean;
  motion: PetMotion | null;
  layout: PetLayout | null;
}

// The dock handle in logical pixels, as the native side shapes the window around it.
export const HANDLE_WIDTH = 32;
export const HANDLE_HEIGHT = 56;
// The strip beside the figure that the hover menu uses.
export const MENU_STRIP = 120;

export function stageOf(snapshot: PetSurfaceSnapshot): number {
  if (!snapshot.motion) return 2;
  return snapshot.motion.phase === 'prepare' ? 0 : 1;
}

// Whether `next` may replace `current`.
export function supersedes(next: PetSurfaceSnapshot, current: PetSurfaceSnapshot | null): boolean {
  if (!current) return true;
  if (next.revision !== current.revision) return next.revision > current.revision;
  return stageOf(next) >= stageOf(current);
}

export function isSnapshot(value: unknown): value is PetSurfaceSnapshot {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.revision === 'number' &&
    (v.mode === 'normal' || v.mode === 'docked' || v.mode === 'menu') &&
    (v.side === 'left' || v.side === 'right') &&
    typeof v.petWidth === 'number' &&
    typeof v.petHeight === 'number'
  );
}

// Where the hover menu's buttons stand, relative to the figure's top-left corner: an arc around the corner
// of the figure that the menu strip wraps.
export function menuButtonCentres(
  side: PetSide,
  below: boolean,
  petWidth: number,
  petHeight: number,
  count: number,
): { x: number; y: number }[] {
  const cx = petWidth / 2;
  const cy = petHeight / 2;
  const radius = Math.max(petWidth, petHeight) / 2 + MENU_STRIP / 2.4;
  // Angles in screen terms: 0 points right, 90 points down.
  const towardsX = side === 'right' ? 0 : 180;
  const towardsY = below ? 90 : 270;
  let from = towardsX;
  let to = towardsY;
  // Go the short way from the side towards the strip above or below.
  if (Math.abs(to - from) > 180) from += from < to ? 360 : -360;
  const out: { x: number; y: number }[] = [];
  for (let i = 0; i < count; i++) {
    const t = count === 1 ? 0.5 : i / (count - 1);
    const angle = ((from + (to - from) * t) * Math.PI) / 180;
    out.push({ x: cx + radius * Math.cos(angle), y: cy + radius * Math.sin(angle) });
  }
  return out;
}
