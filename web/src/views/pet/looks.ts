// The pet's skins and the look of each pose: what the drawing draws, the transitions move between and the
// settings choose from, kept apart from all three so that each imports it and none imports another for it.
import type { Pose } from './frame';

export type SkinId = 'xiaoya' | 'porcelain';

export const SKINS: readonly SkinId[] = ['xiaoya', 'porcelain'];

export function isSkin(value: unknown): value is SkinId {
  return value === 'xiaoya' || value === 'porcelain';
}

// What moves between poses. Body, arms and shadow turn about the points a pet's parts hinge on; the eye
// sets fade into one another.
export interface Look {
  // The body's lift (in the box's units) and its squash, about the middle of its feet.
  bodyY: number;
  bodyScaleX: number;
  bodyScaleY: number;
  // Degrees, about the shoulders; positive turns clockwise.
  leftArm: number;
  rightArm: number;
  shadowScale: number;
  shadowOpacity: number;
  openEyes: number;
  happyEyes: number;
  squeezeEyes: number;
}

export const POSE_LOOKS: Record<Pose, Look> = {
  idle: {
    bodyY: 0,
    bodyScaleX: 1,
    bodyScaleY: 1,
    leftArm: 0,
    rightArm: 0,
    shadowScale: 1,
    shadowOpacity: 1,
    openEyes: 1,
    happyEyes: 0,
    squeezeEyes: 0,
  },
  // The pet perks up and waves.
  hover: {
    bodyY: -3,
    bodyScaleX: 1.02,
    bodyScaleY: 1.02,
    leftArm: 0,
    rightArm: -28,
    shadowScale: 0.92,
    shadowOpacity: 1,
    openEyes: 0,
    happyEyes: 1,
    squeezeEyes: 0,
  },
  // Held while dragged: squeezed, arms up, eyes shut tight.
  held: {
    bodyY: 0,
    bodyScaleX: 1.05,
    bodyScaleY: 0.93,
    leftArm: 40,
    rightArm: -40,
    shadowScale: 1,
    shadowOpacity: 0.4,
    openEyes: 0,
    happyEyes: 0,
    squeezeEyes: 1,
  },
};
