// The two skins as canvas drawings in a 120 x 120 box, in the look of a pose (see looks.ts). As a live
// vector figure the pet kept about 2.6 MB of the web engine's code resident all day, for a drawing that
// changes a few times a minute; drawn on a canvas it keeps about 1.6 MB less.
import type { Look, SkinId } from './looks';

// A gradient laid over a shape's bounding box, as SVG's objectBoundingBox units lay it: coordinates are
// fractions of the box, so a radial gradient on a box taller than wide is an ellipse.
type Gradient =
  | { kind: 'radial'; cx: number; cy: number; r: number; stops: [number, string][] }
  | { kind: 'linear'; x1: number; y1: number; x2: number; y2: number; stops: [number, string][] };
type Box = { x: number; y: number; width: number; height: number };

// A path as the canvas draws it: traced onto the context before each fill or stroke.
type Outline = (ctx: CanvasRenderingContext2D) => void;

interface Shape {
  path: Outline;
  fill?: string | { gradient: Gradient; box: Box };
  stroke?: string;
  width?: number;
  round?: boolean;
  opacity?: number;
}

interface Drawing {
  shadow: Shape;
  leftArm: Shape;
  rightArm: Shape;
  // The body and what lies on it, under and over the eyes.
  under: Shape[];
  eyes: Eyes;
  over: Shape[];
}

interface Eyes {
  colour: string;
  y: number;
  open: Outline;
  glints: Outline;
  happy: Outline;
  squeeze: Outline;
}

// Ellipses as one path; each starts a figure of its own, or the path would join it to the last.
function ellipse(...shapes: [cx: number, cy: number, rx: number, ry: number][]): Outline {
  return (ctx) => {
    for (const [cx, cy, rx, ry] of shapes) {
      ctx.moveTo(cx + rx, cy);
      ctx.ellipse(cx, cy, rx, ry, 0, 0, 2 * Math.PI);
    }
  };
}

const ARGUMENTS: Record<string, number> = { M: 2, L: 2, C: 6, Q: 4, Z: 0 };

// SVG path data as the skins write it (absolute M, L, C, Q and Z), traced with the context's own path
// calls. Path2D takes the string as it is, but its parser and path objects brought a third of a megabyte
// more of the engine's code into memory, a fifth of all the canvas saves.
function path(d: string): Outline {
  const steps: { op: string; args: number[] }[] = [];
  const tokens = d.match(/[A-Za-z]|-?(\d+\.?\d*|\.\d+)/g) ?? [];
  let op = '';
  for (let i = 0; i < tokens.length; ) {
    if (/[A-Za-z]/.test(tokens[i])) op = tokens[i++];
    const count = ARGUMENTS[op];
    if (count === undefined) throw new Error(`path command ${op} is not drawn: ${d}`);
    steps.push({ op, args: tokens.slice(i, i + count).map(Number) });
    i += count;
    // Pairs after a move are lines.
    if (op === 'M') op = 'L';
  }
  return (ctx) => {
    for (const { op, args } of steps) {
      if (op === 'M') ctx.moveTo(args[0], args[1]);
      else if (op === 'L') ctx.lineTo(args[0], args[1]);
      else if (op === 'C') ctx.bezierCurveTo(args[0], args[1], args[2], args[3], args[4], args[5]);
      else if (op === 'Q') ctx.quadraticCurveTo(args[0], args[1], args[2], args[3]);
      else ctx.closePath();
    }
  };
}

// Eyes in three states, one shown at a time: open (with a glint each), happy arcs, and squeezed shut.
function eyes(colour: string, y: number): Eyes {
  return {
    colour,
    y,
    open: ellipse([47, y, 4.6, 5.6], [73, y, 4.6, 5.6]),
    glints: ellipse([48.6, y - 2.2, 1.5, 1.5], [74.6, y - 2.2, 1.5, 1.5]),
    happy: path(`M42 ${y + 1} Q47 ${y - 5} 52 ${y + 1} M68 ${y + 1} Q73 ${y - 5} 78 ${y + 1}`),
    squeeze: path(`M42 ${y - 4} L51 ${y} L42 ${y + 4} M78 ${y - 4} L69 ${y} L78 ${y + 4}`),
  };
}

