// The marks a user draws on a capture, kept in the capture's own physical pixels (origin at the selection's
// top-left corner), and the one drawing routine the editor's view and the exported image share: what the
// user sees is what the file holds.
export type Tool = 'rect' | 'ellipse' | 'arrow' | 'pen' | 'text' | 'mosaic';

export interface Point {
  x: number;
  y: number;
}

interface Stroke {
  colour: string;
  width: number; // physical pixels
}
export type Mark =
  | ({ kind: 'rect' | 'ellipse' | 'arrow'; from: Point; to: Point } & Stroke)
  | ({ kind: 'pen'; points: Point[] } & Stroke)
  | { kind: 'text'; at: Point; text: string; colour: string; size: number }
  | { kind: 'mosaic'; from: Point; to: Point; cell: number };

export const COLOURS = ['#e5484d', '#f5a524', '#30a46c', '#3b82f6', '#111827', '#ffffff'] as const;
// Stroke widths in CSS pixels; the editor multiplies them by the monitor's scale.
export const WIDTHS = [2, 4, 8] as const;

function box(a: Point, b: Point) {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

// A mark too small to be meant (a click without a drag) is not kept.
export function isMeaningful(mark: Mark): boolean {
  switch (mark.kind) {
    case 'pen':
      return mark.points.length > 1;
    case 'text':
      return mark.text.trim().length > 0;
    default: {
      const b = box(mark.from, mark.to);
      return mark.kind === 'arrow' ? Math.hypot(b.width, b.height) >= 3 : b.width >= 2 && b.height >= 2;
    }
  }
}

// Pixelates a rectangle of what lies under it: each cell takes the mean colour of the base image's pixels.
function drawMosaic(draw: CanvasRenderingContext2D, base: CanvasImageSource & { width: number; height: number }, mark: Extract<Mark, { kind: 'mosaic' }>) {
  const b = box(mark.from, mark.to);
  const left = Math.max(0, Math.floor(b.x));
  const top = Math.max(0, Math.floor(b.y));
  const right = Math.min(base.width, Math.ceil(b.x + b.width));
  const bottom = Math.min(base.height, Math.ceil(b.y + b.height));
  if (right <= left || bottom <= top) return;
  const scratch = document.createElement('canvas');
  scratch.width = right - left;
  scratch.height = bottom - top;
  const pixels = scratch.getContext('2d', { willReadFrequently: true });
  if (!pixels) return;
  pixels.drawImage(base, left, top, scratch.width, scratch.height, 0, 0, scratch.width, scratch.height);
  const data = pixels.getImageData(0, 0, scratch.width, scratch.height).data;
  const cell = Math.max(2, Math.round(mark.cell));
  for (let cy = 0; cy < scratch.height; cy += cell) {
    for (let cx = 0; cx < scratch.width; cx += cell) {
      const w = Math.min(cell, scratch.width - cx);
      const h = Math.min(cell, scratch.height - cy);
      let r = 0;
      let g = 0;
      let bl = 0;
      for (let y = cy; y < cy + h; y++) {
        for (let x = cx; x < cx + w; x++) {
          const i = (y * scratch.width + x) * 4;
          r += data[i];
          g += data[i + 1];
          bl += data[i + 2];
        }
      }
      const n = w * h;
      draw.fillStyle = `rgb(${Math.round(r / n)},${Math.round(g / n)},${Math.round(bl / n)})`;
      draw.fillRect(left + cx, top + cy, w, h);
    }
  }
}

export const textFont = (size: number) => `${size}px system-ui, 'PingFang SC', 'Noto Sans CJK SC', sans-serif`;

export function drawMark(draw: CanvasRenderingContext2D, base: CanvasImageSource & { width: number; height: number }, mark: Mark) {
  draw.save();
  if (mark.kind === 'mosaic') {
    drawMosaic(draw, base, mark);
    draw.restore();
    return;
  }
  if (mark.kind === 'text') {
    draw.fillStyle = mark.colour;
    draw.font = textFont(mark.size);
    draw.textBaseline = 'top';
    mark.text.split('\n').forEach((line, index) => draw.fillText(line, mark.at.x, mark.at.y + index * mark.size * 1.25));
    draw.restore();
    return;
  }
  draw.strokeStyle = mark.colour;
  draw.fillStyle = mark.colour;
  draw.lineWidth = mark.width;
  draw.lineCap = 'round';
  draw.lineJoin = 'round';
  if (mark.kind === 'pen') {
    draw.beginPath();
    mark.points.forEach((p, index) => (index === 0 ? draw.moveTo(p.x, p.y) : draw.lineTo(p.x, p.y)));
    draw.stroke();
  } else if (mark.kind === 'rect') {
    const b = box(mark.from, mark.to);
    draw.strokeRect(b.x, b.y, b.width, b.height);
  } else if (mark.kind === 'ellipse') {
    const b = box(mark.from, mark.to);
    draw.beginPath();
    draw.ellipse(b.x + b.width / 2, b.y + b.height / 2, b.width / 2, b.height / 2, 0, 0, Math.PI * 2);
    draw.stroke();
  } else {
    // A shaft and a filled head whose size follows the stroke width.
    const angle = Math.atan2(mark.to.y - mark.from.y, mark.to.x - mark.from.x);
    const length = Math.hypot(mark.to.x - mark.from.x, mark.to.y - mark.from.y);
    const head = Math.min(Math.max(mark.width * 4, 10), length * 0.6);
    const base = { x: mark.to.x - head * 0.8 * Math.cos(angle), y: mark.to.y - head * 0.8 * Math.sin(angle) };
    draw.beginPath();
    draw.moveTo(mark.from.x, mark.from.y);
    draw.lineTo(base.x, base.y);
    draw.stroke();
    draw.beginPath();
    draw.moveTo(mark.to.x, mark.to.y);
    draw.lineTo(mark.to.x - head * Math.cos(angle - Math.PI / 7), mark.to.y - head * Math.sin(angle - Math.PI / 7));
    draw.lineTo(mark.to.x - head * Math.cos(angle + Math.PI / 7), mark.to.y - head * Math.sin(angle + Math.PI / 7));
    draw.closePath();
    draw.fill();
  }
  draw.restore();
}

// The selection's pixels cut from the frozen frame, at one canvas pixel per physical pixel.
export function cropFrame(image: CanvasImageSource, selection: { x: number; y: number; width: number; height: number }): HTMLCanvasElement {
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, selection.width);
  canvas.height = Math.max(1, selection.height);
  const draw = canvas.getContext('2d', { willReadFrequently: true });
  draw?.drawImage(image, selection.x, selection.y, selection.width, selection.height, 0, 0, selection.width, selection.height);
  return canvas;
}

