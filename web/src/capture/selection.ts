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

// Moves the edges a handle holds to the pointer; an edge dragged past its opposite swaps with it.
export function resize(rect: LogicalRect, handle: Handle, p: Point, bounds: Bounds): LogicalRect {
  let left = rect.x;
  let top = rect.y;
  let right = rect.x + rect.width;
  let bottom = rect.y + rect.height;
  if (handle.includes('w')) left = p.x;
  if (handle.includes('e')) right = p.x;
  if (handle.includes('n')) top = p.y;
  if (handle.includes('s')) bottom = p.y;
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
