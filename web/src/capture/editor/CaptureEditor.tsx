// The capture editor: the selection of the frozen frame, in its place on the dimmed monitor, with a toolbar
// beside it. The user draws marks (rectangle, ellipse, arrow, pen, text, mosaic) in a colour and a width,
// undoes and redoes them, and then copies (Enter), saves (Ctrl+S), pins, asks quick AI, or hands the
// capture to one of the features plugged into the editor (text recognition, scrolling capture). Escape
// cancels. The marks are kept in physical pixels, so the exported PNG is the selection at the monitor's own
// resolution with the marks drawn as they are seen. After a scrolling capture the editor holds the long
// stitched picture instead, shown fitted and scrollable in the smaller window the native side gives it.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorCode } from '../../bridge';
import { Button, IconButton, TextInput } from '../../ui';
import {
  cancelCapture,
  exportCapture,
  pinCapture,
  stageCaptureForQuickAi,
  type ExportAction,
  type OverlayContext,
  type PhysicalRect,
} from '../api';
import { captureMessage, quickAiMessage } from '../messages';
import { toCss } from '../selection';
import { RECOGNIZE_TEXT, SCROLLING_CAPTURE, editorFeature, extraFeatures, type EditorHost } from './features';
import {
  COLOURS,
  WIDTHS,
  addMark,
  cropFrame,
  drawMark,
  emptyHistory,
  isMeaningful,
  paint,
  redo,
  release,
  renderPng,
  textFont,
  undo,
  type History,
  type Mark,
  type Point,
  type Tool,
} from './marks';
import { LongCaptureLayout } from './LongCaptureLayout';
import { FrozenFrame, type FrameImage } from '../frame';
import './editor.css';

const ICONS = {
  rect: 'M4 5h12v10H4z',
  ellipse: 'M3 10a7 5.5 0 1 0 14 0a7 5.5 0 1 0-14 0',
  arrow: 'M4 16L15 5M9 4.5h6.5V11',
  pen: 'M4 16l1-4 8-8 3 3-8 8zM11.5 5.5l3 3',
  text: 'M5 5h10M10 5v11M7.5 16h5',
  mosaic: 'M4 4h4v4H4zM12 4h4v4h-4zM8 8h4v4H8zM4 12h4v4H4zM12 12h4v4h-4z',
  undo: 'M7 4.5L3.5 8 7 11.5M3.5 8H12a4 4 0 0 1 0 8h-2',
  redo: 'M13 4.5L16.5 8 13 11.5M16.5 8H8a4 4 0 0 0 0 8h2',
  recognize: 'M4 7V4h3M13 4h3v3M16 13v3h-3M7 16H4v-3M7 8h6M10 8v5',
  scrolling: 'M6 3h8v14H6zM10 6.5v7M8 8.5l2-2 2 2M8 11.5l2 2 2-2',
  pin: 'M7.5 3h5l-.8 5 2.8 3H5.5l2.8-3zM10 11v6',
  ai: 'M10 3l1.5 4.5L16 9l-4.5 1.5L10 15l-1.5-4.5L4 9l4.5-1.5zM15.5 13.5l.6 1.4 1.4.6-1.4.6-.6 1.4-.6-1.4-1.4-.6 1.4-.6z',
  save: 'M10 3.5v9M6 9l4 4 4-4M4 15v1.5h12V15',
  copy: 'M7.5 7.5h8.5V16H7.5zM4 12.5V4h8.5',
  cancel: 'M5 5l10 10M15 5L5 15',
  done: 'M4 10.5l4 4 8-9',
};

const TOOLS: { tool: Tool; label: string }[] = [
  { tool: 'rect', label: '矩形' },
  { tool: 'ellipse', label: '椭圆' },
  { tool: 'arrow', label: '箭头' },
  { tool: 'pen', label: '画笔' },
  { tool: 'text', label: '文字' },
  { tool: 'mosaic', label: '马赛克' },
];
const COLOUR_NAMES: Record<string, string> = {
  '#e5484d': '红色',
  '#f5a524': '橙色',
  '#30a46c': '绿色',
  '#3b82f6': '蓝色',
  '#111827': '黑色',
  '#ffffff': '白色',
};
const WIDTH_NAMES = ['细', '中', '粗'];
const TEXT_SIZES = [16, 22, 30]; // CSS pixels, by width
const MOSAIC_CELLS = [6, 10, 16];

const TOOLBAR_HEIGHT = 40;
const OPTIONS_HEIGHT = 40;
const GAP = 8;
// Room for a problem line of two rows.
const PROBLEM_HEIGHT = 56;

