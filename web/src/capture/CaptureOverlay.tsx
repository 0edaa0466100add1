// The capture overlay: the frozen picture of one monitor, dimmed except for the selection. The user drags a
// region (resizable by its handles, movable by dragging or with the arrow keys) or clicks the window under
// the pointer; Enter, a double click or the tick completes it, Escape or a right click cancels. A magnifier
// beside the pointer shows the pixels, the colour under the pointer and the selection's size.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { IconButton } from '../ui';
import { cancelCapture, completeCapture, type LogicalRect, type OverlayContext } from './api';
import { captureMessage } from './messages';
import {
  HANDLES,
  candidateAt,
  contains,
  covering,
  magnifierAt,
  moved,
  physicalSize,
  resize,
  toCss,
  type Handle,
  type Point,
} from './selection';
import { useOverlaySession } from './useOverlaySession';
import { FrozenFrame, frameKey, type FrameImage } from './frame';
import { CaptureEditor } from './editor/CaptureEditor';
import './capture.css';

type Gesture =
  | { kind: 'none' }
  | { kind: 'drawing'; from: Point }
  | { kind: 'moving'; from: Point; start: LogicalRect }
  | { kind: 'resizing'; handle: Handle };

const MAGNIFIED = 15; // physical pixels across the magnifier
const ZOOM = 8;
// Two icon buttons in the bar's padding.
const TOOLBAR = { width: 88, height: 44 };

function hex(value: number): string {
  return value.toString(16).padStart(2, '0').toUpperCase();
}

export function CaptureOverlay({ label }: { label: string }) {
  const { state, setState, replace, frameDrawn } = useOverlaySession(label);
  if (state.kind === 'idle' || state.kind === 'loading') return <div class="capture-root capture-waiting" />;
  if (state.kind === 'failed') {
    const message = captureMessage(state.code);
    return (
      <div class="capture-root">
        <div class="capture-problem" role="alert">
          {message.text}
          {message.detail && <small>{message.detail}</small>}
        </div>
      </div>
    );
  }
  if (state.context.phase === 'editing')
    return (
      <CaptureEditor
        key={`${state.context.sessionId}:${frameKey(state.image)}`}
        context={state.context}
        image={state.image}
        long={state.long || !framesMonitor(state.context)}
        notice={state.notice}
        onReplace={replace}
      />
    );
  return (
    <Selector
      key={state.context.sessionId + state.context.phase}
      context={state.context}
      image={state.image}
      onDrawn={frameDrawn}
      onContext={(context) => setState({ ...state, context })}
    />
  );
}

// An editing capture that is not the monitor's frame is a long picture (a page set up again after a
// scrolling capture learns it only from the sizes).
function framesMonitor(context: OverlayContext): boolean {
  return context.editorPhysicalWidth === context.monitor.physicalWidth && context.editorPhysicalHeight === context.monitor.physicalHeight;
}

