// The figure's way between poses, on the page's clock: continuous where a pose is left halfway, shortened
// on the way back as CSS shortens a reversed transition, exact at its end, and a jump under reduced motion.
import { describe, expect, it } from 'vitest';
import { POSE_LOOKS } from '../src/views/pet/looks';
import { PoseTransitions } from '../src/views/pet/transitions';

describe('the way between poses', () => {
  it('turns back from where the figure is when a pose is left halfway, and is back sooner', () => {
    const ways = new PoseTransitions(POSE_LOOKS.idle);
    ways.to(POSE_LOOKS.hover, 0, true);
    const halfway = ways.at(100);
    expect(halfway.rightArm).toBeLessThan(0);
    expect(halfway.rightArm).toBeGreaterThan(POSE_LOOKS.hover.rightArm);

    ways.to(POSE_LOOKS.idle, 100, true);
    expect(ways.at(100)).toEqual(halfway);
    // A full way takes 200 ms; back from halfway it is done well before.
    expect(ways.running(100 + 170)).toBe(false);
    expect(ways.at(100 + 170)).toEqual(POSE_LOOKS.idle);
  });

  it('runs a fresh way in full and ends exactly on the pose', () => {
    const ways = new PoseTransitions(POSE_LOOKS.hover);
    ways.to(POSE_LOOKS.held, 0, true);
    expect(ways.running(190)).toBe(true);
    expect(ways.running(200)).toBe(false);
    expect(ways.at(200)).toEqual(POSE_LOOKS.held);
  });

  it('jumps to the pose when motion is not wanted', () => {
    const ways = new PoseTransitions(POSE_LOOKS.idle);
    ways.to(POSE_LOOKS.held, 0, false);
    expect(ways.running(0)).toBe(false);
    expect(ways.at(0)).toEqual(POSE_LOOKS.held);
  });
});
