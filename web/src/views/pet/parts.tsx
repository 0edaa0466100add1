// The pieces of the pet window: the figure on its stage with the bubble of a refusal, the dock handle, and
// the hover menu's arc of buttons.
import { PeekFigure, PetFigure } from './figures';
import type { Frame } from './frame';
import type { SkinId } from './looks';
import { problemFor } from './messages';
import { HANDLE_HEIGHT, HANDLE_WIDTH, type PetLayout, type PetSide } from './surface';
import * as pet from './api';

type PointerHandlers = Record<string, ((event: PointerEvent) => void) | (() => void)>;

export function Stage({
  frame,
  skin,
  visible,
  problem,
  said = null,
  handlers,
  onContextMenu,
}: {
  frame: Frame;
  skin: SkinId;
  visible: boolean;
  problem: string | null;
  // A sentence of the pet's own (about a dropped file); shown instead of a refusal while it lasts.
  said?: string | null;
  handlers: PointerHandlers;
  onContextMenu: (event: MouseEvent) => void;
}) {
  const { duration } = frame;
  return (
    <div
      class={`pet-stage pose-${frame.pose}`}
      style={{
        left: `${frame.petX}px`,
        top: `${frame.petY}px`,
        width: `${frame.petWidth}px`,
        height: `${frame.petHeight}px`,
        transform: frame.figureTransform,
        opacity: frame.figureOpacity,
        visibility: visible ? 'visible' : 'hidden',
        transition: duration ? `transform ${duration}ms ease-out, opacity ${duration}ms ease-out` : 'none',
      }}
      {...handlers}
      onContextMenu={onContextMenu}
    >
      <PetFigure skin={skin} pose={frame.pose} />
      {said ? (
        <div class="pet-bubble pet-bubble-said" role="status">
          {said}
        </div>
      ) : (
        problem && <Bubble code={problem} />
      )}
    </div>
  );
}

// Above the head, never over the face; a code no sentence knows is in the tooltip, where it needs no
// room and breaks no line.
function Bubble({ code }: { code: string }) {
  const { text, code: unknown } = problemFor(code);
  return (
    <div class="pet-bubble" role="status" title={unknown}>
      {text}
    </div>
  );
}

export function DockHandle({
  layout,
  side,
  skin,
  hidden,
  duration,
  handlers,
  onContextMenu,
}: {
  layout: PetLayout;
  side: PetSide;
  skin: SkinId;
  // Before a dock's end pose the handle is there but not yet shown.
  hidden: boolean;
  duration: number;
  handlers: { onPointerEnter: () => void; onPointerLeave: () => void };
  onContextMenu: (event: MouseEvent) => void;
}) {
  return (
    <div
      class="pet-handle"
      style={{
        left: `${layout.handleX}px`,
        top: `${layout.handleY}px`,
        width: `${HANDLE_WIDTH}px`,
        height: `${HANDLE_HEIGHT}px`,
        opacity: hidden ? 0 : 1,
        transition: duration ? `opacity ${duration}ms ease-out` : 'none',
      }}
      {...handlers}
      onContextMenu={onContextMenu}
    >
      <PeekFigure skin={skin} side={side} />
    </div>
  );
}

export interface MenuItem {
  id: string;
  label: string;
  run: () => Promise<unknown>;
  // 20 x 20 outline glyph.
  glyph: string;
}

// The hover menu's entries: what the pet offers at a glance.
export const MENU_ITEMS: readonly MenuItem[] = [
  { id: 'launcher', label: '工作台', run: pet.toggleLauncher, glyph: 'M4 5h12v10H4z M4 8h12' },
  { id: 'quick-ai', label: '快速提问', run: pet.openQuickAi, glyph: 'M4 5h12v8H9l-3 3v-3H4z' },
  { id: 'capture', label: '截图', run: pet.startCapture, glyph: 'M6 3v11h11 M3 6h11v11' },
  {
    id: 'recorder',
    label: '会议录音',
    run: pet.openRecorder,
    glyph: 'M10 3a2.5 2.5 0 0 1 2.5 2.5v4a2.5 2.5 0 0 1-5 0v-4A2.5 2.5 0 0 1 10 3z M5.5 9.5a4.5 4.5 0 0 0 9 0 M10 14v3',
  },
  {
    id: 'health',
    label: '健康提醒',
    run: pet.openHealth,
    glyph: 'M10 16s-6-3.6-6-8a3.2 3.2 0 0 1 6-1.6A3.2 3.2 0 0 1 16 8c0 4.4-6 8-6 8z',
  },
  {
    id: 'settings',
    label: '设置',
    run: pet.openSettings,
    glyph: 'M3.5 6.5h8 M14.5 6.5h2 M13 4.5v4 M3.5 13.5h2 M8.5 13.5h8 M7 11.5v4',
  },
];

// The radial menu is the pet's own surface: its round buttons stand on an arc around the figure, which no
// control of the kit does.
export function HoverMenu({
  frame,
  centres,
  onAction,
}: {
  frame: Frame;
  centres: { x: number; y: number }[];
  onAction: (run: () => Promise<unknown>) => void;
}) {
  const { duration } = frame;
  return (
    <div
      class={`pet-menu${frame.menuOpen ? ' open' : ''}`}
      style={{
        left: `${frame.petX}px`,
        top: `${frame.petY}px`,
        transition: duration ? `opacity ${duration}ms ease-out, transform ${duration}ms ease-out` : 'none',
      }}
      role="menu"
    >
      {MENU_ITEMS.map((item, index) => (
        <button
          key={item.id}
          type="button"
          role="menuitem"
          class="pet-menu-item"
          data-item={item.id}
          title={item.label}
          aria-label={item.label}
          style={{ left: `${centres[index].x - 22}px`, top: `${centres[index].y - 22}px` }}
          onClick={() => onAction(item.run)}
        >
          <svg viewBox="0 0 20 20" aria-hidden="true">
            <path d={item.glyph} />
          </svg>
          <span>{item.label}</span>
        </button>
      ))}
    </div>
  );
}