function Selector({
  context,
  image,
  onDrawn,
  onContext,
}: {
  context: OverlayContext;
  image: FrameImage;
  onDrawn: () => void;
  onContext: (context: OverlayContext) => void;
}) {
  const scale = context.monitor.scaleFactor > 0 ? context.monitor.scaleFactor : 1;
  const bounds = { width: context.monitor.physicalWidth / scale, height: context.monitor.physicalHeight / scale };
  const editing = context.phase === 'editing';
  const initial =
    context.initialSelection !== null
      ? toCss(context.initialSelection, scale)
      : context.mode === 'screen'
        ? { x: 0, y: 0, width: bounds.width, height: bounds.height }
        : null;
  const [selection, setSelection] = useState<LogicalRect | null>(initial);
  // Keys can come faster than renders (a nudge, then Enter at once): they read and move the latest selection,
  // not the one of the render that installed the key handler.
  const latest = useRef(selection);
  latest.current = selection;
  const [hovered, setHovered] = useState<LogicalRect | null>(null);
  const [pointer, setPointer] = useState<Point | null>(null);
  const [gesture, setGesture] = useState<Gesture>({ kind: 'none' });
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const lens = useRef<HTMLCanvasElement>(null);
  const picksWindows = !editing && (context.mode === 'auto' || context.mode === 'window');
  const drawsRegions = !editing && context.mode !== 'window' && context.mode !== 'screen';

  // The frame's pixels around the pointer, read from the decoded frame into a canvas the magnifier's size.
  // A copy of the whole frame would cost a full-screen buffer and tens of milliseconds on the page's thread
  // just as the overlay is first painted.
  const around = useMemo(() => {
    if (!pointer) return null;
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = MAGNIFIED;
    const draw = canvas.getContext('2d', { willReadFrequently: true });
    if (!draw) return null;
    const left = Math.floor(pointer.x * scale) - Math.floor(MAGNIFIED / 2);
    const top = Math.floor(pointer.y * scale) - Math.floor(MAGNIFIED / 2);
    draw.fillStyle = '#000';
    draw.fillRect(0, 0, MAGNIFIED, MAGNIFIED);
    draw.drawImage(image, -left, -top);
    return draw;
  }, [image, pointer, scale]);

  const cancel = () => {
    cancelCapture(context.sessionId).catch((error) => setProblem(errorCode(error)));
  };
  const complete = () => {
    const selection = latest.current;
    if (!selection || busy) return;
    setBusy(true);
    completeCapture(context.sessionId, context.monitor.monitorId, selection, window.devicePixelRatio || 1)
      .then((next) => onContext(next))
      .catch((error) => setProblem(errorCode(error)))
      .finally(() => setBusy(false));
  };

  // Bound as the overlay commits, not after its first paint: the window is shown once the page reports it
  // ready, and an Escape pressed at once must not find no one listening.
  useLayoutEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        cancel();
        return;
      }
      if (editing) return;
      if (event.key === 'Enter') {
        event.preventDefault();
        complete();
        return;
      }
      const step = event.shiftKey ? 10 : 1;
      const arrows: Record<string, [number, number]> = {
        ArrowLeft: [-step, 0],
        ArrowRight: [step, 0],
        ArrowUp: [0, -step],
        ArrowDown: [0, step],
      };
      const delta = arrows[event.key];
      if (delta && latest.current) {
        event.preventDefault();
        latest.current = moved(latest.current, delta[0], delta[1], bounds);
        setSelection(latest.current);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  // The magnifier: the pixels around the pointer, enlarged without smoothing.
  useEffect(() => {
    const canvas = lens.current;
    if (!canvas || !around) return;
    const draw = canvas.getContext('2d');
    if (!draw) return;
    draw.imageSmoothingEnabled = false;
    draw.drawImage(around.canvas, 0, 0, MAGNIFIED, MAGNIFIED, 0, 0, MAGNIFIED * ZOOM, MAGNIFIED * ZOOM);
  }, [around]);

  const at = (event: PointerEvent | MouseEvent): Point => ({ x: event.clientX, y: event.clientY });

  const onPointerDown = (event: PointerEvent) => {
    if (event.button === 2) {
      event.preventDefault();
      cancel();
      return;
    }
    if (event.button !== 0 || editing || busy) return;
    const p = at(event);
    (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
    const handle = (event.target as HTMLElement).dataset?.handle as Handle | undefined;
    if (selection && handle) setGesture({ kind: 'resizing', handle });
    else if (selection && contains(selection, p) && context.mode !== 'screen')
      setGesture({ kind: 'moving', from: p, start: selection });
    else if (context.mode !== 'screen') setGesture({ kind: 'drawing', from: p });
    setProblem(null);
  };
  const onPointerMove = (event: PointerEvent) => {
    const p = at(event);
    setPointer(p);
    if (gesture.kind === 'drawing' && drawsRegions) setSelection(covering(gesture.from, p, bounds, scale));
    else if (gesture.kind === 'moving') setSelection(moved(gesture.start, p.x - gesture.from.x, p.y - gesture.from.y, bounds));
    else if (gesture.kind === 'resizing' && selection) setSelection(resize(selection, gesture.handle, p, bounds, scale));
    setHovered(picksWindows && gesture.kind === 'none' && !selection ? candidateAt(context.windowCandidates, scale, p) : null);
  };
  // The pointer went to another monitor's overlay, whose magnifier takes over: one magnifier at a time.
  const onPointerLeave = () => {
    if (gesture.kind !== 'none') return;
    setPointer(null);
    setHovered(null);
  };
  const onPointerUp = (event: PointerEvent) => {
    const p = at(event);
    if (gesture.kind === 'drawing') {
      const dragged = covering(gesture.from, p, bounds, scale);
      const click = Math.abs(p.x - gesture.from.x) < 3 && Math.abs(p.y - gesture.from.y) < 3;
      if (click || !drawsRegions) {
        const picked = picksWindows ? candidateAt(context.windowCandidates, scale, p) : null;
        setSelection(picked);
      } else {
        setSelection(dragged);
      }
    }
    setGesture({ kind: 'none' });
  };

  const shown = selection ?? hovered;
  // The ✕/✓ bar under the selection's right end, kept on the monitor; the magnifier stays off it.
  const toolbar =
    selection && !editing && gesture.kind === 'none'
      ? {
          x: Math.min(selection.x + selection.width, bounds.width) - TOOLBAR.width,
          y: Math.min(selection.y + selection.height + 8, bounds.height - TOOLBAR.height),
          ...TOOLBAR,
        }
      : null;
  const lensAt = pointer && !editing && gesture.kind !== 'moving' ? magnifierAt(pointer, bounds, toolbar) : null;
  const size = shown ? physicalSize(shown, scale) : null;
  const colour = (() => {
    if (!around) return null;
    const middle = Math.floor(MAGNIFIED / 2);
    const [r, g, b] = around.getImageData(middle, middle, 1, 1).data;
    return { r, g, b };
  })();

  return (
    <div
      class={`capture-root${editing ? ' capture-editing' : ''}`}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerLeave={onPointerLeave}
      onDblClick={() => selection && !editing && complete()}
      onContextMenu={(event) => event.preventDefault()}
    >
      <FrozenFrame image={image} width={bounds.width} height={bounds.height} onDrawn={onDrawn} />
      {shown ? (
        <div
          class={`capture-selection${selection ? '' : ' capture-hover'}`}
          style={{ left: `${shown.x}px`, top: `${shown.y}px`, width: `${shown.width}px`, height: `${shown.height}px` }}
        >
          {selection && !editing && HANDLES.map((handle) => <span key={handle} class={`capture-handle capture-handle-${handle}`} data-handle={handle} />)}
        </div>
      ) : (
        <div class="capture-dim" />
      )}
      {size && shown && (
        <div class="capture-size" style={{ left: `${shown.x}px`, top: `${Math.max(shown.y - 26, 4)}px` }}>
          {size.width} × {size.height}
        </div>
      )}
      {toolbar && (
        <div
          class="capture-toolbar"
          style={{ left: `${toolbar.x}px`, top: `${toolbar.y}px` }}
          onPointerDown={(event) => event.stopPropagation()}
        >
          <IconButton label="取消截图" tone="danger" onClick={cancel}>
            <path d="M5 5l10 10M15 5L5 15" />
          </IconButton>
          <IconButton label="完成选区" onClick={complete}>
            <path d="M4 10.5l4 4 8-9" />
          </IconButton>
        </div>
      )}
      {lensAt && pointer && (
        <div
          class="capture-magnifier"
          style={{ left: `${lensAt.x}px`, top: `${lensAt.y}px` }}
        >
          <canvas ref={lens} width={MAGNIFIED * ZOOM} height={MAGNIFIED * ZOOM} />
          {colour && (
            <div class="capture-colour">
              <i style={{ background: `rgb(${colour.r},${colour.g},${colour.b})` }} />
              RGB({colour.r},{colour.g},{colour.b}) #{hex(colour.r)}
              {hex(colour.g)}
              {hex(colour.b)}
            </div>
          )}
          <div class="capture-colour">{size ? `${size.width} × ${size.height}` : `${Math.floor(pointer.x * scale)}, ${Math.floor(pointer.y * scale)}`}</div>
        </div>
      )}
      {problem && (
        <div class="capture-problem" role="alert">
          {captureMessage(problem).text}
          {captureMessage(problem).detail && <small>{captureMessage(problem).detail}</small>}
        </div>
      )}
    </div>
  );
}

