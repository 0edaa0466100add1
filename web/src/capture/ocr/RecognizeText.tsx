// The editor's text recognition: the selection without marks goes to the native side as a PNG; the lines
// that come back are laid over the picture where they stand, as text the user can select, and listed in a
// panel beside it with a copy button each, "copy all", and in small print the engine that read them.
// Other editor features (translation) put their view beside the lines with `useCaptureRecognition` and
// `RecognizedLines`.
import { createPortal } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../../bridge';
import { Button, IconButton, ProblemLine, ProgressBar, type Problem } from '../../ui';
import { toCss } from '../selection';
import { RECOGNIZE_TEXT, registerEditorFeature, type EditorHost } from '../editor/features';
import { copyTextToClipboard, recognizeCaptureText, type OcrLine, type OcrRecognition } from './api';
import { COPY_FAILED, RECOGNITION_FAILED, engineNote } from './messages';
import './ocr.css';

const COPY_ICON = 'M7.5 7.5h8.5V16H7.5zM4 12.5V4h8.5';
const DONE_ICON = 'M4 10.5l4 4 8-9';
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
export function RecognizedLinesOverlay({ host, lines }: { host: EditorHost; lines: OcrLine[] }) {
  const scale = host.context.monitor.scaleFactor > 0 ? host.context.monitor.scaleFactor : 1;
  const box = host.pictureBox();
  const perCss = box ? host.selection.width / Math.max(box.clientWidth, 1) : scale;
  const area = toCss(host.selection, scale);
  const overlay = (
    <div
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
              fontSize: `${Math.max(10, Math.round(height * 0.8))}px`,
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

// The lines as a list: each with its own copy button.
export function RecognizedLines({ lines, copied, onCopy }: { lines: OcrLine[]; copied: string | null; onCopy: (key: string, text: string) => void }) {
  return (
    <ol class="ocr-lines" aria-label="识别出的文字">
      {lines.map((line, index) => {
        const key = `line-${index}`;
        return (
          <li key={`${index}:${line.text}`} class="ocr-line">
            <span class="ocr-line-text">{line.text}</span>
            <IconButton label={copied === key ? '已复制' : '复制这一行'} onClick={() => onCopy(key, line.text)}>
              <path d={copied === key ? DONE_ICON : COPY_ICON} />
            </IconButton>
          </li>
        );
      })}
    </ol>
  );
}

export function RecognizeTextPanel({ host, onClose }: { host: EditorHost; onClose: () => void }) {
  const { state, retry } = useCaptureRecognition(host);
  const [problem, setProblem] = useState<Problem | null>(null);
  const { copied, copy } = useCopy(setProblem);
  const result = state.status === 'done' ? state.result : null;
  const lines = result?.lines ?? [];
  // With the lines in, "copy all" has the focus: Enter copies them (the editor's own Enter, which copies
  // the picture, stays with the picture while the panel is open).
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (lines.length > 0) root.current?.querySelector<HTMLElement>('.ocr-copy-all button')?.focus();
  }, [result]);
  return (
    <div class="ocr-panel" data-testid="ocr-panel" ref={root}>
      {result && lines.length > 0 && <RecognizedLinesOverlay host={host} lines={lines} />}
      <div class="ocr-panel-head">
        <span class="ocr-panel-title">识别文字</span>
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
      {result && lines.length === 0 && <p class="ocr-panel-empty">选区里没有识别出文字。</p>}
      {result && lines.length > 0 && (
        <>
          <RecognizedLines lines={lines} copied={copied} onCopy={copy} />
          <div class="ocr-panel-actions ocr-copy-all">
            <Button tone="primary" onClick={() => copy('all', result.text || lines.map((line) => line.text).join('\n'))}>
              {copied === 'all' ? '已复制' : '复制全部'}
            </Button>
          </div>
        </>
      )}
      {result && <small class="ocr-panel-engine" data-testid="ocr-engine">{engineNote(result)}</small>}
      <ProblemLine problem={problem} />
    </div>
  );
}

registerEditorFeature({ id: RECOGNIZE_TEXT, Panel: RecognizeTextPanel });
