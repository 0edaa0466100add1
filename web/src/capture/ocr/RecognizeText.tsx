// The editor's text recognition: the selection without marks goes to the native side as a PNG; the lines
// that come back are laid over the picture where they stand, as text the user can select, and their text
// goes into an editable panel beside it ("提取文字") with paste, "copy all", the text tools of other
// modules, and in small print the engine that read them.
// Other editor features (translation) recognise the selection with `useCaptureRecognition` and lay the
// lines over the picture with `RecognizedLinesOverlay`.
import { createPortal } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../../bridge';
import { Button, IconButton, ProblemLine, ProgressBar, TextArea, type Problem } from '../../ui';
import { toCss } from '../selection';
import { RECOGNIZE_TEXT, panelTextTools, registerEditorFeature, type EditorHost } from '../editor/features';
import { copyTextToClipboard, readCaptureClipboardText, recognizeCaptureText, type OcrLine, type OcrRecognition } from './api';
import { panelText } from './lines';
import { COPY_FAILED, RECOGNITION_FAILED, clipboardReadMessage, engineNote } from './messages';
import './ocr.css';

const CLOSE_ICON = 'M5 5l10 10M15 5L5 15';

export type RecognitionState =
  | { status: 'running' }
  | { status: 'done'; result: OcrRecognition }
  | { status: 'failed'; problem: Problem };

function canvasPng(canvas: HTMLCanvasElement): Promise<Uint8Array> {
  return new Promise((resolve, reject) =>
    canvas.toBlob((blob) => {
      if (!blob) reject(new Error('png_encode_failed'));
      else blob.arrayBuffer().then((buffer) => resolve(new Uint8Array(buffer)), reject);
    }, 'image/png'),
  );
}

// Recognises the selection once when mounted (again on `retry`); the editor is busy meanwhile.
export function useCaptureRecognition(host: EditorHost) {
  const [state, setState] = useState<RecognitionState>({ status: 'running' });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setState({ status: 'running' });
    host.setBusy(true);
    canvasPng(host.basePixels())
      .then((png) => recognizeCaptureText(host.sessionId, png))
      .then((result) => live && setState({ status: 'done', result }))
      .catch((error) => {
        logFailure('recognising the capture text')(error);
        if (live) setState({ status: 'failed', problem: { text: RECOGNITION_FAILED, code: errorCode(error) } });
      })
      .finally(() => host.setBusy(false));
    return () => {
      live = false;
    };
  }, [attempt]);
  return { state, retry: () => setAttempt((n) => n + 1) };
}

// Copies a text and shows a tick on the button for a moment.
function useCopy(onProblem: (problem: Problem | null) => void) {
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = (key: string, text: string) =>
    copyTextToClipboard(text)
      .then(() => {
        onProblem(null);
        setCopied(key);
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => setCopied(null), 1500);
      })
      .catch((error) => {
        logFailure('copying the recognised text')(error);
        onProblem({ text: COPY_FAILED, code: errorCode(error) });
      });
  return { copied, copy };
}

// The lines over the picture, each in its place at the selection's CSS size: selectable text on a light
// backing, so the reading can be checked against the image below it. On a long capture they go into the
// shown picture itself, at its scale, so that they scroll with it.
// The overlay line's padding on both sides (ocr.css).
const LINE_PADDING = 4;

export function RecognizedLinesOverlay({ host, lines }: { host: EditorHost; lines: OcrLine[] }) {
  const scale = host.context.monitor.scaleFactor > 0 ? host.context.monitor.scaleFactor : 1;
  const box = host.pictureBox();
  const perCss = box ? host.selection.width / Math.max(box.clientWidth, 1) : scale;
  const area = toCss(host.selection, scale);
  // Each line is set at the size its box's height allows, then made smaller until it fits the box's width
  // as the font draws it: a wide reading never spills over its box nor gets cut.
  const root = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    root.current?.querySelectorAll<HTMLElement>('.ocr-overlay-line').forEach((span) => {
      for (let pass = 0; pass < 3; pass++) {
        const room = span.clientWidth - LINE_PADDING;
        const need = span.scrollWidth - LINE_PADDING;
        if (need <= room || need <= 0 || room <= 0) return;
        span.style.fontSize = `${(parseFloat(span.style.fontSize) * room) / need}px`;
      }
    });
  });
  const overlay = (
    <div
      ref={root}
      class={`ocr-overlay${box ? ' ocr-overlay-inset' : ''}`}
      style={box ? undefined : { left: `${area.x}px`, top: `${area.y}px`, width: `${area.width}px`, height: `${area.height}px` }}
      onPointerDown={(event) => event.stopPropagation()}
      data-testid="ocr-overlay"
    >
      {lines.map((line, index) => {
        const height = line.height / perCss;
        return (
          <span
            key={`${index}:${line.text}`}
            class="ocr-overlay-line"
            style={{
              left: `${line.x / perCss}px`,
              top: `${line.y / perCss}px`,
              width: `${line.width / perCss}px`,
              height: `${height}px`,
              fontSize: `${height * 0.8}px`,
              lineHeight: `${height}px`,
            }}
          >
            {line.text}
          </span>
        );
      })}
    </div>
  );
  return box ? createPortal(overlay, box) : overlay;
}

