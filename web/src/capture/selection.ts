// The overlay's geometry in the page's CSS pixels: the frozen frame is drawn at one device pixel per physical
// pixel, so a physical rectangle of the monitor is its CSS rectangle times 1 / scale.
import type { LogicalRect, PhysicalRect } from './api';

export interface Point {
  x: number;
  y: number;
}
export type Handle = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';
export const HANDLES: Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];

export interface Bounds {
  width: number;
  height: number;
}

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

export function toCss(rect: PhysicalRect, scale: number): LogicalRect {
  return { x: rect.x / scale, y: rect.y / scale, width: rect.width / scale, height: rect.height / scale };
}

// The rectangle between two corners, kept inside the monitor.
export function spanning(a: Point, b: Point, bounds: Bounds): LogicalRect {
  const left = clamp(Math.min(a.x, b.x), 0, bounds.width);
  const top = clamp(Math.min(a.y, b.y), 0, bounds.height);
  const right = clamp(Math.max(a.x, b.x), 0, bounds.width);
  const bottom = clamp(Math.max(a.y, b.y), 0, bounds.height);
  return { x: left, y: top, width: right - left, height: bottom - top };
}

// The first and the last edge of the pixel under a pointer position. WebKit reports pointer positions in
// whole CSS pixels: such a position stands for its whole CSS pixel (at a scale of 2, two device pixels, of
// which the pointer is on one, unknown); a fractional one (a browser that reports device pixels) for the
// device pixel under it. Floating error must not move a position that lies on a device pixel's edge.
const EDGE = 1e-6;
function pixelStart(v: number, s: number): number {
  return Number.isInteger(v) ? v : Math.floor(v * s + EDGE) / s;
}
function pixelEnd(v: number, s: number): number {
  return Number.isInteger(v) ? v + 1 : (Math.floor(v * s + EDGE) + 1) / s;
}

// The rectangle that covers the pixels under two pointer positions, both included: a drag from the first
// pixel to the last takes the whole monitor, and a press without a move takes the one pixel under it.
export function covering(a: Point, b: Point, bounds: Bounds, scale: number): LogicalRect {
  const s = scale > 0 ? scale : 1;
  const start = (v: number) => pixelStart(v, s);
  const end = (v: number) => pixelEnd(v, s);
  return spanning(
    { x: start(Math.min(a.x, b.x)), y: start(Math.min(a.y, b.y)) },
    { x: end(Math.max(a.x, b.x)), y: end(Math.max(a.y, b.y)) },
    bounds,
  );
}

export function contains(rect: LogicalRect, p: Point): boolean {
  return p.x >= rect.x && p.y >= rect.y && p.x < rect.x + rect.width && p.y < rect.y + rect.height;
}

// The topmost window candidate under the pointer (the list is topmost first).
export function candidateAt(candidates: PhysicalRect[], scale: number, p: Point): LogicalRect | null {
  for (const candidate of candidates) {
    const css = toCss(candidate, scale);
    if (contains(css, p)) return css;
  }
  return null;
}

// Moves the edges a handle holds to the pointer; an edge dragged past its opposite swaps with it. A right or
// bottom edge takes in the pixel under the pointer, as a drawn selection does.
export function resize(rect: LogicalRect, handle: Handle, p: Point, bounds: Bounds, scale = 1): LogicalRect {
  const s = scale > 0 ? scale : 1;
  let left = rect.x;
  let top = rect.y;
  let right = rect.x + rect.width;
  let bottom = rect.y + rect.height;
  if (handle.includes('w')) left = pixelStart(p.x, s);
  if (handle.includes('e')) right = pixelEnd(p.x, s);
  if (handle.includes('n')) top = pixelStart(p.y, s);
  if (handle.includes('s')) bottom = pixelEnd(p.y, s);
  return spanning({ x: left, y: top }, { x: right, y: bottom }, bounds);
}

// Moves the whole rectangle, stopping at the monitor's edges.
export function moved(rect: LogicalRect, dx: number, dy: number, bounds: Bounds): LogicalRect {
  return {
    ...rect,
    x: clamp(rect.x + dx, 0, Math.max(bounds.width - rect.width, 0)),
    y: clamp(rect.y + dy, 0, Math.max(bounds.height - rect.height, 0)),
  };
}

// The magnifier box as capture.css draws it: its 120-pixel lens and two lines of figures under it.
export const MAGNIFIER_SIZE = { width: 120, height: 190 };
const MAGNIFIER_GAP = 20;

function overlaps(a: LogicalRect, b: LogicalRect): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Where the magnifier stands beside the pointer: below and right of it unless that leaves the monitor, and
// never over `avoid` (the selection's ✕/✓ bar), which the pointer is usually heading for.
export function magnifierAt(p: Point, bounds: Bounds, avoid: LogicalRect | null): Point {
  const { width, height } = MAGNIFIER_SIZE;
  const xs = [p.x + MAGNIFIER_GAP, p.x - MAGNIFIER_GAP - width];
  const ys = [p.y + MAGNIFIER_GAP, p.y - MAGNIFIER_GAP - height];
  const places = ys.flatMap((y) => xs.map((x) => ({ x, y })));
  // With the pointer on the bar itself, above or left of the whole bar.
  if (avoid)
    places.push(
      ...xs.map((x) => ({ x, y: avoid.y - MAGNIFIER_GAP / 2 - height })),
      ...ys.map((y) => ({ x: avoid.x - MAGNIFIER_GAP / 2 - width, y })),
    );
  const inside = (q: Point) => q.x >= 0 && q.y >= 0 && q.x + width <= bounds.width && q.y + height <= bounds.height;
  const clear = (q: Point) => !avoid || !overlaps({ ...q, width, height }, avoid);
  const chosen = places.find((q) => inside(q) && clear(q)) ?? places.find(inside) ?? places[0];
  return {
    x: clamp(chosen.x, 0, Math.max(bounds.width - width, 0)),
    y: clamp(chosen.y, 0, Math.max(bounds.height - height, 0)),
  };
}

// The selection's size in physical pixels, as the capture will have it.
export function physicalSize(rect: LogicalRect, scale: number): { width: number; height: number } {
  const left = Math.floor(rect.x * scale);
  const top = Math.floor(rect.y * scale);
  return {
    width: Math.ceil((rect.x + rect.width) * scale) - left,
    height: Math.ceil((rect.y + rect.height) * scale) - top,
  };
}

export const PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];
export function isPng(bytes: Uint8Array): boolean {
  return bytes.length >= 8 && PNG_SIGNATURE.every((value, index) => bytes[index] === value);
}

// The session ids a pooled page accepts: ASCII letters, digits and "-", 1 to 128 characters.
export function isSessionId(value: unknown): value is string {
  return typeof value === 'string' && /^[A-Za-z0-9-]{1,128}$/.test(value);
}
