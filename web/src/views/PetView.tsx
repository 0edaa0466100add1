import { useEffect, useState } from 'preact/hooks';
import { BridgeError, invoke, startDragging } from '../bridge';
import './pet.css';

// The figure placeholder until the pet's own artwork lands: a small round companion that breathes.
function Figure() {
  return (
    <svg class="pet-figure" viewBox="0 0 120 120" role="img" aria-label="Tavolet">
      <defs>
        <radialGradient id="pet-body" cx="45%" cy="35%" r="70%">
          <stop offset="0%" stop-color="#ffe2b8" />
          <stop offset="100%" stop-color="#f4a259" />
        </radialGradient>
      </defs>
      <g>
        <ellipse cx="60" cy="108" rx="30" ry="6" fill="rgba(0,0,0,0.18)" />
        <path d="M32 40 L38 18 L50 34 Z" fill="#f08a3c" />
        <path d="M88 40 L82 18 L70 34 Z" fill="#f08a3c" />
        <circle cx="60" cy="64" r="40" fill="url(#pet-body)" />
        <circle class="pet-eye" cx="46" cy="60" r="5" fill="#2b2118" />
        <circle class="pet-eye" cx="74" cy="60" r="5" fill="#2b2118" />
        <circle cx="38" cy="74" r="6" fill="#ff9f9f" opacity="0.6" />
        <circle cx="82" cy="74" r="6" fill="#ff9f9f" opacity="0.6" />
        <path d="M53 76 Q60 82 67 76" stroke="#2b2118" stroke-width="3" fill="none" stroke-linecap="round" />
      </g>
    </svg>
  );
}

export function PetView() {
  const [doubleClickMs, setDoubleClickMs] = useState<number | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    // The first command of the pet: the desktop's double-click time decides its click handling.
    invoke<number>('get_pet_double_click_interval_ms')
      .then((value) => {
        setDoubleClickMs(value);
        console.info(`tavolet:round-trip:get_pet_double_click_interval_ms:${JSON.stringify(value)}`);
      })
      .catch((error: unknown) => {
        const code = error instanceof BridgeError ? error.code : String(error);
        setProblem(code);
        console.info(`tavolet:round-trip-failed:get_pet_double_click_interval_ms:${code}`);
      });
  }, []);

  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0) return;
    startDragging().catch(() => {});
  };

  return (
    <div
      class="pet"
      data-double-click-ms={doubleClickMs ?? undefined}
      data-problem={problem ?? undefined}
      onPointerDown={onPointerDown}
    >
      <Figure />
    </div>
  );
}
