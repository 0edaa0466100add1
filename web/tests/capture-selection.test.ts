// A selection drawn with the pointer covers the device pixels under its press and its release, both
// included, at every desktop scale: WebKit reports whole CSS pixels, other engines fractional ones.
import { describe, expect, it } from 'vitest';
import { covering, physicalSize } from '../src/capture/selection';

describe('a drawn selection', () => {
  const bounds = { width: 1920, height: 1080 };
  const cases: { what: string; scale: number; from: [number, number]; to: [number, number]; device: [number, number, number, number] }[] = [
    { what: 'scale 1, to the last pixel', scale: 1, from: [0, 0], to: [799, 599], device: [0, 0, 800, 600] },
    { what: 'scale 1, one pixel', scale: 1, from: [10, 10], to: [10, 10], device: [10, 10, 1, 1] },
    // Device pixels 300..599 by 200..399 as WebKit reports them at 2: CSS 150 and 299 (599 / 2, cut).
    { what: 'scale 2, whole CSS pixels', scale: 2, from: [150, 100], to: [299, 199], device: [300, 200, 300, 200] },
    // At 1.5 a whole CSS pixel may straddle two device pixels: it is taken whole (CSS 133 is device 199.5
    // to 201, CSS 266 is 399 to 400.5).
    { what: 'scale 1.5, whole CSS pixels', scale: 1.5, from: [200, 133], to: [399, 266], device: [300, 199, 300, 202] },
    { what: 'scale 1.25, fractional, backwards', scale: 1.25, from: [599 / 1.25, 399 / 1.25], to: [300 / 1.25, 200 / 1.25], device: [300, 200, 300, 200] },
  ];
  for (const c of cases) {
    it(`covers the framed device pixels: ${c.what}`, () => {
      const rect = covering({ x: c.from[0], y: c.from[1] }, { x: c.to[0], y: c.to[1] }, bounds, c.scale);
      expect([Math.floor(rect.x * c.scale + 1e-6), Math.floor(rect.y * c.scale + 1e-6)]).toEqual([c.device[0], c.device[1]]);
      expect(physicalSize(rect, c.scale)).toEqual({ width: c.device[2], height: c.device[3] });
    });
  }
});
