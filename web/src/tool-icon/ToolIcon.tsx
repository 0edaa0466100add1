// A tool's icon in its row: the fitted picture the native side keeps for it, or the kit's default glyph
// while it loads, when the tool has none, and when asking failed.
import { useRef } from 'preact/hooks';
import { Icon } from '../ui';
import { useToolIcon } from './useToolIcon';
import './tool-icon.css';

// A rounded square with a small spark: "some tool".
const GLYPH = 'M5 3h10a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2zM10 6.5l1 2.5 2.5 1-2.5 1-1 2.5-1-2.5-2.5-1 2.5-1z';

export function ToolIcon({ toolId, size = 32 }: { toolId: string; size?: number }) {
  const box = useRef<HTMLSpanElement>(null);
  const state = useToolIcon(toolId, box);
  return (
    <span
      ref={box}
      class="tool-icon"
      data-tool-id={toolId}
      data-state={state.kind}
      style={{ width: `${size}px`, height: `${size}px` }}
      aria-hidden="true"
    >
      {state.kind === 'ready' ? (
        <img class="tool-icon-image" src={state.src} alt="" width={size} height={size} draggable={false} />
      ) : (
        <Icon path={GLYPH} size={Math.round(size * 0.625)} />
      )}
    </span>
  );
}
