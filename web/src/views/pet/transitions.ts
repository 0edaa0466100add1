// The figure's way from one pose to the next, timed as the stylesheet timed the vector figure's parts: each
// part's transform over 200 ms and each fade over 160 ms, eased out, every part on its own. A pose left
// before its way is done turns back from where the figure is, and a way back to where it came from takes
// only as long as the way out had run, as CSS shortens a reversed transition.
import type { Look } from './looks';

const TRANSFORM_MS = 200;
const FADE_MS = 160;

// CSS's ease-out, cubic-bezier(0, 0, 0.58, 1): the curve's x is solved for the time, its y is the progress.
function easeOut(time: number): number {
  if (time <= 0) return 0;
  if (time >= 1) return 1;
  const x = (s: number) => 1.74 * s * s * (1 - s) + s * s * s;
  let low = 0;
  let high = 1;
  for (let i = 0; i < 24; i += 1) {
    const mid = (low + high) / 2;
    if (x(mid) < time) low = mid;
    else high = mid;
  }
  const s = (low + high) / 2;
  return 3 * s * s * (1 - s) + s * s * s;
}

// The parts that move together, as the transitions of one element's property did.
const PARTS: readonly { keys: readonly (keyof Look)[]; ms: number }[] = [
  { keys: ['bodyY', 'bodyScaleX', 'bodyScaleY'], ms: TRANSFORM_MS },
  { keys: ['leftArm'], ms: TRANSFORM_MS },
  { keys: ['rightArm'], ms: TRANSFORM_MS },
  { keys: ['shadowScale'], ms: TRANSFORM_MS },
  { keys: ['shadowOpacity'], ms: FADE_MS },
  { keys: ['openEyes'], ms: FADE_MS },
  { keys: ['happyEyes'], ms: FADE_MS },
  { keys: ['squeezeEyes'], ms: FADE_MS },
];

const same = (a: readonly number[], b: readonly number[]) => a.every((value, i) => value === b[i]);

class Part {
  private from: number[];
  private to: number[];
  private start = 0;
  private duration = 0;
  // Where the running way began and how much it was shortened: a way back there is shortened alike.
  private reversingFrom: number[];
  private shortening = 1;

  constructor(value: number[]) {
    this.from = this.to = this.reversingFrom = value;
  }

  private progress(now: number) {
    return this.duration > 0 ? Math.min(1, Math.max(0, (now - this.start) / this.duration)) : 1;
  }

  running(now: number) {
    return this.progress(now) < 1;
  }

  value(now: number): number[] {
    const progress = this.progress(now);
    // At its end exactly where the pose puts it, and so drawn as that pose always is.
    if (progress >= 1) return this.to;
    const eased = easeOut(progress);
    return this.from.map((from, i) => from + (this.to[i] - from) * eased);
  }

  retarget(to: number[], now: number, ms: number) {
    if (same(to, this.to)) return;
    const current = this.value(now);
    let shortening = 1;
    let reversingFrom = current;
    if (this.running(now) && same(to, this.reversingFrom)) {
      shortening = Math.min(1, Math.abs(easeOut(this.progress(now)) * this.shortening + 1 - this.shortening));
      reversingFrom = this.to;
    }
    this.from = current;
    this.to = to;
    this.start = now;
    this.duration = same(current, to) ? 0 : ms * shortening;
    this.shortening = shortening;
    this.reversingFrom = reversingFrom;
  }
}

export class PoseTransitions {
  private parts: Part[];

  constructor(look: Look) {
    this.parts = PARTS.map(({ keys }) => new Part(keys.map((key) => look[key])));
  }

  // Heads for a look from wherever the figure is at `now`; `animate` false jumps there.
  to(look: Look, now: number, animate: boolean) {
    PARTS.forEach(({ keys, ms }, i) => this.parts[i].retarget(keys.map((key) => look[key]), now, animate ? ms : 0));
  }

  at(now: number): Look {
    const look = {} as Look;
    PARTS.forEach(({ keys }, i) => {
      const value = this.parts[i].value(now);
      keys.forEach((key, k) => (look[key] = value[k]));
    });
    return look;
  }

  running(now: number): boolean {
    return this.parts.some((part) => part.running(now));
  }
}
