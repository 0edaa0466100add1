// The pet's two skins, drawn for this product: the figure on its canvas (see drawing.ts) and the half face
// that peeks from the dock handle.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { FigureCanvas } from './figureCanvas';
import type { Pose } from './frame';
import type { SkinId } from './looks';

export function PetFigure({ skin, pose }: { skin: SkinId; pose: Pose }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const figure = useRef<FigureCanvas | null>(null);
  useLayoutEffect(() => {
    figure.current = new FigureCanvas(canvas.current!, skin, pose);
    return () => figure.current?.stop();
  }, []);
  // Before the paint, so a pose shows in the frame its class does.
  useLayoutEffect(() => figure.current?.show(skin, pose), [skin, pose]);
  return <canvas ref={canvas} class="pet-figure" data-skin={skin} role="img" aria-label={skin === 'xiaoya' ? '小鸭' : '青瓷'} />;
}

// The pose while docked: half a face peeking round the edge of the screen, one eye and a bit of the head,
// drawn into the 32 x 56 handle. `side` is the screen edge the pet hides behind.
export function PeekFigure({ skin, side }: { skin: SkinId; side: 'left' | 'right' }) {
  const body = skin === 'xiaoya' ? '#ffd95a' : '#eef3fa';
  const line = skin === 'xiaoya' ? '#f5b83d' : '#2f5fa7';
  const eye = skin === 'xiaoya' ? '#3a2a14' : '#1f3559';
  return (
    <svg class="pet-peek" viewBox="0 0 32 56" data-side={side} aria-hidden="true">
      <g transform={side === 'right' ? 'translate(32 0) scale(-1 1)' : undefined}>
        <path d="M0 4 C20 4 30 16 30 28 C30 40 20 52 0 52 Z" fill={body} stroke={line} stroke-width="1.5" />
        {skin === 'xiaoya' ? (
          <path d="M12 6 C10 0 15 -1 18 2 C15 3 16 5 19 6 Z" fill={line} />
        ) : (
          <path d="M0 8 Q16 4 24 12 L0 14 Z" fill={line} />
        )}
        <g class="pet-eyes">
          <g class="pet-eyes-open">
            <ellipse cx="15" cy="25" rx="3.4" ry="4.2" fill={eye} />
            <circle cx="16.2" cy="23.4" r="1.1" fill="#fff" />
          </g>
        </g>
        <ellipse cx="12" cy="35" rx="4" ry="2.4" fill="#ff8f8f" opacity="0.45" />
      </g>
    </svg>
  );
}
