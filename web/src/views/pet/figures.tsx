// The pet's two skins, drawn for this product. Each figure is one 120 x 120 vector drawing whose parts carry
// classes that the stylesheet moves: the body breathes, the eyes blink, the arms wave on hover and rise
// while the pet is held. Only transform and opacity change, so a pose costs a repaint and nothing more.

export type SkinId = 'xiaoya' | 'porcelain';

export const SKINS: readonly SkinId[] = ['xiaoya', 'porcelain'];

export function isSkin(value: unknown): value is SkinId {
  return value === 'xiaoya' || value === 'porcelain';
}

// Eyes in three states; the stylesheet shows one set at a time.
function Eyes({ colour, y }: { colour: string; y: number }) {
  return (
    <g class="pet-eyes">
      <g class="pet-eyes-open">
        <ellipse cx="47" cy={y} rx="4.6" ry="5.6" fill={colour} />
        <ellipse cx="73" cy={y} rx="4.6" ry="5.6" fill={colour} />
        <circle cx="48.6" cy={y - 2.2} r="1.5" fill="#fff" />
        <circle cx="74.6" cy={y - 2.2} r="1.5" fill="#fff" />
      </g>
      <g class="pet-eyes-happy" fill="none" stroke={colour} stroke-width="3" stroke-linecap="round">
        <path d={`M42 ${y + 1} Q47 ${y - 5} 52 ${y + 1}`} />
        <path d={`M68 ${y + 1} Q73 ${y - 5} 78 ${y + 1}`} />
      </g>
      <g class="pet-eyes-squeeze" fill="none" stroke={colour} stroke-width="3" stroke-linecap="round">
        <path d={`M42 ${y - 4} L51 ${y} L42 ${y + 4}`} />
        <path d={`M78 ${y - 4} L69 ${y} L78 ${y + 4}`} />
      </g>
    </g>
  );
}

// Xiaoya: a round yellow duckling with a curl on its head, a small orange beak and stubby wings.
function Xiaoya() {
  return (
    <>
      <defs>
        <radialGradient id="xiaoya-body" cx="42%" cy="34%" r="72%">
          <stop offset="0%" stop-color="#fff6c9" />
          <stop offset="60%" stop-color="#ffd95a" />
          <stop offset="100%" stop-color="#f5b83d" />
        </radialGradient>
        <linearGradient id="xiaoya-beak" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0%" stop-color="#ffab4a" />
          <stop offset="100%" stop-color="#f27c2b" />
        </linearGradient>
      </defs>
      <ellipse class="pet-shadow" cx="60" cy="110" rx="30" ry="5.5" fill="rgba(60,40,0,0.16)" />
      <g class="pet-body">
        <g class="pet-arm pet-arm-left">
          <path d="M24 70 C12 68 10 82 22 86 C28 88 32 82 31 76 Z" fill="#f5bd3f" />
        </g>
        <g class="pet-arm pet-arm-right">
          <path d="M96 70 C108 68 110 82 98 86 C92 88 88 82 89 76 Z" fill="#f5bd3f" />
        </g>
        <path d="M60 22 C86 22 100 42 100 66 C100 92 82 106 60 106 C38 106 20 92 20 66 C20 42 34 22 60 22 Z"
          fill="url(#xiaoya-body)" />
        <path d="M58 24 C52 14 58 8 64 10 C60 13 60 17 66 19 C63 21 60 22 58 24 Z" fill="#f5b83d" />
        <ellipse cx="60" cy="86" rx="22" ry="14" fill="#fff3b8" opacity="0.7" />
        <Eyes colour="#3a2a14" y={58} />
        <path d="M51 70 Q60 64 69 70 Q60 80 51 70 Z" fill="url(#xiaoya-beak)" />
        <ellipse cx="36" cy="72" rx="6" ry="3.6" fill="#ff8f8f" opacity="0.45" />
        <ellipse cx="84" cy="72" rx="6" ry="3.6" fill="#ff8f8f" opacity="0.45" />
        <path d="M48 104 L44 112 M72 104 L76 112" stroke="#f27c2b" stroke-width="4" stroke-linecap="round" />
      </g>
    </>
  );
}

// Porcelain: a small glazed-white spirit shaped like a lidded jar, with a blue cloud scroll on its belly and
// a knob on its lid.
function Porcelain() {
  return (
    <>
      <defs>
        <radialGradient id="porcelain-body" cx="38%" cy="30%" r="78%">
          <stop offset="0%" stop-color="#ffffff" />
          <stop offset="70%" stop-color="#eef3fa" />
          <stop offset="100%" stop-color="#d5deec" />
        </radialGradient>
      </defs>
      <ellipse class="pet-shadow" cx="60" cy="110" rx="28" ry="5" fill="rgba(20,40,80,0.16)" />
      <g class="pet-body">
        <g class="pet-arm pet-arm-left">
          <path d="M27 66 C15 62 12 78 24 82 C30 84 33 78 32 72 Z" fill="#e7edf6" stroke="#2f5fa7" stroke-width="1.6" />
        </g>
        <g class="pet-arm pet-arm-right">
          <path d="M93 66 C105 62 108 78 96 82 C90 84 87 78 88 72 Z" fill="#e7edf6" stroke="#2f5fa7" stroke-width="1.6" />
        </g>
        <path d="M40 34 L80 34 C96 44 100 60 98 76 C95 96 80 106 60 106 C40 106 25 96 22 76 C20 60 24 44 40 34 Z"
          fill="url(#porcelain-body)" stroke="#2f5fa7" stroke-width="2" />
        <path d="M36 30 Q60 20 84 30 Q84 36 80 36 L40 36 Q36 36 36 30 Z" fill="#2f5fa7" />
        <circle cx="60" cy="20" r="5.5" fill="#2f5fa7" />
        <circle cx="58.4" cy="18.6" r="1.6" fill="#9bb8e6" />
        <path d="M38 88 C42 80 50 80 52 86 C54 80 62 80 64 86 C66 80 74 80 78 86 C80 92 74 96 70 92
                 C68 98 58 98 56 92 C52 98 42 98 38 88 Z" fill="none" stroke="#2f5fa7" stroke-width="2" />
        <path d="M46 90 Q50 86 54 90 M66 90 Q70 86 74 90" fill="none" stroke="#6b93d6" stroke-width="1.6" />
        <Eyes colour="#1f3559" y={60} />
        <path d="M54 72 Q60 77 66 72" fill="none" stroke="#1f3559" stroke-width="2.6" stroke-linecap="round" />
        <ellipse cx="38" cy="70" rx="5.5" ry="3.2" fill="#f6a3b4" opacity="0.5" />
        <ellipse cx="82" cy="70" rx="5.5" ry="3.2" fill="#f6a3b4" opacity="0.5" />
      </g>
    </>
  );
}

export function PetFigure({ skin }: { skin: SkinId }) {
  return (
    <svg class="pet-figure" data-skin={skin} viewBox="0 0 120 120" role="img" aria-label={skin === 'xiaoya' ? '小鸭' : '青瓷'}>
      {skin === 'xiaoya' ? <Xiaoya /> : <Porcelain />}
    </svg>
  );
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