// Gives a canvas's pixels back now: a dropped canvas keeps them until the page's next garbage collection,
// which an idle page may not run for minutes.
export function release(canvas: HTMLCanvasElement) {
  canvas.width = 0;
  canvas.height = 0;
}

// Draws the capture with its marks onto a canvas of the capture's size.
export function paint(target: HTMLCanvasElement, base: HTMLCanvasElement, marks: readonly Mark[]) {
  const draw = target.getContext('2d');
  if (!draw) return;
  draw.clearRect(0, 0, target.width, target.height);
  draw.drawImage(base, 0, 0);
  for (const mark of marks) drawMark(draw, base, mark);
}

// The finished capture as PNG bytes.
export async function renderPng(base: HTMLCanvasElement, marks: readonly Mark[]): Promise<Uint8Array> {
  const canvas = document.createElement('canvas');
  canvas.width = base.width;
  canvas.height = base.height;
  paint(canvas, base, marks);
  const blob = await new Promise<Blob | null>((done) => canvas.toBlob(done, 'image/png'));
  release(canvas);
  if (!blob) throw new Error('capture_render_failed');
  return new Uint8Array(await blob.arrayBuffer());
}

// Undo and redo over the list of marks.
export interface History {
  marks: Mark[];
  undone: Mark[];
}
export const emptyHistory: History = { marks: [], undone: [] };
export const addMark = (h: History, mark: Mark): History => ({ marks: [...h.marks, mark], undone: [] });
export const undo = (h: History): History =>
  h.marks.length === 0 ? h : { marks: h.marks.slice(0, -1), undone: [...h.undone, h.marks[h.marks.length - 1]] };
export const redo = (h: History): History =>
  h.undone.length === 0 ? h : { marks: [...h.marks, h.undone[h.undone.length - 1]], undone: h.undone.slice(0, -1) };
