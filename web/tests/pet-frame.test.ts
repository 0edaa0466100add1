// Where and how the pet's figure, handle and menu stand for each stage of the surface: the docking slide
// takes the figure into the handle, the reveal brings it back, the menu counts as open only while it shows.
import { describe, expect, it } from 'vitest';
import { petFrame, type FrameInput } from '../src/views/pet/frame';
import type { MotionKind, MotionPhase, PetMotion, PetSurfaceSnapshot } from '../src/views/pet/surface';

const LAYOUT = { petX: 120, petY: 110, handleX: 0, handleY: 167, menuX: 0, menuY: 0 };
const AWAY = 'translate(-180px, 0px) scale(0.25)';

// The frame reads a motion's kind, phase, duration and slide only.
function surface(mode: PetSurfaceSnapshot['mode'], motion?: [MotionKind, MotionPhase]): PetSurfaceSnapshot {
  return {
    revision: 1,
    mode,
    side: 'left',
    petWidth: 150,
    petHeight: 150,
    below: false,
    layout: LAYOUT,
    motion: motion ? ({ kind: motion[0], phase: motion[1], durationMs: 260, slideX: -180, slideY: 0 } as PetMotion) : null,
  };
}

const input = (over: Partial<FrameInput>): FrameInput => ({
  surface: surface('normal'),
  animating: false,
  reducedMotion: false,
  hover: false,
  held: false,
  viewport: { width: 390, height: 390 },
  ...over,
});

describe('the pet frame', () => {
  it.each([
    ['a pet at rest', {}, { figureTransform: 'none', figureOpacity: 1, pose: 'idle', showHandle: false, menuOpen: false, duration: 0 }],
    ['a hovered pet at rest', { hover: true }, { pose: 'hover' }],
    ['a held pet', { hover: true, held: true }, { pose: 'held' }],
    ['a dock before its start pose is drawn', { surface: surface('normal', ['dock', 'prepare']) }, { figureTransform: 'none', figureOpacity: 1, showHandle: true, duration: 260 }],
    ['a dock in its end pose', { surface: surface('normal', ['dock', 'animate']), animating: true }, { figureTransform: AWAY, figureOpacity: 0, showHandle: true }],
    ['a docked pet', { surface: surface('docked'), hover: true }, { figureOpacity: 0, showHandle: true, pose: 'idle' }],
    ['a reveal before its end pose', { surface: surface('docked', ['reveal', 'animate']) }, { figureTransform: AWAY, figureOpacity: 0, showHandle: true }],
    ['a reveal in its end pose', { surface: surface('docked', ['reveal', 'animate']), animating: true }, { figureTransform: 'none', figureOpacity: 1, showHandle: false }],
    ['a menu opening, not yet drawn', { surface: surface('menu', ['menu-open', 'prepare']) }, { menuOpen: false, pose: 'idle' }],
    ['an open menu', { surface: surface('menu') }, { menuOpen: true, pose: 'hover' }],
    ['a menu closing', { surface: surface('menu', ['menu-close', 'animate']) }, { menuOpen: false }],
    ['a motion under reduced motion', { surface: surface('normal', ['dock', 'animate']), reducedMotion: true }, { duration: 0 }],
    ['no surface yet', { surface: null }, { petX: 0, petY: 0, petWidth: 390, petHeight: 390, showHandle: false }],
  ])('%s', (_case, over, expected) => {
    expect(petFrame(input(over as Partial<FrameInput>))).toMatchObject(expected);
  });

  it('places the figure where the layout says', () => {
    expect(petFrame(input({}))).toMatchObject({ petX: 120, petY: 110, petWidth: 150, petHeight: 150 });
  });
});