// Xiaoya: a round yellow duckling with a curl on its head, a small orange beak and stubby wings.
function xiaoya(): Drawing {
  return {
    shadow: { path: ellipse([60, 110, 30, 5.5]), fill: 'rgba(60,40,0,0.16)' },
    leftArm: { path: path('M24 70 C12 68 10 82 22 86 C28 88 32 82 31 76 Z'), fill: '#f5bd3f' },
    rightArm: { path: path('M96 70 C108 68 110 82 98 86 C92 88 88 82 89 76 Z'), fill: '#f5bd3f' },
    under: [
      {
        path: path('M60 22 C86 22 100 42 100 66 C100 92 82 106 60 106 C38 106 20 92 20 66 C20 42 34 22 60 22 Z'),
        fill: {
          gradient: {
            kind: 'radial',
            cx: 0.42,
            cy: 0.34,
            r: 0.72,
            stops: [
              [0, '#fff6c9'],
              [0.6, '#ffd95a'],
              [1, '#f5b83d'],
            ],
          },
          box: { x: 20, y: 22, width: 80, height: 84 },
        },
      },
      { path: path('M58 24 C52 14 58 8 64 10 C60 13 60 17 66 19 C63 21 60 22 58 24 Z'), fill: '#f5b83d' },
      { path: ellipse([60, 86, 22, 14]), fill: '#fff3b8', opacity: 0.7 },
    ],
    eyes: eyes('#3a2a14', 58),
    over: [
      {
        path: path('M51 70 Q60 64 69 70 Q60 80 51 70 Z'),
        fill: {
          gradient: {
            kind: 'linear',
            x1: 0,
            y1: 0,
            x2: 0,
            y2: 1,
            stops: [
              [0, '#ffab4a'],
              [1, '#f27c2b'],
            ],
          },
          // The curve's own extent, not its control points'.
          box: { x: 51, y: 67, width: 18, height: 8 },
        },
      },
      { path: ellipse([36, 72, 6, 3.6]), fill: '#ff8f8f', opacity: 0.45 },
      { path: ellipse([84, 72, 6, 3.6]), fill: '#ff8f8f', opacity: 0.45 },
      { path: path('M48 104 L44 112 M72 104 L76 112'), stroke: '#f27c2b', width: 4, round: true },
    ],
  };
}

// Porcelain: a small glazed-white spirit shaped like a lidded jar, with a blue cloud scroll on its belly and
// a knob on its lid.
function porcelain(): Drawing {
  const glaze = { fill: '#e7edf6', stroke: '#2f5fa7', width: 1.6 };
  return {
    shadow: { path: ellipse([60, 110, 28, 5]), fill: 'rgba(20,40,80,0.16)' },
    leftArm: { path: path('M27 66 C15 62 12 78 24 82 C30 84 33 78 32 72 Z'), ...glaze },
    rightArm: { path: path('M93 66 C105 62 108 78 96 82 C90 84 87 78 88 72 Z'), ...glaze },
    under: [
      {
        path: path(
          'M40 34 L80 34 C96 44 100 60 98 76 C95 96 80 106 60 106 C40 106 25 96 22 76 C20 60 24 44 40 34 Z',
        ),
        fill: {
          gradient: {
            kind: 'radial',
            cx: 0.38,
            cy: 0.3,
            r: 0.78,
            stops: [
              [0, '#ffffff'],
              [0.7, '#eef3fa'],
              [1, '#d5deec'],
            ],
          },
          // The curves' own extent, which the sides' control points overshoot.
          box: { x: 21.5248, y: 34, width: 76.9504, height: 72 },
        },
        stroke: '#2f5fa7',
        width: 2,
      },
      { path: path('M36 30 Q60 20 84 30 Q84 36 80 36 L40 36 Q36 36 36 30 Z'), fill: '#2f5fa7' },
      { path: ellipse([60, 20, 5.5, 5.5]), fill: '#2f5fa7' },
      { path: ellipse([58.4, 18.6, 1.6, 1.6]), fill: '#9bb8e6' },
      {
        path: path(
          'M38 88 C42 80 50 80 52 86 C54 80 62 80 64 86 C66 80 74 80 78 86 C80 92 74 96 70 92 C68 98 58 98 56 92 C52 98 42 98 38 88 Z',
        ),
        stroke: '#2f5fa7',
        width: 2,
      },
      { path: path('M46 90 Q50 86 54 90 M66 90 Q70 86 74 90'), stroke: '#6b93d6', width: 1.6 },
    ],
    eyes: eyes('#1f3559', 60),
    over: [
      { path: path('M54 72 Q60 77 66 72'), stroke: '#1f3559', width: 2.6, round: true },
      { path: ellipse([38, 70, 5.5, 3.2]), fill: '#f6a3b4', opacity: 0.5 },
      { path: ellipse([82, 70, 5.5, 3.2]), fill: '#f6a3b4', opacity: 0.5 },
    ],
  };
}

const DRAWINGS: Record<SkinId, Drawing> = { xiaoya: xiaoya(), porcelain: porcelain() };