const MAX_PANEL_CHARACTERS = 20_000;
const characters = (text: string) => [...text].length;

// The text panel: the recognised text in an editable field, where the user can correct it or paste text
// copied elsewhere ("粘贴" reads the clipboard through the native side, which knows the session), copy all
// of it out, and use what other modules offer for a text (translation).
export function RecognizeTextPanel({ host, onClose }: { host: EditorHost; onClose: () => void }) {
  const { state, retry } = useCaptureRecognition(host);
  const [problem, setProblem] = useState<Problem | null>(null);
  const { copied, copy } = useCopy(setProblem);
  const result = state.status === 'done' ? state.result : null;
  const lines = result?.lines ?? [];
  const [text, setText] = useState('');
  const [pasting, setPasting] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  // With the text in, "copy all" has the focus: Enter copies it (the editor's own Enter, which copies the
  // picture, stays with the picture while the panel is open). It is focused once the text has made it
  // enabled, a frame later.
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!result) return undefined;
    setText(panelText(result));
    if (result.lines.length === 0) return undefined;
    const frame = requestAnimationFrame(() =>
      root.current?.querySelector<HTMLElement>('.ocr-copy-all button:last-of-type')?.focus(),
    );
    return () => cancelAnimationFrame(frame);
  }, [result]);

  const paste = () => {
    setPasting(true);
    setProblem(null);
    readCaptureClipboardText(host.sessionId)
      .then((pasted) => {
        if (!pasted) return;
        const area = field.current;
        const current = area ? area.value : text;
        const from = area ? area.selectionStart : current.length;
        const to = area ? area.selectionEnd : current.length;
        const next = current.slice(0, from) + pasted + current.slice(to);
        if (characters(next) > MAX_PANEL_CHARACTERS) {
          setProblem({ text: clipboardReadMessage('clipboard_text_too_large') });
          return;
        }
        setText(next);
        requestAnimationFrame(() => {
          field.current?.focus();
          field.current?.setSelectionRange(from + pasted.length, from + pasted.length);
        });
      })
      .catch((error) => {
        logFailure('reading the clipboard text')(error);
        const code = errorCode(error);
        setProblem({ text: clipboardReadMessage(code), code });
      })
      .finally(() => setPasting(false));
  };

  const ready = state.status !== 'running';
  return (
    <div class="ocr-panel" data-testid="ocr-panel" ref={root}>
      {result && lines.length > 0 && <RecognizedLinesOverlay host={host} lines={lines} />}
      <div class="ocr-panel-head">
        <span class="ocr-panel-title">提取文字</span>
        <IconButton label="关闭" onClick={onClose}>
          <path d={CLOSE_ICON} />
        </IconButton>
      </div>
      {state.status === 'running' && (
        <div class="ocr-panel-running" role="status">
          <span>正在识别…</span>
          <ProgressBar value={0} label="正在识别" />
        </div>
      )}
      {state.status === 'failed' && (
        <>
          <ProblemLine problem={state.problem} />
          <div class="ocr-panel-actions">
            <Button onClick={retry}>重试</Button>
          </div>
        </>
      )}
      {result && lines.length === 0 && <p class="ocr-panel-empty">选区里没有识别出文字，可以粘贴别处复制的文字。</p>}
      {ready && (
        <>
          <div class="ocr-text">
            <TextArea
              inputRef={field}
              rows={6}
              label="提取的文字"
              placeholder="识别出的文字会在这里，也可以粘贴或输入文字"
              value={text}
              onInput={setText}
              // The editor's shortcuts (undo, save, Enter) belong to the picture, not to this field.
              onKeyDown={(event) => event.key !== 'Escape' && event.stopPropagation()}
            />
          </div>
          <div class="ocr-panel-actions ocr-copy-all">
            <Button onClick={paste} disabled={pasting}>
              粘贴
            </Button>
            <Button tone="primary" disabled={!text.trim()} onClick={() => copy('all', text)}>
              {copied === 'all' ? '已复制' : '复制全部'}
            </Button>
          </div>
          {panelTextTools().map((Tool, index) => (
            <Tool key={index} sessionId={host.sessionId} text={text} />
          ))}
        </>
      )}
      {result && <small class="ocr-panel-engine" data-testid="ocr-engine">{engineNote(result)}</small>}
      <ProblemLine problem={problem} />
    </div>
  );
}

registerEditorFeature({ id: RECOGNIZE_TEXT, Panel: RecognizeTextPanel });