type Draft = { tool: Tool; from: Point; to: Point; points: Point[] } | null;
// `css` is where the entry stands: in the window for the capture in its place, in the picture's box for a
// long capture; `perCss` is the picture's physical pixels per CSS pixel there.
type TextDraft = { at: Point; css: Point; perCss: number; text: string } | null;

function Icon({ d }: { d: string }) {
  return <path d={d} />;
}

export function CaptureEditor({
  context,
  image,
  long = false,
  notice,
  onReplace,
}: {
  context: OverlayContext;
  image: FrameImage;
  // The capture is the long picture of a scrolling capture rather than a region of the frozen monitor.
  long?: boolean;
  // A sentence to show from the start (the scrolling capture's, about how its picture ended).
  notice?: string;
  onReplace?: EditorHost['replaceCapture'];
}) {
  const scale = context.monitor.scaleFactor > 0 ? context.monitor.scaleFactor : 1;
  const bounds = { width: context.monitor.physicalWidth / scale, height: context.monitor.physicalHeight / scale };
  const selection: PhysicalRect = context.initialSelection ?? {
    x: 0,
    y: 0,
    width: context.monitor.physicalWidth,
    height: context.monitor.physicalHeight,
  };
  const css = toCss(selection, scale);
  const base = useMemo(() => cropFrame(image, selection), [image, selection.x, selection.y, selection.width, selection.height]);

  const [tool, setTool] = useState<Tool | null>(null);
  const [colour, setColour] = useState<string>(COLOURS[0]);
  const [widthIndex, setWidthIndex] = useState(1);
  const [history, setHistory] = useState<History>(emptyHistory);
  const [draft, setDraft] = useState<Draft>(null);
  const [textDraft, setTextDraft] = useState<TextDraft>(null);
  const [busy, setBusy] = useState(false);
  const [ended, setEnded] = useState(false);
  const [problem, setProblem] = useState<{ text: string; detail?: string; offerRecognize?: boolean } | null>(
    notice ? captureMessage(notice) : null,
  );
  const [panel, setPanel] = useState<string | null>(null);
  // A capture started to be copied or saved at once shows no editor: only when that first hand-off does
  // not end the capture (it failed, or the save dialog was dismissed) does the toolbar come.
  const [direct, setDirect] = useState(!long && (context.afterCapture === 'copy' || context.afterCapture === 'save'));
  const canvas = useRef<HTMLCanvasElement>(null);
  const committed = useRef<HTMLCanvasElement | null>(null);
  const textField = useRef<HTMLInputElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  // Key handlers and the host read the latest state, not the state of the render that installed them.
  const latest = useRef({ history, busy, ended, textDraft });
  latest.current = { history, busy, ended, textDraft };

  const strokeWidth = WIDTHS[widthIndex] * scale;

  // The committed marks are drawn once per change; a mark being drawn goes on top of them.
  useEffect(() => {
    const layer = document.createElement('canvas');
    layer.width = base.width;
    layer.height = base.height;
    paint(layer, base, history.marks);
    committed.current = layer;
    return () => release(layer);
  }, [base, history]);
  // The cut-out goes with the editor (or with the picture it was cut from), not at some later collection.
  useEffect(() => () => release(base), [base]);

  const draftMark = (d: NonNullable<Draft>): Mark => {
    switch (d.tool) {
      case 'pen':
        return { kind: 'pen', points: d.points, colour, width: strokeWidth };
      case 'mosaic':
        return { kind: 'mosaic', from: d.from, to: d.to, cell: MOSAIC_CELLS[widthIndex] * scale };
      case 'text':
        return { kind: 'text', at: d.from, text: '', colour, size: TEXT_SIZES[widthIndex] * scale };
      default:
        return { kind: d.tool, from: d.from, to: d.to, colour, width: strokeWidth };
    }
  };

  useEffect(() => {
    const target = canvas.current;
    const layer = committed.current;
    const draw = target?.getContext('2d');
    if (!target || !layer || !draw) return;
    draw.clearRect(0, 0, target.width, target.height);
    draw.drawImage(layer, 0, 0);
    if (draft) drawMark(draw, base, draftMark(draft));
  });

  // Focused as soon as it is there: the first key may follow the click at once.
  useLayoutEffect(() => {
    if (textDraft) textField.current?.focus();
  }, [textDraft !== null]);

  const host: EditorHost = {
    sessionId: context.sessionId,
    context,
    selection,
    renderPng: () => renderPng(base, latest.current.history.marks),
    basePixels: () => base,
    setBusy,
    showProblem: (code) => setProblem(code ? captureMessage(code) : null),
    openPanel: setPanel,
    cancel: () => cancel(),
    replaceCapture: (next) => onReplace?.(next),
    pictureBox: () => (long ? (canvas.current?.parentElement ?? null) : null),
  };

  const cancel = () => {
    if (latest.current.ended) return;
    cancelCapture(context.sessionId).catch((error) => setProblem(captureMessage(errorCode(error))));
  };

  // Runs one hand-off of the finished image; true from the native side means the capture has ended.
  const finish = (
    send: (png: Uint8Array) => Promise<boolean>,
    words: (code: string) => { text: string; detail?: string; offerRecognize?: boolean },
  ) => {
    const now = latest.current;
    if (now.busy || now.ended) return;
    commitText();
    setBusy(true);
    setProblem(null);
    // The text being typed is committed first; read the marks after that state change.
    setTimeout(() => {
      renderPng(base, latest.current.history.marks)
        .then(send)
        .then((done) => {
          if (done) setEnded(true);
          else setDirect(false);
        })
        .catch((error) => {
          setProblem(words(errorCode(error)));
          setDirect(false);
        })
        .finally(() => setBusy(false));
    }, 0);
  };
  const exportAs = (action: ExportAction) => finish((png) => exportCapture(context.sessionId, action, png), captureMessage);
  const pin = () => finish((png) => pinCapture(context.sessionId, png), captureMessage);
  const askAi = () => finish((png) => stageCaptureForQuickAi(context.sessionId, png), quickAiMessage);

  const runFeature = (id: string) => {
    const feature = editorFeature(id);
    if (!feature || latest.current.busy || latest.current.ended) return;
    commitText();
    if (feature.Panel) setPanel(id);
    else if (feature.run) Promise.resolve(feature.run(host)).catch((error) => setProblem(captureMessage(errorCode(error))));
  };

  function commitText() {
    const pending = latest.current.textDraft;
    if (!pending) return;
    const mark: Mark = { kind: 'text', at: pending.at, text: pending.text, colour, size: TEXT_SIZES[widthIndex] * scale };
    if (isMeaningful(mark)) {
      const next = addMark(latest.current.history, mark);
      latest.current = { ...latest.current, history: next, textDraft: null };
      setHistory(next);
    }
    setTextDraft(null);
  }

  const doUndo = () => setHistory((h) => undo(h));
  const doRedo = () => setHistory((h) => redo(h));

  // The editor's first action, chosen when the capture was started.
  useEffect(() => {
    if (context.afterCapture === 'copy') exportAs('copy');
    else if (context.afterCapture === 'save') exportAs('save');
    else if (context.afterCapture === 'ask_ai') askAi();
    else if (context.afterCapture === 'ocr') runFeature(RECOGNIZE_TEXT);
  }, []);

  // Installed before the editor is first painted: a key pressed the moment it appears is not lost.
  useLayoutEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const typing = latest.current.textDraft !== null;
      if (event.key === 'Escape') {
        event.preventDefault();
        if (typing) setTextDraft(null);
        else if (panel) setPanel(null);
        else cancel();
        return;
      }
      if (typing) {
        if (event.key === 'Enter') {
          event.preventDefault();
          commitText();
        }
        return;
      }
      const ctrl = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      // Enter on a focused control (reached with Tab) is that control's; a panel's fields keep theirs too.
      const onControl = event.target instanceof HTMLElement && event.target.closest('button, input, textarea, .capture-editor-panel');
      if (event.key === 'Enter' && !panel && !onControl) {
        event.preventDefault();
        exportAs('copy');
      } else if (ctrl && key === 's') {
        event.preventDefault();
        exportAs('save');
      } else if (ctrl && (key === 'y' || (key === 'z' && event.shiftKey))) {
        event.preventDefault();
        doRedo();
      } else if (ctrl && key === 'z') {
        event.preventDefault();
        doUndo();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  // Pointer positions in the capture's physical pixels.
  const physical = (event: PointerEvent): Point => {
    const box = canvas.current!.getBoundingClientRect();
    return {
      x: ((event.clientX - box.left) * base.width) / Math.max(box.width, 1),
      y: ((event.clientY - box.top) * base.height) / Math.max(box.height, 1),
    };
  };
  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0 || !tool || busy || ended) return;
    event.stopPropagation();
    const p = physical(event);
    if (tool === 'text') {
      commitText();
      const box = canvas.current!.getBoundingClientRect();
      const perCss = base.width / Math.max(box.width, 1);
      const css = long ? { x: event.clientX - box.left, y: event.clientY - box.top } : { x: event.clientX, y: event.clientY };
      setTextDraft({ at: p, css, perCss, text: '' });
      event.preventDefault();
      return;
    }
    (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
    setDraft({ tool, from: p, to: p, points: [p] });
  };
  const onPointerMove = (event: PointerEvent) => {
    if (!draft) return;
    const p = physical(event);
    setDraft({ ...draft, to: p, points: draft.tool === 'pen' ? [...draft.points, p] : draft.points });
  };
  const onPointerUp = (event: PointerEvent) => {
    if (!draft) return;
    const p = physical(event);
    const finished = draftMark({ ...draft, to: p, points: draft.tool === 'pen' ? [...draft.points, p] : draft.points });
    setDraft(null);
    if (isMeaningful(finished)) setHistory((h) => addMark(h, finished));
  };

  // The toolbar sits under the selection, right-aligned with it; above it when there is no room below;
  // inside its bottom edge when there is room for neither.
  const toolbarWidth = 16 * 32 + 3 * 9 + 8 + (extraFeatures().length ? extraFeatures().length * 32 + 9 : 0);
  const below = css.y + css.height + GAP;
  const needed = TOOLBAR_HEIGHT + (tool ? OPTIONS_HEIGHT + 4 : 0);
  const top =
    below + needed <= bounds.height
      ? below
      : css.y - GAP - needed >= 0
        ? css.y - GAP - needed
        : Math.max(css.y + css.height - needed - GAP, 4);
  const left = Math.min(Math.max(css.x + css.width - toolbarWidth, 4), Math.max(bounds.width - toolbarWidth - 4, 4));
  const ocr = editorFeature(RECOGNIZE_TEXT);
  const scrolling = editorFeature(SCROLLING_CAPTURE);
  const open = panel ? editorFeature(panel) : undefined;
  const idle = busy || ended;
  const cursor = tool === 'text' ? 'text' : tool ? 'crosshair' : 'default';

  const marks = (
    <canvas
      ref={canvas}
      class="capture-marks"
      width={base.width}
      height={base.height}
      style={{ cursor }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
    />
  );
  // The entry is typed at the size the text will have in the picture as it is shown.
  const textEntry = textDraft && (
    <div
      class="capture-text-entry"
      style={{
        left: `${textDraft.css.x}px`,
        top: `${textDraft.css.y}px`,
        color: colour,
        font: textFont(long ? (TEXT_SIZES[widthIndex] * scale) / textDraft.perCss : TEXT_SIZES[widthIndex]),
      }}
      onPointerDown={(event) => event.stopPropagation()}
    >
      <TextInput
        label="标注文字"
        value={textDraft.text}
        placeholder="输入文字"
        inputRef={textField}
        onInput={(text) => setTextDraft({ ...textDraft, text })}
      />
    </div>
  );
  // Another scrolling capture needs the real screen under the region, which a long picture no longer is.
  const canScroll = !!scrolling && !long;
  const toolbarItems = (
    <>
      <div class="capture-editor-toolbar" role="toolbar" aria-label="截图编辑">
        {TOOLS.map((entry) => (
          <IconButton key={entry.tool} label={entry.label} pressed={tool === entry.tool} disabled={idle} onClick={() => setTool(tool === entry.tool ? null : entry.tool)}>
            <Icon d={ICONS[entry.tool]} />
          </IconButton>
        ))}
        <span class="capture-editor-divider" />
        <IconButton label="撤销" disabled={idle || history.marks.length === 0} onClick={doUndo}>
          <Icon d={ICONS.undo} />
        </IconButton>
        <IconButton label="重做" disabled={idle || history.undone.length === 0} onClick={doRedo}>
          <Icon d={ICONS.redo} />
        </IconButton>
        <span class="capture-editor-divider" />
        <IconButton label={ocr ? '识别文字' : '识别文字（即将推出）'} disabled={idle || !ocr} onClick={() => runFeature(RECOGNIZE_TEXT)}>
          <Icon d={ICONS.recognize} />
        </IconButton>
        <IconButton label={scrolling ? '长截图' : '长截图（即将推出）'} disabled={idle || !canScroll} onClick={() => runFeature(SCROLLING_CAPTURE)}>
          <Icon d={ICONS.scrolling} />
        </IconButton>
        {extraFeatures().map((feature) => (
          <IconButton key={feature.id} label={feature.button!.label} disabled={idle} onClick={() => runFeature(feature.id)}>
            <Icon d={feature.button!.icon} />
          </IconButton>
        ))}
        <IconButton label="贴到桌面" disabled={idle} onClick={pin}>
          <Icon d={ICONS.pin} />
        </IconButton>
        <IconButton label="问问 AI" disabled={idle} onClick={askAi}>
          <Icon d={ICONS.ai} />
        </IconButton>
        <span class="capture-editor-divider" />
        <IconButton label="取消截图 (Esc)" tone="danger" disabled={ended} onClick={cancel}>
          <Icon d={ICONS.cancel} />
        </IconButton>
        <IconButton label="保存 (Ctrl+S)" disabled={idle} onClick={() => exportAs('save')}>
          <Icon d={ICONS.save} />
        </IconButton>
        <IconButton label="复制到剪贴板 (Enter)" disabled={idle} onClick={() => exportAs('copy')}>
          <Icon d={ICONS.done} />
        </IconButton>
      </div>
      {tool && (
        <div class="capture-editor-options" role="toolbar" aria-label="标注样式">
          {WIDTHS.map((width, index) => (
            <IconButton key={width} label={`${WIDTH_NAMES[index]}`} pressed={widthIndex === index} onClick={() => setWidthIndex(index)}>
              <circle cx="10" cy="10" r={1.5 + index * 1.5} fill="currentColor" stroke="none" />
            </IconButton>
          ))}
          {tool !== 'mosaic' && <span class="capture-editor-divider" />}
          {tool !== 'mosaic' && (
            <span class="capture-editor-swatches">
              {COLOURS.map((value) => (
                <IconButton key={value} label={COLOUR_NAMES[value]} pressed={colour === value} onClick={() => setColour(value)}>
                  <circle cx="10" cy="10" r="6" fill={value} stroke="rgba(0,0,0,0.25)" stroke-width="1" />
                </IconButton>
              ))}
            </span>
          )}
        </div>
      )}
    </>
  );
  // Said where the user is looking: under the toolbar, or above the selection when the toolbar is low.
  const problemBelow = top + needed + (open?.Panel ? 0 : GAP);
  const problemStyle = long
    ? undefined
    : {
        left: `${left}px`,
        top: `${problemBelow + PROBLEM_HEIGHT <= bounds.height && !open?.Panel ? problemBelow : Math.max(Math.min(css.y, top) - GAP - PROBLEM_HEIGHT, 4)}px`,
        transform: 'none',
        maxWidth: `${Math.max(toolbarWidth, 280)}px`,
      };
  const problemLine = problem && (
    <div class="capture-problem" role="alert" style={problemStyle}>
      {problem.text}
      {problem.detail && <small>{problem.detail}</small>}
      {problem.offerRecognize && ocr && (
        <span class="capture-problem-action">
          <Button
            onClick={() => {
              setProblem(null);
              runFeature(RECOGNIZE_TEXT);
            }}
          >
            识别文字
          </Button>
        </span>
      )}
    </div>
  );

  if (long)
    return (
      <LongCaptureLayout
        width={base.width}
        height={base.height}
        scale={scale}
        scroller={scroller}
        size={`${selection.width} × ${selection.height}`}
        toolbar={
          <div class="capture-editor" style={{ width: `${toolbarWidth}px` }} onPointerDown={(event) => event.stopPropagation()}>
            {toolbarItems}
          </div>
        }
        panel={
          open?.Panel && (
            <div class="capture-editor-panel" onPointerDown={(event) => event.stopPropagation()}>
              <open.Panel host={host} onClose={() => setPanel(null)} />
            </div>
          )
        }
        problem={problemLine}
      >
        {marks}
        {textEntry}
      </LongCaptureLayout>
    );

  return (
    <div
      class="capture-root capture-editing"
      onContextMenu={(event) => event.preventDefault()}
      onPointerDown={(event) => {
        if (event.button !== 2) return;
        event.preventDefault();
        cancel();
      }}
    >
      <FrozenFrame image={image} width={bounds.width} height={bounds.height} />
      <div class="capture-selection" style={{ left: `${css.x}px`, top: `${css.y}px`, width: `${css.width}px`, height: `${css.height}px` }}>
        {marks}
      </div>
      <div class="capture-size" style={{ left: `${css.x}px`, top: `${Math.max(css.y - 26, 4)}px` }}>
        {selection.width} × {selection.height}
      </div>
      {textEntry}
      {!direct && (
        <div
          class="capture-editor"
          style={{ left: `${left}px`, top: `${top}px`, width: `${toolbarWidth}px` }}
          onPointerDown={(event) => event.stopPropagation()}
        >
          {toolbarItems}
        </div>
      )}
      {!direct && open?.Panel && (
        <div class="capture-editor-panel" style={{ left: `${left}px`, top: `${top + needed + GAP}px` }} onPointerDown={(event) => event.stopPropagation()}>
          <open.Panel host={host} onClose={() => setPanel(null)} />
        </div>
      )}
      {problemLine}
    </div>
  );
}