function gradientFill(ctx: CanvasRenderingContext2D, shape: Shape, gradient: Gradient, box: Box) {
  const g =
    gradient.kind === 'radial'
      ? ctx.createRadialGradient(gradient.cx, gradient.cy, 0, gradient.cx, gradient.cy, gradient.r)
      : ctx.createLinearGradient(gradient.x1, gradient.y1, gradient.x2, gradient.y2);
  for (const [offset, colour] of gradient.stops) g.addColorStop(offset, colour);
  // The gradient lives in the box's unit square. The path is traced in the figure's units (the context
  // keeps it as traced), then filled under the square's transform, which places the gradient.
  ctx.save();
  ctx.beginPath();
  shape.path(ctx);
  ctx.transform(box.width, 0, 0, box.height, box.x, box.y);
  ctx.fillStyle = g;
  ctx.fill();
  ctx.restore();
}

function trace(ctx: CanvasRenderingContext2D, outline: Outline) {
  ctx.beginPath();
  outline(ctx);
}

function paint(ctx: CanvasRenderingContext2D, shape: Shape, opacity = 1) {
  ctx.globalAlpha = opacity * (shape.opacity ?? 1);
  if (typeof shape.fill === 'string') {
    ctx.fillStyle = shape.fill;
    trace(ctx, shape.path);
    ctx.fill();
  } else if (shape.fill) {
    gradientFill(ctx, shape, shape.fill.gradient, shape.fill.box);
  }
  if (shape.stroke) {
    ctx.strokeStyle = shape.stroke;
    ctx.lineWidth = shape.width ?? 1;
    ctx.lineCap = shape.round ? 'round' : 'butt';
    trace(ctx, shape.path);
    ctx.stroke();
  }
}

// Turns the drawing about a point: what a CSS transform-origin did for the figure's parts.
function about(ctx: CanvasRenderingContext2D, x: number, y: number, turn: () => void) {
  ctx.translate(x, y);
  turn();
  ctx.translate(-x, -y);
}

// The eye sets, each faded by the look; the open eyes shut to a slit for a blink.
function drawEyes(ctx: CanvasRenderingContext2D, eyes: Eyes, look: Look, shut: boolean) {
  if (look.openEyes > 0) {
    ctx.save();
    // Squashed about their own middle.
    if (shut) about(ctx, 0, eyes.y, () => ctx.scale(1, 0.1));
    ctx.globalAlpha = look.openEyes;
    ctx.fillStyle = eyes.colour;
    trace(ctx, eyes.open);
    ctx.fill();
    ctx.fillStyle = '#fff';
    trace(ctx, eyes.glints);
    ctx.fill();
    ctx.restore();
  }
  ctx.strokeStyle = eyes.colour;
  ctx.lineWidth = 3;
  ctx.lineCap = 'round';
  for (const [opacity, outline] of [
    [look.happyEyes, eyes.happy],
    [look.squeezeEyes, eyes.squeeze],
  ] as const) {
    if (opacity <= 0) continue;
    ctx.globalAlpha = opacity;
    trace(ctx, outline);
    ctx.stroke();
  }
}

// Draws the figure with its look into the whole canvas, the 120 x 120 box fitted and centred as the vector
// figure's view box was.
export function drawFigure(ctx: CanvasRenderingContext2D, skin: SkinId, look: Look, shut: boolean) {
  const { width, height } = ctx.canvas;
  const unit = Math.min(width, height) / 120;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.clearRect(0, 0, width, height);
  // SVG's limit: a sharp corner of a line keeps its point as far as the vector figure kept it.
  ctx.miterLimit = 4;
  ctx.setTransform(unit, 0, 0, unit, (width - 120 * unit) / 2, (height - 120 * unit) / 2);
  const drawing = DRAWINGS[skin];

  ctx.save();
  about(ctx, 60, 110, () => ctx.scale(look.shadowScale, look.shadowScale));
  paint(ctx, drawing.shadow, look.shadowOpacity);
  ctx.restore();

  ctx.save();
  ctx.translate(0, look.bodyY);
  about(ctx, 60, 106, () => ctx.scale(look.bodyScaleX, look.bodyScaleY));
  for (const [arm, angle, x] of [
    [drawing.leftArm, look.leftArm, 30],
    [drawing.rightArm, look.rightArm, 90],
  ] as const) {
    ctx.save();
    about(ctx, x, 74, () => ctx.rotate((angle * Math.PI) / 180));
    paint(ctx, arm);
    ctx.restore();
  }
  for (const shape of drawing.under) paint(ctx, shape);
  drawEyes(ctx, drawing.eyes, look, shut);
  for (const shape of drawing.over) paint(ctx, shape);
  ctx.restore();
}
